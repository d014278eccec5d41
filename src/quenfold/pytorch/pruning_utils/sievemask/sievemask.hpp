// Shared declarations of quenfold.pytorch.pruning_utils.sievemask: the pruning method's
// mask computation (element-wise and block-structured) and the mask word map, plus the
// few Python-number chores they share.
#pragma once

#include <pyglue.hpp>

namespace sievemask {

namespace py = pybind11;

// `int(x)`: truncation toward zero for numbers, parsing for strings, and always an exact
// int (never a bool or another int subclass), as the interpreter's int() gives.
inline py::object py_int(py::handle x) {
    PyObject* r = PyNumber_Long(x.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `a % b`: the interpreter's floor modulo (pybind11 has no operator% on objects).
inline py::object py_mod(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Remainder(a.ptr(), b.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `x.shape[i]` and `x.shape[start:stop]`, as objects (torch.Size entries are ints).
inline py::object dim(const py::object& x, int i) { return x.attr("shape")[py::int_(i)]; }
inline py::object dims(const py::object& x, int start, int stop) {
    return x.attr("shape")[py::slice(start, stop, 1)];
}

// `a <op> b` as an expression (a tensor for tensors). pybind11's own comparison
// operators return a C++ bool, so element-wise comparisons go through this.
inline py::object rich(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `a <op> b` evaluated and then truth-tested, as an `if a == b:` does (no identity
// shortcut, unlike PyObject_RichCompareBool).
inline bool compare(py::handle a, py::handle b, int op) {
    return pyglue::truthy(rich(a, b, op));
}

// The builtins min(a, b) and max(a, b): the first argument unless the second is strictly
// smaller (larger), compared as the builtins compare.
inline py::object py_min(const py::object& a, const py::object& b) {
    int r = PyObject_RichCompareBool(b.ptr(), a.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r ? b : a;
}
inline py::object py_max(const py::object& a, const py::object& b) {
    int r = PyObject_RichCompareBool(b.ptr(), a.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r ? b : a;
}

// Reads a small exact Python int (a torch.Size entry, a count made by int()) as a C++
// integer; false for anything else, including ints beyond 64 bits and bools.
inline bool small_int(py::handle x, long long& out) {
    if (!PyLong_CheckExact(x.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(x.ptr(), &overflow);
    if (overflow != 0) return false;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    out = v;
    return true;
}

// Runs the mask arithmetic with autograd off (the scores are often the parameter
// itself, which requires grad; recording sorts and gathers would only cost memory), and
// restores the caller's mode however the scope is left.
class NoGrad {
public:
    explicit NoGrad(const py::object& torch) : ctx_(torch.attr("no_grad")()) {
        ctx_.attr("__enter__")();
    }
    ~NoGrad() { release(); }
    void release() {
        if (!ctx_) return;
        py::object ctx = std::move(ctx_);
        try {
            ctx.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("sievemask: restoring the autograd mode");
        } catch (...) {
        }
    }
    NoGrad(const NoGrad&) = delete;
    NoGrad& operator=(const NoGrad&) = delete;

private:
    py::object ctx_;
};

// The magnitudes of one weight and its sizes, as both mask paths start from them.
struct Prepared {
    py::object abs_W;   // |t| in the weight's own layout
    py::object abs_W2;  // |t| channels-last: [och, k1, k2, ich]
    bool is_fc = false;
    py::object och_size, ich_size, k1_size, k2_size;
};

// KvqPrune.compute_mask(self, t, default_mask).
py::object compute_mask(const pyglue::Namespace& ns, const py::object& self,
                        const py::object& t, const py::object& default_mask);

// The block-structured path of compute_mask: the mask as a bool tensor in the weight's
// layout (the caller converts it to the dtype of the proposed mask).
py::object block_mask(const pyglue::Namespace& ns, const py::object& self, const Prepared& p);

// get_mask_map(mask, block_size) and align_ich_num(mask, block_size, pad_num).
py::object get_mask_map(const pyglue::Namespace& ns, const py::object& mask,
                        const py::object& block_size);
py::object align_ich_num(const pyglue::Namespace& ns, const py::object& mask,
                         const py::object& block_size, const py::object& pad_num);

}  // namespace sievemask
