// Arrow string columns handed over through the C Data Interface, checked
// once per chunk and turned into text_chunk views that the kernel reads
// without copying:
//
//   validate_arrow   one (schema, array) pair: string "u", large_string
//                    "U", string_view "vu", a dictionary of any of them
//                    with integer indices, or a struct of exactly one such
//                    column (a one-column record batch)
//   arrow_source     owns what a producer handed over (one pair from
//                    __arrow_c_array__, or a whole stream from
//                    __arrow_c_stream__), checks every chunk and calls
//                    every release callback exactly once
//
// Every offset, view and dictionary index is checked before a chunk is
// given out, so that is_null / text_at / index_at never read outside the
// producer's buffers. Nothing here throws; failures are column_error values
// whose texts become TypeError or ValueError in the face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "columns/arrow_abi.hpp"
#include "columns/texts.hpp"
#include "engine/memory.hpp"
#include "engine/result.hpp"

namespace kestrel::columns {

struct column_error {
  enum class kind : std::uint8_t { type_error, value_error };
  kind category = kind::value_error;
  owned_text message;
};

// The refusal of a column that its producer's own full validation failed
// (validate=True): "malformed Arrow column: " and the producer's words.
column_error failed_validation(std::string_view what);

// The indices of a dictionary-encoded chunk: `width` bytes each (1, 2, 4
// or 8), signed or not, already past the array offset. Every non-null
// index is below the dictionary's length.
struct dictionary_indices {
  std::size_t length = 0;
  const void* data = nullptr;
  std::uint8_t width = 0;
  bool is_signed = false;
  const std::uint8_t* validity = nullptr;  // null when no index is null
  std::size_t validity_offset = 0;         // bit of index 0 in `validity`
};

// One checked chunk. Plain: item i is texts' item i. Dictionary-encoded:
// item i is null when its index is, else texts' item index_at(indices, i)
// (which may itself be null).
struct arrow_chunk {
  text_chunk texts;
  bool dictionary = false;
  dictionary_indices indices;
  std::size_t length = 0;  // items of the column in this chunk
};

inline bool index_is_null(const dictionary_indices& d, std::size_t i) noexcept {
  if (d.validity == nullptr) return false;
  const std::size_t bit = d.validity_offset + i;
  return ((d.validity[bit >> 3] >> (bit & 7)) & 1) == 0;
}

// The dictionary position of item i, which must not be null.
inline std::size_t index_at(const dictionary_indices& d, std::size_t i) noexcept {
  switch (d.width) {
    case 1:
      return d.is_signed ? static_cast<std::size_t>(load_at(static_cast<const std::int8_t*>(d.data), i))
                         : load_at(static_cast<const std::uint8_t*>(d.data), i);
    case 2:
      return d.is_signed ? static_cast<std::size_t>(load_at(static_cast<const std::int16_t*>(d.data), i))
                         : load_at(static_cast<const std::uint16_t*>(d.data), i);
    case 4:
      return d.is_signed ? static_cast<std::size_t>(load_at(static_cast<const std::int32_t*>(d.data), i))
                         : load_at(static_cast<const std::uint32_t*>(d.data), i);
    default:
      return d.is_signed ? static_cast<std::size_t>(load_at(static_cast<const std::int64_t*>(d.data), i))
                         : static_cast<std::size_t>(load_at(static_cast<const std::uint64_t*>(d.data), i));
  }
}

// Checks one array against its schema. The chunk points into the array's
// buffers and lives as long as the array. `first_item` is added to the item
// numbers in error texts (the chunk's place in a longer column).
result<arrow_chunk, column_error> validate_arrow(const ArrowSchema& schema, const ArrowArray& array,
                                                 std::size_t first_item = 0) noexcept;

// Checks only the type (for a stream, before or without any chunk).
result<bool, column_error> validate_arrow_type(const ArrowSchema& schema) noexcept;

// What a producer handed over, owned: the schema, every array and, for a
// stream, the stream itself. Released (each release callback exactly once)
// when destroyed, on success and on every error.
class arrow_source {
 public:
  arrow_source() noexcept = default;
  arrow_source(arrow_source&& other) noexcept;
  arrow_source& operator=(arrow_source&& other) noexcept;
  arrow_source(const arrow_source&) = delete;
  arrow_source& operator=(const arrow_source&) = delete;
  ~arrow_source();

  // Takes the stream over (its release becomes null in *stream), reads the
  // schema and every array, and checks them. The stream's error codes
  // become value errors carrying get_last_error's text.
  static result<arrow_source, column_error> from_stream(ArrowArrayStream* stream) noexcept;
  // Takes one pair over (their releases become null in the sources).
  static result<arrow_source, column_error> from_array(ArrowSchema* schema, ArrowArray* array) noexcept;

  std::size_t chunk_count() const noexcept { return count_; }
  const arrow_chunk& chunk(std::size_t k) const noexcept { return chunks_[k]; }
  std::size_t length() const noexcept { return length_; }  // items in all chunks

 private:
  void release() noexcept;
  void add(const ArrowArray& array) noexcept;  // takes it over; reserves first
  result<bool, column_error> check_all() noexcept;

  ArrowArrayStream stream_{};  // release null when there is none
  ArrowSchema schema_{};
  ArrowArray* arrays_ = nullptr;
  arrow_chunk* chunks_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
};

}  // namespace kestrel::columns
