// Byte-level helpers shared by the token reader and the unit table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrel {

// Up to eight bytes as one zero-filled little-endian word, read without
// going past them (two overlapping loads of the widest size that fits).
inline std::uint64_t load_short(const void* at, std::size_t n) noexcept {
  const auto* p = static_cast<const unsigned char*>(at);
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | (std::uint64_t{hi} << (8 * (n - 4)));
  }
  if (n >= 2) {
    std::uint16_t lo, hi;
    std::memcpy(&lo, p, 2);
    std::memcpy(&hi, p + n - 2, 2);
    return lo | (std::uint64_t{hi} << (8 * (n - 2)));
  }
  return n != 0 ? *p : 0;
}

}  // namespace kestrel
