/* The floor of the benchmark: a call that does only the per-item work any
 * list-of-str to list-of-float conversion in C cannot avoid, and nothing else.
 *
 *   floor(strings) -> list[float]
 *       for each item: its UTF-8 view (PyUnicode_AsUTF8AndSize), one double
 *       (the text's length) kept in a malloc'd buffer; then one float object
 *       per item stored into a new list (PyList_New + PyList_SET_ITEM).
 *
 *   toggle_collect() -> None
 *       switches callgrind's event collection on or off (no-op outside
 *       valgrind), so a profile can cover exactly the calls it measures.
 *
 * Built by bench/floor/build.sh for the benchmark only; never installed.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <math.h>
#include <stdlib.h>

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#endif
#endif

static PyObject *floor_fn(PyObject *self, PyObject *strings) {
    (void)self;
    if (!PyList_Check(strings)) {
        PyErr_SetString(PyExc_TypeError, "floor() expects a list");
        return NULL;
    }
    Py_ssize_t n = PyList_GET_SIZE(strings);
    double *values = malloc((size_t)(n > 0 ? n : 1) * sizeof(double));
    if (values == NULL) return PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PyList_GET_ITEM(strings, i);
        Py_ssize_t len = 0;
        const char *text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &len) : NULL;
        if (text == NULL) {
            PyErr_Clear();
            values[i] = NAN;
            continue;
        }
        values[i] = (double)len;
    }
    PyObject *result = PyList_New(n);
    if (result == NULL) {
        free(values);
        return NULL;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *f = PyFloat_FromDouble(values[i]);
        if (f == NULL) {
            free(values);
            Py_DECREF(result);
            return NULL;
        }
        PyList_SET_ITEM(result, i, f);
    }
    free(values);
    return result;
}

static PyObject *toggle_collect_fn(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
#ifdef CALLGRIND_TOGGLE_COLLECT
    CALLGRIND_TOGGLE_COLLECT;
#endif
    Py_RETURN_NONE;
}

static PyMethodDef floor_methods[] = {
    {"floor", floor_fn, METH_O, "UTF-8 view, one double and one float per item; nothing else."},
    {"toggle_collect", toggle_collect_fn, METH_NOARGS, "Toggle callgrind collection."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "_bench_floor", "Benchmark-only floor extension.", -1, floor_methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__bench_floor(void) { return PyModule_Create(&floor_module); }
