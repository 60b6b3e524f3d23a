// Float to text for the column module: float64 values written as Python's
// repr writes them (shortest round-trip digits from dragonbox, repr's
// layout: "12500.0", "1e-05", "1.7976931348623157e+308", "-0.0", "inf"),
// NaN as a text the caller chooses, into the offsets and data of an Arrow
// string array. Plain C++: it runs with the interpreter lock released, its
// rows split into tasks over the pool's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "columns/kernel.hpp"

namespace kestrel::columns {

// The longest text write_repr writes: "-2.2250738585072014e-308".
inline constexpr std::size_t repr_width = 24;

// Copies n bytes (n <= 32) with a few fixed-size moves, none past dst + n:
// the fields and texts of a row are short, and a call to memcpy costs more
// than copying them does.
inline void copy_short(char* dst, const char* src, std::size_t n) noexcept {
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(dst, src, 16);
      std::memcpy(dst + n - 16, src + n - 16, 16);
    } else {
      std::memcpy(dst, src, 8);
      std::memcpy(dst + n - 8, src + n - 8, 8);
    }
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n != 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

// Writes x (not NaN) as repr(x) does into out (room for repr_width bytes);
// returns the bytes written.
std::size_t write_repr(double x, char* out) noexcept;

// One column of values to write, split into tasks of rows_per_task rows.
struct float_text_job {
  const double* values;
  std::size_t rows;
  std::string_view nan_text;
  // Room for one row's text: the larger of repr_width and nan_text's size.
  std::size_t width() const noexcept { return nan_text.size() > repr_width ? nan_text.size() : repr_width; }
  std::size_t tasks() const noexcept { return (rows + rows_per_task - 1) / rows_per_task; }
};

// Step 1: every task writes its rows' texts one after the other into its
// own part of `scratch` (rows_per_task * width() bytes a task), ends[i]
// the end of row i's text within its task, and its byte count into
// task_bytes[k]. Returns false when poll stopped the job.
bool write_float_texts(const float_text_job& job, char* scratch, std::uint64_t* ends, std::uint64_t* task_bytes,
                       unsigned threads, poll_function poll, void* poll_context);

// Step 2: with task_bytes turned into each task's start in the data (a
// running sum, tasks() + 1 entries), moves every task's texts into `data`
// and writes the rows + 1 offsets of the Arrow array (int32 or int64).
template <class Offset>
bool gather_float_texts(const float_text_job& job, const char* scratch, const std::uint64_t* ends,
                        const std::uint64_t* task_starts, Offset* offsets, char* data, unsigned threads,
                        poll_function poll, void* poll_context);

extern template bool gather_float_texts<std::int32_t>(const float_text_job&, const char*, const std::uint64_t*,
                                                      const std::uint64_t*, std::int32_t*, char*, unsigned,
                                                      poll_function, void*);
extern template bool gather_float_texts<std::int64_t>(const float_text_job&, const char*, const std::uint64_t*,
                                                      const std::uint64_t*, std::int64_t*, char*, unsigned,
                                                      poll_function, void*);

}  // namespace kestrel::columns
