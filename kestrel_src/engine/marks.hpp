// Number marks: the decimal comma and digit grouping ("1 234,5 kg",
// "1,234.5 kg", "12,5kg"). rewrite_marks turns the number at the start of
// an item text into the plain form read_token reads ("1234.5 kg"), or says
// that the marks are misplaced (the item is then unreadable), or that the
// text needs no rewrite. Plain C++, no interpreter; nothing here allocates
// or throws.
//
// The rules, on the text trimmed of White_Space at both ends:
//
//   * The number's extent is the token reader's: it ends at the first
//     White_Space character, or, when the text has none, at the first byte
//     that starts a unit ("%", a letter, a non-ASCII byte; an "e"/"E" after
//     the first byte and followed by a digit or a sign continues the
//     number). What follows is the tag, left untouched: it may hold points
//     and commas. A space-like group mark (" ", U+00A0, U+202F) counts as
//     part of the number, not as White_Space, exactly where it is a group:
//     right after an integer digit (only digits and groups since the sign),
//     followed by exactly three ASCII digits and then not a digit. So
//     "12 345 kg" is 12345 kg while "12 kg" and "1 2345" split as before.
//   * The number is: an optional sign; integer digits, in groups when any
//     group mark appears (one to three leading digits, then groups of a mark
//     and exactly three digits); optionally the decimal mark and fraction
//     digits (never grouped); at least one digit in all; optionally an
//     exponent ("e"/"E", an optional sign, digits).
//   * A number that does not match and holds a mark (the decimal mark, a
//     point, or the group mark) is misplaced. One without any mark is left
//     to the token reader as it is ("inf", "kg 5", "--1").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrel {

// The marks of one call. Build them with make_number_marks.
struct number_marks {
  char decimal = '.';             // '.' or ','
  std::uint8_t group_size = 0;    // bytes of the group mark; 0 for none
  bool group_is_space = false;    // the mark is White_Space (" ", U+00A0, U+202F)
  char group[3] = {0, 0, 0};      // the group mark's UTF-8 bytes
};

// Checks and stores a decimal mark ('.' or ',') and a group mark (empty for
// none, else the UTF-8 of one of ",", ".", " ", "'", "_", U+00A0, U+202F,
// and not the decimal mark). False, leaving `out` untouched, otherwise.
bool make_number_marks(char decimal, std::string_view thousands, number_marks& out) noexcept;

// True for the default marks, under which no text needs a rewrite: callers
// skip rewrite_marks altogether then.
constexpr bool plain_marks(const number_marks& m) noexcept {
  return m.decimal == '.' && m.group_size == 0;
}

enum class marks_kind : std::uint8_t {
  unchanged,  // read the text as it is
  rewritten,  // read out[0, size) instead
  misplaced,  // the item is unreadable
};

struct marks_outcome {
  marks_kind kind = marks_kind::unchanged;
  std::size_t size = 0;  // meaningful only when rewritten
};

// Rewrites one item text (valid UTF-8) under `marks` into `out`, which has
// room for at least text.size() bytes: a rewrite is never longer than the
// text. The rewrite is the number in plain form (sign, digits, a point and
// the fraction digits, the exponent as written), then the rest of the text
// from the end of the number on, unchanged.
marks_outcome rewrite_marks(std::string_view text, const number_marks& marks, char* out) noexcept;

}  // namespace kestrel
