// Float to text (float_text.hpp): repr's layout over dragonbox's shortest
// digits, and the two parallel steps that fill an Arrow string array.
#include "columns/float_text.hpp"

#include <cmath>
#include <cstring>

#include <dragonbox/dragonbox.h>

#include "columns/pool.hpp"

namespace kestrel::columns {

namespace {

// The decimal digits of s (not 0) into out; returns their count.
int write_digits(std::uint64_t s, char* out) noexcept {
  char reversed[20];
  int n = 0;
  for (; s != 0; s /= 10) reversed[n++] = static_cast<char>('0' + s % 10);
  for (int i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

}  // namespace

std::size_t write_repr(double x, char* out) noexcept {
  namespace policy = jkj::dragonbox::policy;
  std::size_t used = 0;
  if (std::signbit(x)) out[used++] = '-';
  if (std::isinf(x)) {
    std::memcpy(out + used, "inf", 3);
    return used + 3;
  }
  if (x == 0.0) {
    std::memcpy(out + used, "0.0", 3);
    return used + 3;
  }
  // The shortest digits that read back as x and, among them, the nearest
  // (a tie to the even one): what repr's own shortest conversion picks.
  const auto decimal = jkj::dragonbox::to_decimal(x, policy::sign::ignore, policy::trailing_zero::remove);
  char digits[20];
  const int n = write_digits(decimal.significand, digits);
  // x = 0.d1...dn x 10^point. repr lays it out positionally while
  // -4 < point <= 16, and otherwise as d1.d2...dn e±XX.
  const int point = decimal.exponent + n;
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out[used++] = '0';
      out[used++] = '.';
      std::memset(out + used, '0', static_cast<std::size_t>(-point));
      used += static_cast<std::size_t>(-point);
      std::memcpy(out + used, digits, static_cast<std::size_t>(n));
      return used + static_cast<std::size_t>(n);
    }
    if (point < n) {
      std::memcpy(out + used, digits, static_cast<std::size_t>(point));
      used += static_cast<std::size_t>(point);
      out[used++] = '.';
      std::memcpy(out + used, digits + point, static_cast<std::size_t>(n - point));
      return used + static_cast<std::size_t>(n - point);
    }
    std::memcpy(out + used, digits, static_cast<std::size_t>(n));
    used += static_cast<std::size_t>(n);
    std::memset(out + used, '0', static_cast<std::size_t>(point - n));
    used += static_cast<std::size_t>(point - n);
    std::memcpy(out + used, ".0", 2);
    return used + 2;
  }
  out[used++] = digits[0];
  if (n > 1) {
    out[used++] = '.';
    std::memcpy(out + used, digits + 1, static_cast<std::size_t>(n - 1));
    used += static_cast<std::size_t>(n - 1);
  }
  int e = point - 1;
  out[used++] = 'e';
  out[used++] = e < 0 ? '-' : '+';
  if (e < 0) e = -e;
  if (e >= 100) out[used++] = static_cast<char>('0' + e / 100);
  out[used++] = static_cast<char>('0' + e / 10 % 10);
  out[used++] = static_cast<char>('0' + e % 10);
  return used;
}

bool write_float_texts(const float_text_job& job, char* scratch, std::uint64_t* ends, std::uint64_t* task_bytes,
                       unsigned threads, poll_function poll, void* poll_context) {
  const std::size_t tasks = job.tasks();
  const std::size_t width = job.width();
  const auto keep_going = [&]() noexcept { return poll == nullptr || poll(poll_context); };
  return columns::run(
      tasks, threads,
      [&](std::size_t k, unsigned) noexcept {
        const std::size_t begin = k * rows_per_task;
        const std::size_t end = begin + rows_per_task < job.rows ? begin + rows_per_task : job.rows;
        char* const start = scratch + begin * width;
        char* at = start;
        for (std::size_t i = begin; i < end; ++i) {
          const double x = job.values[i];
          if (std::isnan(x)) {
            if (!job.nan_text.empty()) std::memcpy(at, job.nan_text.data(), job.nan_text.size());
            at += job.nan_text.size();
          } else {
            at += write_repr(x, at);
          }
          ends[i] = static_cast<std::uint64_t>(at - start);
        }
        task_bytes[k] = static_cast<std::uint64_t>(at - start);
      },
      keep_going);
}

template <class Offset>
bool gather_float_texts(const float_text_job& job, const char* scratch, const std::uint64_t* ends,
                        const std::uint64_t* task_starts, Offset* offsets, char* data, unsigned threads,
                        poll_function poll, void* poll_context) {
  const std::size_t width = job.width();
  const auto keep_going = [&]() noexcept { return poll == nullptr || poll(poll_context); };
  offsets[0] = 0;
  return columns::run(
      job.tasks(), threads,
      [&](std::size_t k, unsigned) noexcept {
        const std::size_t begin = k * rows_per_task;
        const std::size_t end = begin + rows_per_task < job.rows ? begin + rows_per_task : job.rows;
        const std::uint64_t base = task_starts[k];
        const std::uint64_t bytes = task_starts[k + 1] - base;
        if (bytes != 0) std::memcpy(data + base, scratch + begin * width, bytes);
        for (std::size_t i = begin; i < end; ++i) offsets[i + 1] = static_cast<Offset>(base + ends[i]);
      },
      keep_going);
}

template bool gather_float_texts<std::int32_t>(const float_text_job&, const char*, const std::uint64_t*,
                                               const std::uint64_t*, std::int32_t*, char*, unsigned,
                                               poll_function, void*);
template bool gather_float_texts<std::int64_t>(const float_text_job&, const char*, const std::uint64_t*,
                                               const std::uint64_t*, std::int64_t*, char*, unsigned,
                                               poll_function, void*);

}  // namespace kestrel::columns
