// The column module's refusal texts (see face_errors.hpp).
#include "columns/face_errors.hpp"

namespace kestrel::columns {
namespace {

error_record type_error(owned_text text) { return error_record::deferred(PyExc_TypeError, std::move(text)); }
error_record value_error(owned_text text) { return error_record::deferred(PyExc_ValueError, std::move(text)); }

}  // namespace

error_record arrow_refusal(column_error error) {
  return error.category == column_error::kind::type_error ? type_error(std::move(error.message))
                                                          : value_error(std::move(error.message));
}

error_record validation_refusal(column_error error, py_ref cause) {
  const std::string_view text = error.message.view();
  py_ref exception = py_ref::steal(PyObject_CallFunction(PyExc_ValueError, "s#", text.data(),
                                                         static_cast<Py_ssize_t>(text.size())));
  if (!exception) {
    py_ref pending = take_pending();
    return pending ? error_record::taken(std::move(pending)) : no_exception_set();
  }
  PyException_SetCause(exception.get(), cause.release());
  return error_record::taken(std::move(exception));
}

error_record not_a_column(PyObject* column) {
  owned_text text(
      "column must be an Arrow array or stream (an object with __arrow_c_array__ or "
      "__arrow_c_stream__), a one-dimensional numpy array of strings, or a list, not '");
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

error_record numpy_not_one_dimensional(int ndim) {
  owned_text text("column must be a one-dimensional array, not ");
  char digits[display_index_max];
  text.append({digits, display_index(static_cast<std::size_t>(ndim), digits)});
  text.append("-dimensional");
  return value_error(std::move(text));
}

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

error_record bad_rounding(PyObject* value) {
  owned_text text("rounding must be 'exact' or 'steps', not ");
  text.append(display_text(value).view());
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

error_record bad_exact_unit(PyObject* key) {
  owned_text text = exact_key_text(key);
  text.append(" must be a tuple of four ints: factor numerator, factor denominator, offset numerator, offset denominator");
  return type_error(std::move(text));
}

error_record exact_unit_refused(PyObject* key) {
  owned_text text = exact_key_text(key);
  text.append(": a denominator is zero, or a number needs more than 4096 bits");
  return value_error(std::move(text));
}

error_record row_failure(owned_text message) { return value_error(std::move(message)); }

error_record job_lost() {
  return error_record::deferred(
      PyExc_RuntimeError, owned_text("the conversion did not finish: the process forked while it ran"));
}

}  // namespace kestrel::columns
