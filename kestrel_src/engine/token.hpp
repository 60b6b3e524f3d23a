// Measurement token reading and number text: plain C++, no interpreter.
//
//   read_token     item text -> null token, unreadable token, or a reading
//                  (value plus optional unit tag, a view into the text)
//   read_decimal   the number grammar and its correctly rounded binary64 value
//   display_number positional shortest digits of a double ("0.5", "-0", "inf")
//   display_index  an item index in decimal
//
// Nothing here allocates or throws; views point into the caller's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exact.hpp"
#include "plain_token.hpp"

namespace kestrel {

enum class token_kind : std::uint8_t { null_token, unreadable_token, reading };

struct token_outcome {
  token_kind kind = token_kind::unreadable_token;
  bool has_tag = false;       // meaningful only for a reading
  double value = 0.0;         // meaningful only for a reading; never NaN
  std::string_view unit_tag;  // non-empty exactly when has_tag
  // The number's exact decimal, for a finite reading (for "inf" the value
  // says it all); its digits, when it has them, are a view into the text.
  decimal_reading decimal;
};

// Reads one item text (valid UTF-8).
token_outcome read_token(std::string_view text) noexcept;
// The same, for a text that has at least sixteen readable bytes before it,
// such as the text of a string object, which follows the object's header:
// short texts are then read with whole-word loads.
token_outcome read_token_after_header(std::string_view text) noexcept;
// The same, for a text that read_plain_token and read_long_plain_token
// (below) refused: it skips those first steps.
token_outcome read_token_after_plain(std::string_view text) noexcept;

// Reads a whole number text: optional sign, then "inf", "infinity", "nan"
// (any ASCII case) or a decimal numeral with optional exponent. Returns
// false, leaving `out` untouched, when the text does not match the grammar.
bool read_decimal(std::string_view text, double& out) noexcept;

// The longest display_number text: "-", "0.", 323 zeros and one digit.
inline constexpr std::size_t display_number_max = 327;
// The longest display_index text (a 64-bit size in decimal).
inline constexpr std::size_t display_index_max = 20;

// Writes the display text of x into out[0, display_number_max) and returns
// its length: "NaN", "inf", "-inf", "0", "-0", or positional digits.
std::size_t display_number(double x, char* out) noexcept;

// Writes i in decimal into out[0, display_index_max) and returns its length.
std::size_t display_index(std::size_t i, char* out) noexcept;

// True when the code point is one of the 25 Unicode White_Space characters.
bool is_white_space(char32_t c) noexcept;

// Reads a long plain numeral, the second step of read_token: up to 19
// digits with an optional point, an optional exponent of one to five
// digits, then nothing or a tag as read_plain_token
// takes it, 32 bytes at most ("0.30000000000000004 kg", "6.02214076e23").
// Returns false when the text is not of that shape; when true, `out` is
// what read_token gives, the tag packed as read_plain_token packs it. With
// `padded`, sixteen bytes before the text are readable. (CPUs without SSE2
// refuse every text, and the general steps read it.)
template <bool padded>
bool read_long_plain_token(std::string_view text, plain_token& out) noexcept;

namespace detail {
// read_token without its fast path for common shapes; the fuzzer checks
// that both always agree.
token_outcome read_token_reference(std::string_view text) noexcept;

}  // namespace detail

}  // namespace kestrel
