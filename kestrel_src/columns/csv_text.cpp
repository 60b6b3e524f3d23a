// CSV rows (csv_text.hpp): the size of each task's rows, then the rows.
#include "columns/csv_text.hpp"

#include <cstring>

#include "columns/pool.hpp"

namespace kestrel::columns {

namespace {

// The bytes that make a field quoted: the delimiter, the quote and the line breaks.
struct special_bytes {
  unsigned char is[256] = {};
  explicit special_bytes(char delimiter) noexcept {
    is[static_cast<unsigned char>(delimiter)] = 1;
    is['"'] = is['\n'] = is['\r'] = 1;
  }
};

// The quotes a field holds, or -1 when it needs no quoting: one table look
// per byte, and the quotes counted only in the few fields that are quoted.
long long quotes_needed(const char* p, std::size_t n, const special_bytes& special) noexcept {
  unsigned any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= special.is[static_cast<unsigned char>(p[i])];
  if (any == 0) return -1;
  long long quotes = 0;
  for (std::size_t i = 0; i < n; ++i) quotes += p[i] == '"';
  return quotes;
}

struct field {
  const char* text;
  std::size_t size;
};

field field_at(const text_column& c, std::size_t row) noexcept {
  const std::int32_t begin = c.offsets[row];
  return {c.data + begin, static_cast<std::size_t>(c.offsets[row + 1] - begin)};
}

std::size_t task_end(const csv_rows_job& job, std::size_t begin) noexcept {
  return begin + rows_per_task < job.rows ? begin + rows_per_task : job.rows;
}

}  // namespace

bool csv_offsets_valid(const csv_rows_job& job) noexcept {
  for (std::size_t k = 0; k < job.count; ++k) {
    const text_column& c = job.columns[k];
    if (c.offsets[0] < 0) return false;
    for (std::size_t i = 0; i < job.rows; ++i)
      if (c.offsets[i + 1] < c.offsets[i]) return false;
    if (static_cast<std::size_t>(c.offsets[job.rows]) > c.data_size) return false;
  }
  return true;
}

bool measure_csv_rows(const csv_rows_job& job, std::uint64_t* task_bytes, unsigned threads, poll_function poll,
                      void* poll_context) {
  const auto keep_going = [&]() noexcept { return poll == nullptr || poll(poll_context); };
  return columns::run(
      job.tasks(), threads,
      [&](std::size_t k, unsigned) noexcept {
        const std::size_t begin = k * rows_per_task;
        const std::size_t end = task_end(job, begin);
        const special_bytes special(job.delimiter);
        // The delimiters and the line ends.
        std::uint64_t bytes = static_cast<std::uint64_t>(end - begin) * (job.count != 0 ? job.count : 1);
        for (std::size_t c = 0; c < job.count; ++c) {
          const text_column& column = job.columns[c];
          bytes += static_cast<std::uint64_t>(column.offsets[end] - column.offsets[begin]);
          if (!column.check) continue;
          for (std::size_t i = begin; i < end; ++i) {
            const field f = field_at(column, i);
            const long long quotes = quotes_needed(f.text, f.size, special);
            if (quotes >= 0) bytes += 2 + static_cast<std::uint64_t>(quotes);
          }
        }
        task_bytes[k] = bytes;
      },
      keep_going);
}

bool write_csv_rows(const csv_rows_job& job, const std::uint64_t* task_starts, char* out, unsigned threads,
                    poll_function poll, void* poll_context) {
  const auto keep_going = [&]() noexcept { return poll == nullptr || poll(poll_context); };
  return columns::run(
      job.tasks(), threads,
      [&](std::size_t k, unsigned) noexcept {
        const std::size_t begin = k * rows_per_task;
        const std::size_t end = task_end(job, begin);
        const special_bytes special(job.delimiter);
        char* at = out + task_starts[k];
        for (std::size_t i = begin; i < end; ++i) {
          for (std::size_t c = 0; c < job.count; ++c) {
            const text_column& column = job.columns[c];
            const field f = field_at(column, i);
            if (c != 0) *at++ = job.delimiter;
            if (!column.check || quotes_needed(f.text, f.size, special) < 0) {
              if (f.size != 0) std::memcpy(at, f.text, f.size);
              at += f.size;
              continue;
            }
            *at++ = '"';
            for (std::size_t j = 0; j < f.size; ++j) {
              if (f.text[j] == '"') *at++ = '"';
              *at++ = f.text[j];
            }
            *at++ = '"';
          }
          *at++ = '\n';
        }
      },
      keep_going);
}

}  // namespace kestrel::columns
