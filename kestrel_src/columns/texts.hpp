// A column of texts as the column kernel reads it: one chunk at a time, in
// one of a few layouts, without copying. Validity (nulls) and offsets are
// settled here, at the edge, so that the kernel's per-item code sees only a
// text or a null.
//
//   offsets32 / offsets64  Arrow string / large_string: value bytes plus
//                          length + 1 offsets (already past the array offset)
//   views                  Arrow string_view: 16-byte views, inline or
//                          pointing into variadic data buffers
//   spans                  (pointer, size) pairs gathered by the face, for
//                          Python lists, numpy object and StringDType arrays
//   ucs4                   numpy fixed-width "U": `width` code points per
//                          item, trailing NULs not part of the text
//   nulls                  Arrow's null type: every item null, no buffers
//
// A chunk is valid once arrow_texts (or the face) has checked it: every
// offset is within its buffer and never decreases, every view within its
// buffer. The accessors below then never read outside the buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestrel::columns {

enum class layout : std::uint8_t { offsets32, offsets64, views, spans, ucs4, nulls };

// The Arrow string_view layout: the length, then either the text itself
// (up to 12 bytes) or a 4-byte prefix, a buffer index and an offset.
struct arrow_view {
  std::int32_t size;
  union {
    char inline_data[12];
    struct {
      char prefix[4];
      std::int32_t buffer_index;
      std::int32_t offset;
    } ref;
  };
};
static_assert(sizeof(arrow_view) == 16);

// One text of the spans layout. `data` is null for a null item (size
// span_null), for a text without UTF-8 form (span_invalid, a str holding a
// lone surrogate) and for an item that is not a text (span_not_text).
// `before` is how many bytes before the text are readable (the header of a
// string object holding its own text).
struct text_span {
  const char* data;
  std::size_t size;
  std::size_t before;
};
inline constexpr std::size_t span_null = 0, span_invalid = 1, span_not_text = 2;

// Element i of a typed Arrow buffer. Buffers need not be aligned to their
// type (an array read back from IPC or from a pickle may not be), so every
// typed read goes through memcpy, which compiles to a plain load.
template <class T>
inline T load_at(const T* p, std::size_t i) noexcept {
  T v;
  std::memcpy(&v, reinterpret_cast<const char*>(p) + i * sizeof(T), sizeof(T));
  return v;
}

struct text_chunk {
  layout kind = layout::spans;
  std::size_t length = 0;                  // items
  const std::uint8_t* validity = nullptr;  // null when no item is null
  std::size_t validity_offset = 0;         // bit of item 0 in `validity`
  const void* offsets = nullptr;           // offsets32/64: length + 1 entries, item 0 first
  const char* data = nullptr;              // offsets32/64: the value bytes
  std::size_t data_size = 0;               // offsets32/64: readable bytes at `data`
  const arrow_view* views = nullptr;       // views: item 0 first
  const char* const* variadic = nullptr;   // views: the data buffers
  const text_span* spans = nullptr;        // spans: item 0 first
  const char* ucs4 = nullptr;              // ucs4: item 0 first, native byte order
  std::size_t width = 0;                   // ucs4: code points per item
  std::ptrdiff_t stride = 0;               // ucs4: bytes from one item to the next
};

// Whether item i of a chunk of layout `kind` is null. With `nullable`
// false the chunk has no validity bitmap (validity == nullptr): the kernel,
// compiled per layout and per the bitmap's presence, then tests nothing.
template <layout kind, bool nullable = true>
inline bool is_null_in(const text_chunk& c, std::size_t i) noexcept {
  if constexpr (kind == layout::nulls) return true;
  if constexpr (kind == layout::spans) return c.spans[i].data == nullptr;
  if constexpr (!nullable) return false;
  if (c.validity == nullptr) return false;
  const std::size_t bit = c.validity_offset + i;
  return ((c.validity[bit >> 3] >> (bit & 7)) & 1) == 0;
}

// The UTF-8 bytes of item i of a chunk in a byte layout (not ucs4), which
// must not be null. `before` is how many bytes before the text are
// readable within the same buffer.
struct located_text {
  std::string_view text;
  std::size_t before;
};

template <layout kind>
inline located_text text_in(const text_chunk& c, std::size_t i) noexcept {
  static_assert(kind != layout::ucs4 && kind != layout::nulls);
  if constexpr (kind == layout::offsets32) {
    const auto* o = static_cast<const std::int32_t*>(c.offsets);
    const auto begin = static_cast<std::size_t>(load_at(o, i));
    return {{c.data + begin, static_cast<std::size_t>(load_at(o, i + 1)) - begin}, begin};
  } else if constexpr (kind == layout::offsets64) {
    const auto* o = static_cast<const std::int64_t*>(c.offsets);
    const auto begin = static_cast<std::size_t>(load_at(o, i));
    return {{c.data + begin, static_cast<std::size_t>(load_at(o, i + 1)) - begin}, begin};
  } else if constexpr (kind == layout::views) {
    const arrow_view v = load_at(c.views, i);
    const auto n = static_cast<std::size_t>(v.size);
    // An inline text follows its size field and the views before it.
    if (n <= 12) return {{reinterpret_cast<const char*>(c.views) + 16 * i + 4, n}, 16 * i + 4};
    return {{c.variadic[v.ref.buffer_index] + v.ref.offset, n}, static_cast<std::size_t>(v.ref.offset)};
  } else {
    return {{c.spans[i].data, c.spans[i].size}, c.spans[i].before};
  }
}

// The same with the layout known only at run time, for code outside the
// per-item loops.
inline bool is_null(const text_chunk& c, std::size_t i) noexcept {
  switch (c.kind) {
    case layout::nulls: return true;
    case layout::spans: return is_null_in<layout::spans>(c, i);
    default: return is_null_in<layout::offsets32>(c, i);  // the bitmap, for every Arrow layout
  }
}

inline located_text text_at(const text_chunk& c, std::size_t i) noexcept {
  switch (c.kind) {
    case layout::offsets32: return text_in<layout::offsets32>(c, i);
    case layout::offsets64: return text_in<layout::offsets64>(c, i);
    case layout::views: return text_in<layout::views>(c, i);
    default: return text_in<layout::spans>(c, i);
  }
}

}  // namespace kestrel::columns
