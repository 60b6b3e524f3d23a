// CSV text (csv_text.hpp): where the whole rows of a piece end; each
// task's rows into its room, then the rooms gathered in order.
#include "columns/csv_text.hpp"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "columns/float_text.hpp"
#include "columns/pool.hpp"

namespace kestrel::columns {

namespace {

// The bytes that make a field quoted: the delimiter, the quote and the line breaks.
struct special_bytes {
  unsigned char is[256] = {};
  char delimiter;
  explicit special_bytes(char d) noexcept : delimiter(d) {
    is[static_cast<unsigned char>(d)] = 1;
    is['"'] = is['\n'] = is['\r'] = 1;
  }
};

// Whether any of n bytes at p needs quoting: 16 bytes at a time where SSE2 is there.
bool any_special(const char* p, std::size_t n, const special_bytes& special) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i delimiter = _mm_set1_epi8(special.delimiter);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, delimiter), _mm_cmpeq_epi8(x, quote)),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, lf), _mm_cmpeq_epi8(x, cr)));
    if (_mm_movemask_epi8(hit) != 0) return true;
  }
#endif
  unsigned any = 0;
  for (; i < n; ++i) any |= special.is[static_cast<unsigned char>(p[i])];
  return any != 0;
}

// Writes a field at `at`, quoted when `check` and it needs it; returns the end.
char* put_field(char* at, const char* text, std::size_t size, bool check, const special_bytes& special) noexcept {
  if (!check || !any_special(text, size, special)) {
    if (size <= 32) {
      copy_short(at, text, size);
    } else {
      std::memcpy(at, text, size);
    }
    return at + size;
  }
  *at++ = '"';
  for (std::size_t j = 0; j < size; ++j) {
    if (text[j] == '"') *at++ = '"';
    *at++ = text[j];
  }
  *at++ = '"';
  return at;
}

std::size_t task_end(const csv_rows_job& job, std::size_t begin) noexcept {
  return begin + csv_rows_per_task < job.rows ? begin + csv_rows_per_task : job.rows;
}

std::size_t float_width(const text_column& c) noexcept {
  return c.nan_text.size() > repr_width ? c.nan_text.size() : repr_width;
}

bool line_break(char c) noexcept { return c == '\n' || c == '\r'; }

}  // namespace

std::size_t csv_whole_rows(const char* data, std::size_t n, char delimiter) noexcept {
  std::size_t cut = 0;  // just past the last row end found
  std::size_t at = 0;   // the start of a row
  for (;;) {
    const void* found = at < n ? std::memchr(data + at, '"', n - at) : nullptr;
    if (found == nullptr) {
      // No quote from here on: every line break ends a row.
      std::size_t end = n;
      if (end > at && data[end - 1] == '\r') --end;
      for (std::size_t i = end; i > at; --i)
        if (line_break(data[i - 1])) return i;
      return cut;
    }
    // The line breaks before the quote end rows: the quote's row starts after the last of them.
    const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    for (std::size_t i = quote; i > at; --i)
      if (line_break(data[i - 1])) {
        cut = at = i;
        break;
      }
    // From that row's start, field by field, to the first row end after the quote.
    enum class state { field_start, in_field, in_quotes } s = state::field_start;
    std::size_t i = at;
    for (;;) {
      if (i == n) return cut;
      if (s == state::in_quotes) {
        const void* close = std::memchr(data + i, '"', n - i);
        if (close == nullptr) return cut;  // the quoted field runs past the end
        i = static_cast<std::size_t>(static_cast<const char*>(close) - data) + 1;
        if (i == n) return cut;
        if (data[i] == '"') {
          ++i;  // a doubled quote
          continue;
        }
        s = state::in_field;  // what follows the closing quote belongs to the same field
        continue;
      }
      const char c = data[i];
      if (s == state::field_start && c == '"') {
        s = state::in_quotes;
        ++i;
        continue;
      }
      ++i;
      if (c == delimiter) {
        s = state::field_start;
      } else if (c == '\n' || c == '\r') {
        if (c == '\r') {
          if (i == n) return cut;
          if (data[i] == '\n') ++i;
        }
        cut = at = i;
        break;
      } else {
        s = state::in_field;
      }
    }
  }
}

bool csv_offsets_valid(const csv_rows_job& job) noexcept {
  for (std::size_t k = 0; k < job.count; ++k) {
    const text_column& c = job.columns[k];
    if (c.offsets == nullptr) continue;
    if (c.offsets[0] < 0) return false;
    for (std::size_t i = 0; i < job.rows; ++i)
      if (c.offsets[i + 1] < c.offsets[i]) return false;
    if (static_cast<std::size_t>(c.offsets[job.rows]) > c.data_size) return false;
  }
  return true;
}

std::uint64_t csv_task_room(const csv_rows_job& job, std::size_t k) noexcept {
  const std::size_t begin = k * csv_rows_per_task;
  const std::uint64_t rows = task_end(job, begin) - begin;
  // The delimiters and the line ends.
  std::uint64_t bytes = rows * (job.count != 0 ? job.count : 1);
  for (std::size_t c = 0; c < job.count; ++c) {
    const text_column& column = job.columns[c];
    const std::uint64_t plain = column.offsets != nullptr
                                    ? static_cast<std::uint64_t>(column.offsets[begin + rows] - column.offsets[begin])
                                    : rows * float_width(column);
    bytes += column.check ? 2 * plain + 2 * rows : plain;
  }
  return bytes;
}

bool write_csv_tasks(const csv_rows_job& job, const std::uint64_t* room_starts, char* scratch,
                     std::uint64_t* task_bytes, unsigned threads, poll_function poll, void* poll_context) {
  const auto keep_going = [&]() noexcept { return poll == nullptr || poll(poll_context); };
  return columns::run(
      job.tasks(), threads,
      [&](std::size_t k, unsigned) noexcept {
        const std::size_t begin = k * csv_rows_per_task;
        const std::size_t end = task_end(job, begin);
        const special_bytes special(job.delimiter);
        // A text column whose bytes in this task need no quotes is copied with no look at each field.
        bool look[64];
        for (std::size_t c = 0; c < job.count && c < 64; ++c) {
          const text_column& column = job.columns[c];
          look[c] = column.check &&
                    (column.offsets == nullptr ||
                     any_special(column.data + column.offsets[begin],
                                 static_cast<std::size_t>(column.offsets[end] - column.offsets[begin]), special));
        }
        char* const start = scratch + room_starts[k];
        char* at = start;
        for (std::size_t i = begin; i < end; ++i) {
          for (std::size_t c = 0; c < job.count; ++c) {
            const text_column& column = job.columns[c];
            const bool check = c < 64 ? look[c] : column.check;
            if (c != 0) *at++ = job.delimiter;
            if (column.offsets != nullptr) {
              const std::int32_t from = column.offsets[i];
              at = put_field(at, column.data + from, static_cast<std::size_t>(column.offsets[i + 1] - from), check,
                             special);
              continue;
            }
            const double x = column.values[i];
            if (std::isnan(x)) {
              at = put_field(at, column.nan_text.data(), column.nan_text.size(), check, special);
            } else if (!check) {
              at += write_repr(x, at);
            } else {
              char text[repr_width];
              at = put_field(at, text, write_repr(x, text), true, special);
            }
          }
          *at++ = '\n';
        }
        task_bytes[k] = static_cast<std::uint64_t>(at - start);
      },
      keep_going);
}

bool gather_csv_tasks(const csv_rows_job& job, const std::uint64_t* room_starts, const char* scratch,
                      const std::uint64_t* task_starts, char* out, unsigned threads, poll_function poll,
                      void* poll_context) {
  const auto keep_going = [&]() noexcept { return poll == nullptr || poll(poll_context); };
  return columns::run(
      job.tasks(), threads,
      [&](std::size_t k, unsigned) noexcept {
        const std::uint64_t bytes = task_starts[k + 1] - task_starts[k];
        if (bytes != 0) std::memcpy(out + task_starts[k], scratch + room_starts[k], bytes);
      },
      keep_going);
}

}  // namespace kestrel::columns
