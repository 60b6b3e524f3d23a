// Benchmark of the Arrow column checks (kestrel_src/columns/arrow_texts):
// what validate_arrow costs per item before the kernel reads a chunk, for
// the layouts a producer hands over. Plain C++, no interpreter.
//
//   string         int32 offsets, texts of 4 to 12 bytes, no nulls
//   string+nulls   the same with a validity bitmap (1 in 8 null)
//   large_string   int64 offsets
//   string_view    views, half inline, half in 4 data buffers
//   view+nulls     the same with a validity bitmap
//   view inline    every text inline (12 bytes or fewer), as polars exports short texts
//   dict int32     int32 indices into 1,000 string entries
//   dict+nulls     the same with index validity
//
// Build and run from the top of the tree (about 10 s):
//   g++ -std=c++20 -O2 -Ikestrel_src bench/arrow_check.cpp
//       kestrel_src/columns/arrow_texts.cpp kestrel_src/engine/token.cpp
//       -ldragonbox_to_chars -o /tmp/arrow_check && /tmp/arrow_check [items]
// Prints the best of 15 rounds per layout in ns per item and the items per
// second.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "columns/arrow_texts.hpp"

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

void no_release_schema(ArrowSchema* s) { s->release = nullptr; }
void no_release_array(ArrowArray* a) { a->release = nullptr; }

// One column's memory, kept for the whole run.
struct column {
  std::vector<std::uint8_t> validity;
  std::vector<std::int32_t> offsets32;
  std::vector<std::int64_t> offsets64;
  std::vector<char> data;
  std::vector<arrow_view> views;
  std::vector<std::string> view_buffers;
  std::vector<std::int64_t> sizes;
  std::vector<std::int32_t> indices;
  std::vector<const void*> buffers;
  ArrowArray array{};
  ArrowArray dictionary_array{};
  column* dictionary = nullptr;
};

ArrowSchema schema_of(const char* format, ArrowSchema* dictionary = nullptr) {
  ArrowSchema s{};
  s.format = format;
  s.dictionary = dictionary;
  s.release = no_release_schema;
  return s;
}

std::vector<std::string> make_texts(std::size_t n, std::mt19937_64& rng) {
  std::vector<std::string> texts(n);
  for (std::string& t : texts) {
    t = std::to_string(rng() % 100000) + "." + std::to_string(rng() % 100) + " kg";
    t.resize(4 + rng() % 9, ' ');
  }
  return texts;
}

void set_validity(column& c, std::size_t n, bool nulls, std::mt19937_64& rng) {
  if (!nulls) return;
  c.validity.assign((n + 7) / 8, 0xff);
  for (std::size_t i = 0; i < n; ++i) {
    if (rng() % 8 == 0) c.validity[i >> 3] &= static_cast<std::uint8_t>(~(1u << (i & 7)));
  }
}

void finish(column& c, std::size_t n, bool nulls) {
  c.array.length = static_cast<std::int64_t>(n);
  c.array.null_count = nulls ? -1 : 0;
  c.array.n_buffers = static_cast<std::int64_t>(c.buffers.size());
  c.array.buffers = c.buffers.data();
  c.array.release = no_release_array;
}

void make_offsets(column& c, const std::vector<std::string>& texts, bool wide, bool nulls, std::mt19937_64& rng) {
  const std::size_t n = texts.size();
  set_validity(c, n, nulls, rng);
  std::int64_t at = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    if (wide) {
      c.offsets64.push_back(at);
    } else {
      c.offsets32.push_back(static_cast<std::int32_t>(at));
    }
    if (i < n) {
      c.data.insert(c.data.end(), texts[i].begin(), texts[i].end());
      at += static_cast<std::int64_t>(texts[i].size());
    }
  }
  c.buffers = {nulls ? c.validity.data() : nullptr,
               wide ? static_cast<const void*>(c.offsets64.data()) : c.offsets32.data(), c.data.data()};
  finish(c, n, nulls);
}

void make_views(column& c, const std::vector<std::string>& texts, bool nulls, std::mt19937_64& rng,
                bool all_inline = false) {
  const std::size_t n = texts.size();
  set_validity(c, n, nulls, rng);
  c.view_buffers.assign(4, std::string());
  for (std::size_t i = 0; i < n; ++i) {
    arrow_view v{};
    std::string t = texts[i];
    if (!all_inline && i % 2 == 1) t += " and some more";  // past the inline limit
    v.size = static_cast<std::int32_t>(t.size());
    if (t.size() <= 12) {
      std::memcpy(v.inline_data, t.data(), t.size());
    } else {
      const std::size_t b = rng() % 4;
      std::memcpy(v.ref.prefix, t.data(), 4);
      v.ref.buffer_index = static_cast<std::int32_t>(b);
      v.ref.offset = static_cast<std::int32_t>(c.view_buffers[b].size());
      c.view_buffers[b] += t;
    }
    c.views.push_back(v);
  }
  c.buffers = {nulls ? c.validity.data() : nullptr, c.views.data()};
  for (const std::string& b : c.view_buffers) {
    c.buffers.push_back(b.data());
    c.sizes.push_back(static_cast<std::int64_t>(b.size()));
  }
  c.buffers.push_back(c.sizes.data());
  finish(c, n, nulls);
}

void make_dictionary(column& c, column& values, std::size_t n, bool nulls, std::mt19937_64& rng) {
  set_validity(c, n, nulls, rng);
  for (std::size_t i = 0; i < n; ++i) c.indices.push_back(static_cast<std::int32_t>(rng() % values.array.length));
  c.buffers = {nulls ? c.validity.data() : nullptr, c.indices.data()};
  finish(c, n, nulls);
  c.array.dictionary = &values.array;
}

double best_ns_per_item(const ArrowSchema& schema, const ArrowArray& array, std::size_t n) {
  double best = 1e300;
  for (int round = 0; round < 15; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    kestrel::result<arrow_chunk, column_error> c = validate_arrow(schema, array);
    const auto t1 = std::chrono::steady_clock::now();
    if (!c.ok()) {
      std::fprintf(stderr, "refused: %.*s\n", static_cast<int>(c.error().message.size()), c.error().message.data());
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  return best / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4'000'000;
  std::mt19937_64 rng(20261220);
  const std::vector<std::string> texts = make_texts(n, rng);
  const std::vector<std::string> entries = make_texts(1000, rng);

  std::vector<column> columns(9);
  make_offsets(columns[0], texts, false, false, rng);
  make_offsets(columns[1], texts, false, true, rng);
  make_offsets(columns[2], texts, true, false, rng);
  make_views(columns[3], texts, false, rng);
  make_views(columns[4], texts, true, rng);
  make_offsets(columns[5], entries, false, false, rng);
  make_dictionary(columns[6], columns[5], n, false, rng);
  make_dictionary(columns[7], columns[5], n, true, rng);
  make_views(columns[8], texts, false, rng, true);

  ArrowSchema u = schema_of("u");
  ArrowSchema large = schema_of("U");
  ArrowSchema vu = schema_of("vu");
  ArrowSchema dict_values = schema_of("u");
  ArrowSchema dict = schema_of("i", &dict_values);
  struct run {
    const char* name;
    const ArrowSchema* schema;
    const column* c;
  } runs[] = {{"string", &u, &columns[0]},           {"string+nulls", &u, &columns[1]},
              {"large_string", &large, &columns[2]}, {"string_view", &vu, &columns[3]},
              {"view+nulls", &vu, &columns[4]},      {"view inline", &vu, &columns[8]},
              {"dict int32", &dict, &columns[6]},    {"dict+nulls", &dict, &columns[7]}};
  std::printf("validate_arrow on %zu items, best of 15\n", n);
  for (const run& r : runs) {
    const double ns = best_ns_per_item(*r.schema, r.c->array, n);
    std::printf("  %-13s %7.3f ns/item  %8.0f M items/s\n", r.name, ns, 1e3 / ns);
  }
  return 0;
}
