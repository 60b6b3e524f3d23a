// The column kernel (see kernel.hpp): the task list, the per-layout loops
// over the per-item engine, the gather of dictionary-encoded parts and the
// first failing row of mode 0.
#include "columns/kernel.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "columns/pool.hpp"
#include "columns/utf8.hpp"
#include "engine/clones.hpp"
#include "engine/messages.hpp"
#include "engine/unit_marks.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrel::columns {
namespace {

constexpr std::size_t no_row = SIZE_MAX;

// Bytes of readable padding put before a text that the kernel writes out
// itself (UCS-4 items), so that the engine reads it with whole-word loads.
constexpr std::size_t scratch_padding = 16;

struct block_deleter {
  void operator()(void* p) const noexcept { deallocate(p); }
};
template <class T>
using block = std::unique_ptr<T[], block_deleter>;

template <class T>
block<T> make_block(std::size_t n) {
  return block<T>(static_cast<T*>(allocate(n * sizeof(T))));
}

// Texts up to this many bytes have their marks rewritten on the stack; a
// task that meets a longer one sizes one block for its longest remaining
// text, once.
constexpr std::size_t marks_stack = 256;

// Where a text rewritten under marks goes, with scratch_padding readable
// bytes before it.
class marks_scratch {
 public:
  char* room_for(std::size_t n, const text_chunk& t, std::size_t row, std::size_t end) noexcept {
    if (n <= marks_stack) return local_ + scratch_padding;
    if (n > wide_size_) {
      std::size_t longest = n;
      if (t.kind == layout::ucs4) longest = 4 * t.width > longest ? 4 * t.width : longest;
      else
        for (std::size_t i = row; i < end; ++i)
          if (!is_null(t, i) && text_at(t, i).text.size() > longest) longest = text_at(t, i).text.size();
      wide_ = make_block<char>(scratch_padding + longest);
      std::memset(wide_.get(), 0, scratch_padding);
      wide_size_ = longest;
    }
    return wide_.get() + scratch_padding;
  }

 private:
  char local_[scratch_padding + marks_stack] = {};
  block<char> wide_;
  std::size_t wide_size_ = 0;
};

// Above this mean length of a chunk's texts, in bytes, most of them are too
// long for the plain-token reader, and the long-numeral reader goes first
// (item.hpp).
constexpr std::size_t long_first_mean = 12;

// A misplaced mark makes a row unreadable; its message is that of any
// unreadable text, which this one is.
constexpr std::string_view unreadable_text = "-";

// The number of code points of a UCS-4 item without its trailing NULs.
inline std::size_t ucs4_length(const char* units, std::size_t width) noexcept {
  while (width != 0) {
    std::uint32_t c;
    std::memcpy(&c, units + 4 * (width - 1), 4);
    if (c != 0) break;
    --width;
  }
  return width;
}

// The second stage of convert_texts: converting what the first stage found
// of a row. A row is settled on the way (a null, a text without UTF-8 form,
// a misplaced mark), or read there as a plain token (its reading), or a
// text left for the engine's reader; each ends in finish_reading.
template <policy how, rounding rounded, bool long_first>
struct row_conversion {
  [[gnu::always_inline]] static item_result settled(reason why) noexcept { return {canonical_nan, why}; }
  [[gnu::always_inline]] static item_result read(const item_reading& reading, bool, const conversion& c) noexcept {
    return finish_reading<how, rounded, true>(reading, c);
  }
  [[gnu::always_inline]] static item_result text(std::string_view text, std::size_t before, const conversion& c,
                                                 const unit_map::short_finder& lookup) noexcept {
    return before >= 16 ? convert_item<how, true, rounded, long_first>(text, c, lookup)
                        : convert_item<how, false, rounded, long_first>(text, c, lookup);
  }
  // A text of foot and inch marks, read as one decimal with a unit.
  static item_result marked(const item_reading& reading, const conversion& c) noexcept {
    return finish_reading<how, rounded>(reading, c);
  }
};

// A row's result, and whether its text read as a number without a unit
// tag (column_output::untagged).
struct noted_result {
  double value;
  reason why;
  bool untagged;
};

// row_conversion for the findings: the same results, each with whether
// the row was bare.
template <policy how, rounding rounded, bool long_first>
struct noting_conversion {
  // `plain`: the reading is a plain token's (finish_item).
  template <bool plain>
  [[gnu::always_inline]] static noted_result noted(const item_reading& reading, bool tagged,
                                                   const conversion& c) noexcept {
    const item_result r = finish_reading<how, rounded, plain>(reading, c);
    return {r.value, r.why, !tagged && reading.why == reason::converted};
  }
  [[gnu::always_inline]] static noted_result settled(reason why) noexcept { return {canonical_nan, why, false}; }
  [[gnu::always_inline]] static noted_result read(const item_reading& reading, bool tagged,
                                                  const conversion& c) noexcept {
    return noted<true>(reading, tagged, c);
  }
  [[gnu::always_inline]] static noted_result text(std::string_view text, std::size_t before, const conversion& c,
                                                  const unit_map::short_finder& lookup) noexcept {
    bool tagged;
    const item_reading reading = before >= 16 ? read_item<true, long_first>(text, c, lookup, tagged)
                                              : read_item<false, long_first>(text, c, lookup, tagged);
    return noted<false>(reading, tagged, c);
  }
  static noted_result marked(const item_reading& reading, const conversion& c) noexcept {
    return noted<false>(reading, true, c);
  }
};

// The first stage of convert_texts over rows [begin, end) of a chunk:
// locating each row's text (its layout, the validity bitmap, UCS-4 to
// UTF-8, the deferred UTF-8 check, the marks), each row then handed to the
// second stage, `Convert` (row_conversion). `scratch` has scratch_padding +
// 4 * width bytes for a UCS-4 chunk. The call's settings and its unit
// lookup come with each row, not held here, so that the loop's copies of
// them stay in registers.
template <layout kind, bool marked, bool nullable, class Convert, bool shaped = false>
class row_locator {
 public:
  row_locator(const text_chunk& t, std::size_t begin, std::size_t end, char* scratch, const number_marks& marks,
              const unit_marks* pair = nullptr) noexcept
      : t_(t), end_(end), scratch_(scratch), marks_(marks), pair_(pair) {
    // One look at a range of value bytes decides whether any text in it
    // needs a UTF-8 check.
    if constexpr (kind == layout::offsets32 || kind == layout::offsets64) {
      const std::size_t first = text_in<kind>(t, begin).before;
      const located_text last = text_in<kind>(t, end - 1);
      const std::size_t stop = last.before + last.text.size();
      ascii_ = is_ascii(t.data + first, stop - first);
    }
    // String views hold texts of up to twelve bytes inline, zero-padded:
    // one look at the views decides for all of those (a view's other
    // fields may hold high bytes, which only sends its texts to the check).
    if constexpr (kind == layout::views) {
      ascii_inline_ = is_ascii(reinterpret_cast<const char*>(t.views + begin), sizeof(arrow_view) * (end - begin));
    }
  }

  [[gnu::always_inline]] auto operator()(std::size_t i, const conversion& c,
                                         const unit_map::short_finder& lookup) noexcept {
    std::string_view text;
    std::size_t before = 0;
    [[maybe_unused]] bool unchecked = false;  // read from an Arrow buffer, not yet known to be UTF-8
    if constexpr (kind == layout::spans) {
      const text_span& s = t_.spans[i];
      if (s.data == nullptr)
        return Convert::settled(s.size == span_null       ? reason::null
                                : s.size == span_not_text ? reason::not_text
                                                          : reason::invalid_text);
      text = {s.data, s.size};
      before = s.before;
    } else {
      if (is_null_in<kind, nullable>(t_, i)) return Convert::settled(reason::null);
      if constexpr (kind == layout::ucs4) {
        const char* units = t_.ucs4 + static_cast<std::ptrdiff_t>(i) * t_.stride;
        const std::size_t n = ucs4_to_utf8(units, ucs4_length(units, t_.width), scratch_ + scratch_padding);
        if (n == SIZE_MAX) return Convert::settled(reason::invalid_text);
        text = {scratch_ + scratch_padding, n};
        before = scratch_padding;
      } else {
        const located_text at = text_in<kind>(t_, i);
        text = at.text;
        before = at.before;
        unchecked = !ascii_ && !(ascii_inline_ && text.size() <= 12);
      }
    }
    if constexpr (kind != layout::spans && kind != layout::ucs4) {
      if (unchecked) {
        // A text that reads as a plain token whose tag is in the table (or
        // that has none) is well-formed UTF-8 whatever its bytes: its
        // number is ASCII, its separator one the reader matched byte for
        // byte and its tag a unit key's bytes. Such a text is read here;
        // any other one is checked first.
        plain_token plain;
        if (!marked && before >= 16 && read_plain_token<true>(text, plain)) {
          const item_reading item = plain_item(plain, c, lookup);
          if (plain.tag_length == 0 || item.spec != c.absent) return Convert::read(item, plain.tag_length != 0, c);
        }
        if (!is_utf8(text, before)) return Convert::settled(reason::invalid_text);
      }
    }
    if constexpr (marked) {
      // The commonest marked shapes are read straight into a plain token,
      // as the plain-token reader reads their rewrite: a decimal comma
      // without a group mark with ',' as the point (the reader's own
      // shapes), and short numbers with a one-byte group mark. The rest is
      // rewritten first.
      const bool comma_only = marks_.decimal == ',' && marks_.group_size == 0;
      if (comma_only || (marks_.group_size == 1 && before >= 16)) {
        plain_token plain;
        const bool read = comma_only ? (before >= 16 ? read_plain_token<true, ','>(text, plain)
                                                     : read_plain_token<false, ','>(text, plain))
                                     : read_grouped_token_padded(text, marks_, plain);
        if (read) return Convert::read(plain_item(plain, c, lookup), plain.tag_length != 0, c);
      }
      char* room = rewritten_.room_for(text.size(), t_, i, end_);
      const marks_outcome m =
          before >= 16 ? rewrite_marks_padded(text, marks_, room) : rewrite_marks(text, marks_, room);
      if (m.kind == marks_kind::misplaced) return Convert::settled(reason::unreadable);
      if (m.kind == marks_kind::rewritten) {
        text = {room, m.size};
        before = scratch_padding;
      }
    }
    if constexpr (shaped) {
      // A text that fails may be one of foot and inch marks.
      const auto r = Convert::text(text, before, c, lookup);
      if (r.why == reason::unreadable || r.why == reason::unknown_unit) {
        item_reading reading;
        if (read_marked(text, reading)) return Convert::marked(reading, c);
      }
      return r;
    } else {
      return Convert::text(text, before, c, lookup);
    }
  }

 private:
  // A text of the call's foot and inch marks (unit_marks.hpp) as a reading
  // in one of its units, when its value lies strictly within that unit's
  // bounds: a value at or past a bound, whose reason depends on the exact
  // quantity and on which unit the package compares it in, is left as it
  // failed, for the package to read.
  bool read_marked(std::string_view text, item_reading& reading) const noexcept {
    static constexpr double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    unit_marks_reading m;
    if (!read_unit_marks(text, *pair_, m)) return false;
    // Below 2^53 over an exact power of ten: one division, correctly rounded.
    const double magnitude = static_cast<double>(m.mantissa) / powers[m.decimals];
    const double v = m.negative ? -magnitude : magnitude;
    if (!(v > m.spec->min && v < m.spec->max)) return false;
    reading = {v, m.spec, reason::converted,
               decimal_reading{m.negative, m.mantissa, -static_cast<std::int64_t>(m.decimals), {}}};
    return true;
  }

  struct none {};
  const text_chunk& t_;
  std::size_t end_;
  char* scratch_;
  const number_marks& marks_;
  const unit_marks* pair_;
  bool ascii_ = false;
  bool ascii_inline_ = false;
  [[no_unique_address]] std::conditional_t<marked, marks_scratch, none> rewritten_;
};

// The smaller of two values, -0 below +0; `low` when `x` is NaN.
inline double lower(double x, double low) noexcept {
  if (x < low) return x;
  if (x == low) return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) | std::bit_cast<std::uint64_t>(low));
  return low;
}

// The larger of two values, +0 above -0; `high` when `x` is NaN.
inline double higher(double x, double high) noexcept {
  if (x > high) return x;
  if (x == high) return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & std::bit_cast<std::uint64_t>(high));
  return high;
}

// A worker's count of bare rows (bare_findings) while it goes: the
// converted rows by binade (biased exponent) and by whether they lie at or
// above the binade's power of ten (decades.hpp), which the end turns into
// decades. Binade 0 parts zero from the subnormals, whose decades are found
// at the end, one by one, when there are any.
struct bare_tally {
  std::uint64_t rows = 0;
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  std::uint64_t bins[3][2 * 2048] = {};  // [bare, with a unit, not converted][2 * binade + at or above]

  // One row's value, code and whether it was bare. Every row lands in one
  // bin, without a branch on its code: the rows that are not converted in
  // bins of their own, which are never read.
  [[gnu::always_inline]] void note(double v, reason why, bool untagged) noexcept {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v) & ~(std::uint64_t{1} << 63);
    const auto binade = static_cast<unsigned>(bits >> 52);
    const unsigned kind = why != reason::converted ? 2 : untagged ? 0 : 1;
    ++bins[kind][2 * binade + (std::bit_cast<double>(bits) >= binades.at_least[binade])];
    if (kind == 0) {
      ++rows;
      low = lower(v, low);
      high = higher(v, high);
    }
  }
};

// Adds n rows' values, codes and untagged bytes, still in cache, to `b`.
KESTREL_CLONES void tally_bare(const double* values, const std::uint8_t* codes, const std::uint8_t* untagged,
                               std::size_t n, bare_tally& b) noexcept {
  for (std::size_t i = 0; i < n; ++i) b.note(values[i], static_cast<reason>(codes[i]), untagged[i] != 0);
}

// Converts the texts of rows [begin, end) of a chunk; values and codes
// point at row `begin`. `scratch` has scratch_padding + 4 * width bytes
// for a UCS-4 chunk. With `marked`, each number is first rewritten under
// `marks`. `nullable` is whether the chunk may have a validity bitmap
// (false: it has none). Returns the first row that fails in mode 0, else
// no_row.
//
// Each row goes through two stages: locating its text (row_locator), and
// converting what that found (row_conversion). With `noting` (and codes),
// `untagged` gets one byte per row as well (column_output::untagged), and
// `tally` each row. With `long_first`, the long-numeral reader goes first
// (item.hpp).
template <policy how, bool with_codes, layout kind, bool marked, rounding rounded, bool nullable, bool noting,
          bool long_first = false, bool shaped = false>
KESTREL_CLONES std::size_t convert_texts(const text_chunk& t, std::size_t begin, std::size_t end,
                                         const conversion& call, double* values, std::uint8_t* codes,
                                         std::uint8_t* untagged, bare_tally* tally, char* scratch,
                                         const number_marks& marks, const unit_marks* pair = nullptr) noexcept {
  // The call's settings and the unit lookup copied out, so that the loop
  // holds them in registers instead of loading them again after every
  // store and call.
  const conversion c = call;
  const unit_map::short_finder lookup = c.units->short_keys();
  using convert =
      std::conditional_t<noting, noting_conversion<how, rounded, long_first>, row_conversion<how, rounded, long_first>>;
  row_locator<kind, marked, nullable, convert, shaped> locate(t, begin, end, scratch, marks, pair);
  for (std::size_t i = begin; i < end; ++i) {
    const auto r = locate(i, c, lookup);
    if constexpr (how == policy::raise) {
      if (raises(r.why)) return i;
    }
    values[i - begin] = r.value;
    if constexpr (with_codes) codes[i - begin] = static_cast<std::uint8_t>(r.why);
    if constexpr (noting) {
      untagged[i - begin] = r.untagged;
      tally->note(r.value, r.why, r.untagged);
    }
  }
  return no_row;
}

// The loop for a chunk's layout, and for whether it has a validity bitmap
// (the route under marks tests it per item, which keeps its copies fewer;
// the exact route is split as the plain one is, so that it pays for no
// test the plain one skips).
template <policy how, bool with_codes, layout kind, bool marked, rounding rounded, bool noting, bool shaped = false>
std::size_t convert_texts_in(const text_chunk& t, std::size_t begin, std::size_t end, const conversion& c,
                             double* values, std::uint8_t* codes, std::uint8_t* untagged, bare_tally* tally,
                             char* scratch, const number_marks& m, const unit_marks* pair = nullptr) noexcept {
  if constexpr (kind == layout::spans || kind == layout::ucs4) {  // no bitmap (spans mark their nulls)
    return convert_texts<how, with_codes, kind, marked, rounded, false, noting, false, shaped>(
        t, begin, end, c, values, codes, untagged, tally, scratch, m, pair);
  } else if constexpr (marked) {
    return convert_texts<how, with_codes, kind, marked, rounded, true, noting, false, shaped>(
        t, begin, end, c, values, codes, untagged, tally, scratch, m, pair);
  } else {
    // Arrow texts that are mostly long numerals have a loop of their own,
    // which reads with the long-numeral reader first.
    if constexpr (kind == layout::offsets32 || kind == layout::offsets64) {
      const std::size_t first = text_in<kind>(t, begin).before;
      const located_text last = text_in<kind>(t, end - 1);
      if (last.before + last.text.size() - first > long_first_mean * (end - begin))
        return t.validity != nullptr
                   ? convert_texts<how, with_codes, kind, marked, rounded, true, noting, true, shaped>(
                         t, begin, end, c, values, codes, untagged, tally, scratch, m, pair)
                   : convert_texts<how, with_codes, kind, marked, rounded, false, noting, true, shaped>(
                         t, begin, end, c, values, codes, untagged, tally, scratch, m, pair);
    }
    return t.validity != nullptr ? convert_texts<how, with_codes, kind, marked, rounded, true, noting, false, shaped>(
                                       t, begin, end, c, values, codes, untagged, tally, scratch, m, pair)
                                 : convert_texts<how, with_codes, kind, marked, rounded, false, noting, false, shaped>(
                                       t, begin, end, c, values, codes, untagged, tally, scratch, m, pair);
  }
}

template <policy how, bool with_codes, bool marked, rounding rounded, bool noting, bool shaped = false>
std::size_t convert_texts_of(const text_chunk& t, std::size_t begin, std::size_t end, const conversion& c,
                             double* values, std::uint8_t* codes, std::uint8_t* untagged, bare_tally* tally,
                             char* scratch, const number_marks& m, const unit_marks* pair = nullptr) noexcept {
  switch (t.kind) {
    case layout::offsets32:
      return convert_texts_in<how, with_codes, layout::offsets32, marked, rounded, noting, shaped>(
          t, begin, end, c, values, codes, untagged, tally, scratch, m, pair);
    case layout::offsets64:
      return convert_texts_in<how, with_codes, layout::offsets64, marked, rounded, noting, shaped>(
          t, begin, end, c, values, codes, untagged, tally, scratch, m, pair);
    case layout::views:
      return convert_texts_in<how, with_codes, layout::views, marked, rounded, noting, shaped>(
          t, begin, end, c, values, codes, untagged, tally, scratch, m, pair);
    case layout::spans:
      return convert_texts_in<how, with_codes, layout::spans, marked, rounded, noting, shaped>(
          t, begin, end, c, values, codes, untagged, tally, scratch, m, pair);
    case layout::ucs4:
      return convert_texts_in<how, with_codes, layout::ucs4, marked, rounded, noting, shaped>(
          t, begin, end, c, values, codes, untagged, tally, scratch, m, pair);
    case layout::nulls:
      for (std::size_t i = begin; i < end; ++i) {
        values[i - begin] = canonical_nan;
        if constexpr (with_codes) codes[i - begin] = static_cast<std::uint8_t>(reason::null);
        if constexpr (noting) untagged[i - begin] = 0;
      }
      return no_row;
  }
  return no_row;
}

// The rows [begin, end) of a dictionary-encoded part whose indices are of
// type Index, from the converted entries. The null test is compiled in only
// for indices with a validity bitmap, so that the commonest loop is a bare
// load, gather and store. Returns the first row that fails in mode 0, else
// no_row.
template <policy how, bool with_codes, class Index, bool nullable>
KESTREL_CLONES std::size_t gather_as(const dictionary_indices& a, std::size_t begin, std::size_t end,
                                     const double* entry_values, const std::uint8_t* entry_codes, double* values,
                                     std::uint8_t* codes) noexcept {
  const auto* const indices = static_cast<const Index*>(a.data);
  for (std::size_t i = begin; i < end; ++i) {
    double v = canonical_nan;
    reason why = reason::null;
    if (!nullable || !index_is_null(a, i)) {
      const auto j = static_cast<std::size_t>(load_at(indices, i));
      v = entry_values[j];
      if constexpr (how == policy::raise || with_codes) why = static_cast<reason>(entry_codes[j]);
      if constexpr (how == policy::raise) {
        if (raises(why)) return i;
      }
    }
    values[i - begin] = v;
    if constexpr (with_codes) codes[i - begin] = static_cast<std::uint8_t>(why);
  }
  return no_row;
}

template <policy how, bool with_codes, class Index>
std::size_t gather_nullable(const dictionary_indices& a, std::size_t begin, std::size_t end, const double* entry_values,
                            const std::uint8_t* entry_codes, double* values, std::uint8_t* codes) noexcept {
  return a.validity != nullptr
             ? gather_as<how, with_codes, Index, true>(a, begin, end, entry_values, entry_codes, values, codes)
             : gather_as<how, with_codes, Index, false>(a, begin, end, entry_values, entry_codes, values, codes);
}

// The rows [begin, end) of a dictionary-encoded part: the loop for its
// index type.
template <policy how, bool with_codes>
std::size_t gather(const dictionary_indices& a, std::size_t begin, std::size_t end, const double* entry_values,
                   const std::uint8_t* entry_codes, double* values, std::uint8_t* codes) noexcept {
  const auto as = [&]<class Index>(Index*) {
    return gather_nullable<how, with_codes, Index>(a, begin, end, entry_values, entry_codes, values, codes);
  };
  switch (a.width) {
    case 1: return a.is_signed ? as(static_cast<std::int8_t*>(nullptr)) : as(static_cast<std::uint8_t*>(nullptr));
    case 2: return a.is_signed ? as(static_cast<std::int16_t*>(nullptr)) : as(static_cast<std::uint16_t*>(nullptr));
    case 4: return a.is_signed ? as(static_cast<std::int32_t*>(nullptr)) : as(static_cast<std::uint32_t*>(nullptr));
    default: return a.is_signed ? as(static_cast<std::int64_t*>(nullptr)) : as(static_cast<std::uint64_t*>(nullptr));
  }
}

// Adds n rows' values and codes, just written and still in cache, to `s`:
// one counting pass per reason over the codes, and the range two values at
// a time.
KESTREL_CLONES void summarise(const double* values, const std::uint8_t* codes, std::size_t n,
                              column_summary& s) noexcept {
  for (int r = 0; r < reason_count; ++r) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += codes[i] == r;
    s.counts[r] += count;
  }
  std::size_t i = 0;
  double low = s.low, high = s.high;
#if defined(__SSE2__)
  // minpd and maxpd give their second operand when the first is NaN or the
  // two are equal; equal pairs then take the sign rule by their bits.
  __m128d lo = _mm_set1_pd(low), hi = _mm_set1_pd(high);
  for (; i + 2 <= n; i += 2) {
    const __m128d x = _mm_loadu_pd(values + i);
    const __m128d same_lo = _mm_cmpeq_pd(x, lo), same_hi = _mm_cmpeq_pd(x, hi);
    lo = _mm_or_pd(_mm_min_pd(x, lo), _mm_and_pd(same_lo, x));
    hi = _mm_andnot_pd(_mm_andnot_pd(x, same_hi), _mm_max_pd(x, hi));
  }
  double lanes[2];
  _mm_storeu_pd(lanes, lo);
  low = lower(lanes[0], lower(lanes[1], low));
  _mm_storeu_pd(lanes, hi);
  high = higher(lanes[0], higher(lanes[1], high));
#endif
  for (; i < n; ++i) {
    low = lower(values[i], low);
    high = higher(values[i], high);
  }
  s.low = low;
  s.high = high;
}

// Adds one summary to another.
void add_summary(column_summary& to, const column_summary& part) noexcept {
  for (int r = 0; r < reason_count; ++r) to.counts[r] += part.counts[r];
  to.low = lower(part.low, to.low);
  to.high = higher(part.high, to.high);
}

// One bare_tally per worker, each made (zeroed) by its worker on its first
// task, so that the workers that get none cost nothing and the others
// clear theirs in parallel.
class bare_tallies {
 public:
  explicit bare_tallies(unsigned workers) : tallies_(workers) {}
  bare_tally& of(unsigned worker) noexcept {
    block<bare_tally>& t = tallies_[worker];
    if (!t) {
      t = make_block<bare_tally>(1);
      new (t.get()) bare_tally();
    }
    return t[0];
  }
  template <class Each>
  void each(const Each& f) const {
    for (const block<bare_tally>& t : tallies_)
      if (t) f(t[0]);
  }
  bool empty() const noexcept { return tallies_.empty(); }

 private:
  std::vector<block<bare_tally>> tallies_;
};

// Adds a worker's tally to the findings' decades.
void add_bare(bare_findings& to, const bare_tally& part) noexcept {
  to.rows += part.rows;
  to.low = lower(part.low, to.low);
  to.high = higher(part.high, to.high);
  for (int k = 0; k < 2; ++k) {
    for (int binade = 1; binade < 2047; ++binade)
      for (int above = 0; above < 2; ++above)
        to.decades[k][binades.below[binade] + above - lowest_decade] += part.bins[k][2 * binade + above];
  }
}

// Whether a tally met subnormal values among the converted rows.
bool met_subnormals(const bare_tally& t) noexcept { return t.bins[0][1] != 0 || t.bins[1][1] != 0; }

// The decades of the converted rows' subnormal values, one by one (rare:
// only when a tally met some).
void add_subnormals(const double* values, const std::uint8_t* codes, const std::uint8_t* untagged, std::size_t n,
                    bare_findings& to) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const double x = std::fabs(values[i]);
    if (codes[i] != static_cast<std::uint8_t>(reason::converted) || !(x > 0) || x >= std::numeric_limits<double>::min())
      continue;
    ++to.decades[untagged[i] != 0 ? 0 : 1][decade_of(x) - lowest_decade];
  }
}

// The tags and bounds of one task's failing rows (see column_findings),
// in tables of fixed size, so that looking at a row allocates nothing but
// the copy of a tag met for the first time, into the task's own arena. A
// row whose tag or bound does not fit is counted in `tags_left` or
// `bounds_left`, for the look after the merge.
struct task_findings {
  struct tag_entry {
    std::size_t at;  // where its bytes are in `tag_text`
    std::size_t size;
    std::uint64_t count;
    std::size_t first;  // global row
  };
  tag_entry tags[finding_groups];
  owned_text tag_text;
  bound_finding bounds[finding_groups];
  std::size_t tag_count = 0;
  std::size_t bound_count = 0;
  std::uint64_t tags_left = 0;
  std::uint64_t bounds_left = 0;
  std::uint64_t left_out = 0;  // unknown-unit rows the caller left out (find_in_column)

  std::string_view tag(std::size_t k) const noexcept { return tag_text.view().substr(tags[k].at, tags[k].size); }
  bool holds_tag(std::string_view t) const noexcept {
    for (std::size_t k = 0; k < tag_count; ++k)
      if (tag(k) == t) return true;
    return false;
  }
  bool holds_bound(reason side, double bound) const noexcept {
    for (std::size_t k = 0; k < bound_count; ++k)
      if (bounds[k].side == side && bounds[k].bound == bound) return true;
    return false;
  }
};

// The lower (below_min) or higher (above_max) of two values; NaN when
// either is NaN, as numpy's min and max give.
inline double more_extreme(reason side, double x, double e) noexcept {
  if (x != x || e != e) return canonical_nan;
  return side == reason::below_min ? (x < e ? x : e) : (x > e ? x : e);
}

void add_tag(task_findings& f, std::string_view tag, std::size_t row) noexcept {
  for (std::size_t k = 0; k < f.tag_count; ++k) {
    if (f.tag(k) == tag) {
      ++f.tags[k].count;
      return;
    }
  }
  if (f.tag_count == finding_groups) {
    ++f.tags_left;
    return;
  }
  f.tags[f.tag_count++] = {f.tag_text.size(), tag.size(), 1, row};
  f.tag_text.append(tag);
}

void add_bound(task_findings& f, reason side, double bound, double value, std::size_t row) noexcept {
  for (std::size_t k = 0; k < f.bound_count; ++k) {
    bound_finding& b = f.bounds[k];
    if (b.side == side && b.bound == bound) {
      ++b.count;
      b.extreme = more_extreme(side, value, b.extreme);
      return;
    }
  }
  if (f.bound_count == finding_groups) {
    ++f.bounds_left;
    return;
  }
  f.bounds[f.bound_count++] = {side, bound, 1, row, value};
}

// ---------------------------------------------------------------------------
// Rows explained again, cold: the findings, the column module's own reasons
// and the failing row of mode 0. Each reads a row as the engine explains it
// (explain_item), so that the reason is decided in one place.

// Where a row's text goes when the kernel writes it out itself: a UCS-4
// item's UTF-8 form, and a number rewritten under marks.
class row_room {
 public:
  char* text(std::size_t n) noexcept { return room_for(text_, text_size_, n); }
  char* marks(std::size_t n) noexcept { return room_for(marks_, marks_size_, n); }
  char* bound(std::size_t n) noexcept { return room_for(bound_, bound_size_, n); }

 private:
  static char* room_for(block<char>& b, std::size_t& size, std::size_t n) noexcept {
    if (n + 1 > size) {
      b = make_block<char>(n + 1);
      size = n + 1;
    }
    return b.get();
  }
  block<char> text_, marks_, bound_;
  std::size_t text_size_ = 0, marks_size_ = 0, bound_size_ = 0;
};

// The text of item i of a chunk (an entry of a dictionary part's
// dictionary), a UCS-4 item written out into `room`.
std::string_view item_text(const text_chunk& t, std::size_t i, row_room& room) noexcept {
  if (t.kind == layout::ucs4) {
    const char* units = t.ucs4 + static_cast<std::ptrdiff_t>(i) * t.stride;
    const std::size_t width = ucs4_length(units, t.width);
    char* out = room.text(4 * width);
    const std::size_t n = ucs4_to_utf8(units, width, out);
    return n == SIZE_MAX ? std::string_view() : std::string_view(out, n);
  }
  return text_at(t, i).text;
}

// The engine's explanation of a text, its number first rewritten under the
// marks as the conversion read it.
item_explanation explain_marked(std::string_view text, const conversion& c, const number_marks& marks,
                                row_room& room) noexcept {
  if (!plain_marks(marks)) {
    char* out = room.marks(text.size());
    const marks_outcome m = rewrite_marks(text, marks, out);
    if (m.kind == marks_kind::misplaced) return explain_item(unreadable_text, c);
    if (m.kind == marks_kind::rewritten) text = {out, m.size};
  }
  return explain_item(text, c);
}

// Whether a text that failed (unreadable, or of an unknown unit: "5 kg or
// more" reads as 5 of "kg or more", "5 or more kg" as 5 of "or more kg") is
// a bound: a bound_prefix, a bound_suffix, a bound_between or a bound_plus,
// and a quantity (of any unit) that reads without it. The rest is explained
// in `room`'s marks and bound rooms.
bool is_bound_text(std::string_view text, const conversion& c, const number_marks& marks, row_room& room) noexcept {
  const auto reads = [&](std::string_view rest) noexcept {
    const reason why = explain_marked(rest, c, marks, room).why;
    return why != reason::unreadable && why != reason::null;
  };
  const std::size_t p = bound_prefix(text);
  if (p != 0 && p != text.size() && reads(text.substr(p))) return true;
  const std::size_t q = bound_suffix(text);
  if (q != 0 && reads(text.substr(0, q))) return true;
  if (const bound_gap gap = bound_between(text); gap.unit_start != std::string_view::npos) {
    // "5 or more kg" as "5 kg": the number, one blank, the unit and what follows it.
    char* out = room.bound(text.size());
    std::memcpy(out, text.data(), gap.number_end);
    out[gap.number_end] = ' ';
    const std::size_t unit = text.size() - gap.unit_start;
    std::memcpy(out + gap.number_end + 1, text.data() + gap.unit_start, unit);
    if (reads(std::string_view(out, gap.number_end + 1 + unit))) return true;
  }
  const std::size_t plus = bound_plus(text);
  if (plus == std::string_view::npos) return false;
  char* out = room.bound(text.size());
  std::memcpy(out, text.data(), plus);
  std::memcpy(out + plus, text.data() + plus + 1, text.size() - plus - 1);
  return reads(std::string_view(out, text.size() - 1));
}

// The column module's explanation of one row's text: the engine's, with the
// module's own reasons (a bound, a refused tag). The bound is looked for in
// a room of its own, so that an unknown unit's key (a view into `room`)
// stays whole when the text is no bound.
item_explanation explain_row(std::string_view text, const conversion& c, const number_marks& marks,
                             const tag_refusals& refused, row_room& room) noexcept {
  item_explanation e = explain_marked(text, c, marks, room);
  if (e.why == reason::unreadable || e.why == reason::unknown_unit) {
    row_room bound_room;
    if (is_bound_text(text, c, marks, bound_room)) e.why = reason::bound_text;
  }
  if (e.why == reason::unknown_unit) e.why = refused.of(e.key);
  return e;
}

// The column module's own reasons among rows [begin, end) of a part, just
// converted (see convert_column): of its unreadable and unknown-unit rows
// those that are bounds, and with refused tags its other rows of an unknown
// unit whose tag is refused. Only those rows are read again, found by memchr
// over the codes.
void refine_codes(const column_part& part, std::size_t begin, std::size_t end, std::uint8_t* codes, const conversion& c,
                  const number_marks& marks, const tag_refusals& refused) noexcept {
  const std::size_t n = end - begin;
  row_room room;
  const auto each = [&](reason code, auto&& look) {
    for (std::size_t k = 0; k < n;) {
      const void* at = std::memchr(codes + k, static_cast<int>(code), n - k);
      if (at == nullptr) return;
      k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - codes);
      const std::size_t i = begin + k;
      look(item_text(part.texts, part.dictionary ? index_at(part.indices, i) : i, room), codes[k]);
      ++k;
    }
  };
  each(reason::unreadable, [&](std::string_view text, std::uint8_t& code) {
    if (is_bound_text(text, c, marks, room)) code = static_cast<std::uint8_t>(reason::bound_text);
  });
  each(reason::unknown_unit, [&](std::string_view text, std::uint8_t& code) {
    if (is_bound_text(text, c, marks, room)) {
      code = static_cast<std::uint8_t>(reason::bound_text);
      return;
    }
    if (refused.count == 0) return;
    const item_explanation e = explain_marked(text, c, marks, room);
    if (e.why == reason::unknown_unit) code = static_cast<std::uint8_t>(refused.of(e.key));
  });
}

// A failed row as find_in_task reads it: its tag (a view into `room` or
// into the column's text, valid until the next row), or the bound it
// crossed and its unbounded value, both in the target unit.
struct row_finding {
  bool is_tag = false;
  bool is_bound = false;
  std::string_view tag;
  reason side = reason::converted;
  double bound = 0;
  double value = 0;
};

// Reads again row `i` of a part (whose code is `why`) as the conversion
// read it: a UCS-4 item written out, a number rewritten under marks.
row_finding find_in_row(const column_part& part, std::size_t i, reason why, const conversion& c,
                        const number_marks& marks, row_room& room) noexcept {
  row_finding found;
  if (why != reason::unknown_unit && why != reason::below_min && why != reason::above_max && why != reason::clamped)
    return found;
  const std::string_view text = item_text(part.texts, part.dictionary ? index_at(part.indices, i) : i, room);
  const item_explanation e = explain_marked(text, c, marks, room);
  if (why == reason::unknown_unit) {
    found.is_tag = true;
    found.tag = e.key;
    return found;
  }
  const unit_spec* spec = e.spec;
  if (spec == nullptr) return found;  // cannot happen: the row was converted over this table
  const double v = e.value;
  found.side = v < spec->min ? reason::below_min : reason::above_max;
  // The bound as clamping gives it: the minimum, then the maximum.
  double clamped = v < spec->min ? spec->min : v;
  clamped = clamped > spec->max ? spec->max : clamped;
  const double bound = value_in_target(clamped, nullptr, *spec, c), value = value_in_target(v, &e.decimal, *spec, c);
  using kestrel::detail::nan_unless;
  found.is_bound = true;
  found.bound = nan_unless(bound == bound, bound);
  found.value = nan_unless(value == value, value);
  return found;
}

// Looks again at the rows [begin, end) of a part whose unit is unknown or
// which crossed a bound, as the messages of mode 0 read them. `codes`
// points at row `begin`, `base` is the part's first global row; the rows
// whose byte in `leave_out` (by global row, when not null) is not zero are
// not looked at.
void find_in_task(const column_part& part, std::size_t begin, std::size_t end, std::size_t base,
                  const std::uint8_t* codes, const conversion& c, const number_marks& marks,
                  const std::uint8_t* leave_out, task_findings& f) noexcept {
  row_room room;
  for (std::size_t i = begin; i < end; ++i) {
    // Most rows converted: passed over here, without a call.
    const auto why = static_cast<reason>(codes[i - begin]);
    if (why != reason::unknown_unit && why != reason::below_min && why != reason::above_max && why != reason::clamped)
      continue;
    if (leave_out != nullptr && leave_out[base + i] != 0) {
      f.left_out += why == reason::unknown_unit;
      continue;
    }
    const row_finding r = find_in_row(part, i, why, c, marks, room);
    if (r.is_tag) add_tag(f, r.tag, base + i);
    else if (r.is_bound) add_bound(f, r.side, r.bound, r.value, base + i);
  }
}

// The untagged bytes of rows [begin, end) of a dictionary part, from those
// of its entries; `untagged` points at row `begin`.
void untag_gathered(const dictionary_indices& a, std::size_t begin, std::size_t end, const std::uint8_t* entry_untagged,
                    std::uint8_t* untagged) noexcept {
  for (std::size_t i = begin; i < end; ++i)
    untagged[i - begin] = index_is_null(a, i) ? 0 : entry_untagged[index_at(a, i)];
}

// The untagged bytes of the converted rows [begin, end) of a part (0 for
// the others), each row read again: a text read as a number without a tag
// is the one that fails with require_tag. `codes` and `untagged` point at
// row `begin`.
void untag_again(const column_part& part, std::size_t begin, std::size_t end, const std::uint8_t* codes,
                 const conversion& c, const number_marks& marks, std::uint8_t* untagged) noexcept {
  conversion needing_tags = c;
  needing_tags.require_tag = true;
  row_room room;
  for (std::size_t i = begin; i < end; ++i) {
    untagged[i - begin] = 0;
    if (codes[i - begin] != static_cast<std::uint8_t>(reason::converted)) continue;
    const std::string_view text = item_text(part.texts, part.dictionary ? index_at(part.indices, i) : i, room);
    untagged[i - begin] = explain_marked(text, needing_tags, marks, room).why == reason::missing_unit;
  }
}

// What the look after the merge finds in a task whose tables overflowed:
// the rows of each named tag that its table did not hold, and the bounds
// that did not fit.
struct task_leftovers {
  std::uint64_t named[finding_groups] = {};
  std::vector<bound_finding> bounds;
};

// Adds a bound row to `to`, a list of bound findings by first row.
void add_bound_to(std::vector<bound_finding>& to, const bound_finding& b) {
  for (bound_finding& seen : to) {
    if (seen.side == b.side && seen.bound == b.bound) {
      seen.count += b.count;
      seen.extreme = more_extreme(b.side, b.extreme, seen.extreme);
      if (b.first < seen.first) seen.first = b.first;
      return;
    }
  }
  to.push_back(b);
}

// Reads once more the rows of a task whose tables overflowed that they did
// not hold: each such row of a named tag counts for it, each such bound
// row for its bound.
void find_leftovers(const column_part& part, std::size_t begin, std::size_t end, std::size_t base,
                    const std::uint8_t* codes, const conversion& c, const number_marks& marks,
                    const std::uint8_t* leave_out, const task_findings& f, const std::vector<tag_finding>& named,
                    task_leftovers& left) {
  row_room room;
  std::uint64_t tags = f.tags_left, bounds = f.bounds_left;
  for (std::size_t i = begin; i < end && (tags != 0 || bounds != 0); ++i) {
    if (leave_out != nullptr && leave_out[base + i] != 0) continue;
    const auto why = static_cast<reason>(codes[i - begin]);
    if (why == reason::unknown_unit ? tags == 0 : bounds == 0) continue;
    const row_finding r = find_in_row(part, i, why, c, marks, room);
    if (r.is_tag && !f.holds_tag(r.tag)) {
      --tags;
      for (std::size_t k = 0; k < named.size(); ++k) {
        if (named[k].tag.view() == r.tag) {
          ++left.named[k];
          break;
        }
      }
    } else if (r.is_bound && !f.holds_bound(r.side, r.bound)) {
      --bounds;
      add_bound_to(left.bounds, {r.side, r.bound, 1, base + i, r.value});
    }
  }
}

// The first rows of each reason: the tasks are walked in row order, and
// only those with rows of the reason are scanned, until enough are found.
void first_rows(const std::uint8_t* codes, const std::vector<column_summary>& summaries,
                const std::vector<std::size_t>& starts, const std::vector<std::size_t>& ends,
                column_findings& f) noexcept {
  for (int r = 0; r < reason_count; ++r) {
    for (std::size_t k = 0; k < summaries.size() && f.firsts[r] < finding_rows; ++k) {
      if (summaries[k].counts[r] == 0) continue;
      for (std::size_t row = starts[k]; row < ends[k] && f.firsts[r] < finding_rows; ++row)
        if (codes[row] == r) f.first[r][f.firsts[r]++] = row;
    }
  }
}

// Adds the tasks' tables in row order: the first finding_groups tags met
// are named (a tag's earlier rows in a task whose table was full would
// have put finding_groups other tags before it), and bounds are grouped by
// side and value.
void merge_findings(const std::vector<task_findings>& parts, column_findings& f) {
  for (const task_findings& part : parts) {
    f.crowded = f.crowded || part.tags_left != 0;
    for (std::size_t k = 0; k < part.tag_count; ++k) {
      const std::string_view tag = part.tag(k);
      bool known = false;
      for (tag_finding& seen : f.tags) {
        if (seen.tag.view() == tag) {
          seen.count += part.tags[k].count;
          known = true;
          break;
        }
      }
      if (!known && f.tags.size() < finding_groups)
        f.tags.push_back({owned_text(tag), part.tags[k].count, part.tags[k].first});
    }
    for (std::size_t k = 0; k < part.bound_count; ++k) add_bound_to(f.bounds, part.bounds[k]);
  }
}

// The unnamed rows, and the leftovers of the tasks that overflowed added
// in: the bounds then put back in order of their first rows.
void add_leftovers(const std::vector<task_leftovers>& left, std::uint64_t unknown_rows, column_findings& f) {
  bool more_bounds = false;
  for (const task_leftovers& l : left) {
    for (std::size_t k = 0; k < f.tags.size(); ++k) f.tags[k].count += l.named[k];
    for (const bound_finding& b : l.bounds) add_bound_to(f.bounds, b);
    more_bounds = more_bounds || !l.bounds.empty();
  }
  std::uint64_t named = 0;
  for (const tag_finding& t : f.tags) named += t.count;
  f.unnamed = unknown_rows - named;
  if (more_bounds)
    std::sort(f.bounds.begin(), f.bounds.end(),
              [](const bound_finding& a, const bound_finding& b) { return a.first < b.first; });
}

// One task: rows [begin, end) of a part, or entries [begin, end) of a
// dictionary part's dictionary.
struct task {
  std::size_t part;
  std::size_t begin;
  std::size_t end;
};

void add_tasks(std::vector<task>& tasks, std::size_t part, std::size_t rows) {
  for (std::size_t begin = 0; begin < rows; begin += rows_per_task)
    tasks.push_back({part, begin, rows - begin < rows_per_task ? rows : begin + rows_per_task});
}

// Lowers `target` to `value` when that is smaller.
void lower_to(std::atomic<std::size_t>& target, std::size_t value) noexcept {
  std::size_t seen = target.load(std::memory_order_relaxed);
  while (value < seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// The failing row `row` (global) of mode 0, explained from its text: its
// fields and its message.
void explain_failure(const column_part* parts, const std::size_t* bases, std::size_t count, std::size_t row,
                     const conversion& c, const number_marks& marks, const tag_refusals& refused,
                     column_outcome& outcome) {
  std::size_t p = 0;
  while (p + 1 < count && bases[p + 1] <= row) ++p;
  const column_part& part = parts[p];
  std::size_t i = row - bases[p];
  if (part.dictionary) i = index_at(part.indices, i);
  const text_chunk& t = part.texts;
  row_room room;
  item_explanation e;
  if (t.kind == layout::spans && t.spans[i].data == nullptr) {
    e.why = t.spans[i].size == span_not_text ? reason::not_text : reason::invalid_text;
  } else {
    e = explain_row(item_text(t, i, room), c, marks, refused, room);
  }
  outcome.failure.row = row;
  outcome.failure.why = e.why;
  // The key may be a view into the room: copied before it goes.
  if (row_of(e.why).fields == "index|unit") outcome.failure.unit.append(e.key);
  outcome.failure.value = e.value;
  outcome.failure.bound = e.bound;
  outcome.message = failure_message(e, row);
}

// Completes the findings once every task has looked at its rows: the
// first rows of each reason, the tasks' tables merged, the rows that did
// not fit their tables read once more (on the pool), the unnamed rows.
// False when poll() asked to stop.
template <class Poll>
bool complete_findings(const column_part* parts, std::size_t count, const std::size_t* bases,
                       const std::vector<task>& tasks, const std::vector<column_summary>& summaries,
                       const std::vector<task_findings>& findings, const std::uint8_t* codes, const conversion& c,
                       const number_marks& marks, bool marked, const std::uint8_t* leave_out, unsigned threads,
                       const Poll& keep_going, column_findings& out) {
  std::vector<std::size_t> starts(tasks.size()), ends(tasks.size());
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    starts[k] = bases[tasks[k].part] + tasks[k].begin;
    ends[k] = bases[tasks[k].part] + tasks[k].end;
  }
  first_rows(codes, summaries, starts, ends, out);
  merge_findings(findings, out);
  std::vector<std::size_t> overflowed;
  std::uint64_t unknown_rows = 0;
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    unknown_rows += summaries[k].counts[static_cast<int>(reason::unknown_unit)] - findings[k].left_out;
    if (findings[k].tags_left != 0 || findings[k].bounds_left != 0) overflowed.push_back(k);
  }
  std::vector<task_leftovers> left(overflowed.size());
  if (!overflowed.empty()) {
    const std::vector<tag_finding>& named = out.tags;
    const bool looked = columns::run(
        overflowed.size(), static_cast<unsigned>(overflowed.size() < threads ? overflowed.size() : threads),
        [&](std::size_t j, unsigned) noexcept {
          const task& t = tasks[overflowed[j]];
          const std::size_t base = bases[t.part];
          find_leftovers(parts[t.part], t.begin, t.end, base, codes + base + t.begin, c, marks, leave_out,
                         findings[overflowed[j]], named, left[j]);
        },
        keep_going);
    if (!looked) return false;
  }
  add_leftovers(left, unknown_rows, out);
  // Texts the kernel writes out itself are named as well as any, but the
  // tag pass has always read the tags of their first rows instead.
  bool written_out = marked;
  for (std::size_t p = 0; p < count; ++p) written_out = written_out || parts[p].texts.kind == layout::ucs4;
  out.crowded = out.crowded || written_out;
  return true;
}

// findings.counted: each of the `counted` tags with its rows, from the
// named tags, and when some of its rows may be among the unnamed ones, from
// one more look at the unknown-unit rows of the tasks that have them.
// False when poll() asked to stop.
template <class Poll>
bool count_tags(const column_part* parts, const std::size_t* bases, const std::vector<task>& tasks,
                const std::vector<column_summary>& summaries, const std::vector<task_findings>& found,
                const std::uint8_t* codes, const conversion& c, const number_marks& marks,
                const std::uint8_t* leave_out, tag_list counted, unsigned threads, const Poll& keep_going,
                column_findings& out) {
  out.counted.clear();
  std::vector<std::size_t> unnamed;  // the counted tags that are not named
  for (std::size_t k = 0; k < counted.count; ++k) {
    tag_finding t{owned_text(counted.items[k]), 0, SIZE_MAX};
    bool named = false;
    for (const tag_finding& seen : out.tags) {
      if (seen.tag.view() == counted.items[k]) {
        t.count = seen.count;
        t.first = seen.first;
        named = true;
        break;
      }
    }
    if (!named) unnamed.push_back(k);
    out.counted.push_back(std::move(t));
  }
  if (unnamed.empty() || out.unnamed == 0) return true;
  std::vector<std::size_t> looked;  // the tasks with unknown-unit rows looked at
  for (std::size_t k = 0; k < tasks.size(); ++k)
    if (summaries[k].counts[static_cast<int>(reason::unknown_unit)] > found[k].left_out) looked.push_back(k);
  // Per task looked at, the rows and first row of each unnamed counted tag.
  std::vector<std::vector<std::pair<std::uint64_t, std::size_t>>> per_task(
      looked.size(), std::vector<std::pair<std::uint64_t, std::size_t>>(unnamed.size(), {0, SIZE_MAX}));
  const bool done = columns::run(
      looked.size(), static_cast<unsigned>(looked.size() < threads ? looked.size() : threads),
      [&](std::size_t j, unsigned) noexcept {
        const task& t = tasks[looked[j]];
        const std::size_t base = bases[t.part];
        const std::uint8_t* task_codes = codes + base + t.begin;
        row_room room;
        for (std::size_t i = t.begin; i < t.end; ++i) {
          if (task_codes[i - t.begin] != static_cast<std::uint8_t>(reason::unknown_unit)) continue;
          if (leave_out != nullptr && leave_out[base + i] != 0) continue;
          const row_finding r = find_in_row(parts[t.part], i, reason::unknown_unit, c, marks, room);
          for (std::size_t u = 0; u < unnamed.size(); ++u) {
            if (r.tag != counted.items[unnamed[u]]) continue;
            auto& [rows, first] = per_task[j][u];
            if (rows++ == 0) first = base + i;
            break;
          }
        }
      },
      keep_going);
  if (!done) return false;
  for (const auto& task_counts : per_task) {
    for (std::size_t u = 0; u < unnamed.size(); ++u) {
      tag_finding& t = out.counted[unnamed[u]];
      t.count += task_counts[u].first;
      if (task_counts[u].second < t.first) t.first = task_counts[u].second;
    }
  }
  return true;
}

template <policy how, bool with_codes, bool marked, rounding rounded, bool noting, bool shaped = false>
column_outcome run(const column_part* parts, std::size_t count, const conversion& c, column_output out,
                   unsigned threads, poll_function poll, void* poll_context, const number_marks& marks,
                   const tag_refusals& refused, const unit_marks* pair = nullptr) {
  constexpr bool raise = how == policy::raise;
  static_assert(!noting || (with_codes && !raise));
  column_outcome outcome;
  block<std::size_t> bases = make_block<std::size_t>(count + 1);
  bases[0] = 0;
  std::size_t width = 0;  // the widest UCS-4 item
  for (std::size_t p = 0; p < count; ++p) {
    bases[p + 1] = bases[p] + parts[p].length;
    if (parts[p].texts.kind == layout::ucs4 && parts[p].texts.width > width) width = parts[p].texts.width;
  }
  const std::size_t rows = bases[count];
  if (rows == 0) return outcome;

  const std::size_t scratch_size = width != 0 ? scratch_padding + 4 * width : 0;
  const auto threads_for = [&](std::size_t tasks) {
    return static_cast<unsigned>(tasks < threads ? (tasks == 0 ? 1 : tasks) : threads);
  };
  const auto keep_going = [&]() noexcept { return poll == nullptr || poll(poll_context); };
  const unsigned most = threads_for((rows + rows_per_task - 1) / rows_per_task);
  block<char> scratch = scratch_size != 0 ? make_block<char>(scratch_size * most) : block<char>();
  if (scratch) std::memset(scratch.get(), 0, scratch_size * most);
  const auto scratch_of = [&](unsigned worker) noexcept {
    return scratch ? scratch.get() + scratch_size * worker : nullptr;
  };

  // 1. The entries of every dictionary, each once. When failures are raised
  //    they are converted as NaN with their reasons: only a row that uses
  //    a failing entry fails.
  constexpr policy entry_how = how == policy::clamp ? policy::clamp : policy::nan;
  conversion entries_c(*c.units, c.target_mult, c.target_offset, entry_how, c.require_tag, c.fallback_unit_key);
  entries_c.exact = c.exact;
  std::vector<block<double>> entry_values(count);
  std::vector<block<std::uint8_t>> entry_codes(count), entry_untagged(noting ? count : 0);
  std::vector<task> tasks;
  for (std::size_t p = 0; p < count; ++p) {
    if (!parts[p].dictionary || parts[p].length == 0) continue;
    const std::size_t n = parts[p].texts.length;
    entry_values[p] = make_block<double>(n != 0 ? n : 1);
    entry_codes[p] = make_block<std::uint8_t>(n != 0 ? n : 1);
    if constexpr (noting) entry_untagged[p] = make_block<std::uint8_t>(n != 0 ? n : 1);
    add_tasks(tasks, p, n);
  }
  if (!tasks.empty()) {
    bare_tallies entry_tallies(noting ? threads_for(tasks.size()) : 0);  // of the entries: not kept
    const bool finished = columns::run(
        tasks.size(), threads_for(tasks.size()),
        [&](std::size_t k, unsigned worker) noexcept {
          const task& t = tasks[k];
          convert_texts_of<entry_how, true, marked, rounded, noting, shaped>(
              parts[t.part].texts, t.begin, t.end, entries_c, entry_values[t.part].get() + t.begin,
              entry_codes[t.part].get() + t.begin, noting ? entry_untagged[t.part].get() + t.begin : nullptr,
              noting ? &entry_tallies.of(worker) : nullptr, scratch_of(worker), marks, pair);
        },
        keep_going);
    if (!finished) {
      outcome.interrupted = true;
      return outcome;
    }
  }

  // 2. The rows, in tasks handed out in row order. In mode 0 a task that
  //    starts after a failing row already found is skipped, and the
  //    smallest failing row wins: every row before it has been converted.
  tasks.clear();
  for (std::size_t p = 0; p < count; ++p) add_tasks(tasks, p, parts[p].length);
  std::atomic<std::size_t> first_failure{no_row};
  // One summary per task, added up in task order at the end, and with the
  // findings one table of them per task.
  const bool find = with_codes && out.findings != nullptr;
  std::vector<column_summary> summaries(out.summary != nullptr || find ? tasks.size() : 0);
  std::vector<task_findings> findings(find ? tasks.size() : 0);
  // The bare rows of the findings: from the untagged bytes, the caller's or
  // the kernel's own.
  block<std::uint8_t> own_untagged;
  std::uint8_t* untagged = out.untagged;
  if (noting && untagged == nullptr) {
    own_untagged = make_block<std::uint8_t>(rows);
    untagged = own_untagged.get();
  }
  // One tally per worker: its counts and range do not depend on which rows
  // it converted.
  bare_tallies bares(noting ? threads_for(tasks.size()) : 0);
  const bool finished = columns::run(
      tasks.size(), threads_for(tasks.size()),
      [&](std::size_t k, unsigned worker) noexcept {
        const task& t = tasks[k];
        const std::size_t base = bases[t.part];
        if (raise && base + t.begin > first_failure.load(std::memory_order_relaxed)) return;
        const column_part& part = parts[t.part];
        double* values = out.values + base + t.begin;
        std::uint8_t* codes = with_codes ? out.codes + base + t.begin : nullptr;
        std::uint8_t* row_untagged = noting ? untagged + base + t.begin : nullptr;
        const std::size_t failed =
            part.dictionary ? gather<how, with_codes>(part.indices, t.begin, t.end, entry_values[t.part].get(),
                                                      entry_codes[t.part].get(), values, codes)
                            : convert_texts_of<how, with_codes, marked, rounded, noting, shaped>(
                                  part.texts, t.begin, t.end, c, values, codes, row_untagged,
                                  noting ? &bares.of(worker) : nullptr, scratch_of(worker), marks, pair);
        if (failed != no_row) lower_to(first_failure, base + failed);
        if constexpr (noting) {
          if (part.dictionary) {
            untag_gathered(part.indices, t.begin, t.end, entry_untagged[t.part].get(), row_untagged);
            tally_bare(values, codes, row_untagged, t.end - t.begin, bares.of(worker));
          }
        }
        if constexpr (with_codes && !raise) refine_codes(part, t.begin, t.end, codes, c, marks, refused);
        if constexpr (with_codes) {
          if (!summaries.empty()) summarise(values, codes, t.end - t.begin, summaries[k]);
          if (!findings.empty()) {
            const std::uint64_t* n = summaries[k].counts;
            const auto looked_at = [n](reason r) { return n[static_cast<int>(r)]; };
            if (looked_at(reason::unknown_unit) + looked_at(reason::below_min) + looked_at(reason::above_max) +
                    looked_at(reason::clamped) !=
                0)
              find_in_task(part, t.begin, t.end, base, codes, c, marks, nullptr, findings[k]);
          }
        }
      },
      keep_going);
  if (!finished) {
    outcome.interrupted = true;
    return outcome;
  }
  if (out.summary != nullptr) {
    *out.summary = column_summary{};
    for (const column_summary& part : summaries) add_summary(*out.summary, part);
  }
  if (find && !complete_findings(parts, count, bases.get(), tasks, summaries, findings, out.codes, c, marks, marked,
                                 nullptr, threads, keep_going, *out.findings)) {
    outcome.interrupted = true;
    return outcome;
  }
  if (find) {
    out.findings->bare = bare_findings{};
    bool subnormals = false;
    bares.each([&](const bare_tally& part) {
      add_bare(out.findings->bare, part);
      subnormals = subnormals || met_subnormals(part);
    });
    if (subnormals) add_subnormals(out.values, out.codes, untagged, rows, out.findings->bare);
  }
  if (raise && first_failure.load() != no_row) {
    outcome.failed = true;
    explain_failure(parts, bases.get(), count, first_failure.load(), c, marks, refused, outcome);
  }
  return outcome;
}

// One copy of the run per policy, codes or not, marks or not, and rounding:
// the plain route carries nothing of the marks. Foot and inch marks
// (`pair`) have a copy of their own, for the plain number marks with codes
// under a correctly rounded conversion that does not raise (the package's
// route under shapes=True); any other call reads without them.
template <policy how, bool with_codes, bool noting = false>
column_outcome run_marked(const column_part* parts, std::size_t count, const conversion& c, column_output out,
                          unsigned threads, poll_function poll, void* poll_context, const number_marks& marks,
                          const tag_refusals& refused, const unit_marks* pair) {
  const auto rounded_by = [&]<rounding rounded>() {
    if constexpr (with_codes && how != policy::raise && rounded != rounding::steps) {
      if (pair != nullptr && plain_marks(marks))
        return run<how, with_codes, false, rounded, noting, true>(parts, count, c, out, threads, poll, poll_context,
                                                                  marks, refused, pair);
    }
    return plain_marks(marks) ? run<how, with_codes, false, rounded, noting>(parts, count, c, out, threads, poll,
                                                                             poll_context, marks, refused)
                              : run<how, with_codes, true, rounded, noting>(parts, count, c, out, threads, poll,
                                                                            poll_context, marks, refused);
  };
  // The correctly rounded conversion is a copy of its own, and one more
  // for tables with offsets, so that neither the step-by-step loop nor the
  // product's formula carries anything of the other.
  if (c.exact == nullptr) return rounded_by.template operator()<rounding::steps>();
  if (rounding_of(*c.exact) == rounding::exact_offsets)
    return rounded_by.template operator()<rounding::exact_offsets>();
  return rounded_by.template operator()<rounding::exact>();
}

// The run with codes, noting the bare rows when the findings or the
// caller ask for them.
template <policy how>
column_outcome run_with_codes(const column_part* parts, std::size_t count, const conversion& c, column_output out,
                              unsigned threads, poll_function poll, void* poll_context, const number_marks& marks,
                              const tag_refusals& refused, const unit_marks* pair) {
  if ((out.findings != nullptr && out.bare) || out.untagged != nullptr)
    return run_marked<how, true, true>(parts, count, c, out, threads, poll, poll_context, marks, refused, pair);
  return run_marked<how, true>(parts, count, c, out, threads, poll, poll_context, marks, refused, pair);
}

}  // namespace

column_outcome find_in_column(const column_part* parts, std::size_t count, const conversion& c, const double* values,
                              const std::uint8_t* codes, const std::uint8_t* leave_out, const std::uint8_t* untagged,
                              column_summary& summary, column_findings& findings, unsigned threads, poll_function poll,
                              void* poll_context, const number_marks& marks, tag_list counted) {
  column_outcome outcome;
  if (threads == 0) threads = 1;
  block<std::size_t> bases = make_block<std::size_t>(count + 1);
  bases[0] = 0;
  for (std::size_t p = 0; p < count; ++p) bases[p + 1] = bases[p] + parts[p].length;
  summary = column_summary{};
  if (bases[count] == 0) return outcome;
  std::vector<task> tasks;
  for (std::size_t p = 0; p < count; ++p) add_tasks(tasks, p, parts[p].length);
  const auto keep_going = [&]() noexcept { return poll == nullptr || poll(poll_context); };
  std::vector<column_summary> summaries(tasks.size());
  std::vector<task_findings> found(tasks.size());
  const unsigned workers = static_cast<unsigned>(tasks.size() < threads ? tasks.size() : threads);
  // Without the conversion's untagged bytes, each worker reads its rows'
  // again into a block of its own.
  bare_tallies bares(workers);
  std::vector<block<std::uint8_t>> reread(untagged == nullptr ? workers : 0);
  for (block<std::uint8_t>& b : reread) b = make_block<std::uint8_t>(rows_per_task);
  const bool finished = columns::run(
      tasks.size(), workers,
      [&](std::size_t k, unsigned worker) noexcept {
        const task& t = tasks[k];
        const std::size_t start = bases[t.part] + t.begin;
        summarise(values + start, codes + start, t.end - t.begin, summaries[k]);
        const std::uint8_t* bare_bytes = untagged != nullptr ? untagged + start : reread[worker].get();
        if (untagged == nullptr)
          untag_again(parts[t.part], t.begin, t.end, codes + start, c, marks, reread[worker].get());
        tally_bare(values + start, codes + start, bare_bytes, t.end - t.begin, bares.of(worker));
        const std::uint64_t* n = summaries[k].counts;
        const auto looked_at = [n](reason r) { return n[static_cast<int>(r)]; };
        if (looked_at(reason::unknown_unit) + looked_at(reason::below_min) + looked_at(reason::above_max) +
                looked_at(reason::clamped) !=
            0)
          find_in_task(parts[t.part], t.begin, t.end, bases[t.part], codes + start, c, marks, leave_out, found[k]);
      },
      keep_going);
  if (!finished ||
      !complete_findings(parts, count, bases.get(), tasks, summaries, found, codes, c, marks, !plain_marks(marks),
                         leave_out, threads, keep_going, findings) ||
      !count_tags(parts, bases.get(), tasks, summaries, found, codes, c, marks, leave_out, counted, workers, keep_going,
                  findings)) {
    outcome.interrupted = true;
    return outcome;
  }
  for (const column_summary& part : summaries) add_summary(summary, part);
  findings.bare = bare_findings{};
  bool subnormals = false;
  bares.each([&](const bare_tally& part) {
    add_bare(findings.bare, part);
    subnormals = subnormals || met_subnormals(part);
  });
  if (subnormals) {
    if (untagged != nullptr) {
      add_subnormals(values, codes, untagged, bases[count], findings.bare);
    } else {  // the rows read again, part by part
      block<std::uint8_t> again = make_block<std::uint8_t>(rows_per_task);
      for (const task& t : tasks) {
        const std::size_t start = bases[t.part] + t.begin;
        untag_again(parts[t.part], t.begin, t.end, codes + start, c, marks, again.get());
        add_subnormals(values + start, codes + start, again.get(), t.end - t.begin, findings.bare);
      }
    }
  }
  return outcome;
}

column_outcome convert_column(const column_part* parts, std::size_t count, const conversion& c, column_output out,
                              unsigned threads, poll_function poll, void* poll_context, const number_marks& marks,
                              const tag_refusals& refused, const unit_marks* pair) {
  if (threads == 0) threads = 1;
  const bool codes = out.codes != nullptr;
  switch (c.how) {
    case policy::raise:
      return codes ? run_marked<policy::raise, true>(parts, count, c, out, threads, poll, poll_context, marks, refused,
                                                     pair)
                   : run_marked<policy::raise, false>(parts, count, c, out, threads, poll, poll_context, marks, refused,
                                                      pair);
    case policy::clamp:
      return codes ? run_with_codes<policy::clamp>(parts, count, c, out, threads, poll, poll_context, marks, refused,
                                                   pair)
                   : run_marked<policy::clamp, false>(parts, count, c, out, threads, poll, poll_context, marks, refused,
                                                      pair);
    default:
      return codes
                 ? run_with_codes<policy::nan>(parts, count, c, out, threads, poll, poll_context, marks, refused, pair)
                 : run_marked<policy::nan, false>(parts, count, c, out, threads, poll, poll_context, marks, refused,
                                                  pair);
  }
}

}  // namespace kestrel::columns
