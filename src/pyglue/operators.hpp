// Python semantics on values: truth tests, identity and instance tests, and the operators
// whose results stay Python objects. pybind11's comparison operators give C++ bools and it
// has no `%`, `//` or `**`, so the expressions the modules mirror (`a < b` on tensors,
// `x % n`, `int(x)`, `min(a, b)`) go through these and fail as the interpreter fails.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace pyglue {

namespace py = pybind11;

// A new reference from the C API as an object; a null result raises the pending error.
inline py::object steal_or_throw(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Python's truth test of a value (`if value:`), raising as the interpreter does. Never
// use `bool(obj)` on a py::object: that tests the pointer, not the value.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `obj is None` and `a is b`, spelled out so call sites read like the Python they mirror.
inline bool is_none(py::handle obj) { return obj.is_none(); }
inline bool is_(py::handle a, py::handle b) { return a.is(b); }

// `isinstance(obj, cls)` with any class object (a tuple of classes too).
inline bool isinstance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `a <op> b` as an expression (op is Py_LT, Py_EQ, ...): a tensor for tensors, whatever
// the operands give.
inline py::object rich_compare(py::handle a, py::handle b, int op) {
    return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// `if a <op> b:`: the expression, then its truth test (no identity shortcut, unlike
// PyObject_RichCompareBool).
inline bool compare(py::handle a, py::handle b, int op) { return truthy(rich_compare(a, b, op)); }

// `a % b`, `a // b` and `a ** b`: the interpreter's floor modulo, floor division and power.
inline py::object mod(py::handle a, py::handle b) {
    return steal_or_throw(PyNumber_Remainder(a.ptr(), b.ptr()));
}
inline py::object floordiv(py::handle a, py::handle b) {
    return steal_or_throw(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
inline py::object power(py::handle a, py::handle b) {
    return steal_or_throw(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}

// `int(x)`: truncation toward zero for numbers, parsing for strings, an exact int.
inline py::object to_int(py::handle x) { return steal_or_throw(PyNumber_Long(x.ptr())); }

// The builtins min(a, b) and max(a, b): the first argument unless the second is strictly
// smaller (larger), compared as the builtins compare.
inline py::object min(const py::object& a, const py::object& b) {
    int r = PyObject_RichCompareBool(b.ptr(), a.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r ? b : a;
}
inline py::object max(const py::object& a, const py::object& b) {
    int r = PyObject_RichCompareBool(b.ptr(), a.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r ? b : a;
}

// `hasattr(obj, name)` as the builtin answers it: only an AttributeError means "no";
// any other error raised while reading the attribute passes (pybind11's py::hasattr
// swallows every error).
inline bool hasattr(py::handle obj, const char* name) {
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttrString(obj.ptr(), name));
    if (value) return true;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// Whether reading `obj.<name>` succeeds, as Python 2's lenient hasattr answered it: any
// exception raised meanwhile, of whatever class, is discarded and counts as absence
// (unlike hasattr above). A walk over foreign objects tests attributes this way. The
// C API's PyObject_HasAttr would do the same only before Python 3.13, which reports
// such errors as unraisable.
inline bool has_readable_attr(py::handle obj, py::handle name) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int r = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
#else
    int r = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);  // no AttributeError made
#endif
    Py_XDECREF(value);
    if (r < 0) PyErr_Clear();
    return r == 1;
}

// `id(obj)`: the object's identity as an int.
inline py::object id(py::handle obj) { return steal_or_throw(PyLong_FromVoidPtr(obj.ptr())); }

// `key in container`, with the interpreter's fallback to iteration.
inline bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// One step of a for loop over `iterator`: its next item, or a null object once it is
// exhausted; an error raised by the iterator propagates.
inline py::object next(py::handle iterator) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (item == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

// `fn(args...)` through the vectorcall protocol: no argument tuple is built, which counts
// in loops over many Python objects.
template <class... Args>
py::object call(py::handle fn, Args&&... args) {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    return steal_or_throw(PyObject_Vectorcall(fn.ptr(), argv + 1,
                                              sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              nullptr));
}

// `a, b, ... = value` for n targets, with the interpreter's own errors: TypeError for a
// value that cannot be iterated, ValueError for too few or too many items.
inline std::vector<py::object> unpack(py::handle value, Py_ssize_t n) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (type->tp_iter == nullptr && !PySequence_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        throw py::error_already_set();
    }
    py::object it = steal_or_throw(PyObject_GetIter(value.ptr()));
    std::vector<py::object> items;
    items.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object item = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                         n, i);
            throw py::error_already_set();
        }
        items.push_back(std::move(item));
    }
    py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

}  // namespace pyglue
