// The bench reader: a hand-written, branch-free reader of the plain shapes
// ("12.5kg", "12.5 kg", "-3", "40") over an Arrow string column, the yard
// stick of the column kernel's speed on one thread. It is not part of the
// product and is built only by bench/reader/build.sh.
//
// Per item: one 16-byte load that ends with the text, one classification
// of those bytes into digit, point and space bit masks, the number's eight
// digits in one word, a tag of up to seven bytes packed into one word and
// looked up in a 16-slot table whose hash has no collision among its keys
// (the bare number's key, 0, included), and the conversion with the same
// arithmetic as the engine's, selected by masks. An item it cannot read is
// marked so, and the bit check in bench/kernel_ab.py skips it.
//
// Also here: fast_float alone over the same column (no tag), the yard stick
// of the hard-number workload.
#include <emmintrin.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fast_float/fast_float.h>

namespace kestrel::bench {
namespace {

// Indexed by the fraction's digits masked to four bits (an item with more
// than eight is refused, whatever its entry).
constexpr double powers_of_ten[16] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
constexpr std::uint64_t quiet_nan = 0x7FF8000000000000ULL;

struct slot {
  std::uint64_t key;  // the tag's bytes, zero-filled; 0 for no tag
  double mult;
  double offset;
  double min;
  double max;
};

}  // namespace
}  // namespace kestrel::bench

using kestrel::bench::powers_of_ten;
using kestrel::bench::quiet_nan;
using kestrel::bench::slot;

extern "C" {

// The table: 16 slots, a multiplier whose top four bits of key * seed give
// every key its own slot, and the target. Made by reader_table from Python.
struct reader_table {
  slot slots[16];
  std::uint64_t seed;
  double target_mult;
  double target_offset;
};

// Fills `t` from n keys (packed tags, 0 for the fallback of bare numbers)
// and their specs (mult, offset, min, max; NaN-free bounds as infinities).
// Returns 0 when no multiplier among those tried separates the keys.
int reader_table_make(reader_table* t, const std::uint64_t* keys, const double* specs, int n, double target_mult,
                      double target_offset) {
  if (n > 16) return 0;
  for (std::uint64_t attempt = 1; attempt < 100000; ++attempt) {
    const std::uint64_t seed = attempt * 0x9E3779B97F4A7C15ULL | 1;
    unsigned used = 0;
    bool clash = false;
    for (int k = 0; k < n && !clash; ++k) {
      const unsigned j = static_cast<unsigned>((keys[k] * seed) >> 60);
      clash = (used >> j) & 1;
      used |= 1u << j;
    }
    if (clash) continue;
    for (auto& s : t->slots) s = {~std::uint64_t{0}, std::nan(""), 0.0, -INFINITY, INFINITY};
    for (int k = 0; k < n; ++k) {
      const unsigned j = static_cast<unsigned>((keys[k] * seed) >> 60);
      t->slots[j] = {keys[k], specs[4 * k], specs[4 * k + 1], specs[4 * k + 2], specs[4 * k + 3]};
    }
    t->seed = seed;
    t->target_mult = target_mult;
    t->target_offset = target_offset;
    return 1;
  }
  return 0;
}

// Reads items [0, n) of a string column (offsets already past the array's
// offset); writes each value, and read[i] = 0 for an item outside the
// plain shapes (its value is then NaN).
void reader_read(const std::int32_t* offsets, const char* data, std::size_t n, const reader_table* t, double* values,
                 std::uint8_t* read) {
  alignas(16) char edge[32] = {};
  const std::uint64_t seed = t->seed;
  const double target_mult = t->target_mult, target_offset = t->target_offset;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t b = static_cast<std::uint32_t>(offsets[i]);
    const std::uint32_t size = static_cast<std::uint32_t>(offsets[i + 1]) - b;
    const char* end = data + b + size;
    if (b + size < 16) [[unlikely]] {  // the first texts: copied behind zero bytes
      std::memset(edge, 0, sizeof edge);
      std::memcpy(edge + 16 - (size < 16 ? size : 16), data + b, size < 16 ? size : 16);
      end = edge + 16;
    }
    // 1. One classification of the sixteen bytes that end with the text:
    //    digits, points, spaces, tag bytes (letters and "%") and exponent
    //    letters.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
    const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const unsigned digit = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmplt_epi8(_mm_sub_epi8(v, _mm_set1_epi8('0' + 128)), _mm_set1_epi8(-128 + 10))));
    const unsigned dot = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))));
    const unsigned space = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
    const unsigned tag_byte = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmplt_epi8(_mm_sub_epi8(lower, _mm_set1_epi8('a' + 128)), _mm_set1_epi8(-128 + 26)),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('%')))));
    const unsigned exponent = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(lower, _mm_set1_epi8('e'))));
    const unsigned other = ~digit | 0x10000u;

    // 2. Sign, integer digits, point, fraction digits.
    const unsigned start = (16 - size) & 15;  // meaningful for sizes 1..16
    const unsigned char first = static_cast<unsigned char>(end[-static_cast<std::ptrdiff_t>(size + (size == 0))]);
    const unsigned negative = first == '-';
    const unsigned s = start + (negative | (first == '+'));
    const unsigned whole_end = s + static_cast<unsigned>(std::countr_zero(other >> s));
    const unsigned point = (dot >> whole_end) & 1;
    const unsigned after = whole_end + point;
    const unsigned number_end = after + static_cast<unsigned>(std::countr_zero(other >> after));
    const unsigned fraction = number_end - after;
    const unsigned count = number_end - s - point;

    // 3. The number's bytes as one word, the point taken out, moved to the
    //    top so that the zero bytes below count as leading zeros.
    std::uint64_t lo, hi;
    std::memcpy(&lo, end - 16, 8);
    std::memcpy(&hi, end - 8, 8);
    const unsigned sh = 8 * (s & 7);
    const std::uint64_t from_s = s < 8 ? (lo >> sh) | ((hi << (63 - sh)) << 1) : hi >> sh;
    const std::uint64_t keep = ((std::uint64_t{1} << (8 * ((whole_end - s) & 7))) - 1) | (std::uint64_t{point} - 1);
    const std::uint64_t digits = ((from_s & keep) | ((from_s >> 8) & ~keep)) << ((64 - 8 * count) & 63);
    std::uint64_t d = digits & 0x0F0F0F0F0F0F0F0FULL;
    d = (d * 2561) >> 8;
    d = ((d & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
    d = ((d & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
    double value = static_cast<double>(d) / powers_of_ten[fraction & 15];
    value = std::bit_cast<double>(std::bit_cast<std::uint64_t>(value) ^ (std::uint64_t{negative} << 63));

    // 4. The tail: nothing, or an optional space and a tag of one to seven
    //    letters or "%" that starts with no exponent letter.
    const unsigned sep = (space >> number_end) & 1;
    const unsigned tag_start = number_end + sep;
    const std::uint64_t tag = tag_start == 16 ? 0 : hi >> ((8 * tag_start) & 63);
    const unsigned shape_bad = ((whole_end - s - 1) | (number_end - s - 1)) >> 3 |  // 1..8 bytes, a whole digit
                               (point & (fraction == 0)) |                          // "12."
                               ((~tag_byte & 0xFFFF) >> tag_start) |                // tag bytes
                               (exponent >> tag_start & 1) |                        // "1e5"
                               (sep & (tag_start == 16)) |                          // "12 "
                               ((tag_start - 9) >> 8) |                             // a tag of 8 bytes or more
                               (size - 1) >> 4;                                     // empty, or too long
    const bool ok = shape_bad == 0;

    // 5. The unit and the conversion, as the engine computes it.
    const slot& u = t->slots[(tag * seed) >> 60];
    double r = (value + u.offset) * u.mult;
    r /= target_mult;
    r -= target_offset;
    const bool keep_r = ok & (u.key == tag) & !(value < u.min) & !(value > u.max) & (r == r);
    const std::uint64_t m = std::uint64_t{0} - keep_r;
    values[i] = std::bit_cast<double>((std::bit_cast<std::uint64_t>(r) & m) | (quiet_nan & ~m));
    read[i] = ok;
  }
}

// fast_float alone: each text of the column read as a double, nothing
// else (NaN where it reads no number).
void reader_fast_float(const std::int32_t* offsets, const char* data, std::size_t n, double* values) {
  for (std::size_t i = 0; i < n; ++i) {
    const char* b = data + offsets[i];
    const char* e = data + offsets[i + 1];
    double v;
    const auto r = fast_float::from_chars(b, e, v);
    values[i] = r.ec == std::errc() ? v : std::bit_cast<double>(quiet_nan);
  }
}

}  // extern "C"
