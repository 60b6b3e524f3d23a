// The Arrow C Data Interface and C Stream Interface: the plain C structures
// through which Arrow producers (pyarrow, polars, DuckDB, …) hand columns
// over without copying. They are an ABI, so their names and members are
// exactly those Arrow publishes, and the guards let this header sit beside
// any other copy of the same definitions.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

// A type (or a field, or a whole record batch's schema as a struct type).
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  // Null once released; the owner calls it exactly once.
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

// The data of one array (or one record batch, as a struct array).
struct ArrowArray {
  int64_t length;
  int64_t null_count;  // -1 when not computed
  int64_t offset;      // in items, applies to every buffer
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

// A stream of arrays sharing one schema. The callbacks return 0 or an errno
// value; get_next gives a released array (release == NULL) at the end.
// get_last_error's text lives until the next call on the stream.
struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

#ifdef __cplusplus
}
#endif
