// The column module _kestrel_columns: normalize() over Arrow, numpy and
// list columns into a float64 buffer (and reason codes), with the
// interpreter lock released and the rows split over worker threads;
// format_floats(), float64 values as repr's texts in the buffers of an
// Arrow string array; csv_rows(), string columns joined into CSV rows;
// csv_whole_rows(), where the whole rows of a piece of CSV text end;
// live_workers() for tests; the Buffer type the results come in; the
// reason table (REASONS) and the findings' limits (FINDING_ROWS, FINDING_GROUPS).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "binding/guard.hpp"
#include "columns/arguments.hpp"
#include "columns/arrow_abi.hpp"
#include "columns/csv_text.hpp"
#include "columns/face_errors.hpp"
#include "columns/float_text.hpp"
#include "columns/inputs.hpp"
#include "columns/kernel.hpp"
#include "columns/pool.hpp"
#include "columns/prepared.hpp"

namespace kestrel::columns {
namespace {

// ---------------------------------------------------------------------------
// Buffer: a block of float64 values or reason codes, owned, exported
// through the buffer protocol as a writable one-dimensional array.

struct scratch_block;
void give_back(scratch_block* block) noexcept;

struct buffer_object {
  PyObject_HEAD
  void* data;
  Py_ssize_t length;
  Py_ssize_t itemsize;
  const char* format;
  // The kept block `data` lies in (csv_rows' parts), given back when the Buffer goes; else null.
  scratch_block* block;
};

void buffer_dealloc(PyObject* self) {
  auto* b = reinterpret_cast<buffer_object*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (b->block != nullptr) {
    give_back(b->block);
  } else {
    std::free(b->data);  // from new_buffer's malloc
  }
  type->tp_free(self);
  Py_DECREF(type);
}

int buffer_get(PyObject* self, Py_buffer* view, int flags) {
  auto* b = reinterpret_cast<buffer_object*>(self);
  if (PyBuffer_FillInfo(view, self, b->data, b->length * b->itemsize, 0, flags) < 0) return -1;
  view->itemsize = b->itemsize;
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(b->format) : nullptr;
  view->ndim = 1;
  // The shape and strides point into the object, which the view holds.
  view->shape = (flags & PyBUF_ND) ? &b->length : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &b->itemsize : nullptr;
  return 0;
}

Py_ssize_t buffer_length(PyObject* self) { return reinterpret_cast<buffer_object*>(self)->length; }

PyType_Slot buffer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(buffer_get)},
    {Py_sq_length, reinterpret_cast<void*>(buffer_length)},
    {Py_tp_doc, const_cast<char*>("Values or reason codes of one normalize() call, read through the buffer protocol.")},
    {0, nullptr},
};
// Made only by normalize(): an instance of its own would have no format or item size.
PyType_Spec buffer_spec = {"_kestrel_columns.Buffer", sizeof(buffer_object), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, buffer_slots};

struct module_state {
  PyObject* buffer_type;
  PyObject* prepared_type;
};

module_state& state_of(PyObject* module) { return *static_cast<module_state*>(PyModule_GetState(module)); }

// A Buffer of `length` items, or null with MemoryError set when the block
// cannot be had: a result is as large as its column says, which can be far
// more than the machine has (an Arrow null column needs no memory of its own
// for any length), and that is the caller's error to handle, not a reason
// to end the process.
py_ref new_buffer(PyObject* module, std::size_t length, std::size_t itemsize, const char* format) {
  if (length > static_cast<std::size_t>(PY_SSIZE_T_MAX) / itemsize) {
    PyErr_NoMemory();
    return py_ref();
  }
  void* data = std::malloc(length != 0 ? length * itemsize : 1);
  if (data == nullptr) {
    PyErr_NoMemory();
    return py_ref();
  }
  auto* type = reinterpret_cast<PyTypeObject*>(state_of(module).buffer_type);
  py_ref object = py_ref::steal(type->tp_alloc(type, 0));
  if (!object) {
    std::free(data);
    return py_ref();
  }
  auto* b = reinterpret_cast<buffer_object*>(object.get());
  b->data = data;
  b->length = static_cast<Py_ssize_t>(length);
  b->itemsize = static_cast<Py_ssize_t>(itemsize);
  b->format = format;
  b->block = nullptr;
  return object;
}

// ---------------------------------------------------------------------------
// Interrupts: the calling thread looks at the interpreter's signals every
// 50 ms while the job runs, taking the lock back for that moment when it
// had been released. Only the main thread runs signal handlers, so any
// other caller never looks: it would only wait for the lock, and a daemon
// thread waiting for it when the interpreter starts to finalize is ended
// with pthread_exit, which the module's noexcept frames turn into an abort
// of the whole process.

struct signal_watch {
  PyThreadState* released;  // null while the lock is held
  std::chrono::steady_clock::time_point next;
  bool main_thread = true;
  bool interrupted = false;
};

// Whether the calling thread is the interpreter's main thread (the lock
// held), or nothing with an exception set. The main thread's id comes from
// a function of the interpreter's own C module, so that no Python code runs
// here: a signal that arrived before the job then stays pending, and the
// job's first look at the signals runs its handler. (Code run here would run
// the handler, and its exception, a KeyboardInterrupt, would be the call's.)
std::optional<bool> on_main_thread() {
  const py_ref name = py_ref::steal(PyUnicode_FromString("_thread"));
  py_ref thread = name ? py_ref::steal(PyImport_GetModule(name.get())) : py_ref();
  if (!thread && PyErr_Occurred() == nullptr) thread = py_ref::steal(PyImport_ImportModule("_thread"));
  const py_ref ident_of_main =
      thread ? py_ref::steal(PyObject_GetAttrString(thread.get(), "_get_main_thread_ident")) : py_ref();
  const py_ref ident = ident_of_main ? py_ref::steal(PyObject_CallNoArgs(ident_of_main.get())) : py_ref();
  if (!ident) return std::nullopt;
  const unsigned long id = PyLong_AsUnsignedLong(ident.get());
  if (id == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) return std::nullopt;
  return id == PyThread_get_thread_ident();
}

// Releases the lock for a job, the watch told whether this thread looks at
// the signals; false, the lock held and an exception set, when that cannot
// be told.
bool release_for_job(signal_watch& w) {
  const std::optional<bool> main_thread = on_main_thread();
  if (!main_thread) return false;
  w.main_thread = *main_thread;
  w.released = PyEval_SaveThread();
  return true;
}

bool keep_going(void* context) noexcept {
  auto& w = *static_cast<signal_watch*>(context);
  if (!w.main_thread) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < w.next) return true;
  w.next = now + std::chrono::milliseconds(50);
  if (w.released != nullptr) take_lock_back(w.released);
  const bool stop = PyErr_CheckSignals() < 0;  // the handler's exception stays set
  if (w.released != nullptr) w.released = PyEval_SaveThread();
  w.interrupted = w.interrupted || stop;
  return !stop;
}

// ---------------------------------------------------------------------------
// normalize()

result<unsigned> to_threads(PyObject* threads, std::size_t rows) {
  if (threads != nullptr && threads != Py_None) {
    if (!PyLong_Check(threads) || PyBool_Check(threads)) return bad_threads();
    int overflow = 0;
    long n = PyLong_AsLongAndOverflow(threads, &overflow);
    if (overflow > 0) n = 256;  // more than any job uses
    if (n < 1 || overflow < 0) return bad_threads();
    // Small columns stay on the calling thread whatever was asked.
    if (rows <= rows_per_task) return 1u;
    return static_cast<unsigned>(n < 256 ? n : 256);
  }
  if (rows <= rows_per_task) return 1u;
  {
    const py_ref os = py_ref::steal(PyImport_ImportModule("os"));
    if (!os) return pending_error();
    const py_ref count = py_ref::steal(PyObject_CallMethod(os.get(), "process_cpu_count", nullptr));
    if (!count) return pending_error();
    if (count.get() == Py_None) return 1u;
    threads = count.get();
    const long n = PyLong_AsLong(threads);
    return n > 0 ? static_cast<unsigned>(n < 256 ? n : 256) : 1u;
  }
}

// (counts, low, high) of a summary.
py_ref summary_tuple(const column_summary& s) {
  py_ref counts = kestrel::checked(PyTuple_New(reason_count));
  for (int r = 0; r < reason_count; ++r)
    PyTuple_SET_ITEM(counts.get(), r, kestrel::checked(PyLong_FromUnsignedLongLong(s.counts[r])).release());
  py_ref low = kestrel::checked(PyFloat_FromDouble(s.low));
  py_ref high = kestrel::checked(PyFloat_FromDouble(s.high));
  py_ref result = kestrel::checked(PyTuple_New(3));
  PyTuple_SET_ITEM(result.get(), 0, counts.release());
  PyTuple_SET_ITEM(result.get(), 1, low.release());
  PyTuple_SET_ITEM(result.get(), 2, high.release());
  return result;
}

// The Python list of `rows` floats at `values`.
py_ref float_list(const double* values, std::size_t rows) {
  py_ref list = kestrel::checked(PyList_New(static_cast<Py_ssize_t>(rows)));
  for (std::size_t k = 0; k < rows; ++k)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), kestrel::checked(PyFloat_FromDouble(values[k])).release());
  return list;
}

// A tuple of (tag, count, first row) of `tags`; with `some`, of those with
// rows only.
py_ref tags_tuple(const std::vector<tag_finding>& tags, bool some) {
  Py_ssize_t n = 0;
  for (const tag_finding& t : tags) n += !some || t.count != 0;
  py_ref out = kestrel::checked(PyTuple_New(n));
  Py_ssize_t k = 0;
  for (const tag_finding& t : tags) {
    if (some && t.count == 0) continue;
    py_ref tag = kestrel::checked(PyUnicode_DecodeUTF8(t.tag.data(), static_cast<Py_ssize_t>(t.tag.size()), nullptr));
    py_ref count = kestrel::checked(PyLong_FromUnsignedLongLong(t.count));
    py_ref first = kestrel::checked(PyLong_FromSize_t(t.first));
    PyTuple_SET_ITEM(out.get(), k++, kestrel::checked(PyTuple_Pack(3, tag.get(), count.get(), first.get())).release());
  }
  return out;
}

// (first rows, tags, bounds, unnamed, crowded, bare) of the findings: first rows
// a tuple indexed by reason code of tuples of rows; tags a tuple of (tag,
// count, first row) and bounds one of (side code, bound, count, first row,
// extreme); unnamed the rows of an unknown unit whose tag is not among the
// tags; crowded as column_findings says (kernel.hpp).
py_ref findings_tuple(const column_findings& f) {
  const auto integer = [](std::uint64_t n) { return kestrel::checked(PyLong_FromUnsignedLongLong(n)); };
  py_ref first = kestrel::checked(PyTuple_New(reason_count));
  for (int r = 0; r < reason_count; ++r) {
    py_ref rows = kestrel::checked(PyTuple_New(static_cast<Py_ssize_t>(f.firsts[r])));
    for (std::size_t k = 0; k < f.firsts[r]; ++k)
      PyTuple_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(k), integer(f.first[r][k]).release());
    PyTuple_SET_ITEM(first.get(), r, rows.release());
  }
  py_ref tags = tags_tuple(f.tags, false);
  py_ref bounds = kestrel::checked(PyTuple_New(static_cast<Py_ssize_t>(f.bounds.size())));
  for (std::size_t k = 0; k < f.bounds.size(); ++k) {
    const bound_finding& b = f.bounds[k];
    py_ref side = integer(static_cast<std::uint64_t>(b.side));
    py_ref bound = kestrel::checked(PyFloat_FromDouble(b.bound));
    py_ref extreme = kestrel::checked(PyFloat_FromDouble(b.extreme));
    PyTuple_SET_ITEM(bounds.get(), static_cast<Py_ssize_t>(k),
                     kestrel::checked(PyTuple_Pack(5, side.get(), bound.get(), integer(b.count).get(),
                                                   integer(b.first).get(), extreme.get()))
                         .release());
  }
  py_ref unnamed = integer(f.unnamed);
  // (rows, low, high, bare decades, decades with a unit), each decade
  // (decade, rows), for the decades with rows.
  const auto decades = [&](const std::uint64_t* counts) {
    Py_ssize_t n = 0;
    for (int d = 0; d < decade_count; ++d) n += counts[d] != 0;
    py_ref list = kestrel::checked(PyTuple_New(n));
    Py_ssize_t k = 0;
    for (int d = 0; d < decade_count; ++d) {
      if (counts[d] == 0) continue;
      py_ref decade = kestrel::checked(PyLong_FromLong(d + lowest_decade));
      PyTuple_SET_ITEM(list.get(), k++,
                       kestrel::checked(PyTuple_Pack(2, decade.get(), integer(counts[d]).get())).release());
    }
    return list;
  };
  py_ref low = kestrel::checked(PyFloat_FromDouble(f.bare.low));
  py_ref high = kestrel::checked(PyFloat_FromDouble(f.bare.high));
  py_ref bare_decades = decades(f.bare.decades[0]), unit_decades = decades(f.bare.decades[1]);
  py_ref bare = kestrel::checked(
      PyTuple_Pack(5, integer(f.bare.rows).get(), low.get(), high.get(), bare_decades.get(), unit_decades.get()));
  return kestrel::checked(PyTuple_Pack(6, first.get(), tags.get(), bounds.get(), unnamed.get(),
                                       f.crowded ? Py_True : Py_False, bare.get()));
}

// A buffer held for the length of a call.
struct held_view {
  Py_buffer view{};
  bool held = false;
  ~held_view() {
    if (held) PyBuffer_Release(&view);
  }
};

// After an object failed to give what was asked of it (a buffer, its Arrow
// export): true, the error cleared, when it refused (TypeError, ValueError,
// BufferError, AttributeError), for the caller to refuse the argument in its
// own words; false, the error left set, for anything else, such as the
// KeyboardInterrupt of a signal handler that ran in the object's own code,
// or a MemoryError.
bool cleared_refusal() noexcept {
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
      !PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_AttributeError))
    return false;
  PyErr_Clear();
  return true;
}

// The buffers of normalize's converted=(values, codes, leave_out[,
// untagged]): a column's float64 values and uint8 codes, and None or one
// uint8 byte per row (twice), each a one-dimensional contiguous buffer of
// `rows` items.
struct converted_column {
  held_view values, codes, leave_out, untagged;
  bool leaves_out = false;
  bool has_untagged = false;
};

bool hold(PyObject* arg, const char* format, std::size_t itemsize, std::size_t rows, held_view& to) {
  if (PyObject_GetBuffer(arg, &to.view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
    cleared_refusal();  // anything but a refusal stays set, for the caller to raise
    return false;
  }
  to.held = true;
  const char* f = to.view.format != nullptr ? to.view.format : "B";
  if (*f == '@' || *f == '=' || *f == '<') ++f;
  return std::string_view(f) == format && to.view.ndim <= 1 && static_cast<std::size_t>(to.view.itemsize) == itemsize &&
         static_cast<std::size_t>(to.view.len) == rows * itemsize;
}

bool read_converted(PyObject* arg, std::size_t rows, converted_column& to) {
  if (!PyTuple_Check(arg) || (PyTuple_GET_SIZE(arg) != 3 && PyTuple_GET_SIZE(arg) != 4)) return false;
  PyObject* leave_out = PyTuple_GET_ITEM(arg, 2);
  PyObject* untagged = PyTuple_GET_SIZE(arg) == 4 ? PyTuple_GET_ITEM(arg, 3) : Py_None;
  to.leaves_out = leave_out != Py_None;
  to.has_untagged = untagged != Py_None;
  return hold(PyTuple_GET_ITEM(arg, 0), "d", sizeof(double), rows, to.values) &&
         hold(PyTuple_GET_ITEM(arg, 1), "B", 1, rows, to.codes) &&
         (!to.leaves_out || hold(leave_out, "B", 1, rows, to.leave_out)) &&
         (!to.has_untagged || hold(untagged, "B", 1, rows, to.untagged));
}

// Reads normalize's unit_marks argument: a tuple of two keys, the ratio of
// their units (an integer, 2 to 3600), the limit of a sum's second part (1
// to 3600) and whether the foot and inch words are marks. A pair
// whose keys `units` does not both hold reads nothing (`to` is left
// empty): a call's passes over fewer units (the tags it reads) keep the
// call's arguments. False, with an error perhaps set, for anything else.
bool read_unit_marks_arg(PyObject* arg, const unit_map& units, unit_marks& to) {
  if (!PyTuple_Check(arg) || PyTuple_GET_SIZE(arg) != 5) return false;
  const unit_spec* specs[2] = {};
  for (int k = 0; k < 2; ++k) {
    result<std::string_view> key = to_utf8(PyTuple_GET_ITEM(arg, k));
    if (!key.ok()) return false;
    specs[k] = units.find(key.value());
  }
  PyObject *ratio_arg = PyTuple_GET_ITEM(arg, 2), *below_arg = PyTuple_GET_ITEM(arg, 3);
  if (!PyLong_Check(ratio_arg) || !PyLong_Check(below_arg) || !PyBool_Check(PyTuple_GET_ITEM(arg, 4))) return false;
  const long ratio = PyLong_AsLong(ratio_arg), below = PyLong_AsLong(below_arg);
  if (ratio < 2 || ratio > 3600 || below < 1 || below > 3600) return false;
  if (specs[0] == nullptr || specs[1] == nullptr) return true;
  to = {specs[0], specs[1], static_cast<std::uint64_t>(ratio), static_cast<std::uint64_t>(below),
        PyTuple_GET_ITEM(arg, 4) == Py_True};
  return true;
}

constexpr std::string_view normalize_names[] = {
    "column",      "unit_map", "target_mult", "target_offset", "on_error_mode", "require_tag", "fallback_unit_key",
    "threads",     "reasons",  "decimal",     "thousands",     "summary",       "findings",    "rounding",
    "exact_units", "validate", "refused",     "converted",     "untagged",      "counted",     "listed",
    "unit_marks",  "bare"};
constexpr parameters normalize_parameters = make_parameters("normalize()", normalize_names, 7, 7);

result<py_ref> normalize(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* given[std::size(normalize_names)] = {
      nullptr,  nullptr, nullptr, nullptr,  nullptr, nullptr, nullptr,  Py_None, Py_False, nullptr, Py_None, Py_False,
      Py_False, nullptr, Py_None, Py_False, Py_None, Py_None, Py_False, Py_None, Py_False, Py_None, Py_True};
  if (result<bool> bound = bind_arguments(normalize_parameters, args, nargs, kwnames, given); !bound.ok())
    return std::move(bound.error());
  PyObject *column = given[0], *unit_map_arg = given[1], *mult_arg = given[2], *offset_arg = given[3],
           *mode_arg = given[4], *require_arg = given[5], *fallback_arg = given[6], *threads_arg = given[7],
           *reasons_arg = given[8], *decimal_arg = given[9], *thousands_arg = given[10], *summary_arg = given[11],
           *findings_arg = given[12], *rounding_arg = given[13], *exact_units_arg = given[14],
           *validate_arg = given[15], *refused_arg = given[16], *converted_arg = given[17], *untagged_arg = given[18],
           *counted_arg = given[19], *listed_arg = given[20], *unit_marks_arg = given[21], *bare_arg = given[22];

  const auto refuse = [](const char* parameter, error_record& error) {
    return with_argument_prefix(parameter, std::move(error));
  };
  // The call's unit tables: read from the dicts, or a Prepared object's.
  unit_tables own_tables;
  const unit_tables* tables = &own_tables;
  if (Py_IS_TYPE(unit_map_arg, reinterpret_cast<PyTypeObject*>(state_of(module).prepared_type))) {
    tables = &tables_of(unit_map_arg);
    result<bool> same = matches_prepared(*tables, mult_arg, offset_arg, rounding_arg, exact_units_arg);
    if (!same.ok()) return std::move(same.error());
  } else {
    result<unit_tables> read = read_unit_tables(unit_map_arg, mult_arg, offset_arg, rounding_arg, exact_units_arg);
    if (!read.ok()) return std::move(read.error());
    own_tables = std::move(read.value());
  }
  result<std::uint8_t> mode = to_error_mode(mode_arg);
  if (!mode.ok()) return refuse("on_error_mode", mode.error());
  result<bool> require_tag = to_flag(require_arg);
  if (!require_tag.ok()) return refuse("require_tag", require_tag.error());
  result<std::string_view> fallback = to_utf8(fallback_arg);
  if (!fallback.ok()) return refuse("fallback_unit_key", fallback.error());
  const int want_findings = PyObject_IsTrue(findings_arg);
  if (want_findings < 0) return pending_error();
  // listed=True: a list of floats when every row converts (what a caller of
  // a few items wants back), else what summary=True gives, which says why.
  const int want_list = PyObject_IsTrue(listed_arg);
  if (want_list < 0) return pending_error();
  // The findings come with the summary, which says where to look for them;
  // so does a list, whose summary tells whether every row converted.
  const int want_summary = want_findings != 0 || want_list != 0 ? 1 : PyObject_IsTrue(summary_arg);
  if (want_summary < 0) return pending_error();
  const int want_reasons = PyObject_IsTrue(reasons_arg);
  if (want_reasons < 0) return pending_error();
  const int want_untagged = PyObject_IsTrue(untagged_arg);
  if (want_untagged < 0) return pending_error();
  const int want_bare = PyObject_IsTrue(bare_arg);
  if (want_bare < 0) return pending_error();
  // The summary counts the codes; the untagged bytes come with them.
  const bool want_codes = want_reasons != 0 || want_summary != 0 || want_untagged != 0;
  // The number marks: "." or "," and no group mark, or one of the group
  // marks that make_number_marks knows and that differs from the decimal.
  number_marks marks;
  {
    char decimal = '.';
    if (decimal_arg != nullptr) {
      if (PyUnicode_Check(decimal_arg) && PyUnicode_EqualToUTF8(decimal_arg, ",")) decimal = ',';
      else if (!(PyUnicode_Check(decimal_arg) && PyUnicode_EqualToUTF8(decimal_arg, ".")))
        return bad_option("decimal", decimal_arg);
    }
    std::string_view thousands;
    if (thousands_arg != Py_None) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_Check(thousands_arg) ? PyUnicode_AsUTF8AndSize(thousands_arg, &size) : nullptr;
      if (utf8 == nullptr) {
        PyErr_Clear();
        return bad_option("thousands", thousands_arg);
      }
      thousands = {utf8, static_cast<std::size_t>(size)};
      if (thousands.empty()) return bad_option("thousands", thousands_arg);
    }
    if (!make_number_marks(decimal, thousands, marks)) return bad_option("thousands", thousands_arg);
  }

  // refused={tag: reason code}: unknown unit tags with a reason of their own.
  std::vector<tag_refusal> refusals;
  std::vector<py_ref> refused_tags;  // held: their UTF-8 forms are the views, whatever happens to the dict
  if (refused_arg != Py_None) {
    if (!PyDict_Check(refused_arg)) return bad_option("refused", refused_arg);
    Py_ssize_t at = 0;
    PyObject *key, *code;
    while (PyDict_Next(refused_arg, &at, &key, &code)) {
      result<std::string_view> tag = to_utf8(key);
      if (!tag.ok()) return with_argument_prefix("refused", std::move(tag.error()));
      const long why = PyLong_Check(code) && !PyBool_Check(code) ? PyLong_AsLong(code) : -1;
      if (why < 0 || why >= reason_count || !raises(static_cast<reason>(why))) {
        PyErr_Clear();
        return bad_option("refused", code);
      }
      refused_tags.push_back(py_ref::steal(Py_NewRef(key)));
      refusals.push_back({tag.value(), static_cast<reason>(why)});
    }
  }
  const tag_refusals refused{refusals.data(), refusals.size()};

  // unit_marks=(first key, second key, ratio, below, words): the foot and
  // inch marks, read as the table's units of those keys (unit_marks.hpp).
  unit_marks pair;
  if (unit_marks_arg != Py_None) {
    if (!read_unit_marks_arg(unit_marks_arg, tables->units, pair)) {
      PyErr_Clear();
      return bad_option("unit_marks", unit_marks_arg);
    }
  }

  const int want_validation = PyObject_IsTrue(validate_arg);
  if (want_validation < 0) return pending_error();
  if (want_validation != 0) {
    result<bool> valid = validate_column(column);
    if (!valid.ok()) return std::move(valid.error());
  }
  result<column_input> input = read_column(column);
  if (!input.ok()) return std::move(input.error());
  column_input& in = input.value();
  result<unsigned> threads = to_threads(threads_arg, in.rows);
  if (!threads.ok()) return std::move(threads.error());

  conversion c(tables->units, tables->target_mult, tables->target_offset, policy_of(mode.value()), require_tag.value(),
               fallback.value());
  if (tables->exact_rounding) c.exact = &tables->exact;
  signal_watch watch{nullptr, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)};
  // Small columns and texts that another thread could change keep the lock.
  const bool release = in.rows > rows_per_task && !in.needs_lock;

  // converted=(values, codes, leave_out): no conversion, the summary and
  // findings of values and codes already made (find_in_column).
  if (converted_arg != Py_None) {
    converted_column done;
    if (!read_converted(converted_arg, in.rows, done))
      return PyErr_Occurred() != nullptr ? pending_error() : bad_option("converted", converted_arg);
    // counted=[tag, ...]: tags whose rows are counted wherever they are.
    std::vector<std::string_view> counted_tags;
    py_ref counted_list;  // held: its items' UTF-8 forms are the views
    if (counted_arg != Py_None) {
      counted_list = py_ref::steal(PySequence_Tuple(counted_arg));
      if (!counted_list) return pending_error();
      for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(counted_list.get()); ++k) {
        result<std::string_view> tag = to_utf8(PyTuple_GET_ITEM(counted_list.get(), k));
        if (!tag.ok()) return with_argument_prefix("counted", std::move(tag.error()));
        counted_tags.push_back(tag.value());
      }
    }
    column_summary summary;
    column_findings findings;
    if (release && !release_for_job(watch)) return pending_error();
    column_outcome outcome;
    try {
      outcome = find_in_column(in.parts.data(), in.parts.size(), c, static_cast<const double*>(done.values.view.buf),
                               static_cast<const std::uint8_t*>(done.codes.view.buf),
                               done.leaves_out ? static_cast<const std::uint8_t*>(done.leave_out.view.buf) : nullptr,
                               done.has_untagged ? static_cast<const std::uint8_t*>(done.untagged.view.buf) : nullptr,
                               summary, findings, threads.value(), keep_going, &watch, marks,
                               tag_list{counted_tags.data(), counted_tags.size()});
    } catch (...) {
      if (release) take_lock_back(watch.released);
      throw;
    }
    if (release) take_lock_back(watch.released);
    if (outcome.interrupted) return watch.interrupted ? pending_error() : job_lost();
    py_ref result = kestrel::checked(PyTuple_New(counted_list ? 3 : 2));
    PyTuple_SET_ITEM(result.get(), 0, summary_tuple(summary).release());
    PyTuple_SET_ITEM(result.get(), 1, findings_tuple(findings).release());
    if (counted_list) PyTuple_SET_ITEM(result.get(), 2, tags_tuple(findings.counted, true).release());
    return result;
  }

  py_ref values = new_buffer(module, in.rows, sizeof(double), "d");
  if (!values) return pending_error();
  py_ref codes = want_codes ? new_buffer(module, in.rows, 1, "B") : py_ref();
  if (want_codes && !codes) return pending_error();
  column_output out;
  out.values = static_cast<double*>(reinterpret_cast<buffer_object*>(values.get())->data);
  if (codes) out.codes = static_cast<std::uint8_t*>(reinterpret_cast<buffer_object*>(codes.get())->data);
  column_summary summary;
  if (want_summary) out.summary = &summary;
  // Made only when asked for: its tables are some 16 KB to clear, more than
  // the rest of a call of a few items costs.
  std::unique_ptr<column_findings> findings;
  if (want_findings) {
    findings = std::make_unique<column_findings>();
    out.findings = findings.get();
    out.bare = want_bare != 0;
  }
  py_ref untagged = want_untagged ? new_buffer(module, in.rows, 1, "B") : py_ref();
  if (want_untagged) {
    if (!untagged) return pending_error();
    out.untagged = static_cast<std::uint8_t*>(reinterpret_cast<buffer_object*>(untagged.get())->data);
    if (in.rows != 0) std::memset(out.untagged, 0, in.rows);  // stays so when failures are raised
  }

  if (release && !release_for_job(watch)) return pending_error();
  column_outcome outcome;
  try {
    outcome = convert_column(in.parts.data(), in.parts.size(), c, out, threads.value(), keep_going, &watch, marks,
                             refused, pair.first != nullptr ? &pair : nullptr);
  } catch (...) {
    if (release) take_lock_back(watch.released);  // the guard needs the lock back
    throw;
  }
  if (release) take_lock_back(watch.released);

  if (outcome.interrupted) return watch.interrupted ? pending_error() : job_lost();
  if (outcome.failed) return row_failure(outcome.failure, std::move(outcome.message));
  if (want_list && !want_findings && !want_untagged &&
      summary.counts[static_cast<int>(reason::converted)] == static_cast<std::uint64_t>(in.rows))
    return float_list(out.values, in.rows);
  const Py_ssize_t size = want_findings ? 4 : want_summary ? 3 : 2;
  py_ref result = kestrel::checked(PyTuple_New(size + (want_untagged ? 1 : 0)));
  if (want_summary) PyTuple_SET_ITEM(result.get(), 2, summary_tuple(summary).release());
  if (want_findings) PyTuple_SET_ITEM(result.get(), 3, findings_tuple(*findings).release());
  if (want_untagged) PyTuple_SET_ITEM(result.get(), size, untagged.release());
  PyTuple_SET_ITEM(result.get(), 0, values.release());
  PyTuple_SET_ITEM(result.get(), 1, codes ? codes.release() : Py_NewRef(Py_None));
  return result;
}

PyObject* normalize_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guard_call([&]() { return normalize(module, args, nargs, kwnames); });
}

constexpr std::string_view prepare_names[] = {"unit_map", "target_mult", "target_offset", "rounding", "exact_units"};
constexpr parameters prepare_parameters = make_parameters("prepare()", prepare_names, 5, 3);

result<py_ref> prepare(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* given[std::size(prepare_names)] = {nullptr, nullptr, nullptr, nullptr, Py_None};
  if (result<bool> bound = bind_arguments(prepare_parameters, args, nargs, kwnames, given); !bound.ok())
    return std::move(bound.error());
  return make_prepared(state_of(module).prepared_type, given[0], given[1], given[2], given[3], given[4]);
}

PyObject* prepare_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guard_call([&]() { return prepare(module, args, nargs, kwnames); });
}

constexpr const char* prepare_doc =
    "prepare(unit_map, target_mult, target_offset, rounding='steps', exact_units=None)\n--\n\n"
    "The unit tables that normalize() builds from these arguments, built once: a Prepared object,\n"
    "immutable, passed to normalize() as its unit_map (with the same target_mult and target_offset,\n"
    "rounding omitted or the same, exact_units None) to convert with them. It holds copies of the\n"
    "dicts, and pickles as this call.";

// ---------------------------------------------------------------------------
// format_floats(): the texts of float64 values (float_text.hpp) as the
// offsets and data Buffers of an Arrow string array, the lock released
// while large columns are written.

// The float64 values of format_floats() and of csv_rows()' float columns:
// a contiguous one-dimensional buffer of format 'd', held in `out`; its
// number of values, or the refusal of anything else.
result<std::size_t> read_float64(PyObject* values, held_view& out) {
  if (PyObject_GetBuffer(values, &out.view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0)
    return cleared_refusal() ? not_float64_values() : pending_error();
  out.held = true;
  const char* format = out.view.format != nullptr ? out.view.format : "B";
  if (*format == '@' || *format == '=' || *format == '<') ++format;
  if (std::string_view(format) != "d" || out.view.ndim > 1 || out.view.itemsize != sizeof(double))
    return not_float64_values();
  return static_cast<std::size_t>(out.view.len) / sizeof(double);
}

constexpr std::string_view format_floats_names[] = {"values", "nan_text", "threads"};
constexpr parameters format_floats_parameters = make_parameters("format_floats()", format_floats_names, 2, 1);

result<py_ref> format_floats(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* given[std::size(format_floats_names)] = {nullptr, nullptr, Py_None};
  if (result<bool> bound = bind_arguments(format_floats_parameters, args, nargs, kwnames, given); !bound.ok())
    return std::move(bound.error());
  PyObject *values_arg = given[0], *nan_arg = given[1], *threads_arg = given[2];
  std::string_view nan_text;
  if (nan_arg != nullptr) {
    result<std::string_view> text = to_utf8(nan_arg);
    if (!text.ok()) return with_argument_prefix("nan_text", std::move(text.error()));
    nan_text = text.value();
  }
  held_view values;
  result<std::size_t> count = read_float64(values_arg, values);
  if (!count.ok()) return std::move(count.error());
  const float_text_job job{static_cast<const double*>(values.view.buf), count.value(), nan_text};
  result<unsigned> threads = to_threads(threads_arg, job.rows);
  if (!threads.ok()) return std::move(threads.error());
  const std::size_t tasks = job.tasks();
  const std::size_t width = job.width();
  if (job.rows != 0 && width > static_cast<std::size_t>(PY_SSIZE_T_MAX) / job.rows) {
    PyErr_NoMemory();
    return pending_error();
  }
  py_ref scratch = new_buffer(module, job.rows * width, 1, "B");
  py_ref ends = scratch ? new_buffer(module, job.rows, sizeof(std::uint64_t), "Q") : py_ref();
  py_ref starts = ends ? new_buffer(module, tasks + 1, sizeof(std::uint64_t), "Q") : py_ref();
  if (!starts) return pending_error();
  const auto data_of = [](const py_ref& b) { return reinterpret_cast<buffer_object*>(b.get())->data; };
  auto* task_starts = static_cast<std::uint64_t*>(data_of(starts));

  signal_watch watch{nullptr, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)};
  const bool release = job.rows > rows_per_task;
  if (release && !release_for_job(watch)) return pending_error();
  bool finished =
      write_float_texts(job, static_cast<char*>(data_of(scratch)), static_cast<std::uint64_t*>(data_of(ends)),
                        task_starts + 1, threads.value(), keep_going, &watch);
  task_starts[0] = 0;
  for (std::size_t k = 0; finished && k < tasks; ++k) task_starts[k + 1] += task_starts[k];
  const std::uint64_t total = finished ? task_starts[tasks] : 0;
  // 32-bit offsets while the data allows them, as pyarrow's string type.
  const bool wide = total > static_cast<std::uint64_t>(INT32_MAX);
  py_ref offsets, data;
  if (finished) {
    if (release) take_lock_back(watch.released);
    offsets = new_buffer(module, job.rows + 1, wide ? 8 : 4, wide ? "q" : "i");
    data = offsets ? new_buffer(module, static_cast<std::size_t>(total), 1, "B") : py_ref();
    if (!data) return pending_error();
    if (release) watch.released = PyEval_SaveThread();
    const char* from = static_cast<const char*>(data_of(scratch));
    const auto* row_ends = static_cast<const std::uint64_t*>(data_of(ends));
    finished = wide ? gather_float_texts(job, from, row_ends, task_starts, static_cast<std::int64_t*>(data_of(offsets)),
                                         static_cast<char*>(data_of(data)), threads.value(), keep_going, &watch)
                    : gather_float_texts(job, from, row_ends, task_starts, static_cast<std::int32_t*>(data_of(offsets)),
                                         static_cast<char*>(data_of(data)), threads.value(), keep_going, &watch);
  }
  if (release) take_lock_back(watch.released);
  if (!finished) return watch.interrupted ? pending_error() : job_lost();
  return kestrel::checked(PyTuple_Pack(2, offsets.get(), data.get()));
}

PyObject* format_floats_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guard_call([&]() { return format_floats(module, args, nargs, kwnames); });
}

constexpr const char* format_floats_doc =
    "format_floats(values, nan_text='', *, threads=None)\n--\n\n"
    "Writes every float64 of `values` (a contiguous buffer of format 'd') as repr() writes it\n"
    "(\"12500.0\", \"1e-05\", \"-0.0\", \"inf\"), NaN as nan_text, and returns (offsets, data): the\n"
    "Buffers of an Arrow string array of len(values) rows, offsets int32 (format 'i'), or int64\n"
    "(format 'q', a large_string array) when the data passes 2**31 - 1 bytes.";

// ---------------------------------------------------------------------------
// csv_rows(): the rows of string columns as CSV text (csv_text.hpp), in one
// Buffer, the lock released while large batches are written.

// The scratch of csv_rows, kept from one call to the next. The command
// line writes batch after batch of about the same size, and a block of
// fresh pages each time (each page zeroed by the kernel on its first touch,
// the faults of the pool's threads taken one at a time) cost about as much
// as writing the rows. A few blocks are kept, each of at most
// kept_scratch_limit bytes, in slots taken and filled by atomic exchanges:
// with parts=True a block goes out with the rows in it and comes back when
// its Buffer goes (after the write of the rows, on another thread), so that
// the batches in the writer's queue hold theirs meanwhile. A call that finds
// no block large enough (or, in a child after fork(), none) allocates one.
struct alignas(16) scratch_block {
  std::size_t size;
};
constexpr std::size_t kept_scratch_limit = std::size_t{256} << 20;
// The batch being written, the two in the writer's queue and the one it writes.
constexpr std::size_t kept_scratch_slots = 4;
std::atomic<scratch_block*> kept_scratch[kept_scratch_slots] = {};

void give_back(scratch_block* block) noexcept {
  if (block->size <= kept_scratch_limit) {
    for (std::atomic<scratch_block*>& slot : kept_scratch) {
      scratch_block* empty = nullptr;
      if (slot.compare_exchange_strong(empty, block)) return;
    }
  }
  std::free(block);
}

class csv_scratch {
 public:
  explicit csv_scratch(std::size_t size) noexcept {
    for (std::atomic<scratch_block*>& slot : kept_scratch) {
      scratch_block* kept = slot.exchange(nullptr);
      if (kept == nullptr) continue;
      if (kept->size >= size) {
        block_ = kept;
        return;
      }
      std::free(kept);  // too small for this batch: the new block takes its slot
    }
    // An eighth more than asked, so that the next batch, a little larger, finds room.
    const std::size_t room = size + size / 8;
    if (room > SIZE_MAX - sizeof(scratch_block)) return;
    block_ = static_cast<scratch_block*>(std::malloc(sizeof(scratch_block) + room));
    if (block_ != nullptr) block_->size = room;
  }
  ~csv_scratch() {
    if (block_ != nullptr) give_back(block_);
  }
  csv_scratch(const csv_scratch&) = delete;
  csv_scratch& operator=(const csv_scratch&) = delete;
  char* data() const noexcept { return reinterpret_cast<char*>(block_ + 1); }
  bool ok() const noexcept { return block_ != nullptr; }
  // The block, now the caller's to give back.
  scratch_block* release() noexcept { return std::exchange(block_, nullptr); }

 private:
  scratch_block* block_ = nullptr;
};

// The columns of a record batch from its __arrow_c_array__ export `pair`
// (schema and array capsules, which keep owning the structs): a struct of
// `rows` or more rows, no nulls, whose children are all Arrow strings
// ("u") without nulls. False for anything else.
bool add_record_batch(PyObject* pair, std::size_t rows, std::vector<text_column>& columns) {
  if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) return false;
  PyObject* schema_capsule = PyTuple_GET_ITEM(pair, 0);
  PyObject* array_capsule = PyTuple_GET_ITEM(pair, 1);
  if (!PyCapsule_IsValid(schema_capsule, "arrow_schema") || !PyCapsule_IsValid(array_capsule, "arrow_array"))
    return false;
  const auto* schema = static_cast<const ArrowSchema*>(PyCapsule_GetPointer(schema_capsule, "arrow_schema"));
  const auto* array = static_cast<const ArrowArray*>(PyCapsule_GetPointer(array_capsule, "arrow_array"));
  if (schema == nullptr || array == nullptr || std::string_view(schema->format) != "+s" ||
      schema->n_children != array->n_children || array->null_count != 0 || array->offset < 0 || array->length < 0 ||
      static_cast<std::size_t>(array->length) < rows)
    return false;
  for (std::int64_t c = 0; c < array->n_children; ++c) {
    const ArrowSchema* field = schema->children[c];
    const ArrowArray* child = array->children[c];
    if (std::string_view(field->format) != "u" || child->n_buffers != 3 || child->offset < 0 ||
        (child->null_count != 0 && child->buffers[0] != nullptr) || child->buffers[1] == nullptr ||
        child->length < array->offset + static_cast<std::int64_t>(rows))
      return false;
    const auto* offsets = static_cast<const std::int32_t*>(child->buffers[1]) + child->offset + array->offset;
    // The data runs to the last row's end: the C interface gives no buffer sizes, and the offsets
    // are checked against it (csv_offsets_valid) before a row is written.
    const std::int32_t end = offsets[rows];
    if (end < 0 || (end > 0 && child->buffers[2] == nullptr)) return false;
    columns.push_back({offsets, static_cast<const char*>(child->buffers[2]), static_cast<std::size_t>(end), true});
  }
  return true;
}

// csv_rows' rows with parts=True: (block, bounds), a Buffer over the
// scratch block, which it now owns, and a Buffer of 2 * tasks offsets into
// it, each task's rows from bounds[2k] to bounds[2k + 1], to be written in
// order as they are (no copy into one text).
result<py_ref> scratch_parts(PyObject* module, csv_scratch& scratch, const std::uint64_t* room_starts,
                             const std::uint64_t* task_bytes, std::size_t tasks) {
  py_ref bounds = new_buffer(module, 2 * tasks, sizeof(std::uint64_t), "Q");
  py_ref block = bounds ? new_buffer(module, 0, 1, "B") : py_ref();
  if (!block) return pending_error();
  auto* ends = static_cast<std::uint64_t*>(reinterpret_cast<buffer_object*>(bounds.get())->data);
  for (std::size_t k = 0; k < tasks; ++k) {
    ends[2 * k] = room_starts[k];
    ends[2 * k + 1] = room_starts[k] + task_bytes[k];
  }
  auto* b = reinterpret_cast<buffer_object*>(block.get());
  std::free(b->data);
  b->data = scratch.data();
  b->length = static_cast<Py_ssize_t>(room_starts[tasks]);
  b->block = scratch.release();
  return kestrel::checked(PyTuple_Pack(2, block.get(), bounds.get()));
}

constexpr std::string_view csv_rows_names[] = {"columns", "rows", "delimiter", "threads", "parts"};
constexpr parameters csv_rows_parameters = make_parameters("csv_rows()", csv_rows_names, 3, 3);

result<py_ref> csv_rows(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* given[std::size(csv_rows_names)] = {nullptr, nullptr, nullptr, Py_None, Py_False};
  if (result<bool> bound = bind_arguments(csv_rows_parameters, args, nargs, kwnames, given); !bound.ok())
    return std::move(bound.error());
  PyObject *columns_arg = given[0], *rows_arg = given[1], *delimiter_arg = given[2], *threads_arg = given[3];
  const int parts = PyObject_IsTrue(given[4]);
  if (parts < 0) return pending_error();
  const Py_ssize_t rows_signed = PyLong_Check(rows_arg) ? PyLong_AsSsize_t(rows_arg) : -1;
  if (rows_signed < 0) {
    PyErr_Clear();
    return bad_csv_columns();
  }
  const auto rows = static_cast<std::size_t>(rows_signed);
  result<std::string_view> delimiter = to_utf8(delimiter_arg);
  if (!delimiter.ok()) return with_argument_prefix("delimiter", std::move(delimiter.error()));
  if (delimiter.value().size() != 1) return bad_option("delimiter", delimiter_arg);
  const py_ref sequence = py_ref::steal(PySequence_Fast(columns_arg, "columns must be a sequence"));
  if (!sequence) return pending_error();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
  // Two views per column: its offsets and its data (or its values), held until the job is done;
  // the exports of the record batches, released when it is done.
  std::vector<held_view> views(static_cast<std::size_t>(count) * 2);
  std::vector<py_ref> exports;
  std::vector<text_column> columns;
  columns.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), k);
    held_view& offsets = views[static_cast<std::size_t>(k) * 2];
    held_view& data = views[static_cast<std::size_t>(k) * 2 + 1];
    PyObject *offsets_obj, *data_obj, *start_obj, *check_obj;
    if (!PyTuple_Check(item)) {
      // A record batch: every column of it, in order.
      py_ref pair = py_ref::steal(PyObject_CallMethod(item, "__arrow_c_array__", nullptr));
      if (!pair) return cleared_refusal() ? bad_csv_columns() : pending_error();
      if (!add_record_batch(pair.get(), rows, columns)) return bad_csv_columns();
      exports.push_back(std::move(pair));
      continue;
    }
    if (PyTuple_GET_SIZE(item) == 3) {
      // A float column: (values, nan_text, check).
      PyObject *values_obj, *nan_obj;
      if (!PyArg_ParseTuple(item, "OOO", &values_obj, &nan_obj, &check_obj)) return pending_error();
      result<std::size_t> count = read_float64(values_obj, data);
      if (!count.ok()) return std::move(count.error());
      if (count.value() < rows) return not_float64_values();
      result<std::string_view> nan_text = to_utf8(nan_obj);
      if (!nan_text.ok()) return with_argument_prefix("nan_text", std::move(nan_text.error()));
      const int check = PyObject_IsTrue(check_obj);
      if (check < 0) return pending_error();
      columns.push_back({nullptr, nullptr, 0, check != 0, static_cast<const double*>(data.view.buf), nan_text.value()});
      continue;
    }
    if (!PyArg_ParseTuple(item, "OOOO", &offsets_obj, &data_obj, &start_obj, &check_obj)) {
      PyErr_Clear();
      return bad_csv_columns();
    }
    if (PyObject_GetBuffer(offsets_obj, &offsets.view, PyBUF_C_CONTIGUOUS) < 0)
      return cleared_refusal() ? bad_csv_columns() : pending_error();
    offsets.held = true;
    if (data_obj == Py_None) {
      data.view.buf = nullptr;
      data.view.len = 0;
    } else {
      if (PyObject_GetBuffer(data_obj, &data.view, PyBUF_C_CONTIGUOUS) < 0)
        return cleared_refusal() ? bad_csv_columns() : pending_error();
      data.held = true;
    }
    const Py_ssize_t start = PyLong_Check(start_obj) ? PyLong_AsSsize_t(start_obj) : -1;
    const int check = PyObject_IsTrue(check_obj);
    if (start < 0 || check < 0) {
      PyErr_Clear();
      return bad_csv_columns();
    }
    const std::size_t needed = (static_cast<std::size_t>(start) + rows + 1) * sizeof(std::int32_t);
    if (static_cast<std::size_t>(offsets.view.len) < needed) return bad_csv_columns();
    columns.push_back({static_cast<const std::int32_t*>(offsets.view.buf) + start,
                       static_cast<const char*>(data.view.buf), static_cast<std::size_t>(data.view.len), check != 0});
  }
  const csv_rows_job job{columns.data(), columns.size(), rows, delimiter.value()[0]};
  if (!csv_offsets_valid(job)) return bad_csv_columns();
  result<unsigned> threads = to_threads(threads_arg, rows);
  if (!threads.ok()) return std::move(threads.error());
  const std::size_t tasks = job.tasks();
  const auto data_of = [](const py_ref& b) { return reinterpret_cast<buffer_object*>(b.get())->data; };
  // Each task's room in the scratch (the most its rows can take), then the bytes its rows took.
  py_ref rooms = new_buffer(module, tasks + 1, sizeof(std::uint64_t), "Q");
  py_ref starts = rooms ? new_buffer(module, tasks + 1, sizeof(std::uint64_t), "Q") : py_ref();
  if (!starts) return pending_error();
  auto* room_starts = static_cast<std::uint64_t*>(data_of(rooms));
  auto* task_starts = static_cast<std::uint64_t*>(data_of(starts));
  room_starts[0] = 0;
  for (std::size_t k = 0; k < tasks; ++k) {
    const std::uint64_t room = csv_task_room(job, k);
    if (room > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - room_starts[k]) {
      PyErr_NoMemory();
      return pending_error();
    }
    room_starts[k + 1] = room_starts[k] + room;
  }
  csv_scratch scratch(static_cast<std::size_t>(room_starts[tasks]));
  if (!scratch.ok()) {
    PyErr_NoMemory();
    return pending_error();
  }

  signal_watch watch{nullptr, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)};
  const bool release = rows > rows_per_task;
  if (release && !release_for_job(watch)) return pending_error();
  bool finished =
      write_csv_tasks(job, room_starts, scratch.data(), task_starts + 1, threads.value(), keep_going, &watch);
  if (release) take_lock_back(watch.released);
  if (parts != 0) {
    if (!finished) return watch.interrupted ? pending_error() : job_lost();
    return scratch_parts(module, scratch, room_starts, task_starts + 1, tasks);
  }
  py_ref text;
  if (finished) {
    task_starts[0] = 0;
    for (std::size_t k = 0; k < tasks; ++k) task_starts[k + 1] += task_starts[k];
    text = new_buffer(module, static_cast<std::size_t>(task_starts[tasks]), 1, "B");
    if (!text) return pending_error();
    if (release) watch.released = PyEval_SaveThread();
    finished = gather_csv_tasks(job, room_starts, scratch.data(), task_starts, static_cast<char*>(data_of(text)),
                                threads.value(), keep_going, &watch);
    if (release) take_lock_back(watch.released);
  }
  if (!finished) return watch.interrupted ? pending_error() : job_lost();
  return text;
}

PyObject* csv_rows_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guard_call([&]() { return csv_rows(module, args, nargs, kwnames); });
}

constexpr const char* csv_rows_doc =
    "csv_rows(columns, rows, delimiter, *, threads=None, parts=False)\n--\n\n"
    "The text of `rows` CSV rows as one Buffer: each column a tuple (offsets, data, start, check) of an\n"
    "Arrow string array's int32 offsets buffer and data buffer (or None), its first row's place in the\n"
    "offsets, and whether its fields may need quotes; or a tuple (values, nan_text, check) of float64\n"
    "values (a contiguous buffer of format 'd', at least `rows` of them), written as repr() writes them,\n"
    "NaN as nan_text; or a record batch (__arrow_c_array__) of string columns without nulls, all its\n"
    "columns in order, their fields checked for quotes. A field is quoted when it holds the delimiter, a quote or a "
    "line break (its quotes\n"
    "doubled); fields are joined by the delimiter, rows end in LF. With parts=True, (block, bounds) in\n"
    "place of the one Buffer: the same text as the pieces block[bounds[2k]:bounds[2k + 1]] for k in order,\n"
    "where the rows were written (no copy into one Buffer); bounds is a Buffer of uint64.";

// csv_whole_rows(): where the whole rows of a piece of CSV text end
// (csv_text.hpp), the lock released while a large piece is looked through.

result<py_ref> csv_whole_rows_of(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "delimiter", nullptr};
  PyObject *data_arg, *delimiter_arg;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:csv_whole_rows", const_cast<char**>(keywords), &data_arg,
                                   &delimiter_arg))
    return pending_error();
  result<std::string_view> delimiter = to_utf8(delimiter_arg);
  if (!delimiter.ok()) return with_argument_prefix("delimiter", std::move(delimiter.error()));
  if (delimiter.value().size() != 1) return bad_option("delimiter", delimiter_arg);
  held_view data;
  if (PyObject_GetBuffer(data_arg, &data.view, PyBUF_C_CONTIGUOUS) < 0) return pending_error();
  data.held = true;
  const char* bytes = static_cast<const char*>(data.view.buf);
  const auto size = static_cast<std::size_t>(data.view.len);
  std::size_t end;
  if (size > (std::size_t{1} << 16)) {
    PyThreadState* released = PyEval_SaveThread();
    end = csv_whole_rows(bytes, size, delimiter.value()[0]);
    PyEval_RestoreThread(released);
  } else {
    end = csv_whole_rows(bytes, size, delimiter.value()[0]);
  }
  return kestrel::checked(PyLong_FromSize_t(end));
}

PyObject* csv_whole_rows_entry(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return guard_call([&]() { return csv_whole_rows_of(args, kwargs); });
}

constexpr const char* csv_whole_rows_doc =
    "csv_whole_rows(data, delimiter)\n--\n\n"
    "The number of bytes at the start of `data` (any contiguous buffer of CSV text that starts at the\n"
    "start of a row) that hold whole rows: the offset just past the last row end, 0 when there is none.\n"
    "A row ends at LF, CR LF or CR outside a quoted field; a field is quoted only when a quote opens it,\n"
    "and a doubled quote inside it is a quote. A CR or a quoted field's quote at the very end is not taken\n"
    "as an end: the byte after it decides.";

result<py_ref> validate(PyObject* column) {
  result<bool> valid = validate_column(column);
  if (!valid.ok()) return std::move(valid.error());
  return py_ref::steal(Py_NewRef(Py_None));
}

PyObject* validate_entry(PyObject*, PyObject* column) noexcept {
  return guard_call([&]() { return validate(column); });
}

PyObject* live_workers_entry(PyObject*, PyObject*) noexcept { return PyLong_FromUnsignedLong(live_workers()); }

constexpr const char* normalize_doc =
    "normalize(column, unit_map, target_mult, target_offset, on_error_mode, require_tag, fallback_unit_key, "
    "*, threads=None, reasons=False, decimal='.', thousands=None, summary=False, findings=False, "
    "rounding='steps', exact_units=None, validate=False, refused=None, converted=None, untagged=False, "
    "counted=None, listed=False, unit_marks=None, bare=True)\n--\n\n"
    "Converts every text of an Arrow, numpy or list column as fast_fused_normalize does, into a\n"
    "float64 Buffer and, with reasons=True, a uint8 Buffer of reason codes: returns (values, codes).\n"
    "With summary=True it also counts the rows of each reason and finds the range of the values\n"
    "that are not NaN (-0 below +0) in the same pass: returns (values, codes, (counts, low, high)),\n"
    "counts a tuple indexed by reason code, low and high inf and -inf when no value is left.\n"
    "With findings=True (which implies summary=True) it also returns what a report of the failures\n"
    "needs: (values, codes, summary, (first, tags, bounds, unnamed, crowded, bare)), first a tuple indexed\n"
    "by reason code of the first 64 rows of each reason, tags the first 64 unknown unit tags met as\n"
    "(tag, count, first row), bounds every bound crossed as (side code, bound, count, first row, most\n"
    "extreme unbounded value), both in the target unit, unnamed the rows of an unknown unit whose\n"
    "tag is not among the tags, crowded whether the package's tag pass keeps to the tags of the\n"
    "first rows (a task of 16384 rows met more than 64 tags, or texts under marks or in UCS-4),\n"
    "bare (rows, low, high, bare decades, decades with a unit): the converted rows read as numbers\n"
    "without a unit tag and their range (-0 below +0), and the converted rows' decades (floor of\n"
    "log10 of the magnitude, exact; finite and not zero) as (decade, rows) of those rows and of\n"
    "the others (none unless on_error_mode is 1 or 2; with bare=False none either, and the pass\n"
    "notes no row for them).\n"
    "With untagged=True it also returns, last, a uint8 Buffer of one byte per row: 1 for a row\n"
    "read as a number without a unit tag, else 0 (all 0 when on_error_mode is 0).\n"
    "With rounding='exact' each value is the float nearest to the text's exact decimal times the\n"
    "unit's exact factor plus its exact offset (towards the target): exact_units maps keys to\n"
    "(factor numerator, factor denominator, offset numerator, offset denominator) ints, and every\n"
    "other key is exact in its floats' own values. rounding='steps' rounds each step of\n"
    "((v + offset) * mult) / target_mult - target_offset.\n"
    "With validate=True a pyarrow Array or ChunkedArray is first validated in full by pyarrow,\n"
    "which knows its buffers' sizes (the Arrow C Data Interface does not carry them); its failure\n"
    "is raised as the ValueError of a malformed column.\n"
    "unit_map may also be a Prepared object (prepare()), whose tables are then used as they are.\n"
    "refused maps unit tags that the table does not hold to a raising reason code of their own\n"
    "(a unit of another dimension): such rows have that code instead of the unknown unit's.\n"
    "With converted=(values, codes, leave_out) the column is not converted: returns (summary,\n"
    "findings) of values and codes it was converted into (and perhaps changed after, by the slow\n"
    "reader), its failed rows read again under the same arguments; rows whose byte of leave_out\n"
    "(None, or a uint8 buffer of one byte per row) is not zero are in the summary and the first\n"
    "rows, not in the tags and bounds, nor in unnamed. A fourth item, the untagged bytes of the\n"
    "conversion, spares reading the converted rows again for the bare ones. With counted=[tag, ...]\n"
    "it returns (summary, findings, counted): counted the (tag, count, first row) of each of those\n"
    "tags that has rows (those left out aside), named among the first 64 or not.\n"
    "Codes beyond the engine's: an item of a list or object column that is not a str, a number or\n"
    "None, and a bound (\"<5 kg\", \"at least 5 kg\"). The ValueError of a failing row (on_error_mode\n"
    "0) carries its fields: row, reason (the code), unit, value and bound (None where the reason has none).\n"
    "unit_marks=(first, second, ratio, below, words) reads foot and inch marks (\"5'7\\\"\", \"6'\", \"69\\\"\",\n"
    "with words \"5 ft 7\") as the units of the keys first and second, one first being ratio seconds and a\n"
    "sum's second part below `below`, when the marks are the plain ones, rounding is 'exact' and\n"
    "on_error_mode is 1 or 2 (a table without both keys reads none); a text it does not take is read\n"
    "as without it.";

constexpr const char* validate_doc =
    "validate(column)\n--\n\n"
    "For a pyarrow Array or ChunkedArray, pyarrow's full validation (column.validate(full=True)),\n"
    "its failure raised as the ValueError of a malformed Arrow column; nothing for other columns.";

PyMethodDef methods[] = {
    {"normalize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(normalize_entry)),
     METH_FASTCALL | METH_KEYWORDS, normalize_doc},
    {"prepare", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(prepare_entry)),
     METH_FASTCALL | METH_KEYWORDS, prepare_doc},
    {"format_floats", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(format_floats_entry)),
     METH_FASTCALL | METH_KEYWORDS, format_floats_doc},
    {"csv_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(csv_rows_entry)),
     METH_FASTCALL | METH_KEYWORDS, csv_rows_doc},
    {"csv_whole_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(csv_whole_rows_entry)),
     METH_VARARGS | METH_KEYWORDS, csv_whole_rows_doc},
    {"validate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(validate_entry)), METH_O, validate_doc},
    {"live_workers", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(live_workers_entry)), METH_NOARGS,
     "live_workers()\n--\n\nThe number of worker threads alive."},
    {nullptr, nullptr, 0, nullptr},
};

void stop_pool() { shutdown(); }

// REASONS: the reason table (engine/reasons.hpp), one tuple per code:
// (code, name, tag or None, raises, fields, meaning), fields a tuple of str.
py_ref reasons_tuple() {
  const auto text = [](std::string_view s) {
    return kestrel::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  };
  py_ref table = kestrel::checked(PyTuple_New(reason_count));
  for (int r = 0; r < reason_count; ++r) {
    const reason_row& row = reason_table[r];
    const auto count =
        static_cast<Py_ssize_t>(row.fields.empty() ? 0 : 1 + std::count(row.fields.begin(), row.fields.end(), '|'));
    py_ref fields = kestrel::checked(PyTuple_New(count));
    std::string_view rest = row.fields;
    for (Py_ssize_t k = 0; k < count; ++k) {
      const std::size_t bar = rest.find('|');
      PyTuple_SET_ITEM(fields.get(), k, text(rest.substr(0, bar)).release());
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    py_ref items[] = {
        kestrel::checked(PyLong_FromLong(r)),
        text(row.name),
        row.tag.empty() ? py_ref::steal(Py_NewRef(Py_None)) : text(row.tag),
        py_ref::steal(Py_NewRef(row.raises ? Py_True : Py_False)),
        std::move(fields),
        text(row.meaning),
    };
    py_ref entry = kestrel::checked(PyTuple_New(std::size(items)));
    for (std::size_t k = 0; k < std::size(items); ++k)
      PyTuple_SET_ITEM(entry.get(), static_cast<Py_ssize_t>(k), items[k].release());
    PyTuple_SET_ITEM(table.get(), r, entry.release());
  }
  return table;
}

int execute(PyObject* module) {
  return guard_exec([&]() -> result<int> {
    PyObject* type = PyType_FromModuleAndSpec(module, &buffer_spec, nullptr);
    if (type == nullptr) return pending_error();
    state_of(module).buffer_type = type;
    if (PyModule_AddObjectRef(module, "Buffer", type) < 0) return pending_error();
    PyObject* prepared = PyType_FromModuleAndSpec(module, &prepared_spec, nullptr);
    if (prepared == nullptr) return pending_error();
    state_of(module).prepared_type = prepared;
    if (PyModule_AddObjectRef(module, "Prepared", prepared) < 0) return pending_error();
    if (PyModule_Add(module, "REASONS", reasons_tuple().release()) < 0) return pending_error();
    if (PyModule_AddIntConstant(module, "FINDING_ROWS", static_cast<long>(finding_rows)) < 0 ||
        PyModule_AddIntConstant(module, "FINDING_GROUPS", static_cast<long>(finding_groups)) < 0)
      return pending_error();
    // Workers are joined when the interpreter has finished.
    static bool registered = false;
    if (!registered) {
      registered = true;
      Py_AtExit(stop_pool);
    }
    return 0;
  });
}

int traverse(PyObject* module, visitproc visit, void* arg) {
  Py_VISIT(state_of(module).buffer_type);
  Py_VISIT(state_of(module).prepared_type);
  return 0;
}

int clear(PyObject* module) {
  Py_CLEAR(state_of(module).buffer_type);
  Py_CLEAR(state_of(module).prepared_type);
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(execute)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_kestrel_columns",
    "Column normalisation for kestrel: Arrow, numpy and list columns into float64 buffers.",
    sizeof(module_state),
    methods,
    slots,
    traverse,
    clear,
    nullptr,
};

}  // namespace
}  // namespace kestrel::columns

PyMODINIT_FUNC PyInit__kestrel_columns() { return PyModuleDef_Init(&kestrel::columns::module_def); }
