// CSV rows for the column module: the fields of string columns (Arrow
// offsets and data) joined into the text of CSV rows, a field quoted only
// when it holds the delimiter, a quote or a line break (its quotes then
// doubled), each row ending in LF. Plain C++: it runs with the interpreter
// lock released, its rows split into tasks over the pool's threads, and
// the rows come out in order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "columns/kernel.hpp"

namespace kestrel::columns {

// One column: the offsets of its rows (rows + 1 of them, from its first
// row on) into its data, of data_size bytes. `check` false for a column
// whose fields can need no quotes (the caller knows).
struct text_column {
  const std::int32_t* offsets;
  const char* data;
  std::size_t data_size;
  bool check;
};

struct csv_rows_job {
  const text_column* columns;
  std::size_t count;
  std::size_t rows;
  char delimiter;
  std::size_t tasks() const noexcept { return (rows + rows_per_task - 1) / rows_per_task; }
};

// Whether every column's offsets rise and stay inside its data (else the
// job must not run).
bool csv_offsets_valid(const csv_rows_job& job) noexcept;

// Step 1: the bytes of every task's rows into task_bytes[k].
bool measure_csv_rows(const csv_rows_job& job, std::uint64_t* task_bytes, unsigned threads, poll_function poll,
                      void* poll_context);

// Step 2: with task_starts the running sum of those (tasks() + 1 entries),
// writes every task's rows at its start in `out`.
bool write_csv_rows(const csv_rows_job& job, const std::uint64_t* task_starts, char* out, unsigned threads,
                    poll_function poll, void* poll_context);

}  // namespace kestrel::columns
