// Every message text of the column module's own refusals (the Arrow
// checks' texts are built in arrow_texts.cpp, the items' tag messages in
// engine/messages.cpp).
#pragma once

#include <cstddef>
#include <string_view>

#include "binding/errors.hpp"
#include "columns/arrow_texts.hpp"
#include "columns/kernel.hpp"
#include "engine/token.hpp"

namespace kestrel::columns {

// An Arrow check's refusal as a TypeError or ValueError.
error_record arrow_refusal(column_error error);
// A producer's failed validation as the module's ValueError, the
// producer's exception its cause.
error_record validation_refusal(column_error error, py_ref cause);
// A column of no kind the module reads.
error_record not_a_column(PyObject* column);
// A numpy array of another dtype, or of more than one dimension.
error_record numpy_not_strings(PyObject* dtype);
error_record numpy_not_one_dimensional(int ndim);
// An Arrow producer whose export method did not return what the
// interface prescribes.
error_record bad_capsule(std::string_view method);
// threads= that is not None or a positive int.
error_record bad_threads();
// A text option the module does not know.
error_record bad_option(std::string_view name, PyObject* value);
// format_floats() values that are not a contiguous buffer of float64.
error_record not_float64_values();
// csv_rows() columns that are not (offsets, data, start, check) of string arrays of `rows` rows, nor
// record batches of string columns without nulls.
error_record bad_csv_columns();
// rounding= that is not "steps" or "exact".
error_record bad_rounding(PyObject* value);
// An exact_units key that unit_map does not hold.
error_record exact_unit_not_in_table(PyObject* key);
// An exact_units value that is not a tuple of four ints.
error_record bad_exact_unit(PyObject* key);
// An exact_units value with a zero denominator or a number too large.
error_record exact_unit_refused(PyObject* key);
// A Prepared table handed to normalize() with a target, a rounding or
// exact units other than those it was made with.
error_record prepared_mismatch(std::string_view parameter);
// The refusals of an entry's arguments (arguments.hpp), as TypeErrors.
error_record too_many_arguments(std::string_view function, std::size_t most, std::size_t given);
error_record unknown_keyword(std::string_view function, PyObject* name);
error_record argument_given_twice(std::string_view function, std::string_view name);
error_record missing_argument(std::string_view function, std::string_view name);
// A failing row in mode 0: a ValueError of the engine's tag message, with
// the failure's fields as attributes: row (int), reason (its code), unit
// (str, or None when the reason carries none), value and bound (floats in
// the unit of the text, or None).
error_record row_failure(const row_failure_fields& failure, owned_text message);
// A job that the pool could not finish, with no signal to blame: the
// process forked (from a signal handler) while it ran, and the child has
// none of the workers that held its rows.
error_record job_lost();

}  // namespace kestrel::columns
