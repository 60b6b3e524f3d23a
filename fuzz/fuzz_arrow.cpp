// libFuzzer harness for the Arrow column checks (kestrel_src/columns/
// arrow_texts.hpp). No interpreter is involved. Each input describes Arrow
// columns that the harness builds in memory, as a producer would:
//
//  * string "u", large_string "U" or string_view "vu" values, with or
//    without a validity bitmap (and a null count of 0, -1 or the true
//    count), an array offset, variadic data buffers for the views;
//  * optionally dictionary-encoded (any of the eight index types, index
//    validity, an offset of the indices' own) and/or wrapped in a struct of
//    one column (struct offset and struct null rows);
//  * optionally broken: offsets that decrease or go negative, views with a
//    bad size, buffer index or offset, data sizes that undersell a buffer,
//    out-of-range indices, null or missing buffers, short children, or a
//    type that is not a string column;
//  * handed over as one (schema, array) pair or as a stream of chunks that
//    may fail to give its schema or a chunk.
//
// Every buffer is allocated with malloc at exactly its size, so that
// AddressSanitizer sees its edges. Whatever the checks accept is then read
// in full through is_null / text_at / index_at, touching every byte of
// every text and the first of the bytes text_at says are readable before
// it. A column built without any break must be accepted and read back as
// the texts it was built from; a wrong type must be refused with a type
// error. Every release callback must have run exactly once when the
// source is gone (a leak or a second call is caught by the sanitizers and
// the counts below).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "columns/arrow_texts.hpp"

// The module's allocation functions live with the interpreter binding; the
// harness gives the checks plain ones.
namespace kestrel {
void* allocate(std::size_t bytes) {
  void* p = std::malloc(bytes ? bytes : 1);
  if (p == nullptr) std::abort();
  return p;
}
void* reallocate(void* block, std::size_t bytes) {
  void* p = std::realloc(block, bytes ? bytes : 1);
  if (p == nullptr) std::abort();
  return p;
}
void deallocate(void* block) noexcept { std::free(block); }
}  // namespace kestrel

namespace {

using namespace kestrel::columns;

const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\n*** arrow invariant broken: %s\n%s\ninput (%zu bytes, hex): ", what, detail.c_str(), g_size);
  for (std::size_t i = 0; i < g_size; ++i) std::fprintf(stderr, "%02x", g_data[i]);
  std::fprintf(stderr, "\n");
  std::abort();
}

// ---------------------------------------------------------------- input

struct input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::size_t below(std::size_t k) { return k ? byte() % k : 0; }
  std::size_t wide_below(std::size_t k) {
    const std::size_t hi = byte();
    return k ? ((hi << 8) | byte()) % k : 0;
  }
  // 1 in `in`, and never once the input is used up (which reads zeros).
  bool chance(unsigned in) { return below(in) == in - 1; }
};

// ---------------------------------------------------------------- releases

long g_live = 0;  // structures made and not yet released

// Owns every block of one array or schema and its children; freed by its
// release callback.
struct array_holder {
  std::vector<void*> blocks;
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
  ArrowArray* dictionary = nullptr;
};

void release_array(ArrowArray* a) {
  if (a->release == nullptr) fail("release", "array released twice");
  auto* h = static_cast<array_holder*>(a->private_data);
  for (ArrowArray* c : h->children) {
    if (c->release != nullptr) c->release(c);
    delete c;
  }
  if (h->dictionary != nullptr) {
    if (h->dictionary->release != nullptr) h->dictionary->release(h->dictionary);
    delete h->dictionary;
  }
  for (void* b : h->blocks) std::free(b);
  delete h;
  a->release = nullptr;
  --g_live;
}

struct schema_holder {
  std::string format;
  std::vector<ArrowSchema*> children;
  std::vector<ArrowSchema**> child_list;
  ArrowSchema* dictionary = nullptr;
};

void release_schema(ArrowSchema* s) {
  if (s->release == nullptr) fail("release", "schema released twice");
  auto* h = static_cast<schema_holder*>(s->private_data);
  for (ArrowSchema* c : h->children) {
    c->release(c);
    delete c;
  }
  if (h->dictionary != nullptr) {
    h->dictionary->release(h->dictionary);
    delete h->dictionary;
  }
  delete h;
  s->release = nullptr;
  --g_live;
}

ArrowSchema make_schema(std::string format, std::vector<ArrowSchema> children, ArrowSchema* dictionary) {
  auto* h = new schema_holder;
  h->format = std::move(format);
  ArrowSchema s{};
  s.format = h->format.c_str();
  s.name = "";
  s.flags = ARROW_FLAG_NULLABLE;
  for (ArrowSchema& c : children) h->children.push_back(new ArrowSchema(c));
  s.n_children = static_cast<std::int64_t>(h->children.size());
  s.children = h->children.empty() ? nullptr : h->children.data();
  h->dictionary = dictionary;
  s.dictionary = dictionary;
  s.release = release_schema;
  s.private_data = h;
  ++g_live;
  return s;
}

// A buffer of exactly `bytes` bytes (malloc(0) for none), kept by `h`.
void* block(array_holder& h, std::size_t bytes) {
  void* p = std::malloc(bytes);
  if (p == nullptr && bytes != 0) std::abort();
  h.blocks.push_back(p);
  return p;
}

// ---------------------------------------------------------------- building

// The model of one built array: what each logical item is.
struct model {
  std::vector<bool> null;
  std::vector<std::string> text;
};

struct built {
  ArrowArray array{};
  model items;
  bool intact = true;  // nothing broken on purpose
};

ArrowArray finish(array_holder* h, std::int64_t length, std::int64_t null_count, std::int64_t offset) {
  ArrowArray a{};
  a.length = length;
  a.null_count = null_count;
  a.offset = offset;
  a.n_buffers = static_cast<std::int64_t>(h->buffers.size());
  a.buffers = h->buffers.empty() ? nullptr : h->buffers.data();
  a.n_children = static_cast<std::int64_t>(h->children.size());
  a.children = h->children.empty() ? nullptr : h->children.data();
  a.dictionary = h->dictionary;
  a.release = release_array;
  a.private_data = h;
  ++g_live;
  return a;
}

// A validity bitmap for `total` physical items, or null. Sets the null
// count to use and which items the checks will see as null.
const std::uint8_t* make_validity(input& in, array_holder& h, std::size_t total, std::vector<bool>& null,
                                  std::int64_t& null_count) {
  null.assign(total, false);
  null_count = 0;
  if (in.chance(2)) return nullptr;
  const std::size_t bytes = (total + 7) / 8;
  auto* bits = static_cast<std::uint8_t*>(block(h, bytes));
  std::int64_t count = 0;
  // Mostly valid, and all valid once the input is used up.
  for (std::size_t b = 0; b < bytes; ++b) bits[b] = static_cast<std::uint8_t>(~(in.byte() & in.byte()));
  for (std::size_t i = 0; i < total; ++i) {
    null[i] = ((bits[i >> 3] >> (i & 7)) & 1) == 0;
    count += null[i];
  }
  switch (in.below(3)) {
    case 0: null_count = count; break;
    case 1: null_count = -1; break;
    default:
      // A null count of 0 means the bitmap is not looked at.
      null_count = 0;
      null.assign(total, false);
  }
  return bits;
}

// A string array of `total` physical items seen from `offset` on.
built make_strings(input& in, char kind, std::size_t offset, std::size_t length, bool may_break) {
  built out;
  auto* h = new array_holder;
  const std::size_t total = offset + length;
  // What to break is settled first, so that it does not depend on how
  // much input the texts leave.
  const bool breaks = may_break && in.chance(4);
  const unsigned what = breaks ? static_cast<unsigned>(in.below(8)) : 99;
  const std::size_t where = in.wide_below(total + 1);
  std::vector<std::string> texts(total);
  for (std::string& t : texts) {
    const std::size_t n = in.chance(3) ? 12 + in.below(12) : in.below(13);
    for (std::size_t k = 0; k < n; ++k) t.push_back(static_cast<char>('a' + in.below(26)));
  }
  std::vector<bool> null;
  std::int64_t null_count = 0;
  const std::uint8_t* validity = make_validity(in, *h, total, null, null_count);
  h->buffers.push_back(validity);

  if (kind != 'v') {
    const bool wide = kind == 'U';
    std::vector<std::int64_t> o(total + 1, 0);
    for (std::size_t i = 0; i < total; ++i) o[i + 1] = o[i] + static_cast<std::int64_t>(texts[i].size());
    if (what == 0 || what == 1) {
      // An entry changed, usually to something smaller or negative.
      const std::size_t at = where;
      o[at] = static_cast<std::int64_t>(in.below(o[total] + 8)) - 4;
      out.intact = false;
    }
    const std::int64_t last = o[total] > 0 ? o[total] : 0;
    // The value buffer is as long as the last offset says.
    char* data = nullptr;
    if (!(what == 2) && !(last == 0 && in.chance(2))) {
      data = static_cast<char*>(block(*h, static_cast<std::size_t>(last)));
      std::string all;
      for (const std::string& t : texts) all += t;
      const auto bytes = static_cast<std::size_t>(last);
      std::memcpy(data, all.data(), bytes < all.size() ? bytes : all.size());
      if (bytes > all.size()) std::memset(data + all.size(), 'x', bytes - all.size());
    } else if (what == 2) {
      out.intact = false;
    }
    // No offsets at all: fine for an empty array only.
    void* offsets = nullptr;
    if (what == 3) {
      if (length != 0) out.intact = false;
    } else if (!(length == 0 && in.chance(3))) {
      offsets = block(*h, (total + 1) * (wide ? 8 : 4));
      for (std::size_t i = 0; i <= total; ++i) {
        if (wide) {
          static_cast<std::int64_t*>(offsets)[i] = o[i];
        } else {
          static_cast<std::int32_t*>(offsets)[i] = static_cast<std::int32_t>(o[i]);
        }
      }
    }
    h->buffers.push_back(offsets);
    h->buffers.push_back(data);
    if (what == 4) {
      h->buffers.pop_back();  // a buffer missing
      out.intact = false;
    }
  } else {
    // string_view: long texts go to the end of one of the data buffers.
    std::size_t nbuf = in.below(4);
    bool any_long = false;
    for (std::size_t i = 0; i < total; ++i) any_long |= texts[i].size() > 12 && !null[i];
    if (any_long && nbuf == 0) nbuf = 1;
    std::vector<std::string> bufs(nbuf);
    auto* views = static_cast<arrow_view*>(block(*h, total * sizeof(arrow_view)));
    for (std::size_t i = 0; i < total; ++i) {
      arrow_view v{};
      const std::string& t = texts[i];
      if (null[i] && in.chance(2)) {
        // The view of a null item may hold anything.
        v.size = static_cast<std::int32_t>(in.byte()) - 64;
        v.ref.buffer_index = static_cast<std::int32_t>(in.byte()) - 2;
        v.ref.offset = static_cast<std::int32_t>(in.byte()) * 1000;
      } else if (t.size() <= 12 || nbuf == 0) {
        const std::size_t n = t.size() <= 12 ? t.size() : 12;
        v.size = static_cast<std::int32_t>(n);
        std::memcpy(v.inline_data, t.data(), n);
        if (n != t.size()) texts[i].resize(n);
      } else {
        const std::size_t b = in.below(nbuf);
        v.size = static_cast<std::int32_t>(t.size());
        std::memcpy(v.ref.prefix, t.data(), 4);
        v.ref.buffer_index = static_cast<std::int32_t>(b);
        v.ref.offset = static_cast<std::int32_t>(bufs[b].size());
        bufs[b] += t;
      }
      views[i] = v;
    }
    std::vector<std::int64_t> sizes(nbuf);
    for (std::size_t b = 0; b < nbuf; ++b) sizes[b] = static_cast<std::int64_t>(bufs[b].size());
    if (what <= 4 && total != 0) {
      out.intact = false;
      const std::size_t i = where < total ? where : total - 1;
      switch (what) {
        case 0: views[i].size = static_cast<std::int32_t>(in.below(40)) - 8; break;
        case 1: views[i].ref.buffer_index = static_cast<std::int32_t>(in.below(nbuf + 3)) - 1; break;
        case 2: views[i].ref.offset = static_cast<std::int32_t>(in.below(64)) - 8; break;
        case 3:
          if (nbuf != 0) sizes[in.below(nbuf)] -= static_cast<std::int64_t>(in.below(20));
          break;
        default: views[i].size = 13 + static_cast<std::int32_t>(in.below(30)); break;
      }
    }
    const bool no_views = (what == 5 || length == 0) && in.chance(2);
    if (no_views && length != 0) out.intact = false;
    h->buffers.push_back(no_views ? nullptr : views);
    for (std::size_t b = 0; b < nbuf; ++b) {
      // Exactly the bytes the views use; a null buffer only when empty
      // unless broken on purpose.
      const bool drop = (bufs[b].empty() && in.chance(2)) || (what == 6 && b == 0);
      if (drop && !bufs[b].empty()) out.intact = false;
      char* p = drop ? nullptr : static_cast<char*>(block(*h, bufs[b].size()));
      if (p != nullptr) std::memcpy(p, bufs[b].data(), bufs[b].size());
      h->buffers.push_back(p);
    }
    std::int64_t* size_buffer = nullptr;
    if (nbuf != 0 || in.chance(2)) {
      size_buffer = static_cast<std::int64_t*>(block(*h, nbuf * sizeof(std::int64_t)));
      for (std::size_t b = 0; b < nbuf; ++b) size_buffer[b] = sizes[b];
    }
    h->buffers.push_back(size_buffer);
  }

  std::int64_t a_length = static_cast<std::int64_t>(length);
  std::int64_t a_offset = static_cast<std::int64_t>(offset);
  if (what == 7) {
    switch (in.below(3)) {
      case 0: a_length = -1 - static_cast<std::int64_t>(in.below(3)); break;
      case 1: a_offset = -1; break;
      default: a_offset = INT64_MAX - static_cast<std::int64_t>(in.below(3)); break;  // past any buffer
    }
    out.intact = false;
  }
  out.array = finish(h, a_length, null_count, a_offset);
  for (std::size_t i = 0; i < length; ++i) {
    out.items.null.push_back(null[offset + i]);
    out.items.text.push_back(texts[offset + i]);
  }
  return out;
}

// The shape of the columns of one input, shared by every chunk of a stream.
struct shape {
  char kind = 'u';  // 'u', 'U', 'v'
  bool dictionary = false;
  char index = 'i';      // index format
  bool wrapped = false;  // a struct of one column
  // 0: a string column; 1: another type; 2: a struct of two columns;
  // 3: a dictionary of int64; 4: a dictionary with float indices.
  int wrong = 0;
};

const char* value_format(char kind) { return kind == 'u' ? "u" : kind == 'U' ? "U" : "vu"; }

template <class I>
void store_index(void* data, std::size_t i, std::int64_t v) {
  static_cast<I*>(data)[i] = static_cast<I>(v);
}

std::size_t index_width(char f) {
  switch (f) {
    case 'c':
    case 'C': return 1;
    case 's':
    case 'S': return 2;
    case 'i':
    case 'I': return 4;
    default: return 8;
  }
}

// One column (without the struct) of `length` items from `offset` on.
built make_column(input& in, const shape& sh, std::size_t offset, std::size_t length) {
  if (!sh.dictionary) return make_strings(in, sh.kind, offset, length, true);
  const bool breaks = in.chance(6);
  const std::size_t broken = in.wide_below(offset + length);
  const std::size_t entries = in.chance(16) ? 0 : 1 + in.below(10);
  const std::size_t dict_offset = in.below(3);
  built values = make_strings(in, sh.kind, dict_offset, entries, true);
  built out;
  out.intact = values.intact;
  auto* h = new array_holder;
  if (in.chance(24)) {
    // The dictionary left out.
    values.array.release(&values.array);
    out.intact = false;
  } else {
    h->dictionary = new ArrowArray(values.array);
  }
  const std::size_t total = offset + length;
  std::vector<bool> null;
  std::int64_t null_count = 0;
  h->buffers.push_back(make_validity(in, *h, total, null, null_count));
  const std::size_t width = index_width(sh.index);
  void* data = total == 0 && in.chance(2) ? nullptr : block(*h, total * width);
  std::vector<std::int64_t> idx(total);
  for (std::size_t i = 0; i < total; ++i) {
    idx[i] = entries == 0 ? 0 : static_cast<std::int64_t>(in.below(entries));
    // An index under a null may be anything.
    if (null[i] && in.chance(2)) idx[i] = static_cast<std::int64_t>(in.byte()) - 128;
  }
  if (breaks && total != 0) {
    const std::size_t i = broken;
    idx[i] = in.chance(2) ? static_cast<std::int64_t>(entries + in.below(3)) : -1;
    out.intact = false;
  }
  if (entries == 0) {
    for (std::size_t i = offset; i < total; ++i) {
      if (!null[i]) out.intact = false;  // nothing to point at
    }
  }
  if (data != nullptr) {
    for (std::size_t i = 0; i < total; ++i) {
      switch (sh.index) {
        case 'c': store_index<std::int8_t>(data, i, idx[i]); break;
        case 'C': store_index<std::uint8_t>(data, i, idx[i]); break;
        case 's': store_index<std::int16_t>(data, i, idx[i]); break;
        case 'S': store_index<std::uint16_t>(data, i, idx[i]); break;
        case 'i': store_index<std::int32_t>(data, i, idx[i]); break;
        case 'I': store_index<std::uint32_t>(data, i, idx[i]); break;
        case 'l': store_index<std::int64_t>(data, i, idx[i]); break;
        default: store_index<std::uint64_t>(data, i, idx[i]); break;
      }
    }
  }
  h->buffers.push_back(data);
  out.array = finish(h, static_cast<std::int64_t>(length), null_count, static_cast<std::int64_t>(offset));
  for (std::size_t i = offset; i < total; ++i) {
    const bool n = null[i];
    std::int64_t v = idx[i];
    // An unsigned index type reads a negative value as a large one.
    const bool in_range = v >= 0 && static_cast<std::size_t>(v) < entries;
    out.items.null.push_back(n || !in_range || values.items.null[static_cast<std::size_t>(in_range ? v : 0)]);
    out.items.text.push_back(n || !in_range ? std::string() : values.items.text[static_cast<std::size_t>(v)]);
  }
  return out;
}

built make_array(input& in, const shape& sh) {
  // Now and then a column long enough for the checks' blocks of 256.
  const std::size_t length = in.chance(12) ? 250 + 2 * in.below(200) : in.below(24);
  if (sh.wrong != 0) {
    // A plain column of the wrong type: its buffers are never looked at.
    built out;
    auto* h = new array_holder;
    h->buffers.push_back(nullptr);
    h->buffers.push_back(nullptr);
    out.array = finish(h, 0, 0, 0);
    out.intact = false;
    return out;
  }
  if (!sh.wrapped) return make_column(in, sh, in.below(5), length);
  // A struct of one column: the struct's offset applies to the column.
  const std::size_t soff = in.below(4);
  const std::size_t child_off = in.below(3);
  std::size_t child_len = soff + length + in.below(3);
  bool short_child = in.chance(12);
  if (short_child) child_len = soff + length - (soff + length > 0 ? 1 : 0);
  built child = make_column(in, sh, child_off, child_len);
  built out;
  out.intact = child.intact && !(short_child && soff + length > 0);
  auto* h = new array_holder;
  std::vector<bool> rows;
  std::int64_t null_count = 0;
  h->buffers.push_back(make_validity(in, *h, soff + length, rows, null_count));
  h->children.push_back(new ArrowArray(child.array));
  const bool two = in.chance(16);
  if (two) {
    built other = make_strings(in, 'u', 0, child_len, false);
    h->children.push_back(new ArrowArray(other.array));
    out.intact = false;
  }
  out.array = finish(h, static_cast<std::int64_t>(length), null_count, static_cast<std::int64_t>(soff));
  // Null rows over a column with nulls of its own are refused (the bits
  // themselves do not matter, only that both sides have a bitmap in use).
  const auto bitmap_in_use = [](const ArrowArray& a) {
    return a.null_count != 0 && a.n_buffers > 0 && a.buffers[0] != nullptr;
  };
  if (bitmap_in_use(out.array) && bitmap_in_use(child.array)) out.intact = false;
  for (std::size_t i = 0; i < length && soff + i < child.items.null.size(); ++i) {
    out.items.null.push_back(rows[soff + i] || child.items.null[soff + i]);
    out.items.text.push_back(child.items.text[soff + i]);
  }
  return out;
}

ArrowSchema make_type(input& in, const shape& sh) {
  if (sh.wrong == 1) {
    static const char* const others[] = {"l", "z", "Z", "vz", "g", "+l", "tdD", "w:4", "d:10,2", "\x01q"};
    return make_schema(others[in.below(10)], {}, nullptr);
  }
  if (sh.wrong == 2) {
    std::vector<ArrowSchema> cols;
    cols.push_back(make_schema("u", {}, nullptr));
    cols.push_back(make_schema("u", {}, nullptr));
    return make_schema("+s", std::move(cols), nullptr);
  }
  if (sh.wrong == 3) return make_schema("i", {}, new ArrowSchema(make_schema("l", {}, nullptr)));
  if (sh.wrong == 4) return make_schema("g", {}, new ArrowSchema(make_schema("u", {}, nullptr)));
  ArrowSchema column = sh.dictionary ? make_schema(std::string(1, sh.index), {},
                                                   new ArrowSchema(make_schema(value_format(sh.kind), {}, nullptr)))
                                     : make_schema(value_format(sh.kind), {}, nullptr);
  if (!sh.wrapped) return column;
  std::vector<ArrowSchema> cols;
  cols.push_back(column);
  return make_schema("+s", std::move(cols), nullptr);
}

// ---------------------------------------------------------------- reading

volatile unsigned g_sink = 0;

// Reads every item of a checked chunk; compares with the model when the
// column was built without a break.
void read_chunk(const arrow_chunk& c, const model* expect, std::size_t first) {
  if (expect != nullptr && expect->null.size() != c.length) {
    fail("length", "chunk of " + std::to_string(c.length) + " items, built " + std::to_string(expect->null.size()));
  }
  const std::size_t entries = c.dictionary ? c.texts.length : 0;
  for (std::size_t i = 0; i < c.length; ++i) {
    bool null;
    std::string_view text;
    if (c.dictionary) {
      null = index_is_null(c.indices, i);
      if (!null) {
        const std::size_t k = index_at(c.indices, i);
        if (k >= entries) fail("index", "item " + std::to_string(first + i) + " has an index past the dictionary");
        null = is_null(c.texts, k);
        if (!null) {
          const located_text t = text_at(c.texts, k);
          text = t.text;
          if (t.before != 0)
            g_sink = g_sink + static_cast<unsigned char>(t.text.data()[-static_cast<std::ptrdiff_t>(t.before)]);
        }
      }
    } else {
      null = is_null(c.texts, i);
      if (!null) {
        const located_text t = text_at(c.texts, i);
        text = t.text;
        if (t.before != 0)
          g_sink = g_sink + static_cast<unsigned char>(t.text.data()[-static_cast<std::ptrdiff_t>(t.before)]);
      }
    }
    for (char ch : text) g_sink = g_sink + static_cast<unsigned char>(ch);
    if (expect != nullptr) {
      if (null != expect->null[i]) fail("null", "item " + std::to_string(first + i) + " null " + std::to_string(null));
      if (!null && text != expect->text[i]) {
        fail("text",
             "item " + std::to_string(first + i) + ": '" + std::string(text) + "', built '" + expect->text[i] + "'");
      }
    }
  }
}

// ---------------------------------------------------------------- streams

struct stream_state {
  ArrowSchema schema{};
  std::vector<ArrowArray> arrays;
  std::size_t next = 0;
  int fail_schema = 0;      // error code of get_schema, 0 for none
  std::size_t fail_at = 0;  // chunk whose get_next fails
  int fail_next = 0;
  bool give_schema_released = false;
  std::string error = "the producer ran out of luck";
};

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto* st = static_cast<stream_state*>(s->private_data);
  if (st->fail_schema != 0) return st->fail_schema;
  *out = st->schema;
  st->schema.release = nullptr;  // moved out
  if (st->give_schema_released) {
    // A schema already released: the consumer must not call it.
    out->release(out);
  }
  return 0;
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* st = static_cast<stream_state*>(s->private_data);
  if (st->fail_next != 0 && st->next == st->fail_at) return st->fail_next;
  if (st->next == st->arrays.size()) {
    *out = ArrowArray{};
    return 0;
  }
  *out = st->arrays[st->next];
  st->arrays[st->next].release = nullptr;
  ++st->next;
  return 0;
}

const char* stream_last_error(ArrowArrayStream* s) {
  auto* st = static_cast<stream_state*>(s->private_data);
  return st->error.empty() ? nullptr : st->error.c_str();
}

void stream_release(ArrowArrayStream* s) {
  if (s->release == nullptr) fail("release", "stream released twice");
  auto* st = static_cast<stream_state*>(s->private_data);
  if (st->schema.release != nullptr) st->schema.release(&st->schema);
  for (ArrowArray& a : st->arrays) {
    if (a.release != nullptr) a.release(&a);
  }
  delete st;
  s->release = nullptr;
  --g_live;
}

// ---------------------------------------------------------------- one input

// A wrong type is refused with a type error, unless something else (a
// released schema, a failing stream) stops it first.
void check_refusal(const column_error& e, const shape& sh, bool other_cause) {
  if (e.message.size() == 0) fail("refusal", "an error without a message");
  if (other_cause) return;
  if (sh.wrong == 1 || sh.wrong == 2) {
    if (e.category != column_error::kind::type_error)
      fail("refusal", "a wrong type refused with a value error: " + std::string(e.message.view()));
  }
  if (sh.wrong == 3 && e.category != column_error::kind::type_error) {
    fail("refusal", "a dictionary of int64 refused with a value error: " + std::string(e.message.view()));
  }
}

void run(input& in) {
  shape sh;
  sh.kind = "uUv"[in.below(3)];
  sh.dictionary = in.chance(3);
  sh.index = "cCsSiIlL"[in.below(8)];
  sh.wrapped = in.chance(4);
  if (in.chance(10)) sh.wrong = 1 + static_cast<int>(in.below(4));
  const bool as_stream = in.chance(2);

  if (!as_stream) {
    ArrowSchema schema = make_type(in, sh);
    built b = make_array(in, sh);
    // The pure check first, then the owner (which takes both over).
    {
      kestrel::result<arrow_chunk, column_error> c = validate_arrow(schema, b.array);
      if (c.ok()) {
        if (sh.wrong != 0) fail("accepted", "a column of the wrong type was accepted");
        read_chunk(c.value(), b.intact ? &b.items : nullptr, 0);
      } else {
        check_refusal(c.error(), sh, false);
        if (b.intact) fail("refused", "a well-made column was refused: " + std::string(c.error().message.view()));
      }
    }
    const bool schema_released = in.chance(20);
    if (schema_released) schema.release(&schema);
    {
      kestrel::result<arrow_source, column_error> s = arrow_source::from_array(&schema, &b.array);
      if (schema.release != nullptr || b.array.release != nullptr) fail("move", "the sources were not marked released");
      if (s.ok()) {
        if (schema_released) fail("accepted", "a released schema was accepted");
        if (s.value().chunk_count() != 1)
          fail("chunks", "one pair gave " + std::to_string(s.value().chunk_count()) + " chunks");
        read_chunk(s.value().chunk(0), b.intact ? &b.items : nullptr, 0);
      } else {
        check_refusal(s.error(), sh, schema_released);
        if (b.intact && !schema_released)
          fail("refused", "a well-made pair was refused: " + std::string(s.error().message.view()));
      }
    }
    if (g_live != 0) fail("release", std::to_string(g_live) + " structures not released");
    return;
  }

  auto* st = new stream_state;
  st->schema = make_type(in, sh);
  const std::size_t chunks = in.below(4);
  std::vector<model> models;
  bool intact = sh.wrong == 0;
  for (std::size_t k = 0; k < chunks; ++k) {
    built b = make_array(in, sh);
    intact &= b.intact;
    st->arrays.push_back(b.array);
    models.push_back(std::move(b.items));
  }
  if (in.chance(8)) st->fail_schema = 5 + static_cast<int>(in.below(3));
  if (in.chance(8)) {
    st->fail_next = 12;
    st->fail_at = in.below(chunks + 1);
  }
  if (in.chance(3)) st->error.clear();
  st->give_schema_released = in.chance(24);
  ++g_live;
  ArrowArrayStream stream{stream_get_schema, stream_get_next, stream_last_error, stream_release, st};
  const bool schema_broken = st->fail_schema != 0 || st->give_schema_released;
  const bool broken_stream = schema_broken || st->fail_next != 0;
  {
    kestrel::result<arrow_source, column_error> s = arrow_source::from_stream(&stream);
    if (stream.release != nullptr) fail("move", "the stream was not marked released");
    if (s.ok()) {
      if (broken_stream) fail("accepted", "a failing stream was accepted");
      if (sh.wrong != 0) fail("accepted", "a stream of the wrong type was accepted");
      const arrow_source& src = s.value();
      if (src.chunk_count() != chunks)
        fail("chunks", std::to_string(src.chunk_count()) + " chunks of " + std::to_string(chunks));
      std::size_t first = 0;
      for (std::size_t k = 0; k < chunks; ++k) {
        read_chunk(src.chunk(k), intact ? &models[k] : nullptr, first);
        first += src.chunk(k).length;
      }
      if (src.length() != first) fail("length", "source length " + std::to_string(src.length()));
    } else {
      check_refusal(s.error(), sh, schema_broken);
      if (intact && !broken_stream)
        fail("refused", "a well-made stream was refused: " + std::string(s.error().message.view()));
    }
  }
  if (g_live != 0) fail("release", std::to_string(g_live) + " structures not released");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_data = data;
  g_size = size;
  input in{data, size};
  run(in);
  return 0;
}
