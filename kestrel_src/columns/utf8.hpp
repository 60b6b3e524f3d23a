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
