// The calling thread's modes under which the native path gives the framework's result.
#include "native.hpp"

// x86's control register is read through the SSE intrinsic, which every compiler offers.
#if defined(__SSE__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 1)
#define QUENFOLD_READS_MXCSR 1
#include <xmmintrin.h>
#endif

namespace sievemask::native {

Subnormals subnormals() {
#if defined(QUENFOLD_READS_MXCSR)
    const unsigned csr = _mm_getcsr();
    if (csr & (1u << 6)) return Subnormals::zero;      // DAZ
    if (csr & (1u << 15)) return Subnormals::flushed;  // FTZ
    return Subnormals::kept;
#elif defined(__aarch64__) && defined(__GNUC__) && !defined(QUENFOLD_PORTABLE)
    uint64_t fpcr = 0;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    return (fpcr & (uint64_t{1} << 24)) ? Subnormals::unknown : Subnormals::kept;  // FZ
#else
    return Subnormals::unknown;
#endif
}

namespace {

long long stack_length(const py::object& C, const char* name) {
    long long n = -1;
    py::object length = py::getattr(C, name, py::none());
    if (length.is_none() || !small_int(length(), n)) return -1;
    return n;
}

}  // namespace

bool torch_modes_allow(const py::object& torch) {
    py::object C = torch.attr("_C");
    if (stack_length(C, "_len_torch_dispatch_stack") != 0) return false;
    const long long modes = stack_length(C, "_len_torch_function_stack");
    if (modes < 0) return false;
    if (modes == 0) return true;
    // A default device (torch.set_default_device, `with torch.device(...)`) is a mode of
    // torch's own that only fills in the device of factory calls, and every tensor the
    // native path creates names its device.
    py::object device_context =
        py::module_::import("torch.utils._device").attr("DeviceContext");
    for (long long i = 0; i < modes; ++i) {
        py::object mode = C.attr("_get_function_stack_at")(i);
        if (!pyglue::is_(reinterpret_cast<PyObject*>(Py_TYPE(mode.ptr())), device_context)) return false;
    }
    return true;
}

}  // namespace sievemask::native
