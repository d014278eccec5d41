// Reaching a CPU tensor's memory through torch's Python API, and the thread count.
#include "native.hpp"

namespace sievemask::native {

bool is_floating(Dtype d) {
    return d == Dtype::f32 || d == Dtype::f64 || d == Dtype::f16 || d == Dtype::bf16;
}

int element_size(Dtype d) {
    switch (d) {
        case Dtype::f64:
        case Dtype::i64: return 8;
        case Dtype::f32:
        case Dtype::i32: return 4;
        case Dtype::f16:
        case Dtype::bf16:
        case Dtype::i16: return 2;
        case Dtype::boolean:
        case Dtype::u8:
        case Dtype::i8: return 1;
        default: return 0;
    }
}

Dtype dtype_of(const py::object& torch, const py::handle& dtype) {
    static const std::pair<const char*, Dtype> known[] = {
        {"float32", Dtype::f32}, {"float64", Dtype::f64}, {"float16", Dtype::f16},
        {"bfloat16", Dtype::bf16}, {"bool", Dtype::boolean}, {"uint8", Dtype::u8},
        {"int8", Dtype::i8}, {"int16", Dtype::i16}, {"int32", Dtype::i32},
        {"int64", Dtype::i64}};
    for (const auto& [name, d] : known)
        if (pyglue::is_(dtype, torch.attr(name))) return d;
    return Dtype::other;
}

namespace {

bool read_int(py::handle x, int64_t& out) {
    long long v = 0;
    if (!small_int(x, v)) return false;
    out = v;
    return true;
}

}  // namespace

bool read_view(const py::object& torch, const py::object& x, View& out) {
    // Subclasses may redefine any tensor operation; only the two plain classes qualify.
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(x.ptr()));
    if (!pyglue::is_(type, torch.attr("Tensor")) &&
        !pyglue::is_(type, torch.attr("nn").attr("Parameter")))
        return false;
    if (!pyglue::is_(x.attr("layout"), torch.attr("strided"))) return false;
    if (!pyglue::compare(x.attr("device").attr("type"), py::str("cpu"), Py_EQ)) return false;
    out.dtype = dtype_of(torch, x.attr("dtype"));
    if (out.dtype == Dtype::other) return false;
    if (pyglue::truthy(x.attr("is_neg")()) || pyglue::truthy(x.attr("is_conj")())) return false;

    py::object shape = x.attr("shape");
    const Py_ssize_t ndim = static_cast<Py_ssize_t>(py::len(shape));
    if (ndim < 1 || ndim > 4) return false;
    out.ndim = static_cast<int>(ndim);
    py::object stride, ptr;
    try {
        // Tensors without storage of their own (functional transforms' wrappers) refuse.
        stride = x.attr("stride")();
        ptr = x.attr("data_ptr")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        return false;
    }
    if (!PyTuple_Check(stride.ptr()) || py::len(stride) != static_cast<size_t>(ndim)) return false;
    int64_t extent = 0;
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        if (!read_int(shape[py::int_(i)], out.shape[i]) || !read_int(stride[py::int_(i)], out.stride[i]))
            return false;
        if (out.shape[i] < 0 || out.stride[i] < 0 || out.stride[i] > (INT64_MAX >> 8)) return false;
        if (out.shape[i] > 0 && __builtin_mul_overflow(out.shape[i] - 1, out.stride[i], &extent))
            return false;
    }
    unsigned long long address = 0;
    if (!PyLong_CheckExact(ptr.ptr())) return false;
    address = PyLong_AsUnsignedLongLong(ptr.ptr());
    if (address == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    out.data = reinterpret_cast<char*>(static_cast<uintptr_t>(address));
    return out.data != nullptr || x.attr("numel")().cast<long long>() == 0;
}

int intra_op_threads(const py::object& torch) {
    long long n = 0;
    if (!small_int(torch.attr("get_num_threads")(), n) || n < 1) return 1;
    return n > 1024 ? 1024 : static_cast<int>(n);
}

}  // namespace sievemask::native
