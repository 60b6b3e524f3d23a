// The column module's refusal texts (see face_errors.hpp).
#include "columns/face_errors.hpp"

namespace kestrel::columns {
namespace {

// Refusals that are no more than a class and a text end in one of these two, job_lost apart.
// validation_refusal and row_failure build the exception object themselves, since a cause or
// attributes need an object to hang on.
error_record type_error(owned_text text) { return error_record::deferred(PyExc_TypeError, std::move(text)); }
error_record value_error(owned_text text) { return error_record::deferred(PyExc_ValueError, std::move(text)); }

}  // namespace

// Any category other than type_error comes out as a ValueError, so a kind added to column_error
// lands there unless it gets a branch here.
error_record arrow_refusal(column_error error) {
  return error.category == column_error::kind::type_error ? type_error(std::move(error.message))
                                                          : value_error(std::move(error.message));
}

error_record validation_refusal(column_error error, py_ref cause) {
  // A view into error.message, which this function owns by value, so it holds until the return.
  const std::string_view text = error.message.view();
  py_ref exception =
      py_ref::steal(PyObject_CallFunction(PyExc_ValueError, "s#", text.data(), static_cast<Py_ssize_t>(text.size())));
  // "s#" decodes the text as UTF-8 and fails on bytes that are not; the error Python set then goes
  // out in place of the refusal.
  if (!exception) {
    py_ref pending = take_pending();
    return pending ? error_record::taken(std::move(pending)) : no_exception_set();
  }
  // PyException_SetCause steals the reference, hence release(): keeping it in `cause` as well
  // would drop it twice.
  PyException_SetCause(exception.get(), cause.release());
  return error_record::taken(std::move(exception));
}

error_record not_a_column(PyObject* column) {
  owned_text text(
      "column must be an Arrow array or stream (an object with __arrow_c_array__ or "
      "__arrow_c_stream__), a one-dimensional numpy array of strings, or a list, not '");
  // The temporary text lives to the end of the statement, so its view holds for the whole append.
  // The literal above ends in an opening quote that the last append closes.
  text.append(type_name_text(Py_TYPE(column)).view());
  text.append("'");
  return type_error(std::move(text));
}

error_record numpy_not_strings(PyObject* dtype) {
  owned_text text("numpy array of dtype ");
  text.append(display_text(dtype).view());
  text.append(" is not a column of texts (StringDType, 'U' or object of str)");
  return type_error(std::move(text));
}

// A ValueError where numpy_not_strings gives a TypeError: here the shape is wrong, not the kind of
// element.
error_record numpy_not_one_dimensional(int ndim) {
  owned_text text("column must be a one-dimensional array, not ");
  char digits[display_index_max];
  text.append({digits, display_index(static_cast<std::size_t>(ndim), digits)});
  text.append("-dimensional");
  return value_error(std::move(text));
}

// `method` is the bare name; the parentheses are added here.
error_record bad_capsule(std::string_view method) {
  owned_text text("the column's ");
  text.append(method);
  text.append("() did not return Arrow PyCapsules");
  return type_error(std::move(text));
}

error_record bad_threads() { return value_error(owned_text("threads must be None or a positive int")); }

error_record bad_option(std::string_view name, PyObject* value) {
  owned_text text("unsupported ");
  text.append(name);
  text.append(": ");
  text.append(display_text(value).view());
  return value_error(std::move(text));
}

error_record not_float64_values() {
  return type_error(owned_text("values must be a one-dimensional, contiguous buffer of float64 (format 'd')"));
}

error_record bad_csv_columns() {
  return value_error(owned_text(
      "columns must be tuples (offsets, data, start, check) of string arrays with rows + 1 int32 offsets that rise "
      "and stay within their data, or record batches of as many rows of string columns without nulls"));
}

error_record bad_rounding(PyObject* value) {
  owned_text text("rounding must be 'exact' or 'steps', not ");
  text.append(display_text(value).view());
  return value_error(std::move(text));
}

// The noun follows `most`, not `given`: most 1 and given 3 read "takes at most 1 positional
// argument (3 given)". One buffer serves both numbers, so the first must be appended before the
// second is written.
error_record too_many_arguments(std::string_view function, std::size_t most, std::size_t given) {
  owned_text text(function);
  char digits[display_index_max];
  text.append(" takes at most ");
  text.append({digits, display_index(most, digits)});
  text.append(most == 1 ? " positional argument (" : " positional arguments (");
  text.append({digits, display_index(given, digits)});
  text.append(" given)");
  return type_error(std::move(text));
}

namespace {

// "<function><phrase>'<name>'": the shape of the argument binder's TypeErrors, as CPython words them.
error_record argument_error(std::string_view function, std::string_view phrase, std::string_view name) {
  // `phrase` must bring its own leading space and end in the opening quote; only the closing quote
  // is added here.
  owned_text text(function);
  text.append(phrase);
  text.append(name);
  text.append("'");
  return type_error(std::move(text));
}

}  // namespace

error_record unknown_keyword(std::string_view function, PyObject* name) {
  return argument_error(function, " got an unexpected keyword argument '", display_text(name).view());
}

error_record argument_given_twice(std::string_view function, std::string_view name) {
  return argument_error(function, " got multiple values for argument '", name);
}

error_record missing_argument(std::string_view function, std::string_view name) {
  return argument_error(function, " missing required argument '", name);
}

// The parameter's name picks the wording: "rounding" reads "rounding differs from the prepared
// table's", while "exact_units" must not be given at all.
error_record prepared_mismatch(std::string_view parameter) {
  owned_text text(parameter);
  text.append(parameter == "exact_units" ? " must be None with a prepared table, which holds its own"
                                         : " differs from the prepared table's");
  return value_error(std::move(text));
}

namespace {
owned_text exact_key_text(PyObject* key) {
  owned_text text("exact_units['");
  text.append(lossy_utf8(key).view());
  text.append("']");
  return text;
}
}  // namespace

error_record exact_unit_not_in_table(PyObject* key) {
  owned_text text = exact_key_text(key);
  text.append(": not a key of unit_map");
  return value_error(std::move(text));
}

// Covers a value that is no tuple, a tuple of another length and a member that is not an int;
// read_integer counts a bool as not an int.
error_record bad_exact_unit(PyObject* key) {
  owned_text text = exact_key_text(key);
  text.append(
      " must be a tuple of four ints: factor numerator, factor denominator, offset numerator, offset denominator");
  return type_error(std::move(text));
}

// One text for two causes, a number that overflows read_integer's limbs and a table.set that
// returns false. The 4096 is spelled out and does not follow exact_bits_max.
error_record exact_unit_refused(PyObject* key) {
  owned_text text = exact_key_text(key);
  text.append(": a denominator is zero, or a number needs more than 4096 bits");
  return value_error(std::move(text));
}

error_record row_failure(const row_failure_fields& failure, owned_text message) {
  // Hands on the pending Python error when building the exception fails part way; the half-made
  // exception is then dropped.
  const auto taken = []() {
    py_ref pending = take_pending();
    return pending ? error_record::taken(std::move(pending)) : no_exception_set();
  };
  const std::string_view text = message.view();
  py_ref exception =
      py_ref::steal(PyObject_CallFunction(PyExc_ValueError, "s#", text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!exception) return taken();
  const reason_row& row = row_of(failure.why);
  // Whole-string comparisons: a reason with any other field list leaves unit, value and bound all
  // None.
  const bool has_unit = row.fields == "index|unit", has_bound = row.fields == "index|value|bound";
  const std::string_view unit = failure.unit.view();
  // Same order as `names` below, which pairs with it by index. "replace" turns unit bytes that are
  // not valid UTF-8 into U+FFFD instead of failing.
  py_ref fields[] = {
      py_ref::steal(PyLong_FromSize_t(failure.row)),
      py_ref::steal(PyLong_FromLong(static_cast<long>(failure.why))),
      has_unit ? py_ref::steal(PyUnicode_DecodeUTF8(unit.data(), static_cast<Py_ssize_t>(unit.size()), "replace"))
               : py_ref::steal(Py_NewRef(Py_None)),
      has_bound ? py_ref::steal(PyFloat_FromDouble(failure.value)) : py_ref::steal(Py_NewRef(Py_None)),
      has_bound ? py_ref::steal(PyFloat_FromDouble(failure.bound)) : py_ref::steal(Py_NewRef(Py_None)),
  };
  constexpr const char* names[] = {"row", "reason", "unit", "value", "bound"};
  // The null test comes first, so a field that could not be made never reaches
  // PyObject_SetAttrString.
  for (std::size_t k = 0; k < std::size(fields); ++k)
    if (!fields[k] || PyObject_SetAttrString(exception.get(), names[k], fields[k].get()) < 0) return taken();
  return error_record::taken(std::move(exception));
}

// A RuntimeError, as neither the arguments nor the rows are at fault.
error_record job_lost() {
  return error_record::deferred(PyExc_RuntimeError,
                                owned_text("the conversion did not finish: the process forked while it ran"));
}

}  // namespace kestrel::columns
