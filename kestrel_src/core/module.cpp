// The module definition of _kestrel_core: multi-phase initialisation whose
// execution step creates the one function object and registers it.
#include "core/call.hpp"
#include "binding/guard.hpp"

namespace kestrel {
namespace {

constexpr const char* function_doc =
    "fast_fused_normalize(strings, unit_map, target_mult, target_offset, on_error_mode, "
    "require_tag, fallback_unit_key)\n--\n\n";

PyMethodDef method_def = {
    "fast_fused_normalize",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_entry)),
    METH_FASTCALL | METH_STATIC | METH_KEYWORDS,
    function_doc,
};

py_ref new_str(const char* text) { return checked(PyUnicode_FromString(text)); }

error_record pending_error() {
  py_ref exception = take_pending();
  if (!exception) return no_exception_set();
  return error_record::taken(std::move(exception));
}

// 1. check the module; 2. its name; 3. the function; 4. the function's
// __name__; 5. __all__, created when missing; 6. append the name; 7. store
// the function under it; 8. done.
result<int> execute(PyObject* module) {
  if (!PyType_IsSubtype(Py_TYPE(module), &PyModule_Type)) return type_mismatch(module, "module");
  py_ref module_name = py_ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return pending_error();
  const py_ref function = py_ref::steal(PyCMethod_New(&method_def, module, module_name.get(), nullptr));
  module_name = py_ref();
  if (!function) return pending_error();

  const py_ref name = py_ref::steal(PyObject_GetAttr(function.get(), new_str("__name__").get()));
  if (!name) return pending_error();
  if (!PyUnicode_Check(name.get())) return type_mismatch(name.get(), "str");

  const py_ref all_name = new_str("__all__");
  py_ref all = py_ref::steal(PyObject_GetAttr(module, all_name.get()));
  if (!all) {
    py_ref exception = take_pending();
    if (!exception || !PyErr_GivenExceptionMatches(exception.get(), PyExc_AttributeError))
      return exception ? error_record::taken(std::move(exception)) : no_exception_set();
    all = checked(PyList_New(0));
    if (PyObject_SetAttr(module, all_name.get(), all.get()) < 0) return pending_error();
  } else if (!PyList_Check(all.get())) {
    return type_mismatch(all.get(), "list");
  }
  if (PyList_Append(all.get(), name.get()) < 0) {
    const py_ref exception = take_pending();
    owned_text text("could not append __name__ to __all__");
    if (exception) {
      text.append(": ");
      text.append(display_text(exception.get()).view());
    }
    fail(text.view());
  }
  all = py_ref();
  if (PyObject_SetAttr(module, name.get(), function.get()) < 0) return pending_error();
  return 0;
}

int exec_module(PyObject* module) noexcept {
  return guard_exec([&]() { return execute(module); });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_kestrel_core", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace kestrel

PyMODINIT_FUNC PyInit__kestrel_core(void) { return PyModuleDef_Init(&kestrel::module_def); }
