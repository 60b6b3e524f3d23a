// UTF-8 checks and UCS-4 to UTF-8 transcoding for the column kernel. Arrow
// promises UTF-8 in string columns but nothing enforces it, so a text with
// a byte from 0x80 up is validated before the engine reads it; pure ASCII
// runs, the common case, are recognised eight bytes at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/bytes.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrel::columns {

// True when no byte of [p, p + n) is 0x80 or above.
inline bool is_ascii(const char* p, std::size_t n) noexcept {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    any |= w;
  }
  for (; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  return (any & 0x8080808080808080ULL) == 0;
}

// True when the text is well-formed UTF-8: no stray continuation bytes,
// no overlong forms, no surrogates, nothing above U+10FFFF. ASCII runs are
// skipped eight bytes at a time, so a text with one "°" or "µ" costs little
// more than a look at its words.
inline bool is_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    // The next eight bytes, or the last few zero-filled, in one look.
    const std::size_t left = static_cast<std::size_t>(end - p);
    std::uint64_t w;
    if (left >= 8) {
      std::memcpy(&w, p, 8);
    } else {
      w = load_short(p, left);
    }
    const std::uint64_t high = w & 0x8080808080808080ULL;
    if (high == 0) {
      p += left >= 8 ? 8 : left;
      continue;
    }
    p += std::countr_zero(high) / 8;  // the first byte from 0x80 up
    const unsigned b = *p;
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      if (b == 0xE0) lo = 0xA0;       // no overlong three-byte forms
      else if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      if (b == 0xF0) lo = 0x90;       // no overlong four-byte forms
      else if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k < n; ++k)
      if ((p[k] & 0xC0) != 0x80) return false;
    p += n;
  }
  return true;
}

#if defined(__SSE2__)
// is_utf8 for a text of 1 to 16 bytes with sixteen readable bytes that end
// where it ends (a text at least sixteen bytes into its buffer), without a
// branch: the window's bytes are classified with SSE2 into one bit per byte,
// and the text is well-formed exactly when
//   - no byte is C0, C1 or F5..FF;
//   - the bytes that must be continuation bytes (one after each lead byte
//     C2..DF, two after E0..EF, three after F0..F4) are exactly the bytes
//     80..BF (a lead byte where a continuation byte is due, a stray
//     continuation byte and a sequence cut off by the text's end all break
//     the equality);
//   - the byte after E0 is not below A0 (overlong), after ED not above 9F
//     (surrogates), after F0 not below 90 (overlong), after F4 not above 8F
//     (beyond U+10FFFF).
// The bytes of the window before the text are masked out of every class.
inline bool is_utf8_window(const char* end, std::size_t n) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
  // Bit j stands for byte j of the window, which is end[j - 16].
  const std::uint32_t in_text = (0xFFFFu << (16 - n)) & 0xFFFFu;
  const auto at_least = [&](unsigned char c) noexcept {
    const __m128i bound = _mm_set1_epi8(static_cast<char>(c));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, bound), v))) & in_text;
  };
  const auto equal = [&](unsigned char c) noexcept {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c))))) &
           in_text;
  };
  const std::uint32_t high = static_cast<std::uint32_t>(_mm_movemask_epi8(v)) & in_text;  // 80..FF
  const std::uint32_t from_c0 = at_least(0xC0), from_c2 = at_least(0xC2), from_e0 = at_least(0xE0);
  const std::uint32_t from_f0 = at_least(0xF0), from_f5 = at_least(0xF5);
  const std::uint32_t from_a0 = at_least(0xA0), from_90 = at_least(0x90);
  const std::uint32_t continuation = high & ~from_c0;
  const std::uint32_t leads = from_c2 & ~from_f5;          // C2..F4
  const std::uint32_t long_leads = from_e0 & ~from_f5;     // E0..F4
  const std::uint32_t longest_leads = from_f0 & ~from_f5;  // F0..F4
  // Continuation bytes due beyond the text's end land in bits 16 to 18,
  // where `continuation` has none.
  const std::uint32_t due = leads << 1 | long_leads << 2 | longest_leads << 3;
  const std::uint32_t bad_bytes = (from_c0 & ~from_c2) | from_f5;
  const std::uint32_t bad_seconds = ((equal(0xE0) << 1) & ~from_a0) | ((equal(0xED) << 1) & from_a0) |
                                    ((equal(0xF0) << 1) & ~from_90) | ((equal(0xF4) << 1) & from_90);
  return ((due ^ continuation) | bad_bytes | (bad_seconds & 0xFFFFu)) == 0;
}
#endif

// is_utf8 where `before` bytes before the text are readable: a short text
// with sixteen readable bytes ending with it is checked in one window.
inline bool is_utf8(std::string_view text, std::size_t before) noexcept {
#if defined(__SSE2__)
  if (text.size() - 1 < 16 && before + text.size() >= 16) return is_utf8_window(text.data() + text.size(), text.size());
#endif
  return is_utf8(text);
}

// Writes the UTF-8 form of `count` code points (native-endian 32-bit units
// at `units`, read unaligned) to `out`, which has room for 4 * count bytes,
// and returns its length; SIZE_MAX when a unit is a surrogate or above
// U+10FFFF (such a text has no UTF-8 form).
inline std::size_t ucs4_to_utf8(const char* units, std::size_t count, char* out) noexcept {
  auto* o = reinterpret_cast<unsigned char*>(out);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t c;
    std::memcpy(&c, units + 4 * i, 4);
    if (c < 0x80) {
      *o++ = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      *o++ = static_cast<unsigned char>(0xC0 | c >> 6);
      *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) return SIZE_MAX;
      *o++ = static_cast<unsigned char>(0xE0 | c >> 12);
      *o++ = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c <= 0x10FFFF) {
      *o++ = static_cast<unsigned char>(0xF0 | c >> 18);
      *o++ = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      return SIZE_MAX;
    }
  }
  return static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out));
}

}  // namespace kestrel::columns
