// The Python-semantics chores every quenfold extension module shares: ordinary Python
// classes whose methods are C++ functions, module-level names looked up at call time,
// coded errors raised the way an `except` block raises them, and Python truth tests.
//
// Rules the modules follow with it: parameters are py::object (values used as passed,
// no C++ conversion at the boundary); never keep a py::object in a static (it would be
// released after the interpreter is gone); never call `bool(obj)` on a py::object (that
// tests the pointer, not the value): use pyglue::truthy.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pyglue {

namespace py = pybind11;

// Python's truth test of a value (`if value:`), raising as the interpreter does.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `obj is None` and `a is b`, spelled out so call sites read like the Python they mirror.
inline bool is_none(py::handle obj) { return obj.is_none(); }
inline bool is_(py::handle a, py::handle b) { return a.ptr() == b.ptr(); }

// `isinstance(obj, cls)` with any class object (a tuple of classes too).
inline bool isinstance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// ---- Python operators whose results stay Python objects ----
// pybind11's comparison operators give C++ bools and it has no `%`, so the expressions
// the modules mirror (`a < b` on tensors, `x % n`, `int(x)`, `min(a, b)`) go through these.

inline py::object steal_or_throw(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `a <op> b` as an expression: a tensor for tensors, whatever the operands give.
inline py::object rich_compare(py::handle a, py::handle b, int op) {
    return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// `if a <op> b:`: the expression, then its truth test (no identity shortcut, unlike
// PyObject_RichCompareBool).
inline bool compare(py::handle a, py::handle b, int op) {
    return truthy(rich_compare(a, b, op));
}

// `a % b`: the interpreter's floor modulo.
inline py::object mod(py::handle a, py::handle b) {
    return steal_or_throw(PyNumber_Remainder(a.ptr(), b.ptr()));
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

// `x.shape[i]` of a tensor of either framework, as the object the shape holds.
inline py::object dim(const py::object& x, int i) { return x.attr("shape")[py::int_(i)]; }

// A module's global namespace, read the way a Python function reads its globals: at
// each call, falling back to the builtins, NameError when the name is in neither.
// Rebinding a name in the module therefore takes effect at the next call.
class Namespace {
public:
    explicit Namespace(const py::module_& module) : dict_(module.attr("__dict__")) {}

    py::object operator[](const char* name) const {
        PyObject* value = PyDict_GetItemString(dict_.ptr(), name);  // borrowed
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            value = PyDict_GetItemString(PyEval_GetBuiltins(), name);
        }
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(value);
    }

    // Binds `name` in the module, as an assignment at module level does.
    void bind(const char* name, py::handle value) const { dict_[name] = value; }

    const py::dict& dict() const { return dict_; }

private:
    py::dict dict_;
};

// `from <module> import <name>`, absolute (level 0) or relative to the package of the
// module that owns `ns` (level 1, 2, ...): the module is imported if needed and the
// attribute read; ImportError when the module lacks the name. Used in a module body for
// its import-time names, or at call time for a function-level import.
inline py::object import_from(const Namespace& ns, const char* module, const char* name,
                              int level = 0) {
    py::object fromlist = py::make_tuple(name);
    py::object mod = ns["__import__"](module, ns.dict(), py::none(), fromlist, level);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%S'", name,
                     mod.attr("__name__").ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

// `from <module> import <names...>` in a module body: each name bound in the module's
// namespace, absolute (level 0) or relative to the module's package (level 1, ...).
inline void from_import(const Namespace& ns, const char* module,
                        std::initializer_list<const char*> names, int level = 0) {
    for (const char* name : names) ns.bind(name, import_from(ns, module, name, level));
}

// `raise exc` for an exception instance: an exception the caller is handling at that
// moment becomes its __context__, as with the interpreter's own raise.
[[noreturn]] inline void raise(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// `from <package of module> import <name>` done at call time, as a function-level
// relative import is: the submodule is imported if needed and the attribute read.
inline py::object import_from_package(const Namespace& ns, const char* submodule,
                                      const char* name) {
    return import_from(ns, submodule, name, 1);
}

// `QuenfoldError(code, error_codes[code])` of the package's catalogue, both names looked
// up in the module's namespace as the call runs.
inline py::object catalogue_error(const Namespace& ns, const char* code) {
    return ns["QuenfoldError"](code, ns["error_codes"][code]);
}

// For its lifetime, `caught` is the exception being handled, as in the body of an
// `except` block: whatever is raised meanwhile (by Python code called from here too)
// gets it as __context__. Clean-up that must run before re-raising uses it, so that a
// failing clean-up reports the original failure above its own.
class Handling {
public:
    explicit Handling(const py::error_already_set& caught) : outer_(PyErr_GetHandledException()) {
        if (caught.trace() && !caught.trace().is_none())
            PyException_SetTraceback(caught.value().ptr(), caught.trace().ptr());
        PyErr_SetHandledException(caught.value().ptr());
    }
    ~Handling() {
        PyErr_SetHandledException(outer_);
        Py_XDECREF(outer_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* outer_;  // new reference or NULL
};

// Raises `exc` (an exception instance) as a `raise exc` inside `except` would for the
// handled `caught`: caught becomes exc.__context__, __cause__ stays None (and not some
// exception the caller of this module happens to be handling).
[[noreturn]] inline void raise_in_handler(const py::error_already_set& caught, py::handle exc) {
    Handling handling(caught);
    raise(exc);
}

// `try: return body() / except Exception: raise make_error()`. Only Exception
// subclasses are converted: KeyboardInterrupt, SystemExit and GeneratorExit pass.
// pybind11's own C++ exceptions (a failed cast, say) are Python exceptions too, so
// they are turned into the pending error first and converted like any other.
template <class Body, class MakeError>
auto convert_exceptions(Body&& body, MakeError&& make_error) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& caught) {
        if (!caught.matches(PyExc_Exception)) throw;
        Handling handling(caught);  // a failing make_error reports `caught` above it too
        raise(make_error());
    } catch (py::builtin_exception& cpp_error) {
        cpp_error.set_error();
        py::error_already_set caught;
        Handling handling(caught);
        raise(make_error());
    }
}

// super(cls, obj), as a zero-argument super() inside a method of `cls` gives.
inline py::object super(py::handle cls, py::handle obj) {
    PyObject* s = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                               cls.ptr(), obj.ptr(), nullptr);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// Guards one level of C++ recursion over Python data, as the interpreter guards its own:
// past the recursion limit it raises RecursionError instead of exhausting the stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Whether `assert` statements run: False when the interpreter was started with -O, as
// a Python module compiled under that flag drops its assertions.
inline bool assertions_enabled() {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (flags == nullptr) return true;
    PyObject* optimize = PyObject_GetAttrString(flags, "optimize");
    if (optimize == nullptr) throw py::error_already_set();
    bool on = PyLong_Check(optimize) && PyLong_AsLong(optimize) == 0;
    Py_DECREF(optimize);
    return on;
}

// `assert condition` without a message: a bare AssertionError.
[[noreturn]] inline void fail_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

// `a, b, ... = value` for n targets, with the interpreter's own errors: TypeError for a
// value that cannot be iterated, ValueError for too few or too many items.
inline std::vector<py::object> unpack(py::handle value, Py_ssize_t n) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (type->tp_iter == nullptr && !PySequence_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
    if (!it) throw py::error_already_set();
    std::vector<py::object> items;
    items.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                         n, i);
            throw py::error_already_set();
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

// Holds the class a ClassBuilder made, for methods that need their own class (the
// `__class__` cell of a Python method: super(), or a name-independent reference).
using ClassCell = std::shared_ptr<py::object>;

// Builds an ordinary Python class, `class Name(*bases): ...`, by calling the metaclass
// of the first base with a namespace that already holds every method (an ABCMeta base
// computes its abstract methods at creation). Methods are wrapped the way Python wraps
// functions in a class body: instance methods bind `self`, class methods `cls`.
class ClassBuilder {
public:
    ClassBuilder(const py::module_& module, const char* name, py::tuple bases)
        : module_(module), name_(name), bases_(std::move(bases)), cell_(new py::object()) {
        ns_["__module__"] = module_.attr("__name__");
        ns_["__qualname__"] = py::str(name_);
    }

    ClassBuilder& doc(const char* text) {
        ns_["__doc__"] = py::str(text);
        return *this;
    }

    ClassBuilder& attr(const char* name, py::handle value) {
        ns_[name] = value;
        return *this;
    }

    // An instance method: `f` takes self as its first parameter.
    template <class Func, class... Extra>
    ClassBuilder& method(const char* name, Func&& f, const Extra&... extra) {
        py::cpp_function fn = function(name, std::forward<Func>(f), extra...);
        return wrapped(name, PyInstanceMethod_New(fn.ptr()));
    }

    // A class method: `f` takes cls as its first parameter.
    template <class Func, class... Extra>
    ClassBuilder& classmethod(const char* name, Func&& f, const Extra&... extra) {
        py::cpp_function fn = function(name, std::forward<Func>(f), extra...);
        return wrapped(name, PyClassMethod_New(fn.ptr()));
    }

    // A static method: `f` receives neither instance nor class.
    template <class Func, class... Extra>
    ClassBuilder& staticmethod(const char* name, Func&& f, const Extra&... extra) {
        py::cpp_function fn = function(name, std::forward<Func>(f), extra...);
        return wrapped(name, PyStaticMethod_New(fn.ptr()));
    }

    // The class once built; methods capture it to reach their own class at call time.
    const ClassCell& cell() const { return cell_; }

    // Creates the class through the first base's metaclass and binds it in the module.
    py::object finish() {
        py::object metaclass = py::reinterpret_borrow<py::object>(
            reinterpret_cast<PyObject*>(Py_TYPE(bases_[0].ptr())));
        py::object cls = metaclass(name_, bases_, ns_);
        *cell_ = cls;
        module_.attr(name_.c_str()) = cls;
        return cls;
    }

private:
    template <class Func, class... Extra>
    py::cpp_function function(const char* name, Func&& f, const Extra&... extra) {
        // pybind11 treats a function named __init__ as one of its own constructors;
        // the method is stored under "__init__" but the function is named otherwise.
        std::string fname = std::string(name) == "__init__" ? "init" : name;
        return py::cpp_function(std::forward<Func>(f), py::name(fname.c_str()), extra...);
    }

    ClassBuilder& wrapped(const char* name, PyObject* descriptor) {
        if (descriptor == nullptr) throw py::error_already_set();
        ns_[name] = py::reinterpret_steal<py::object>(descriptor);
        return *this;
    }

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
    ClassCell cell_;
};

// `assert condition()` without a message; the condition is not evaluated under -O.
template <class Condition>
inline void assert_that(Condition&& condition) {
    if (assertions_enabled() && !condition()) fail_assertion();
}

// A C++ function dressed as a Python function: pybind11's own function objects cannot
// carry `__annotations__`, a `__qualname__` of our choosing or a `__module__`, and do not
// bind as methods when stored on a class after its creation (`cls.__call__ = f`). The
// object returned here does all of that: it is an instance of a small subclass of
// functools.partial (so calling it costs one vectorcall hop) with a `__get__` that binds
// like a function's, and a function-like repr. The subclass is made once per interpreter
// and kept in the interpreter's own dict, not in a C++ static.
inline py::object function_type() {
    const char* key = "quenfold.pyglue.function";
    PyObject* store = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (store == nullptr) throw py::error_already_set();
    PyObject* cached = PyDict_GetItemString(store, key);  // borrowed
    if (cached != nullptr) return py::reinterpret_borrow<py::object>(cached);

    py::dict ns;
    ns["__module__"] = py::str("pyglue");
    ns["__qualname__"] = py::str("function");
    ns["__doc__"] = py::none();
    py::object method_type = py::module_::import("types").attr("MethodType");
    py::cpp_function get(
        [method_type](py::object self, py::object obj, py::object) -> py::object {
            if (obj.is_none()) return self;
            return method_type(self, obj);
        },
        py::name("__get__"), py::arg("self"), py::arg("obj"), py::arg("objtype") = py::none());
    py::cpp_function repr(
        [](py::object self) -> py::object {
            return py::str("<function {} at {}>")
                .format(self.attr("__qualname__"),
                        py::module_::import("builtins").attr("hex")(
                            py::module_::import("builtins").attr("id")(self)));
        },
        py::name("__repr__"), py::arg("self"));
    PyObject* get_method = PyInstanceMethod_New(get.ptr());
    if (get_method == nullptr) throw py::error_already_set();
    ns["__get__"] = py::reinterpret_steal<py::object>(get_method);
    PyObject* repr_method = PyInstanceMethod_New(repr.ptr());
    if (repr_method == nullptr) throw py::error_already_set();
    ns["__repr__"] = py::reinterpret_steal<py::object>(repr_method);
    py::object partial = py::module_::import("functools").attr("partial");
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "function", py::make_tuple(partial), ns);
    if (PyDict_SetItemString(store, key, cls.ptr()) != 0) throw py::error_already_set();
    return cls;
}

// The inspect.Signature of a pybind11 function of one overload, from its record: the
// parameters as declared with py::arg (defaults included), *args and **kwargs, and the
// annotations given. None when the record cannot be read.
inline py::object signature_of(const py::cpp_function& fn, const py::dict& annotations) {
    PyObject* self = PyCFunction_Check(fn.ptr()) ? PyCFunction_GET_SELF(fn.ptr()) : nullptr;
    py::detail::function_record* rec =
        self != nullptr ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
    if (rec == nullptr || rec->next != nullptr) return py::none();
    py::object parameter = py::module_::import("inspect").attr("Parameter");
    py::object empty = parameter.attr("empty");
    auto annotation = [&](const char* name) -> py::object {
        return annotations.contains(name) ? py::object(annotations[name]) : empty;
    };
    py::list parameters;
    auto add = [&](const char* name, const char* kind, py::handle default_value) {
        py::object value = default_value ? py::reinterpret_borrow<py::object>(default_value) : empty;
        parameters.append(parameter(name, parameter.attr(kind), py::arg("default") = value,
                                    py::arg("annotation") = annotation(name)));
    };
    // The record names *args and **kwargs only when every parameter is named; otherwise
    // they take their usual names here.
    const std::size_t n = rec->args.size();
    const bool placeholders = n == rec->nargs;
    std::size_t i = 0;
    for (; i < n && i < rec->nargs_pos; ++i)
        add(rec->args[i].name, i < rec->nargs_pos_only ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD",
            rec->args[i].value);
    if (rec->has_args) {
        add(placeholders ? rec->args[i].name : "args", "VAR_POSITIONAL", py::handle());
        if (placeholders) ++i;
    }
    const std::size_t keyword_end = placeholders && rec->has_kwargs ? n - 1 : n;
    for (; i < keyword_end; ++i) add(rec->args[i].name, "KEYWORD_ONLY", rec->args[i].value);
    if (rec->has_kwargs)
        add(placeholders ? rec->args[n - 1].name : "kwargs", "VAR_KEYWORD", py::handle());
    return py::module_::import("inspect").attr("Signature")(
        parameters, py::arg("return_annotation") = annotation("return"));
}

// `fn` (a py::cpp_function with its docstring) as a function named `qualname`'s last part,
// defined in `module`, with `annotations` (a dict of strings, as `from __future__ import
// annotations` keeps them; None for none).
inline py::object function(const py::module_& module, const py::cpp_function& fn,
                           const char* qualname, py::object annotations = py::none()) {
    py::object f = function_type()(fn);
    std::string qual(qualname);
    std::size_t dot = qual.rfind('.');
    f.attr("__name__") = py::str(dot == std::string::npos ? qual : qual.substr(dot + 1));
    f.attr("__qualname__") = py::str(qual);
    f.attr("__module__") = module.attr("__name__");
    py::object doc = fn.attr("__doc__");
    if (!doc.is_none() && py::len(doc) == 0) doc = py::none();  // no docstring given
    f.attr("__doc__") = doc;
    py::dict given = annotations.is_none() ? py::dict() : py::dict(annotations);
    f.attr("__annotations__") = given;
    py::object signature = signature_of(fn, given);
    if (!signature.is_none()) f.attr("__signature__") = signature;
    return f;
}

}  // namespace pyglue

// PYBIND11_MODULE (multi-phase initialisation) whose module body's exception reaches the
// importer unchanged, as a Python module's import error does: pybind11's own macro replaces
// it by ImportError("initialization failed"), so a missing dependency would no longer be
// the ModuleNotFoundError, or a missing name the ImportError, that the body raised.
#define PYGLUE_MODULE(name, variable)                                                        \
    PYBIND11_MODULE_PYINIT(name)                                                             \
    static void PYBIND11_CONCAT(pyglue_init_, name)(::pybind11::module_&);                   \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                               \
        try {                                                                                \
            ::pybind11::detail::ensure_internals();                                          \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);                \
            if (!::pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {   \
                PYBIND11_CONCAT(pyglue_init_, name)(m);                                      \
                ::pybind11::detail::cache_completed_module(m);                               \
            }                                                                                \
            return 0;                                                                        \
        } catch (::pybind11::error_already_set & e) {                                        \
            e.restore();                                                                     \
        } catch (const std::exception& e) {                                                  \
            ::pybind11::set_error(PyExc_ImportError, e.what());                              \
        }                                                                                    \
        return -1;                                                                           \
    }                                                                                        \
    void PYBIND11_CONCAT(pyglue_init_, name)(::pybind11::module_ & variable)
