// The column kernel: converts every row of a column, given as parts (Arrow
// chunks, or the texts a face gathered), into float64 values and, when
// asked, one reason code per row. Plain C++ with no interpreter: it runs
// with the interpreter lock released, split into tasks over the pool's
// threads. Every text goes through the same per-item engine as the list
// module (engine/item.hpp), so that both give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "columns/arrow_texts.hpp"
#include "columns/decades.hpp"
#include "columns/texts.hpp"
#include "engine/item.hpp"
#include "engine/marks.hpp"
#include "engine/memory.hpp"
#include "engine/unit_marks.hpp"

namespace kestrel::columns {

// One part of a column is an arrow_chunk (arrow_texts.hpp): its rows'
// texts, or, for a dictionary-encoded part, the dictionary's entries and
// the rows' indices into them. The faces build the same for the columns
// they gather themselves (lists, numpy arrays).
using column_part = arrow_chunk;

// What a column's rows came to, summed up: the rows of each reason, and
// the smallest and largest value that is not NaN (+inf and -inf when there
// is none). -0 counts as below +0, so the range does not depend on the
// order in which rows are looked at.
struct column_summary {
  std::uint64_t counts[reason_count] = {};
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
};

// What a report of the failures needs, gathered in the same job while each
// task's rows are in cache: the first rows of each reason, the unit tags of
// the rows whose unit is unknown, and the bounds that rows crossed, each
// tag and bound counted with its first row. They are complete for every
// input and every marks: each row is read again as the conversion read it
// (a UCS-4 item written out, a number rewritten under marks), and the tags
// are copied, so that none points into the input.
//
// Of the tags, the first `finding_groups` met in row order are named, each
// with all its rows; the rows of the others are counted together
// (`unnamed`), so that the named counts and `unnamed` add up to the rows of
// an unknown unit. Every bound crossed is listed. A task looks at its rows
// in tables of fixed size; when one meets more tags or bounds than its
// table holds, its rows that did not fit are read once more after the
// tasks' tables are merged, and counted where they belong.
inline constexpr std::size_t finding_rows = 64;
inline constexpr std::size_t finding_groups = 64;  // the tags named, and each task's table of tags and of bounds

struct tag_finding {
  owned_text tag;
  std::uint64_t count;
  std::size_t first;  // global row
};

struct bound_finding {
  reason side;   // below_min or above_max
  double bound;  // the bound crossed, in the target unit (what clamping gives)
  std::uint64_t count;
  std::size_t first;  // global row
  double extreme;     // the lowest (below_min) or highest (above_max) value, in the target unit, unbounded
};

// The converted rows that were read without a unit tag (bare numbers, in
// the fallback unit): how many and their range (-0 below +0), and every
// converted row's decade (decades.hpp: floor(log10) of its magnitude,
// exact; finite values other than zero only), of the bare rows and of the
// rows with a unit apart. A report compares the two to tell when bare
// numbers look like another unit's scale. A row read as a number is bare
// exactly when it fails with require_tag (missing_unit), so none are under
// require_tag.
struct bare_findings {
  std::uint64_t rows = 0;
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  std::uint64_t decades[2][decade_count] = {};  // [0] bare rows, [1] rows with a unit; by decade - lowest_decade
};

struct column_findings {
  std::size_t first[reason_count][finding_rows];
  std::size_t firsts[reason_count] = {};  // how many rows of first[r] are set
  std::vector<tag_finding> tags;          // by first row, at most finding_groups
  std::uint64_t unnamed = 0;              // rows of an unknown unit whose tag is not in `tags`
  std::vector<bound_finding> bounds;      // by first row
  // Whether the tags are not those a plain pass over the texts where they
  // are names in full: some task met more different tags than its table
  // holds, or texts were written out by the kernel (under marks, UCS-4).
  // The package's tag pass then reads the tags of the first rows instead,
  // as it always has for those columns.
  bool crowded = false;
  // Not gathered when failures are raised.
  bare_findings bare;
  // find_in_column's `counted` tags, in their order, each with all its rows
  // that were looked at, named or not (count 0 and first SIZE_MAX when none).
  std::vector<tag_finding> counted;
};

// Where the results go: one value per row and, unless null, one reason
// code per row, and, unless null, their summary and findings (which need
// the codes).
struct column_output {
  double* values = nullptr;
  std::uint8_t* codes = nullptr;
  column_summary* summary = nullptr;
  column_findings* findings = nullptr;
  // Unless null (and unless failures are raised), one byte per row: 1 for a
  // row read as a number without a unit tag, else 0 (with the codes only).
  // The kernel keeps its own for the findings when this is null.
  std::uint8_t* untagged = nullptr;
  // With findings, whether their bare rows are gathered (false: findings
  // .bare stays empty, and the loop notes no row, unless `untagged` asks).
  bool bare = true;
};

// Unit tags the caller refused with a reason of its own (the package's tag
// pass: a unit of another dimension than the target's). A row whose unit is
// unknown and whose tag is one of these has that reason instead; the tags
// are views that outlive the call.
struct tag_refusal {
  std::string_view tag;
  reason why;
};

struct tag_refusals {
  const tag_refusal* items = nullptr;
  std::size_t count = 0;

  // The reason of a row whose unit `tag` is unknown.
  reason of(std::string_view tag) const noexcept {
    for (std::size_t k = 0; k < count; ++k)
      if (items[k].tag == tag) return items[k].why;
    return reason::unknown_unit;
  }
};

// The first failing row of mode 0, as fields: its reason, and those of the
// fields its message carries (reasons.hpp): the unit key, or the value as
// read and the bound it crossed (in the unit of the text).
struct row_failure_fields {
  std::size_t row = 0;
  reason why = reason::converted;
  owned_text unit;
  double value = 0;
  double bound = 0;
};

struct column_outcome {
  bool interrupted = false;  // poll() asked to stop: the output is incomplete
  bool failed = false;       // mode 0: a row fails, `failure` and `message` say which
  row_failure_fields failure;
  owned_text message;  // the failure's tag message (engine/messages.hpp)
};

// Called on the calling thread between tasks and while it waits for the
// others, at least every 20 ms; returning false stops the job.
using poll_function = bool (*)(void* context) noexcept;

// Rows below this many run on the calling thread alone.
inline constexpr std::size_t rows_per_task = 16384;

// Converts the parts' rows in order into `out` under c's policy, on at most
// `threads` threads. In mode 0 the first failing row decides the message,
// whatever the thread count.
//
// Under marks other than the plain ones (a decimal comma, a group mark),
// each text's number is first rewritten into the plain form (marks.hpp); a
// misplaced mark makes the row unreadable. With `pair` (and the plain
// number marks, codes, a correctly rounded conversion and failures that are
// not raised), a text that fails is read once more as foot and inch marks
// (unit_marks.hpp); `pair`'s units are entries of c's table.
//
// Beside the engine's reasons, the column module gives three of its own:
// an item that is not a text (a list or object column's bool, bytes, …),
// a bound ("<5 kg", "5 kg or more", "5+ kg": a failed text that reads once
// its bound_prefix, bound_suffix or bound_plus is taken out)
// and the reasons of `refused` tags. With codes they are found after each
// task's loop, by looking again at its unreadable and unknown-unit rows
// only; in mode 0 the failing row's explanation decides.
column_outcome convert_column(const column_part* parts, std::size_t count, const conversion& c, column_output out,
                              unsigned threads, poll_function poll, void* poll_context,
                              const number_marks& marks = number_marks{}, const tag_refusals& refused = {},
                              const unit_marks* pair = nullptr);

// The summary and the findings of a column already converted, from its
// values and final codes (which a caller may have changed after the
// conversion: the package's slow reader): the rows of an unknown unit or
// beyond a bound are read again as convert_column would read them under
// c and marks, except those whose byte in `leave_out` (when not null, one
// per row) is not zero, which the caller finds out about itself. Those
// rows are still in the counts, the range and the first rows; the tags'
// `unnamed` leaves them out. `untagged`, when not null, is what
// convert_column wrote there for the column (the rows the caller changed
// afterwards were never bare); when null, the converted rows are read
// again for their tags. The rows of each of the `counted` tags are counted
// whatever their place (findings.counted): the caller's slow reader meets
// tags of its own, and the sum of both counts of such a tag is exact even
// when the kernel's rows of it are not among those named.
struct tag_list {
  const std::string_view* items = nullptr;
  std::size_t count = 0;
};

column_outcome find_in_column(const column_part* parts, std::size_t count, const conversion& c, const double* values,
                              const std::uint8_t* codes, const std::uint8_t* leave_out, const std::uint8_t* untagged,
                              column_summary& summary, column_findings& findings, unsigned threads, poll_function poll,
                              void* poll_context, const number_marks& marks = number_marks{}, tag_list counted = {});

}  // namespace kestrel::columns
