// UnitMap storage and lookup (see unit_map.hpp).
#include "unit_map.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace kestrel {
namespace {

// Keeps unit specs in a power-of-two table of slots that refer to their key texts by offset into
// one arena. insert grows the table through rehash before it would pass a quarter full, probes
// from the key's home slot, and calls reseed when a small table has displaced keys. Lookups hash
// with the same seed_ and follow the same probe path, so stored hashes, seed_ and shift_ must
// change together. The quarter bound leaves empty slots, which is what ends the probe loops.
inline std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ULL;
  x ^= x >> 32;
  return x;
}

// Smallest power-of-two capacity that keeps the load at or below a quarter,
// so that nearly every lookup ends at its first slot.
inline std::size_t capacity_for(std::size_t entries) noexcept {
  // Four entries fit the minimum of 16 slots; five need 32, since 16 / 4 < 5.
  std::size_t capacity = 16;
  while (capacity / 4 < entries) capacity *= 2;
  return capacity;
}

}  // namespace

std::uint64_t unit_map::hash(std::string_view key, std::uint64_t seed) noexcept {
  const char* p = key.data();
  std::size_t n = key.size();
  // Short keys must hash exactly as short_finder computes them from the packed word, or find_short
  // would start at the wrong slot.
  if (n <= short_key) return short_hash(pack(p, n), n, seed);
  // Longer keys: eight bytes at a time, the length mixed in.
  std::uint64_t h = 0x9E3779B97F4A7C15ULL * (n + 1);
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h ^ w);
  }
  if (n != 0) h = mix(h ^ pack(p, n));
  // The product carries differences in the low bits up into the top bits, which slot_of takes as
  // the index.
  return (mix(h) ^ seed) * 0x9E3779B97F4A7C15ULL;
}

const unit_map::slot unit_map::no_slots[2] = {{0, 0, 0, empty, {}}, {0, 0, 0, empty, {}}};

unit_map::unit_map(unit_map&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)),
      mask_(std::exchange(other.mask_, 0)),
      shift_(std::exchange(other.shift_, 64)),
      count_(std::exchange(other.count_, 0)),
      seed_(std::exchange(other.seed_, 0)),
      displaced_(std::exchange(other.displaced_, 0)),
      keys_(std::move(other.keys_)) {}

unit_map& unit_map::operator=(unit_map&& other) noexcept {
  // A self-move would otherwise free the table and keep pointing at it.
  if (this != &other) {
    deallocate(slots_);
    slots_ = std::exchange(other.slots_, nullptr);
    mask_ = std::exchange(other.mask_, 0);
    shift_ = std::exchange(other.shift_, 64);
    count_ = std::exchange(other.count_, 0);
    seed_ = std::exchange(other.seed_, 0);
    displaced_ = std::exchange(other.displaced_, 0);
    keys_ = std::move(other.keys_);
  }
  return *this;
}

unit_map::~unit_map() { deallocate(slots_); }

bool unit_map::can_reserve(std::size_t entries) noexcept {
  // capacity_for gives up to 8 * entries slots; the table must stay within
  // PTRDIFF_MAX bytes.
  constexpr std::size_t limit = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(slot);
  // Dividing the limit avoids the overflow that 8 * entries could have.
  return entries <= limit / 8;
}

void unit_map::reserve(std::size_t entries) {
  const std::size_t capacity = capacity_for(entries);
  if (slots_ == nullptr || capacity > mask_ + 1) rehash(capacity);
}

void unit_map::rehash(std::size_t capacity) {
  auto* fresh = static_cast<slot*>(allocate(capacity * sizeof(slot)));
  for (std::size_t i = 0; i < capacity; ++i) {
    // find_short reads word and key_size even in an empty slot, so both are set; the other fields
    // stay unset until a key arrives.
    fresh[i].word = 0;
    fresh[i].key_size = empty;
  }
  unsigned shift = 64;
  // For 16 slots shift ends at 60, leaving the top four hash bits as an index from 0 to 15.
  for (std::size_t c = capacity; c > 1; c /= 2) --shift;
  const std::size_t mask = capacity - 1;
  displaced_ = 0;
  if (slots_ != nullptr) {
    for (std::size_t i = 0; i <= mask_; ++i) {
      const slot& s = slots_[i];
      if (s.key_size == empty) continue;
      // The stored hash already includes seed_, so moving a key needs no look at its text. mask_
      // still describes the old table here, hence the local mask and shift.
      std::size_t j = static_cast<std::size_t>(s.hash >> shift);
      if (fresh[j].key_size != empty) ++displaced_;
      while (fresh[j].key_size != empty) j = (j + 1) & mask;
      fresh[j] = s;
    }
    deallocate(slots_);
  }
  slots_ = fresh;
  mask_ = mask;
  shift_ = shift;
}

void unit_map::insert(std::string_view key, const unit_spec& spec) {
  // A conversion hook can add entries beyond the reserved count.
  if (slots_ == nullptr || (count_ + 1) * 4 > mask_ + 1) rehash(capacity_for(count_ + 1));
  const std::uint64_t h = hash(key, seed_);
  std::size_t j = slot_of(h);
  for (; slots_[j].key_size != empty; j = (j + 1) & mask_) {
    slot& s = slots_[j];
    if (s.hash == h && s.key_size == key.size() && key_at(s) == key) {
      s.spec = spec;  // the later entry wins
      return;
    }
  }
  slot& s = slots_[j];
  s.word = key.size() <= short_key ? pack(key.data(), key.size()) : 0;
  s.hash = h;
  // Taken before the append, this is where the new text will start; an offset stays valid if the
  // arena moves.
  s.key_offset = keys_.size();
  s.key_size = key.size();
  s.spec = spec;
  keys_.append(key);
  ++count_;
  if (j != slot_of(h)) ++displaced_;
  if (displaced_ != 0 && count_ <= reseed_keys && mask_ < 64) reseed();
}

// Each seed is tried on a bit set before any slot changes. If all eight clash, the table keeps its
// old seed and lookups go on probing.
void unit_map::reseed() noexcept {
  for (std::uint64_t attempt = 1; attempt <= 8; ++attempt) {
    const std::uint64_t seed = attempt * 0xD1B54A32D192ED03ULL;
    std::uint64_t homes = 0;  // one bit per slot: the table has at most 64
    bool clash = false;
    for (std::size_t i = 0; i <= mask_ && !clash; ++i) {
      if (slots_[i].key_size == empty) continue;
      const std::uint64_t bit = std::uint64_t{1} << slot_of(hash(key_at(slots_[i]), seed));
      clash = (homes & bit) != 0;
      homes |= bit;
    }
    if (clash) continue;
    // Every key gets its own home slot: place them there.
    slot kept[reseed_keys];
    std::size_t n = 0;
    for (std::size_t i = 0; i <= mask_; ++i) {
      if (slots_[i].key_size == empty) continue;
      // All entries are copied out first, because a key's new home may still hold another key.
      kept[n++] = slots_[i];
      slots_[i].word = 0;
      slots_[i].key_size = empty;
    }
    for (std::size_t k = 0; k < n; ++k) {
      // The stored hash must follow the new seed, since insert and find compare it and rehash
      // places by it.
      kept[k].hash = hash(key_at(kept[k]), seed);
      slots_[slot_of(kept[k].hash)] = kept[k];
    }
    seed_ = seed;
    displaced_ = 0;
    return;
  }
}

const unit_spec* unit_map::find(std::string_view key) const noexcept {
  const std::size_t n = key.size();
  if (n <= short_key) return find_short(pack(key.data(), n), n);
  // An empty map may have no slots at all, so this precedes any probe.
  if (count_ == 0) return nullptr;
  const std::uint64_t h = hash(key, seed_);
  for (std::size_t j = slot_of(h); slots_[j].key_size != empty; j = (j + 1) & mask_) {
    const slot& s = slots_[j];
    // The size test comes before memcmp so that n bytes exist in both texts.
    if (s.hash == h && s.key_size == n && std::memcmp(keys_.data() + s.key_offset, key.data(), n) == 0) return &s.spec;
  }
  return nullptr;
}

}  // namespace kestrel
