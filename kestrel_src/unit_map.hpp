// UnitMap: the unit table of one call, from unit key (UTF-8 bytes, compared
// exactly) to UnitSpec. Open addressing with linear probing over a table
// reserved once for the dictionary's entry count; the key texts live in one
// owned arena. A later insert of the same key text replaces the spec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "memory.hpp"

namespace kestrel {

struct unit_spec {
  double mult = 1.0;
  double offset = 0.0;
  double min = 0.0;  // meaningful only when has_min
  double max = 0.0;  // meaningful only when has_max
  bool has_min = false;
  bool has_max = false;
};

class unit_map {
 public:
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

 private:
  struct slot {
    std::uint64_t word;  // a key of up to eight bytes, packed into one word
    std::uint64_t hash;
    std::size_t key_offset;
    std::size_t key_size;  // SIZE_MAX marks an empty slot
    unit_spec spec;
  };
  static constexpr std::size_t empty = SIZE_MAX;

  void rehash(std::size_t capacity);
  std::string_view key_at(const slot& s) const noexcept {
    return {keys_.data() + s.key_offset, s.key_size};
  }

  slot* slots_ = nullptr;
  std::size_t mask_ = 0;  // capacity - 1; capacity is a power of two
  std::size_t count_ = 0;
  owned_text keys_;
};

}  // namespace kestrel
