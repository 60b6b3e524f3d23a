// Float to text (float_text.hpp): repr's layout over dragonbox's shortest
// digits, and the two parallel steps that fill an Arrow string array.
#include "columns/float_text.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <dragonbox/dragonbox.h>

#include "columns/pool.hpp"

namespace kestrel::columns {

namespace {

// The two decimal digits of every number below 100, "00" to "99".
constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Powers of ten, for counting the digits of a significand.
constexpr std::uint64_t powers_of_ten[] = {1u,
                                           10u,
                                           100u,
                                           1000u,
                                           10000u,
                                           100000u,
                                           1000000u,
                                           10000000u,
                                           100000000u,
                                           1000000000u,
                                           10000000000u,
                                           100000000000u,
                                           1000000000000u,
                                           10000000000000u,
                                           100000000000000u,
                                           1000000000000000u,
                                           10000000000000000u,
                                           100000000000000000u,
                                           1000000000000000000u};

// The most digits of a double's shortest significand.
constexpr int max_digits = 17;

// s (below 10^8) as exactly eight digits at out: two halves of four, each
// two pairs, so that the divisions do not wait one on another.
void write_eight_digits(std::uint32_t s, char* out) noexcept {
  const std::uint32_t high = s / 10000, low = s % 10000;
  std::memcpy(out, digit_pairs + 2 * (high / 100), 2);
  std::memcpy(out + 2, digit_pairs + 2 * (high % 100), 2);
  std::memcpy(out + 4, digit_pairs + 2 * (low / 100), 2);
  std::memcpy(out + 6, digit_pairs + 2 * (low % 100), 2);
}

// The number of decimal digits of s (1 <= s < 10^17).
int digit_count(std::uint64_t s) noexcept {
  // 1233 / 4096 is just above log10(2): the count from the bit length, one short at most.
  const int guess = (static_cast<int>(std::bit_width(s)) * 1233) >> 12;
  return guess + (s >= powers_of_ten[guess] ? 1 : 0);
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
  // The significand as max_digits digits, zeros in front: its n digits are the last n.
  char padded[max_digits];
  const std::uint64_t s = decimal.significand;
  const std::uint64_t rest = s % powers_of_ten[16];
  padded[0] = static_cast<char>('0' + s / powers_of_ten[16]);
  write_eight_digits(static_cast<std::uint32_t>(rest / powers_of_ten[8]), padded + 1);
  write_eight_digits(static_cast<std::uint32_t>(rest % powers_of_ten[8]), padded + 9);
  const int n = digit_count(s);
  const char* const digits = padded + (max_digits - n);
  // x = 0.d1...dn x 10^point. repr lays it out positionally while
  // -4 < point <= 16, and otherwise as d1.d2...dn e±XX.
  const int point = decimal.exponent + n;
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out[used++] = '0';
      out[used++] = '.';
      for (int i = point; i < 0; ++i) out[used++] = '0';
      copy_short(out + used, digits, static_cast<std::size_t>(n));
      return used + static_cast<std::size_t>(n);
    }
    if (point < n) {
      copy_short(out + used, digits, static_cast<std::size_t>(point));
      used += static_cast<std::size_t>(point);
      out[used++] = '.';
      copy_short(out + used, digits + point, static_cast<std::size_t>(n - point));
      return used + static_cast<std::size_t>(n - point);
    }
    copy_short(out + used, digits, static_cast<std::size_t>(n));
    used += static_cast<std::size_t>(n);
    for (int i = n; i < point; ++i) out[used++] = '0';
    out[used++] = '.';
    out[used++] = '0';
    return used;
  }
  out[used++] = digits[0];
  if (n > 1) {
    out[used++] = '.';
    copy_short(out + used, digits + 1, static_cast<std::size_t>(n - 1));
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
                                               const std::uint64_t*, std::int32_t*, char*, unsigned, poll_function,
                                               void*);
template bool gather_float_texts<std::int64_t>(const float_text_job&, const char*, const std::uint64_t*,
                                               const std::uint64_t*, std::int64_t*, char*, unsigned, poll_function,
                                               void*);

}  // namespace kestrel::columns
