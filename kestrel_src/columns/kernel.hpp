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

#include "columns/arrow_texts.hpp"
#include "columns/texts.hpp"
#include "engine/item.hpp"
#include "engine/marks.hpp"
#include "engine/memory.hpp"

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

// Where the results go: one value per row and, unless null, one reason
// code per row, and, unless null, their summary (which needs the codes).
struct column_output {
  double* values = nullptr;
  std::uint8_t* codes = nullptr;
  column_summary* summary = nullptr;
};

struct column_outcome {
  bool interrupted = false;  // poll() asked to stop: the output is incomplete
  bool failed = false;       // mode 0: a row fails, `message` says which
  owned_text message;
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
// misplaced mark makes the row unreadable.
column_outcome convert_column(const column_part* parts, std::size_t count, const conversion& c,
                              column_output out, unsigned threads, poll_function poll, void* poll_context,
                              const number_marks& marks = number_marks{});

}  // namespace kestrel::columns
