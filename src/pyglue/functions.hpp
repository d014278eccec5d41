// Functions and classes as Python defines them: a C++ function dressed as a Python
// function (name, qualified name, module, docstring, annotations and an
// inspect.signature), module-level `def`, and ordinary Python classes whose methods are
// such functions.
//
// Every function a module offers goes through `function()` (directly, through `def`, or
// through ClassBuilder), so that `inspect.signature`, `help()` and type-stub checkers see
// the parameter list declared with py::arg.
#pragma once

#include <pybind11/pybind11.h>

#include "names.hpp"
#include "operators.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace pyglue {

namespace py = pybind11;

// Annotations of a function's parameters and result ("return"), held as strings, as
// `from __future__ import annotations` keeps them. Passed among the py::arg and the
// docstring of def() and ClassBuilder's methods:
//     pyglue::annotations{{"model", "torch.nn.Module"}, {"return", "None"}}
struct annotations {
    annotations(std::initializer_list<std::pair<const char*, const char*>> items) : items(items) {}
    std::vector<std::pair<const char*, const char*>> items;
};

}  // namespace pyglue

// pybind11 itself ignores the annotations; def() and ClassBuilder hand them to function().
template <>
struct pybind11::detail::process_attribute<pyglue::annotations>
    : pybind11::detail::process_attribute_default<pyglue::annotations> {};

namespace pyglue {

namespace detail {

// The function type's binding: as a Python function binds, `obj.f` is a bound method and
// `Class.f` the function itself.
inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyObject* function_repr(PyObject* self) {
    PyObject* qualname = PyObject_GetAttrString(self, "__qualname__");
    if (qualname == nullptr) return nullptr;
    PyObject* text = PyUnicode_FromFormat("<function %S at %p>", qualname, self);
    Py_DECREF(qualname);
    return text;
}

// The type of function(): pybind11's own function objects cannot carry `__annotations__`,
// a `__qualname__` of our choosing, a `__module__` or `__signature__`, and do not bind as
// methods when stored on a class after its creation (`cls.__call__ = f`). This type is a
// subclass of functools.partial (so a call costs one vectorcall hop to the pybind11
// function, with an instance __dict__ for those attributes) whose `__get__` binds like a
// function's. It is a method descriptor, so `obj.f(x)` calls `f(obj, x)` without making a
// bound method. Made once per interpreter and kept in the interpreter's own dict, not in
// a C++ static.
inline py::object function_type() {
    PyObject* store = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (store == nullptr) throw py::error_already_set();
    py::str key("pyglue.function");
    if (py::object cached = dict_item(store, key)) return cached;

    static PyType_Slot slots[] = {
        {Py_tp_descr_get, reinterpret_cast<void*>(&function_descr_get)},
        {Py_tp_repr, reinterpret_cast<void*>(&function_repr)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {
        "pyglue.function", 0, 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_METHOD_DESCRIPTOR, slots};
    py::tuple bases = py::make_tuple(py::module_::import("functools").attr("partial"));
    py::object cls = py::reinterpret_steal<py::object>(PyType_FromSpecWithBases(&type_spec, bases.ptr()));
    if (!cls) throw py::error_already_set();
    if (PyDict_SetItem(store, key.ptr(), cls.ptr()) != 0) throw py::error_already_set();
    return cls;
}

template <class Extra>
void add_annotations(py::dict& into, const Extra& extra) {
    if constexpr (std::is_same_v<Extra, annotations>)
        for (const auto& [name, text] : extra.items) into[name] = py::str(text);
}

// The annotations among a registration's extras.
template <class... Extra>
py::dict annotations_of(const Extra&... extra) {
    py::dict found;
    (add_annotations(found, extra), ...);
    return found;
}

// A pybind11 function of one overload named `name`, its docstring exactly the one given
// (pybind11's own signature line is never prepended: function() sets the signature).
template <class Func, class... Extra>
py::cpp_function cpp_function(const char* name, Func&& f, const Extra&... extra) {
    py::options options;
    options.disable_function_signatures();
    return py::cpp_function(std::forward<Func>(f), py::name(name), extra...);
}

}  // namespace detail

// The inspect.Signature of a pybind11 function of one overload, from its record: the
// parameters as declared with py::arg (defaults and positional-only included), *args and
// **kwargs, and the annotations given. A function whose parameters are not all named with
// py::arg has no signature to give and is refused.
// Follows pybind11 3.1.0's internals: detail::function_record (name, args, nargs,
// nargs_pos, nargs_pos_only, has_args, has_kwargs, next) and
// detail::function_record_ptr_from_PyObject, which pybind11 may change in any release;
// check them again when the pinned pybind11 moves.
inline py::object signature_of(const py::cpp_function& fn, const py::dict& annotations) {
    PyObject* self = PyCFunction_Check(fn.ptr()) ? PyCFunction_GET_SELF(fn.ptr()) : nullptr;
    py::detail::function_record* rec =
        self != nullptr ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
    if (rec == nullptr || rec->next != nullptr) return py::none();
    // *args and **kwargs need no py::arg; every other parameter does.
    const std::size_t named_needed = rec->nargs - (rec->has_args ? 1 : 0) - (rec->has_kwargs ? 1 : 0);
    if (rec->args.size() < named_needed) {
        PyErr_Format(PyExc_TypeError, "pyglue: name every parameter of %s with py::arg",
                     rec->name);
        throw py::error_already_set();
    }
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
// annotations` keeps them; None for none) and the signature its py::arg declare.
inline py::object function(const py::module_& module, const py::cpp_function& fn,
                           const char* qualname, py::object annotations = py::none()) {
    py::object f = detail::function_type()(fn);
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

// `def name(...)` at module level: the module-level counterpart of pybind11's m.def,
// taking the same py::arg, py::pos_only, docstring, plus pyglue::annotations.
template <class Func, class... Extra>
py::object def(py::module_& module, const char* name, Func&& f, const Extra&... extra) {
    py::object fn = function(module, detail::cpp_function(name, std::forward<Func>(f), extra...),
                             name, detail::annotations_of(extra...));
    module.attr(name) = fn;
    return fn;
}

// super(cls, obj), as a zero-argument super() inside a method of `cls` gives.
inline py::object super(py::handle cls, py::handle obj) {
    py::handle super_type(reinterpret_cast<PyObject*>(&PySuper_Type));
    return super_type(cls, obj);
}

// Holds the class a ClassBuilder made, for methods that need their own class (the
// `__class__` cell of a Python method: super(), or a name-independent reference).
using ClassCell = std::shared_ptr<py::object>;

// Builds an ordinary Python class, `class Name(*bases): ...`, by calling the metaclass
// of the first base with a namespace that already holds every method (an ABCMeta base
// computes its abstract methods at creation). Methods are functions as function() makes
// them, wrapped the way Python wraps them in a class body: instance methods bind `self`,
// class methods `cls`. They take the same extras as def().
class ClassBuilder {
public:
    ClassBuilder(const py::module_& module, const char* name, py::tuple bases)
        : module_(module), name_(name), bases_(std::move(bases)), cell_(new py::object()) {
        ns_["__module__"] = module_.attr("__name__");
        ns_["__qualname__"] = py::str(name_);
    }

    // `class Name:`, a class whose only base is object.
    ClassBuilder(const py::module_& module, const char* name)
        : ClassBuilder(module, name,
                       py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))) {}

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
        ns_[name] = function(name, std::forward<Func>(f), extra...);
        return *this;
    }

    // A class method: `f` takes cls as its first parameter.
    template <class Func, class... Extra>
    ClassBuilder& classmethod(const char* name, Func&& f, const Extra&... extra) {
        py::object fn = function(name, std::forward<Func>(f), extra...);
        ns_[name] = steal_or_throw(PyClassMethod_New(fn.ptr()));
        return *this;
    }

    // A static method: `f` receives neither instance nor class.
    template <class Func, class... Extra>
    ClassBuilder& staticmethod(const char* name, Func&& f, const Extra&... extra) {
        py::object fn = function(name, std::forward<Func>(f), extra...);
        ns_[name] = steal_or_throw(PyStaticMethod_New(fn.ptr()));
        return *this;
    }

    // The class once built; methods capture it to reach their own class at call time.
    const ClassCell& cell() const { return cell_; }

    // Creates the class through the first base's metaclass and binds it in the module.
    py::object finish() {
        py::handle metaclass(reinterpret_cast<PyObject*>(Py_TYPE(bases_[0].ptr())));
        py::object cls = metaclass(name_, bases_, ns_);
        *cell_ = cls;
        module_.attr(name_.c_str()) = cls;
        return cls;
    }

private:
    template <class Func, class... Extra>
    py::object function(const char* name, Func&& f, const Extra&... extra) {
        // pybind11 treats a function named __init__ as one of its own constructors;
        // the pybind11 function is named otherwise, the Python one keeps the name.
        const char* cpp_name = std::string(name) == "__init__" ? "init" : name;
        std::string qualname = name_ + "." + name;
        return pyglue::function(module_,
                                detail::cpp_function(cpp_name, std::forward<Func>(f), extra...),
                                qualname.c_str(), detail::annotations_of(extra...));
    }

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
    ClassCell cell_;
};

}  // namespace pyglue
