// Names and imports: a module's global namespace read the way a Python function reads its
// globals, interned names, and the `import` / `from ... import` statements of a module body
// or function.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/gil_safe_call_once.h>

#include <initializer_list>

namespace pyglue {

namespace py = pybind11;

// `dict[key]` of an exact dict, or a null object when it has no such key. An error raised
// by the key's hash or comparison propagates: the lookup never clears a pending error.
inline py::object dict_item(py::handle dict, py::handle key) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());  // borrowed
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

// A module's global namespace, read at each call, falling back to the builtins,
// NameError when the name is in neither. Rebinding a name in the module therefore takes
// effect at the next call. Holds the module's dict, never the objects looked up.
class Namespace {
public:
    explicit Namespace(const py::module_& module) : dict_(module.attr("__dict__")) {}

    py::object operator[](const char* name) const {
        py::str key(name);
        if (py::object value = dict_item(dict_, key)) return value;
        if (py::object value = dict_item(PyEval_GetBuiltins(), key)) return value;
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }

    // The module's own binding of `name`, without the builtins: a null object when the
    // module has none.
    py::object get(const char* name) const { return dict_item(dict_, py::str(name)); }

    // Binds `name` in the module, as an assignment at module level does.
    void bind(const char* name, py::handle value) const { dict_[name] = value; }

    const py::dict& dict() const { return dict_; }

private:
    py::dict dict_;
};

// `sys.intern(text)`: an attribute name looked up often is best made once, interned, so
// that the lookups compare it by identity.
inline py::str interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(name);
}

// An interned name held by a C++ static, for lookups in hot code:
//     static pyglue::StaticName data_ptr("data_ptr");
//     ... PyObject_CallMethodNoArgs(storage, data_ptr.get().ptr()) ...
// The name is made at the first get() and kept as long as the interpreter lives (a
// static py::object would be released after the interpreter is gone). That first get()
// releases the GIL while it waits for the name, so other threads may run then: code that
// must run no Python code between two steps gets its names before the first.
class StaticName {
public:
    explicit StaticName(const char* text) : text_(text) {}
    py::handle get() {
        return name_.call_once_and_store_result([this] { return interned(text_); }).get_stored();
    }

private:
    const char* text_;
    py::gil_safe_call_once_and_store<py::str> name_;
};

// `from <module> import <name>`, absolute (level 0) or relative to the package of the
// module that owns `ns` (level 1, 2, ...): the module is imported if needed and the
// attribute read; ImportError when the module lacks the name. Used in a module body for
// its import-time names, or at call time for a function-level import.
inline py::object import_from(const Namespace& ns, const char* module, const char* name,
                              int level = 0) {
    py::object fromlist = py::make_tuple(name);
    py::object mod = ns["__import__"](module, ns.dict(), py::none(), fromlist, level);
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttrString(mod.ptr(), name));
    if (!value) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%S'", name,
                     mod.attr("__name__").ptr());
        throw py::error_already_set();
    }
    return value;
}

// `from <module> import <names...>` in a module body: each name bound in the module's
// namespace, absolute (level 0) or relative to the module's package (level 1, ...).
inline void from_import(const Namespace& ns, const char* module,
                        std::initializer_list<const char*> names, int level = 0) {
    for (const char* name : names) ns.bind(name, import_from(ns, module, name, level));
}

// `from .<submodule> import <name>` done at call time, as a function-level relative
// import is: the submodule is imported if needed and the attribute read.
inline py::object import_from_package(const Namespace& ns, const char* submodule,
                                      const char* name) {
    return import_from(ns, submodule, name, 1);
}

}  // namespace pyglue
