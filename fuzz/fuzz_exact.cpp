// libFuzzer harness for the correctly rounded conversion (engine/exact.hpp).
// Every input becomes one unit (factor and offset, small rationals of
// either sign, or a pair of floats as a raw dictionary gives them) and one
// decimal D (a 64-bit mantissa with an exponent near the float range's
// ends, or a long digit text), and the engine's result must be the bits of
// a model built here on its own: the exact rational D x f + c as a decimal
// integer (base 10^9 limbs), written out to 800 significant digits plus a
// sticky digit, and rounded by glibc's strtod (correctly rounded for any
// number of digits). The fast routes, the unit's exact route without the
// quick ones, and the big-integer path alone are all checked.
//
// A disagreement prints both values and aborts, so libFuzzer keeps the input.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/exact.hpp"

namespace {

// ---------------------------------------------------------------- the model

// A magnitude in base 10^9, least significant limb first, no leading zero limb.
using decimal_big = std::vector<std::uint32_t>;
constexpr std::uint32_t base = 1000000000;

void trim(decimal_big& x) {
  while (!x.empty() && x.back() == 0) x.pop_back();
}
decimal_big from_u64(std::uint64_t v) {
  decimal_big x;
  for (; v != 0; v /= base) x.push_back(static_cast<std::uint32_t>(v % base));
  return x;
}
void mul_small(decimal_big& x, std::uint32_t m) {
  std::uint64_t carry = 0;
  for (auto& limb : x) {
    const std::uint64_t p = std::uint64_t{limb} * m + carry;
    limb = static_cast<std::uint32_t>(p % base);
    carry = p / base;
  }
  while (carry != 0) {
    x.push_back(static_cast<std::uint32_t>(carry % base));
    carry /= base;
  }
  trim(x);
}
void mul_pow10(decimal_big& x, int k) {
  if (x.empty()) return;
  x.insert(x.begin(), static_cast<std::size_t>(k / 9), 0);
  for (int i = 0; i < k % 9; ++i) mul_small(x, 10);
}
decimal_big multiply(const decimal_big& x, const decimal_big& y) {
  if (x.empty() || y.empty()) return {};
  std::vector<std::uint64_t> acc(x.size() + y.size() + 1, 0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < y.size(); ++j) {
      const std::uint64_t p = acc[i + j] + std::uint64_t{x[i]} * y[j] + carry;
      acc[i + j] = p % base;
      carry = p / base;
    }
    for (std::size_t k = i + y.size(); carry != 0; ++k) {
      const std::uint64_t p = acc[k] + carry;
      acc[k] = p % base;
      carry = p / base;
    }
  }
  decimal_big out(acc.begin(), acc.end());
  trim(out);
  return out;
}
int compare(const decimal_big& x, const decimal_big& y) {
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  for (std::size_t i = x.size(); i-- > 0;)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}
void add(decimal_big& x, const decimal_big& y) {
  if (x.size() < y.size()) x.resize(y.size(), 0);
  std::uint32_t carry = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const std::uint32_t s = x[i] + (i < y.size() ? y[i] : 0) + carry;
    carry = s >= base;
    x[i] = carry ? s - base : s;
  }
  if (carry) x.push_back(1);
}
void subtract(decimal_big& x, const decimal_big& y) {  // x >= y
  std::int64_t borrow = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::int64_t d = std::int64_t{x[i]} - (i < y.size() ? y[i] : 0) - borrow;
    borrow = d < 0;
    x[i] = static_cast<std::uint32_t>(d < 0 ? d + base : d);
  }
  trim(x);
}
std::size_t digit_count(const decimal_big& x) {
  if (x.empty()) return 0;
  std::size_t n = 9 * (x.size() - 1);
  for (std::uint32_t top = x.back(); top != 0; top /= 10) ++n;
  return n;
}

// The binary64 nearest to n / q (n, q > 0), by strtod on its digits.
double model_quotient(decimal_big n, decimal_big q) {
  // n / q lies in [10^(k-1), 10^(k+1)); scale q so that n / q' < 10.
  const long k = static_cast<long>(digit_count(n)) - static_cast<long>(digit_count(q));
  if (k > 0) mul_pow10(q, static_cast<int>(k));
  else mul_pow10(n, static_cast<int>(-k));
  long exponent = k;  // n / q x 10^exponent is the value
  if (compare(n, q) < 0) {
    mul_small(n, 10);
    --exponent;
  }
  std::string text;
  for (int i = 0; i < 800; ++i) {
    int d = 0;
    while (compare(n, q) >= 0) {
      subtract(n, q);
      ++d;
    }
    text.push_back(static_cast<char>('0' + d));
    if (i == 0) text.push_back('.');
    if (n.empty()) break;
    mul_small(n, 10);
  }
  if (!n.empty()) text.push_back('1');  // sticky: something is left
  text += "e" + std::to_string(exponent);
  return std::strtod(text.c_str(), nullptr);
}

struct model_unit {
  bool fn_negative, cn_negative;
  std::uint64_t fn, fd, cn, cd;
};

// The model's value of (-1)^negative x m x 10^e x fn/fd + cn/cd.
double model_value(bool negative, const decimal_big& m, long e, const model_unit& u) {
  // ((m 10^e fn cd) + (cn fd)) / (fd cd), with 10^e moved to the other side when e < 0.
  decimal_big product = multiply(multiply(m, from_u64(u.fn)), from_u64(u.cd));
  decimal_big term = multiply(from_u64(u.cn), from_u64(u.fd));
  decimal_big q = multiply(from_u64(u.fd), from_u64(u.cd));
  if (e >= 0) mul_pow10(product, static_cast<int>(e));
  else {
    mul_pow10(term, static_cast<int>(-e));
    mul_pow10(q, static_cast<int>(-e));
  }
  const bool product_negative = negative != u.fn_negative;
  if (product.empty() && term.empty()) return product_negative ? -0.0 : 0.0;
  bool sum_negative;
  decimal_big sum;
  if (product.empty() || term.empty() || product_negative == u.cn_negative) {
    sum = product;
    add(sum, term);
    sum_negative = product.empty() ? u.cn_negative : product_negative;
  } else if (compare(product, term) >= 0) {
    sum = product;
    subtract(sum, term);
    sum_negative = product_negative;
  } else {
    sum = term;
    subtract(sum, product);
    sum_negative = u.cn_negative;
  }
  if (sum.empty()) return 0.0;
  const double x = model_quotient(sum, q);
  return sum_negative ? -x : x;
}

// ---------------------------------------------------------------- the harness

std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, 8);
  return b;
}

struct bytes {
  const std::uint8_t* p;
  std::size_t n;
  std::uint64_t take(unsigned k) {  // k bytes, little-endian, zero past the end
    std::uint64_t v = 0;
    for (unsigned i = 0; i < k; ++i) {
      if (n != 0) {
        v |= std::uint64_t{*p} << (8 * i);
        ++p;
        --n;
      }
    }
    return v;
  }
};

kestrel::integer_view view_of(const std::uint64_t& magnitude, bool negative) { return {&magnitude, 1, negative}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bytes in{data, size};
  const std::uint64_t shape = in.take(1);
  // The unit: small rationals (the catalogue's kind), or with bit 0 of the
  // shape byte factors of up to 64 bits.
  const unsigned width = (shape & 1) != 0 ? 8 : 4;
  model_unit u{};
  const std::uint64_t signs = in.take(1);
  u.fn_negative = (signs & 1) != 0;
  u.cn_negative = (signs & 2) != 0;
  u.fn = in.take(width);
  u.fd = in.take(width);
  u.cn = (signs & 4) != 0 ? in.take(width) : 0;  // offset-free units are the commonest
  u.cd = in.take(width);
  if (u.fn == 0) u.fn = 1;
  if (u.fd == 0) u.fd = 1;
  if (u.cd == 0) u.cd = 1;
  kestrel::exact_table table(1);
  const std::uint64_t fn = u.fn, fd = u.fd, cn = u.cn, cd = u.cd;
  if (!table.set(0, view_of(fn, u.fn_negative), view_of(fd, false), view_of(cn, u.cn_negative), view_of(cd, false)))
    std::abort();
  const kestrel::exact_unit& unit = table.unit(0);

  // The decimal: a mantissa and an exponent near the range's ends, or a
  // long digit text (bit 1 of the shape byte).
  kestrel::decimal_reading d;
  d.negative = (shape & 2) != 0;
  decimal_big m;
  std::string digits;
  const auto e_raw = static_cast<std::int16_t>(in.take(2));
  d.exponent = e_raw % 420;
  if ((shape & 4) != 0) {
    const std::size_t length = 20 + in.take(1) % 60;
    for (std::size_t i = 0; i < length; ++i) digits.push_back(static_cast<char>('0' + in.take(1) % 10));
    if (digits[0] == '0') digits[0] = '1';
    for (char c : digits) {
      mul_small(m, 10);
      add(m, from_u64(static_cast<unsigned>(c - '0')));
    }
    d.digits = digits;
  } else {
    d.mantissa = in.take(8) >> (in.take(1) % 64);
    m = from_u64(d.mantissa);
  }
  std::string text = (d.negative ? "-" : "") + (digits.empty() ? std::to_string(d.mantissa) : digits) + "e" +
                     std::to_string(d.exponent);
  const double reading = std::strtod(text.c_str(), nullptr);

  const double want = model_value(d.negative, m, static_cast<long>(d.exponent), u);
  const double fast = kestrel::exact_value(d, reading, unit, table.quick(0), table.arena());
  const double slow = kestrel::detail::exact_value_slow(d, unit, table.arena());
  // The unit's own exact route without the quick ones before it (which
  // settle nearly every input, and would leave it unchecked).
  const double routed = kestrel::detail::exact_value_rest(d, reading, unit, kestrel::exact_quick{}, table.arena());
  // The quick route, where it decides (else it stands in the model's bits).
  double quick = want;
  const bool decided = kestrel::quick_value(table.quick(0), d.mantissa, d.exponent, reading, quick);
  // The plain-token form of it, with the call's sum formula fixed, where a
  // plain token could have this decimal (digits of its own, seven decimals
  // at most).
  double plain = want;
  if (d.digits.empty() && d.exponent <= 0 && d.exponent >= -7) {
    if (table.has_offsets()) kestrel::quick_plain_value<true>(table.plain(0), d.mantissa, d.exponent, reading, plain);
    else kestrel::quick_plain_value<false>(table.plain(0), d.mantissa, d.exponent, reading, plain);
  }
  if (bits_of(fast) != bits_of(want) || bits_of(slow) != bits_of(want) || bits_of(routed) != bits_of(want) ||
      bits_of(quick) != bits_of(want) || bits_of(plain) != bits_of(want)) {
    std::fprintf(
        stderr,
        "\n*** exact invariant broken: D = %s, f = %s%" PRIu64 "/%" PRIu64 ", c = %s%" PRIu64 "/%" PRIu64
        ", route %d, quick %d%s\n  model %a (%.17g)\n  fast  %a\n  slow  %a\n  route %a\n  quick %a\n  plain %a\n",
        text.c_str(), u.fn_negative ? "-" : "", u.fn, u.fd, u.cn_negative ? "-" : "", u.cn, u.cd,
        static_cast<int>(unit.route), static_cast<int>(table.quick(0).kind), decided ? "" : " (undecided)", want, want,
        fast, slow, routed, quick, plain);
    std::abort();
  }
  return 0;
}
