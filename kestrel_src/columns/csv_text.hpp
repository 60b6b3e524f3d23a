// CSV text for the column module. Reading: where the last whole row of a
// piece of CSV text ends (csv_whole_rows), so that a file can be cut into
// pieces that a CSV reader parses one apart from another. Writing: the
// fields of string columns (Arrow
// offsets and data) and of float64 columns (written as Python's repr
// writes them, float_text.hpp) joined into the text of CSV rows, a field
// quoted only when it holds the delimiter, a quote or a line break (its
// quotes then doubled), each row ending in LF. Plain C++: it runs with the
// interpreter lock released, its rows split into tasks over the pool's
// threads, and the rows come out in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "columns/kernel.hpp"

namespace kestrel::columns {

// One column. A text column: the offsets of its rows (rows + 1 of them,
// from its first row on) into its data, of data_size bytes. A float
// column (offsets == nullptr): `values`, one a row, NaN written as
// nan_text. `check` false for a column whose fields can need no quotes
// (the caller knows).
struct text_column {
  const std::int32_t* offsets;
  const char* data;
  std::size_t data_size;
  bool check;
  const double* values = nullptr;
  std::string_view nan_text{};
};

// Rows a task writes: a quarter of the kernel's, so that a batch is some
// fifty tasks, and a thread the machine's load holds back holds back few rows.
inline constexpr std::size_t csv_rows_per_task = rows_per_task / 4;

struct csv_rows_job {
  const text_column* columns;
  std::size_t count;
  std::size_t rows;
  char delimiter;
  std::size_t tasks() const noexcept { return (rows + csv_rows_per_task - 1) / csv_rows_per_task; }
};

// The bytes of `data` (n bytes, starting at the start of a row) that hold
// whole rows: the offset just past the last row end, 0 when there is none.
// The rules are those of the CSV reader that parses the pieces: a row ends
// at LF, CR LF or CR outside a quoted field; a field is quoted only when
// a quote (") opens it, a doubled quote inside it is a quote, and a quoted
// field may hold the delimiter and line breaks. A CR at the very end is
// not taken (its LF may come next), nor a quote at the very end of a
// quoted field (the next byte says whether it is doubled).
std::size_t csv_whole_rows(const char* data, std::size_t n, char delimiter) noexcept;

// Whether every text column's offsets rise and stay inside its data (else
// the job must not run).
bool csv_offsets_valid(const csv_rows_job& job) noexcept;

// The most bytes task k's rows can take (every checked field quoted, every
// quote doubled, every float at its widest), for its room in the scratch.
std::uint64_t csv_task_room(const csv_rows_job& job, std::size_t k) noexcept;

// Step 1: with room_starts the running sum of csv_task_room (tasks() + 1
// entries), every task writes its rows at its room's start in `scratch`
// and its byte count into task_bytes[k]. One pass over the fields: a
// column whose bytes in the task hold no byte that needs quoting is copied
// field by field with no look at each.
bool write_csv_tasks(const csv_rows_job& job, const std::uint64_t* room_starts, char* scratch,
                     std::uint64_t* task_bytes, unsigned threads, poll_function poll, void* poll_context);

// Step 2: with task_starts the running sum of those byte counts, moves
// every task's rows from its room to its start in `out`.
bool gather_csv_tasks(const csv_rows_job& job, const std::uint64_t* room_starts, const char* scratch,
                      const std::uint64_t* task_starts, char* out, unsigned threads, poll_function poll,
                      void* poll_context);

}  // namespace kestrel::columns
