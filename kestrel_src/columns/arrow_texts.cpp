// Checking Arrow string columns (see arrow_texts.hpp): the type of a
// schema, the buffers of an array, and the ownership of what a producer
// handed over. Every check is one pass over the chunk; nothing per item
// allocates. All error texts are built in the messages section below.
#include "columns/arrow_texts.hpp"

#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include "engine/token.hpp"

namespace kestrel::columns {

namespace detail {

// ------------------------------------------------------------------ messages

// The Arrow type names of the formats a column may have, for the text of a
// refused column. Formats with parameters are matched by their start.
struct format_name {
  std::string_view format;
  bool prefix;
  std::string_view name;
};

// clang-format off
constexpr format_name format_names[] = {
    {"n", false, "null"},          {"b", false, "bool"},
    {"c", false, "int8"},          {"C", false, "uint8"},
    {"s", false, "int16"},         {"S", false, "uint16"},
    {"i", false, "int32"},         {"I", false, "uint32"},
    {"l", false, "int64"},         {"L", false, "uint64"},
    {"e", false, "float16"},       {"f", false, "float32"},
    {"g", false, "float64"},       {"z", false, "binary"},
    {"Z", false, "large_binary"},  {"vz", false, "binary_view"},
    {"u", false, "string"},        {"U", false, "large_string"},
    {"vu", false, "string_view"},  {"d:", true, "decimal"},
    {"w:", true, "fixed_size_binary"}, {"tdD", false, "date32"},
    {"tdm", false, "date64"},      {"tts", false, "time32"},
    {"ttm", false, "time32"},      {"ttu", false, "time64"},
    {"ttn", false, "time64"},      {"ts", true, "timestamp"},
    {"tD", true, "duration"},      {"ti", true, "interval"},
    {"+l", false, "list"},         {"+L", false, "large_list"},
    {"+vl", false, "list_view"},   {"+vL", false, "large_list_view"},
    {"+w:", true, "fixed_size_list"}, {"+s", false, "struct"},
    {"+m", false, "map"},          {"+ud:", true, "dense_union"},
    {"+us:", true, "sparse_union"}, {"+r", false, "run_end_encoded"},
};
// clang-format on

std::string_view type_name(std::string_view format) noexcept {
  for (const format_name& f : format_names) {
    if (f.prefix ? format.starts_with(f.format) : format == f.format) return f.name;
  }
  return {};
}

// A producer's format text as quoted in a message: at most 32 bytes,
// anything but printable ASCII shown as '?'.
void append_format(owned_text& out, const char* format) {
  const std::size_t n = std::strlen(format);
  const std::size_t shown = n < 32 ? n : 32;
  for (std::size_t i = 0; i < shown; ++i) {
    const char c = format[i];
    out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  if (shown < n) out.append("...");
}

void append_index(owned_text& out, std::size_t i) { out.commit(display_index(i, out.grow(display_index_max))); }

void append_signed(owned_text& out, std::int64_t v) {
  if (v < 0) out.push_back('-');
  const std::uint64_t magnitude =
      v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  append_index(out, static_cast<std::size_t>(magnitude));
}

column_error type_error(owned_text text) noexcept { return {column_error::kind::type_error, std::move(text)}; }

column_error value_error(owned_text text) noexcept { return {column_error::kind::value_error, std::move(text)}; }

// "malformed Arrow column: " + part + what
owned_text malformed_text(std::string_view part, std::string_view what) {
  owned_text t("malformed Arrow column: ");
  t.append(part);
  t.append(what);
  return t;
}

column_error malformed(std::string_view what) noexcept { return value_error(malformed_text({}, what)); }

// "malformed Arrow column: " + part + before + n + after
column_error malformed_at(std::string_view part, std::string_view before, std::size_t n,
                          std::string_view after) noexcept {
  owned_text t = malformed_text(part, before);
  append_index(t, n);
  t.append(after);
  return value_error(std::move(t));
}

column_error not_string_column(const char* format, bool dictionary_values) noexcept {
  owned_text t(dictionary_values ? "dictionary column of Arrow value " : "column of Arrow ");
  const std::string_view name = type_name(format);
  if (!name.empty()) {
    t.append("type ");
    t.append(name);
    t.append(" (format '");
    append_format(t, format);
    t.append("')");
  } else {
    t.append("format '");
    append_format(t, format);
    t.push_back('\'');
  }
  t.append(" is not a string column");
  return type_error(std::move(t));
}

column_error struct_of_columns(std::int64_t columns) noexcept {
  owned_text t("a single string column is needed, not an Arrow struct of ");
  append_signed(t, columns);
  t.append(columns == 1 ? " column" : " columns");
  return type_error(std::move(t));
}

column_error index_type(const char* format) noexcept {
  owned_text t = malformed_text({}, "dictionary index type '");
  append_format(t, format);
  t.append("' is not an integer type");
  return value_error(std::move(t));
}

column_error buffer_count(std::string_view type, std::int64_t got, std::string_view want) noexcept {
  owned_text t = malformed_text({}, "a ");
  t.append(type);
  t.append(" array has ");
  append_signed(t, got);
  t.append(got == 1 ? " buffer, not " : " buffers, not ");
  t.append(want);
  return value_error(std::move(t));
}

column_error null_buffer(std::string_view part, std::string_view which) noexcept {
  owned_text t = malformed_text("the ", part);
  t.append(which);
  t.append(" buffer is null");
  return value_error(std::move(t));
}

column_error index_out_of_range(bool is_signed, std::uint64_t bits, std::size_t item) noexcept {
  owned_text t = malformed_text({}, "dictionary index ");
  if (is_signed) {
    append_signed(t, static_cast<std::int64_t>(bits));
  } else {
    append_index(t, static_cast<std::size_t>(bits));
  }
  t.append(" at item ");
  append_index(t, item);
  t.append(" is out of range");
  return value_error(std::move(t));
}

column_error struct_with_nulls() noexcept {
  return value_error(
      owned_text("an Arrow struct with null rows is supported only when its column has no nulls of its own"));
}

column_error stream_released() noexcept { return value_error(owned_text("the Arrow stream is released")); }

// "the Arrow stream failed to give its schema (error 5): text" or
// "... to give chunk 3 (error 5)" when get_last_error has nothing.
column_error stream_failed(bool schema, std::size_t chunk, int code, const char* text) noexcept {
  owned_text t("the Arrow stream failed to give ");
  if (schema) {
    t.append("its schema");
  } else {
    t.append("chunk ");
    append_index(t, chunk);
  }
  t.append(" (error ");
  append_signed(t, code);
  t.push_back(')');
  if (text != nullptr && *text != '\0') {
    t.append(": ");
    t.append(text);
  }
  return value_error(std::move(t));
}

// ------------------------------------------------------------------ types

enum class strings : std::uint8_t { offsets32, offsets64, views };

// What a schema says about a column, settled once per schema.
struct column_type {
  strings values = strings::offsets32;
  bool dictionary = false;
  std::uint8_t index_width = 0;
  bool index_signed = false;
  bool wrapped = false;  // the one column of a struct
  bool nulls = false;    // Arrow's null type: every item null, no buffers
};

bool string_format(std::string_view f, strings& out) noexcept {
  if (f == "u") {
    out = strings::offsets32;
  } else if (f == "U") {
    out = strings::offsets64;
  } else if (f == "vu") {
    out = strings::views;
  } else {
    return false;
  }
  return true;
}

bool index_format(std::string_view f, column_type& t) noexcept {
  if (f.size() != 1) return false;
  switch (f[0]) {
    case 'c':
      t.index_width = 1;
      t.index_signed = true;
      return true;
    case 'C':
      t.index_width = 1;
      t.index_signed = false;
      return true;
    case 's':
      t.index_width = 2;
      t.index_signed = true;
      return true;
    case 'S':
      t.index_width = 2;
      t.index_signed = false;
      return true;
    case 'i':
      t.index_width = 4;
      t.index_signed = true;
      return true;
    case 'I':
      t.index_width = 4;
      t.index_signed = false;
      return true;
    case 'l':
      t.index_width = 8;
      t.index_signed = true;
      return true;
    case 'L':
      t.index_width = 8;
      t.index_signed = false;
      return true;
    default: return false;
  }
}

result<column_type, column_error> parse_type(const ArrowSchema& s, bool wrapped) noexcept {
  if (s.format == nullptr) return malformed("the schema has no format");
  const std::string_view f = s.format;
  column_type t;
  t.wrapped = wrapped;
  if (f == "+s" && !wrapped) {
    if (s.n_children != 1) return struct_of_columns(s.n_children);
    if (s.children == nullptr || s.children[0] == nullptr) return malformed("a child schema is null");
    return parse_type(*s.children[0], true);
  }
  if (s.dictionary != nullptr) {
    if (!index_format(f, t)) return index_type(s.format);
    const ArrowSchema& d = *s.dictionary;
    if (d.format == nullptr) return malformed("the dictionary's schema has no format");
    // A dictionary of nothing but nulls (what a producer makes of an
    // all-missing column it encodes) reads as nulls, as the null type does.
    if (d.dictionary == nullptr && std::string_view(d.format) == "n") {
      t.nulls = true;
      return t;
    }
    if (d.dictionary != nullptr || !string_format(d.format, t.values)) {
      return not_string_column(d.format, true);
    }
    t.dictionary = true;
    return t;
  }
  // A column of nothing but nulls (what a producer exports for an
  // all-missing column of no declared type) reads as nulls.
  if (f == "n") {
    t.nulls = true;
    return t;
  }
  if (!string_format(f, t.values)) return not_string_column(s.format, false);
  return t;
}

// ------------------------------------------------------------------ arrays

alignas(8) constexpr std::int32_t no_offsets32[1] = {0};
alignas(8) constexpr std::int64_t no_offsets64[1] = {0};
constexpr char no_data[1] = {0};

// The items of one array that are checked: `first` is the buffer position
// of item 0 (the array offset), `length` the items. Error texts number an
// item j as first_item + j - window: a struct's column is checked whole,
// but only the struct's window of it [window, window + struct length) is
// the column the caller sees.
struct slice {
  std::size_t first;
  std::size_t length;
  std::size_t first_item;
  std::size_t window;
  std::string_view part;  // "" or "dictionary " in error texts

  std::size_t item(std::size_t j) const noexcept { return j >= window ? first_item + (j - window) : first_item; }
};

// Whether offset `next` is below `cur`. SSE2 has no 64-bit comparison, so
// 64-bit offsets are told apart by sign bits: with both non-negative their
// difference cannot overflow, and it is negative exactly when they decrease.
// A negative `next` counts too; since the first offset is non-negative, the
// first negative one comes right after a decrease, in the same pair.
template <class O>
unsigned decreases(O cur, O next) noexcept {
  if constexpr (sizeof(O) == 8) {
    const auto c = static_cast<std::uint64_t>(cur), x = static_cast<std::uint64_t>(next);
    return static_cast<unsigned>((x | (x - c)) >> 63);
  } else {
    return static_cast<unsigned>(next < cur);
  }
}

// Offsets never negative and never decreasing, in one pass: blocks are
// checked without a branch per item, and only a failing block is looked
// at item by item to name the item.
template <class O>
result<bool, column_error> check_offsets(const O* o, std::size_t n, const slice& s) noexcept {
  if (load_at(o, 0) < 0) return malformed_at(s.part, "offset of item ", s.item(0), " is negative");
  constexpr std::size_t block = 256;
  for (std::size_t start = 0; start < n; start += block) {
    const std::size_t end = start + block < n ? start + block : n;
    // Full blocks have a fixed trip count, which the vectoriser likes.
    unsigned bad = 0;
    if (end - start == block) {
      const O* p = o + start;
      for (std::size_t i = 0; i < block; ++i) bad |= decreases(load_at(p, i), load_at(p, i + 1));
    } else {
      for (std::size_t i = start; i < end; ++i) bad |= decreases(load_at(o, i), load_at(o, i + 1));
    }
    if (bad == 0) continue;
    for (std::size_t i = start; i < end; ++i) {
      if (load_at(o, i + 1) < load_at(o, i)) return malformed_at(s.part, "offsets decrease at item ", s.item(i), "");
    }
  }
  return true;
}

const std::uint8_t* validity_of(const ArrowArray& a) noexcept {
  if (a.null_count == 0 || a.n_buffers < 1 || a.buffers == nullptr) return nullptr;
  return static_cast<const std::uint8_t*>(a.buffers[0]);
}

// Buffer k of an array, null also when the array has no buffer list (which
// only an empty array may lack).
const void* buffer(const ArrowArray& a, std::int64_t k) noexcept {
  return a.buffers != nullptr ? a.buffers[k] : nullptr;
}

bool bit_set(const std::uint8_t* bits, std::size_t bit) noexcept { return ((bits[bit >> 3] >> (bit & 7)) & 1) != 0; }

// The string values of one array: offsets or views, checked.
result<text_chunk, column_error> check_strings(strings kind, const ArrowArray& a, const slice& s) noexcept {
  text_chunk c;
  c.length = s.length;
  c.validity = validity_of(a);
  c.validity_offset = s.first;
  if (kind != strings::views) {
    if (a.n_buffers != 3) {
      return buffer_count(kind == strings::offsets32 ? "string" : "large_string", a.n_buffers, "3");
    }
    c.kind = kind == strings::offsets32 ? layout::offsets32 : layout::offsets64;
    const void* offsets = buffer(a, 1);
    const char* data = static_cast<const char*>(buffer(a, 2));
    std::int64_t last = 0;
    if (offsets == nullptr) {
      if (s.length != 0) return null_buffer(s.part, "offsets");
      c.offsets = kind == strings::offsets32 ? static_cast<const void*>(no_offsets32) : no_offsets64;
    } else {
      if (kind == strings::offsets32) {
        const auto* o = static_cast<const std::int32_t*>(offsets) + s.first;
        if (result<bool, column_error> r = check_offsets(o, s.length, s); !r.ok()) return std::move(r.error());
        c.offsets = o;
        last = load_at(o, s.length);
      } else {
        const auto* o = static_cast<const std::int64_t*>(offsets) + s.first;
        if (result<bool, column_error> r = check_offsets(o, s.length, s); !r.ok()) return std::move(r.error());
        c.offsets = o;
        last = load_at(o, s.length);
      }
    }
    if (data == nullptr) {
      // Without value bytes every text must be empty and start at 0, so
      // that no text points anywhere.
      if (last != 0) return null_buffer(s.part, "value");
      data = no_data;
    }
    c.data = data;
    c.data_size = static_cast<std::size_t>(last);
    return c;
  }

  // string_view: validity, views, the variadic data buffers, their sizes.
  if (a.n_buffers < 3) return buffer_count("string_view", a.n_buffers, "at least 3");
  c.kind = layout::views;
  if (a.buffers == nullptr) {
    if (s.length != 0) return null_buffer(s.part, "views");
    return c;
  }
  const std::size_t buffers = static_cast<std::size_t>(a.n_buffers) - 3;
  const auto* sizes = static_cast<const std::int64_t*>(a.buffers[a.n_buffers - 1]);
  if (buffers != 0 && sizes == nullptr) return null_buffer(s.part, "string view data sizes");
  for (std::size_t b = 0; b < buffers; ++b) {
    if (load_at(sizes, b) < 0) return malformed_at(s.part, "string view data buffer ", b, " has a negative size");
    if (load_at(sizes, b) != 0 && a.buffers[2 + b] == nullptr) {
      return malformed_at(s.part, "string view data buffer ", b, " is null");
    }
  }
  c.variadic = reinterpret_cast<const char* const*>(a.buffers + 2);
  const auto* views = static_cast<const arrow_view*>(a.buffers[1]);
  if (views == nullptr) {
    if (s.length != 0) return null_buffer(s.part, "views");
    return c;
  }
  views += s.first;
  c.views = views;
  for (std::size_t i = 0; i < s.length; ++i) {
    if (c.validity != nullptr && !bit_set(c.validity, s.first + i)) continue;
    const arrow_view v = load_at(views, i);
    if (v.size <= 12) {
      if (v.size < 0) return malformed_at(s.part, "string view ", s.item(i), " has a negative size");
      continue;
    }
    const std::int32_t b = v.ref.buffer_index;
    if (b < 0 || static_cast<std::size_t>(b) >= buffers) {
      return malformed_at(s.part, "string view ", s.item(i), " names a data buffer that does not exist");
    }
    if (v.ref.offset < 0 || std::int64_t{v.ref.offset} + v.size > load_at(sizes, static_cast<std::size_t>(b))) {
      return malformed_at(s.part, "string view ", s.item(i), " points past its buffer");
    }
  }
  return c;
}

// Every non-null index in [0, entries).
template <class I>
result<bool, column_error> check_indices(const void* data, const std::uint8_t* validity, std::size_t bit0,
                                         const slice& s, std::size_t entries) noexcept {
  const I* x = static_cast<const I*>(data);
  // Compared in the index's own width, unsigned, so that a negative index
  // is a huge one and the loops below vectorise.
  using U = std::make_unsigned_t<I>;
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
  if (entries > top && !std::numeric_limits<I>::is_signed) return true;  // every index fits
  const U limit = entries > top ? static_cast<U>(top + 1) : static_cast<U>(entries);
  const auto out_of_range = [limit](I v) { return static_cast<U>(v) >= limit; };
  constexpr std::size_t block = 256;
  for (std::size_t start = 0; start < s.length; start += block) {
    const std::size_t end = start + block < s.length ? start + block : s.length;
    unsigned bad = 0;
    if (validity == nullptr && end - start == block) {
      const I* p = x + start;
      for (std::size_t i = 0; i < block; ++i) bad |= static_cast<unsigned>(out_of_range(load_at(p, i)));
    } else if (validity == nullptr) {
      for (std::size_t i = start; i < end; ++i) bad |= static_cast<unsigned>(out_of_range(load_at(x, i)));
    } else {
      for (std::size_t i = start; i < end; ++i) {
        const std::size_t bit = bit0 + i;
        bad |= static_cast<unsigned>(out_of_range(load_at(x, i))) & (validity[bit >> 3] >> (bit & 7));
      }
    }
    if (!bad) continue;
    for (std::size_t i = start; i < end; ++i) {
      if (out_of_range(load_at(x, i)) && (validity == nullptr || bit_set(validity, bit0 + i))) {
        return index_out_of_range(std::numeric_limits<I>::is_signed,
                                  static_cast<std::uint64_t>(static_cast<std::int64_t>(load_at(x, i))), s.item(i));
      }
    }
  }
  return true;
}

// Length and offset of an array: non-negative, and small enough that the
// byte position of any item (up to 16 bytes each) is representable; no
// buffer in a 64-bit address space holds more items.
result<bool, column_error> check_shape(const ArrowArray& a) noexcept {
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / 16 - 1;
  if (a.length < 0) return malformed("negative length");
  if (a.offset < 0) return malformed("negative offset");
  if (a.offset > most || a.length > most - a.offset) return malformed("length and offset overflow");
  return true;
}

// Moves a checked text chunk on to its item `extra` and keeps `length`
// items; the readable bytes stay those of the whole buffers.
void narrow(text_chunk& c, std::size_t extra, std::size_t length) noexcept {
  c.length = length;
  c.validity_offset += extra;
  if (c.kind == layout::offsets32) {
    c.offsets = static_cast<const std::int32_t*>(c.offsets) + extra;
  } else if (c.kind == layout::offsets64) {
    c.offsets = static_cast<const std::int64_t*>(c.offsets) + extra;
  } else if (c.views != nullptr) {
    c.views += extra;
  }
}

// One column (no struct around it), checked whole, of which the items
// [extra, extra + length) are wanted (extra + length <= its length).
result<arrow_chunk, column_error> check_column(const column_type& t, const ArrowArray& a, std::size_t extra,
                                               std::size_t length, std::size_t first_item) noexcept {
  if (result<bool, column_error> r = check_shape(a); !r.ok()) return std::move(r.error());
  const slice s{static_cast<std::size_t>(a.offset), static_cast<std::size_t>(a.length), first_item, extra, {}};
  arrow_chunk out;
  out.length = length;
  if (!t.dictionary) {
    result<text_chunk, column_error> texts = check_strings(t.values, a, s);
    if (!texts.ok()) return std::move(texts.error());
    out.texts = texts.value();
    narrow(out.texts, extra, length);
    return out;
  }

  // Dictionary-encoded: the values first, then every index against them.
  if (a.dictionary == nullptr) return malformed("the dictionary-encoded array has no dictionary");
  const ArrowArray& d = *a.dictionary;
  if (result<bool, column_error> r = check_shape(d); !r.ok()) return std::move(r.error());
  const std::size_t entries = static_cast<std::size_t>(d.length);
  result<text_chunk, column_error> values =
      check_strings(t.values, d, slice{static_cast<std::size_t>(d.offset), entries, 0, 0, "dictionary "});
  if (!values.ok()) return std::move(values.error());
  out.texts = values.value();
  out.dictionary = true;

  if (a.n_buffers != 2) return buffer_count("dictionary index", a.n_buffers, "2");
  dictionary_indices& x = out.indices;
  x.length = length;
  x.width = t.index_width;
  x.is_signed = t.index_signed;
  x.validity = validity_of(a);
  x.validity_offset = s.first + extra;
  const auto* base = static_cast<const std::uint8_t*>(buffer(a, 1));
  if (base == nullptr) {
    if (s.length != 0) return null_buffer({}, "dictionary index");
    return out;
  }
  const std::uint8_t* whole = base + s.first * x.width;
  x.data = whole + extra * x.width;
  result<bool, column_error> (*check)(const void*, const std::uint8_t*, std::size_t, const slice&,
                                      std::size_t) noexcept;
  switch (x.width * 2 + (x.is_signed ? 1 : 0)) {
    case 2: check = check_indices<std::uint8_t>; break;
    case 3: check = check_indices<std::int8_t>; break;
    case 4: check = check_indices<std::uint16_t>; break;
    case 5: check = check_indices<std::int16_t>; break;
    case 8: check = check_indices<std::uint32_t>; break;
    case 9: check = check_indices<std::int32_t>; break;
    case 16: check = check_indices<std::uint64_t>; break;
    default: check = check_indices<std::int64_t>; break;
  }
  if (result<bool, column_error> r = check(whole, x.validity, s.first, s, entries); !r.ok())
    return std::move(r.error());
  return out;
}

result<arrow_chunk, column_error> check_array(const column_type& t, const ArrowArray& a,
                                              std::size_t first_item) noexcept {
  if (a.release == nullptr) return malformed("the array is released");
  if (result<bool, column_error> r = check_shape(a); !r.ok()) return std::move(r.error());
  const auto length = static_cast<std::size_t>(a.length);
  if (t.nulls) {
    arrow_chunk c;
    c.texts.kind = layout::nulls;
    c.texts.length = length;
    c.length = length;
    return c;
  }
  if (!t.wrapped) return check_column(t, a, 0, length, first_item);

  // A struct of one column: the struct's offset applies to its column, and
  // its null rows become the column's nulls.
  if (a.n_children != 1) {
    owned_text text = malformed_text({}, "the struct array has ");
    append_signed(text, a.n_children);
    text.append(" children, not 1");
    return value_error(std::move(text));
  }
  if (a.children == nullptr || a.children[0] == nullptr) return malformed("a child array is null");
  const ArrowArray& child = *a.children[0];
  if (result<bool, column_error> r = check_shape(child); !r.ok()) return std::move(r.error());
  if (child.length < a.offset || child.length - a.offset < a.length) {
    return malformed("the struct's column is shorter than the struct");
  }
  result<arrow_chunk, column_error> out =
      check_column(t, child, static_cast<std::size_t>(a.offset), length, first_item);
  if (!out.ok()) return out;
  const std::uint8_t* rows = validity_of(a);
  if (rows != nullptr) {
    arrow_chunk& c = out.value();
    const std::uint8_t*& validity = c.dictionary ? c.indices.validity : c.texts.validity;
    std::size_t& bit0 = c.dictionary ? c.indices.validity_offset : c.texts.validity_offset;
    if (validity != nullptr) return struct_with_nulls();
    validity = rows;
    bit0 = static_cast<std::size_t>(a.offset);
  }
  return out;
}

result<column_type, column_error> parse_schema(const ArrowSchema& schema) noexcept {
  if (schema.release == nullptr) return malformed("the schema is released");
  return parse_type(schema, false);
}

}  // namespace detail

column_error failed_validation(std::string_view what) {
  return detail::value_error(detail::malformed_text("pyarrow's full validation: ", what));
}

// ---------------------------------------------------------------------------

result<arrow_chunk, column_error> validate_arrow(const ArrowSchema& schema, const ArrowArray& array,
                                                 std::size_t first_item) noexcept {
  result<detail::column_type, column_error> type = detail::parse_schema(schema);
  if (!type.ok()) return std::move(type.error());
  return detail::check_array(type.value(), array, first_item);
}

result<bool, column_error> validate_arrow_type(const ArrowSchema& schema) noexcept {
  result<detail::column_type, column_error> type = detail::parse_schema(schema);
  if (!type.ok()) return std::move(type.error());
  return true;
}

// ---------------------------------------------------------------------------

arrow_source::arrow_source(arrow_source&& other) noexcept
    : stream_(std::exchange(other.stream_, ArrowArrayStream{})),
      schema_(std::exchange(other.schema_, ArrowSchema{})),
      arrays_(std::exchange(other.arrays_, nullptr)),
      chunks_(std::exchange(other.chunks_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      length_(std::exchange(other.length_, 0)) {}

arrow_source& arrow_source::operator=(arrow_source&& other) noexcept {
  if (this != &other) {
    release();
    stream_ = std::exchange(other.stream_, ArrowArrayStream{});
    schema_ = std::exchange(other.schema_, ArrowSchema{});
    arrays_ = std::exchange(other.arrays_, nullptr);
    chunks_ = std::exchange(other.chunks_, nullptr);
    count_ = std::exchange(other.count_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

arrow_source::~arrow_source() { release(); }

void arrow_source::release() noexcept {
  // The arrays first, then their schema, then the stream that made them.
  for (std::size_t k = 0; k < count_; ++k) {
    if (arrays_[k].release != nullptr) arrays_[k].release(&arrays_[k]);
  }
  if (schema_.release != nullptr) schema_.release(&schema_);
  if (stream_.release != nullptr) stream_.release(&stream_);
  deallocate(arrays_);
  deallocate(chunks_);
  arrays_ = nullptr;
  chunks_ = nullptr;
  count_ = capacity_ = length_ = 0;
}

void arrow_source::add(const ArrowArray& array) noexcept {
  if (count_ == capacity_) {
    // Arrays are moved by copying their base structure, which the ABI
    // allows (their children and buffers stay where they are).
    capacity_ = capacity_ ? capacity_ * 2 : 4;
    arrays_ = static_cast<ArrowArray*>(reallocate(arrays_, capacity_ * sizeof(ArrowArray)));
    chunks_ = static_cast<arrow_chunk*>(reallocate(chunks_, capacity_ * sizeof(arrow_chunk)));
  }
  arrays_[count_] = array;
  chunks_[count_] = arrow_chunk{};
  ++count_;
}

result<bool, column_error> arrow_source::check_all() noexcept {
  length_ = 0;
  for (std::size_t k = 0; k < count_; ++k) {
    result<arrow_chunk, column_error> c = validate_arrow(schema_, arrays_[k], length_);
    if (!c.ok()) return std::move(c.error());
    chunks_[k] = c.value();
    if (chunks_[k].length > SIZE_MAX - length_)
      return detail::malformed("the chunks hold more rows than can be counted");
    length_ += chunks_[k].length;
  }
  return true;
}

result<arrow_source, column_error> arrow_source::from_array(ArrowSchema* schema, ArrowArray* array) noexcept {
  arrow_source s;
  // Take over whatever is still live, so that it is released whatever
  // happens next.
  s.schema_ = *schema;
  schema->release = nullptr;
  const bool array_live = array->release != nullptr;
  if (array_live) {
    s.add(*array);
    array->release = nullptr;
  }
  result<bool, column_error> type = validate_arrow_type(s.schema_);
  if (!type.ok()) return std::move(type.error());
  if (!array_live) return detail::malformed("the array is released");
  result<bool, column_error> all = s.check_all();
  if (!all.ok()) return std::move(all.error());
  return s;
}

result<arrow_source, column_error> arrow_source::from_stream(ArrowArrayStream* stream) noexcept {
  if (stream->release == nullptr) return detail::stream_released();
  arrow_source s;
  s.stream_ = *stream;
  stream->release = nullptr;
  ArrowArrayStream* st = &s.stream_;
  const auto last_error = [st] { return st->get_last_error != nullptr ? st->get_last_error(st) : nullptr; };
  ArrowSchema schema{};
  if (const int rc = st->get_schema(st, &schema); rc != 0) {
    return detail::stream_failed(true, 0, rc, last_error());
  }
  s.schema_ = schema;
  // A type that is not a string column is refused before any chunk.
  result<bool, column_error> type = validate_arrow_type(s.schema_);
  if (!type.ok()) return std::move(type.error());
  for (;;) {
    ArrowArray next{};
    if (const int rc = st->get_next(st, &next); rc != 0) {
      return detail::stream_failed(false, s.count_, rc, last_error());
    }
    if (next.release == nullptr) break;
    s.add(next);
  }
  result<bool, column_error> all = s.check_all();
  if (!all.ok()) return std::move(all.error());
  return s;
}

}  // namespace kestrel::columns
