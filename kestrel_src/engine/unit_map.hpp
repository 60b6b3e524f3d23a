// UnitMap: the unit table of one call, from unit key (UTF-8 bytes, compared
// exactly) to UnitSpec. Open addressing with linear probing over a table
// reserved once for the dictionary's entry count; the key texts live in one
// owned arena. A later insert of the same key text replaces the earlier unit_spec.
//
// Keys of up to eight bytes, nearly all unit keys, are also kept packed into
// one little-endian word, so looking one up is a multiply, a shift and a
// word compare per probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "bytes.hpp"
#include "memory.hpp"

namespace kestrel {

// An absent bound is stored as the infinity that no value can pass beyond
// (a value is never NaN), so the pass compares without asking first.
struct unit_spec {
  double mult = 1.0;
  double offset = 0.0;
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
};

class unit_map {
 public:
  static constexpr std::size_t short_key = 8;

  unit_map() noexcept = default;
  unit_map(unit_map&& other) noexcept;
  unit_map& operator=(unit_map&& other) noexcept;
  unit_map(const unit_map&) = delete;
  unit_map& operator=(const unit_map&) = delete;
  ~unit_map();

  // False when the table for `entries` keys would not fit in any allocation.
  static bool can_reserve(std::size_t entries) noexcept;
  // Sizes the table for `entries` keys (can_reserve must hold).
  void reserve(std::size_t entries);
  void insert(std::string_view key, const unit_spec& spec);
  const unit_spec* find(std::string_view key) const noexcept;
  std::size_t size() const noexcept { return count_; }
  // The number of slots (0 before reserve); a slot's index names its key
  // for tables kept beside this one (the exact units).
  std::size_t slots() const noexcept { return slots_ == nullptr ? 0 : mask_ + 1; }
  // Slot j's entry lies j x entry_stride() bytes past slot 0's (for tables
  // kept beside this one, at the same distance from each entry).
  static constexpr std::size_t entry_stride() noexcept { return sizeof(slot); }
  const unit_spec* first_entry() const noexcept { return slots_ == nullptr ? nullptr : &slots_[0].spec; }
  // The slot of an entry that find or find_short returned.
  std::size_t slot_index(const unit_spec* spec) const noexcept {
    return static_cast<std::size_t>(reinterpret_cast<const char*>(spec) -
                                    reinterpret_cast<const char*>(&slots_[0].spec)) /
           sizeof(slot);
  }
  // Calls f(slot index, entry) for every key.
  template <class F>
  void for_each_entry(F&& f) const {
    for (std::size_t j = 0; j < slots(); ++j)
      if (slots_[j].key_size != empty) f(j, slots_[j].spec);
  }

  // A key of up to eight bytes as one zero-filled little-endian word, read
  // without going past it.
  static std::uint64_t pack(const char* p, std::size_t n) noexcept { return load_short(p, n); }

  // Looks up a key of n <= 8 bytes given packed as `word`; `absent` when
  // the table does not hold it.
  [[gnu::always_inline]] const unit_spec* find_short(std::uint64_t word, std::size_t n,
                                                     const unit_spec* absent = nullptr) const noexcept {
    return short_keys().find_short(word, n, absent);
  }

  class short_finder;
  // The lookup of short keys with what it needs copied out of the table, for
  // a loop to hold in registers: an empty table reads as one whose slots are
  // all empty, and whether keys were displaced is settled once.
  short_finder short_keys() const noexcept;

 private:
  struct slot {
    std::uint64_t word;  // a key of up to eight bytes, packed
    std::uint64_t hash;
    std::size_t key_offset;
    std::size_t key_size;  // `empty` marks an empty slot
    unit_spec spec;
  };
  static constexpr std::size_t empty = SIZE_MAX;
  static constexpr std::size_t reseed_keys = 16;  // tables up to this size reseed
  // The slots an empty table is looked up in: two, never matching.
  static const slot no_slots[2];

  static std::uint64_t short_hash(std::uint64_t word, std::size_t n, std::uint64_t seed) noexcept {
    return ((word + n) ^ seed) * 0x9E3779B97F4A7C15ULL;
  }
  static std::uint64_t hash(std::string_view key, std::uint64_t seed) noexcept;
  // A small table whose keys do not all sit in their home slots tries a few
  // other seeds and keeps the first that gives every key its own home slot,
  // so that a lookup's first probe decides (no mispredicted second probe).
  void reseed() noexcept;
  // Multiplicative hashing: the top bits of the product pick the slot.
  std::size_t slot_of(std::uint64_t h) const noexcept { return static_cast<std::size_t>(h >> shift_); }

  void rehash(std::size_t capacity);
  std::string_view key_at(const slot& s) const noexcept { return {keys_.data() + s.key_offset, s.key_size}; }

  slot* slots_ = nullptr;
  std::size_t mask_ = 0;  // capacity - 1; capacity is a power of two
  unsigned shift_ = 64;   // 64 - log2(capacity)
  std::size_t count_ = 0;
  std::uint64_t seed_ = 0;     // mixed into every hash
  std::size_t displaced_ = 0;  // keys not in their home slot
  owned_text keys_;

 public:
  class short_finder {
   public:
    // Looks up a key of n <= 8 bytes given packed as `word`. When every key
    // sits in its home slot, the first probe decides; the answer is then
    // selected, so that hits and misses take the same path.
    [[gnu::always_inline]] const unit_spec* find_short(std::uint64_t word, std::size_t n,
                                                       const unit_spec* absent) const noexcept {
      std::size_t j = static_cast<std::size_t>(short_hash(word, n, seed_) >> shift_);
      const auto matches = [&](const slot& s) noexcept { return ((s.word ^ word) | (s.key_size ^ n)) == 0; };
      const bool hit = matches(slots_[j]);
      if (probe_ && !hit) [[unlikely]] {
        // Linear probing, to the key or an empty slot (the table is never full).
        for (;;) {
          if (slots_[j].key_size == empty) return absent;
          j = (j + 1) & mask_;
          if (matches(slots_[j])) return &slots_[j].spec;
        }
      }
      // Both answers are at hand: a conditional move, not a branch.
      const unit_spec* const found = &slots_[j].spec;
      return hit ? found : absent;
    }
    // Any key, as unit_map::find.
    const unit_spec* find(std::string_view key) const noexcept { return map_->find(key); }

   private:
    friend class unit_map;
    short_finder(const unit_map& m) noexcept
        : slots_(m.count_ != 0 ? m.slots_ : no_slots),
          seed_(m.seed_),
          shift_(m.count_ != 0 ? m.shift_ : 63),
          mask_(m.count_ != 0 ? m.mask_ : 1),
          probe_(m.count_ != 0 && m.displaced_ != 0),
          map_(&m) {}
    const slot* slots_;
    std::uint64_t seed_;
    unsigned shift_;
    std::size_t mask_;
    bool probe_;
    const unit_map* map_;
  };
};

inline unit_map::short_finder unit_map::short_keys() const noexcept { return short_finder(*this); }

}  // namespace kestrel
