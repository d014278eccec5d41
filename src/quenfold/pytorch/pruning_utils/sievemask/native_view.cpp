// Reaching a CPU tensor's memory through torch's Python API, reading a method's knobs
// without running its code, and the thread count.
#include "native.hpp"

#include <stdexcept>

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
    // Looked up by interned names, which skip decoding and hashing the name.
    struct Known {
        pyglue::StaticName name;
        Dtype dtype;
    };
    static Known known[] = {
        {pyglue::StaticName("float32"), Dtype::f32}, {pyglue::StaticName("float64"), Dtype::f64},
        {pyglue::StaticName("float16"), Dtype::f16}, {pyglue::StaticName("bfloat16"), Dtype::bf16},
        {pyglue::StaticName("bool"), Dtype::boolean}, {pyglue::StaticName("uint8"), Dtype::u8},
        {pyglue::StaticName("int8"), Dtype::i8},     {pyglue::StaticName("int16"), Dtype::i16},
        {pyglue::StaticName("int32"), Dtype::i32},   {pyglue::StaticName("int64"), Dtype::i64}};
    for (Known& k : known)
        if (pyglue::is_(dtype, torch.attr(k.name.get()))) return k.dtype;
    return Dtype::other;
}

namespace {

bool read_int(py::handle x, int64_t& out) {
    long long v = 0;
    if (!small_int(x, v)) return false;
    out = v;
    return true;
}

// x's sizes, strides, storage and storage offset into `out`; false for a tensor out of
// the kernels' range.
bool read_geometry(const py::object& torch, const py::object& x, Operand& out) {
    View& v = out.view;
    py::object shape = x.attr("shape");
    const Py_ssize_t ndim = static_cast<Py_ssize_t>(py::len(shape));
    if (ndim < 1 || ndim > 4) return false;
    v.ndim = static_cast<int>(ndim);
    py::object stride = x.attr("stride")();
    py::object storage = x.attr("untyped_storage")();
    py::object offset = x.attr("storage_offset")();
    // The storage's data_ptr and nbytes are then read through C methods only.
    if (!pyglue::is_(reinterpret_cast<PyObject*>(Py_TYPE(storage.ptr())), torch.attr("UntypedStorage")))
        return false;
    if (!PyTuple_Check(stride.ptr()) || py::len(stride) != static_cast<size_t>(ndim)) return false;
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        if (!read_int(shape[py::int_(i)], v.shape[i]) || !read_int(stride[py::int_(i)], v.stride[i]))
            return false;
        if (v.shape[i] < 0 || v.stride[i] < 0 || v.stride[i] > (INT64_MAX >> 8)) return false;
        // (shape - 1) * stride, the furthest offset along this dimension, fits in int64.
        if (v.shape[i] > 1 && v.stride[i] > 0 && v.shape[i] - 1 > INT64_MAX / v.stride[i]) return false;
    }
    if (!read_int(offset, out.offset) || out.offset < 0 || out.offset > (INT64_MAX >> 8)) return false;
    out.storage = std::move(storage);
    return true;
}

bool lazily_transformed(const py::object& x) {
    return pyglue::truthy(x.attr("is_neg")()) || pyglue::truthy(x.attr("is_conj")());
}

}  // namespace

bool read_layout(const py::object& torch, const py::object& x, Operand& out) {
    out.view = View{};
    // Subclasses may redefine any tensor operation; only the two plain classes qualify.
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(x.ptr()));
    if (!pyglue::is_(type, torch.attr("Tensor")) &&
        !pyglue::is_(type, torch.attr("nn").attr("Parameter")))
        return false;
    return readable([&] {
        if (!pyglue::is_(x.attr("layout"), torch.attr("strided"))) return false;
        if (!pyglue::compare(x.attr("device").attr("type"), py::str("cpu"), Py_EQ)) return false;
        out.dtype = x.attr("dtype");
        out.view.dtype = dtype_of(torch, out.dtype);
        if (out.view.dtype == Dtype::other || lazily_transformed(x)) return false;
        if (!read_geometry(torch, x, out)) return false;
        out.tensor = x;
        return true;
    });
}

Operand fresh_operand(const py::object& torch, const py::object& x) {
    Operand op;
    if (!read_layout(torch, x, op)) throw std::runtime_error("sievemask: a fresh tensor is not plain");
    op.fresh = true;
    return op;
}

namespace {

// Whether op's tensor still has the layout it was planned with. Its storage fixes its
// device and layout; a new dtype or lazy transform comes with other storage or is read.
bool as_planned(const py::object& torch, const Operand& op) {
    Operand now;
    if (!readable([&] {
            return pyglue::is_(op.tensor.attr("dtype"), op.dtype) && !lazily_transformed(op.tensor) &&
                   read_geometry(torch, op.tensor, now);
        }))
        return false;
    if (!pyglue::is_(now.storage, op.storage)) return false;
    const View &x = op.view, &y = now.view;
    if (x.ndim != y.ndim || op.offset != now.offset) return false;
    for (int d = 0; d < 4; ++d)
        if (x.shape[d] != y.shape[d] || x.stride[d] != y.stride[d]) return false;
    return true;
}

// The names of an UntypedStorage's data_ptr() and nbytes().
struct StorageNames {
    py::handle data_ptr, nbytes;
};

StorageNames storage_names() {
    static pyglue::StaticName data_ptr("data_ptr"), nbytes("nbytes");
    return {data_ptr.get(), nbytes.get()};
}

// storage.name() of an UntypedStorage as an unsigned integer. Called as an unbound C
// method, so that no object the garbage collector tracks is created: no collection, and
// with it no finalizer of the user's, can run.
bool storage_number(const py::object& storage, py::handle name, unsigned long long& out) {
    py::object r = pyglue::steal_or_throw(PyObject_CallMethodNoArgs(storage.ptr(), name.ptr()));
    if (!PyLong_CheckExact(r.ptr())) return false;
    out = PyLong_AsUnsignedLongLong(r.ptr());
    if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return true;
}

bool storage_memory(const Operand& op, const StorageNames& names, uintptr_t& base, size_t& nbytes) {
    unsigned long long b = 0, n = 0;
    if (!storage_number(op.storage, names.data_ptr, b) || !storage_number(op.storage, names.nbytes, n))
        return false;
    base = static_cast<uintptr_t>(b);
    nbytes = static_cast<size_t>(n);
    return true;
}

}  // namespace

bool take_data(const py::object& torch, std::initializer_list<Operand*> operands) {
    const StorageNames names = storage_names();  // made before the checks: see StaticName
    for (Operand* op : operands)
        if (!op->fresh && !as_planned(torch, *op)) return false;
    // From here on no Python code runs until the kernels have the pointers.
    for (Operand* op : operands) {
        View& v = op->view;
        const int64_t size = element_size(v.dtype);
        int64_t last = op->offset;  // the furthest element's index in the storage
        for (int d = 0; d < v.ndim; ++d) {
            if (v.shape[d] == 0) return false;
            last += (v.shape[d] - 1) * v.stride[d];  // each term checked by read_layout
            if (last < 0 || last > (INT64_MAX >> 8)) return false;
        }
        if (!storage_memory(*op, names, op->base, op->nbytes) || op->base == 0) return false;
        if (static_cast<uint64_t>((last + 1) * size) > op->nbytes) return false;
        v.data = reinterpret_cast<char*>(op->base) + op->offset * size;
    }
    return true;
}

bool still_held(std::initializer_list<const Operand*> operands) {
    const StorageNames names = storage_names();
    for (const Operand* op : operands) {
        uintptr_t base = 0;
        size_t nbytes = 0;
        if (!storage_memory(*op, names, base, nbytes) || base != op->base || nbytes != op->nbytes) return false;
    }
    return true;
}

bool plain_attribute(const py::object& obj, const char* name, py::object& out) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    py::str key(name);
    // A class attribute with __get__ (a property, a function) would run on the read.
    PyObject* found = _PyType_Lookup(type, key.ptr());  // borrowed; runs nothing
    if (found != nullptr && Py_TYPE(found)->tp_descr_get != nullptr) return false;
    PyObject* value = PyObject_GetAttr(obj.ptr(), key.ptr());
    if (value == nullptr) {
        // A missing knob raises where the framework path reads it.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    out = py::reinterpret_steal<py::object>(value);
    return true;
}

int intra_op_threads(const py::object& torch) {
    long long n = 0;
    if (!small_int(torch.attr("get_num_threads")(), n) || n < 1) return 1;
    return n > 1024 ? 1024 : static_cast<int>(n);
}

}  // namespace sievemask::native
