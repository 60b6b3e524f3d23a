// UnitMap storage and lookup (see unit_map.hpp).
#include "unit_map.hpp"

#include <cstdint>
#include <cstring>
#include <new>

namespace kestrel {
namespace {

inline std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ULL;
  x ^= x >> 32;
  return x;
}

// Up to eight bytes as one little-endian word, read without going past them
// (two overlapping loads of the widest size that fits).
inline std::uint64_t load_short(const char* p, std::size_t n) noexcept {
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
  return n != 0 ? static_cast<unsigned char>(*p) : 0;
}

constexpr std::size_t short_key = 8;

// The hash of a short key from its packed word.
inline std::uint64_t hash_word(std::uint64_t word, std::size_t n) noexcept {
  return mix(word ^ (0x9E3779B97F4A7C15ULL * (n + 1)));
}

// A fast hash: eight bytes at a time, the length mixed in.
inline std::uint64_t hash_bytes(std::string_view key) noexcept {
  const char* p = key.data();
  std::size_t n = key.size();
  if (n <= short_key) return hash_word(load_short(p, n), n);
  std::uint64_t h = 0x9E3779B97F4A7C15ULL * (n + 1);
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h ^ w);
  }
  if (n != 0) h = mix(h ^ load_short(p, n));
  return mix(h);
}

// Smallest power-of-two capacity that keeps the load at or below one half.
inline std::size_t capacity_for(std::size_t entries) noexcept {
  std::size_t capacity = 8;
  while (capacity / 2 < entries) capacity *= 2;
  return capacity;
}

}  // namespace

unit_map::unit_map(unit_map&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)),
      mask_(std::exchange(other.mask_, 0)),
      count_(std::exchange(other.count_, 0)),
      keys_(std::move(other.keys_)) {}

unit_map& unit_map::operator=(unit_map&& other) noexcept {
  if (this != &other) {
    deallocate(slots_);
    slots_ = std::exchange(other.slots_, nullptr);
    mask_ = std::exchange(other.mask_, 0);
    count_ = std::exchange(other.count_, 0);
    keys_ = std::move(other.keys_);
  }
  return *this;
}

unit_map::~unit_map() { deallocate(slots_); }

bool unit_map::can_reserve(std::size_t entries) noexcept {
  // capacity_for doubles up to 2 * entries; the table must stay within
  // PTRDIFF_MAX bytes.
  constexpr std::size_t limit = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(slot);
  return entries <= limit / 4;
}

void unit_map::reserve(std::size_t entries) {
  const std::size_t capacity = capacity_for(entries);
  if (slots_ == nullptr || capacity > mask_ + 1) rehash(capacity);
}

void unit_map::rehash(std::size_t capacity) {
  auto* fresh = static_cast<slot*>(allocate(capacity * sizeof(slot)));
  for (std::size_t i = 0; i < capacity; ++i) fresh[i].key_size = empty;
  const std::size_t mask = capacity - 1;
  if (slots_ != nullptr) {
    for (std::size_t i = 0; i <= mask_; ++i) {
      const slot& s = slots_[i];
      if (s.key_size == empty) continue;
      std::size_t j = s.hash & mask;
      while (fresh[j].key_size != empty) j = (j + 1) & mask;
      fresh[j] = s;
    }
    deallocate(slots_);
  }
  slots_ = fresh;
  mask_ = mask;
}

void unit_map::insert(std::string_view key, const unit_spec& spec) {
  // A conversion hook can add entries beyond the reserved count.
  if (slots_ == nullptr || (count_ + 1) * 2 > mask_ + 1) rehash(capacity_for(count_ + 1));
  const std::uint64_t h = hash_bytes(key);
  std::size_t j = h & mask_;
  for (; slots_[j].key_size != empty; j = (j + 1) & mask_) {
    slot& s = slots_[j];
    if (s.hash == h && s.key_size == key.size() && key_at(s) == key) {
      s.spec = spec;  // the later entry wins
      return;
    }
  }
  slot& s = slots_[j];
  s.word = key.size() <= short_key ? load_short(key.data(), key.size()) : 0;
  s.hash = h;
  s.key_offset = keys_.size();
  s.key_size = key.size();
  s.spec = spec;
  keys_.append(key);
  ++count_;
}

const unit_spec* unit_map::find(std::string_view key) const noexcept {
  if (count_ == 0) return nullptr;
  const std::size_t n = key.size();
  if (n <= short_key) {
    // Short keys compare as one packed word.
    const std::uint64_t word = load_short(key.data(), n);
    for (std::size_t j = hash_word(word, n) & mask_; slots_[j].key_size != empty; j = (j + 1) & mask_) {
      const slot& s = slots_[j];
      if (s.word == word && s.key_size == n) return &s.spec;
    }
    return nullptr;
  }
  const std::uint64_t h = hash_bytes(key);
  for (std::size_t j = h & mask_; slots_[j].key_size != empty; j = (j + 1) & mask_) {
    const slot& s = slots_[j];
    if (s.hash == h && s.key_size == n && std::memcmp(keys_.data() + s.key_offset, key.data(), n) == 0)
      return &s.spec;
  }
  return nullptr;
}

}  // namespace kestrel
