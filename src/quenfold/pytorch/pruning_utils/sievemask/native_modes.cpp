// The calling thread's modes under which the native path gives the framework's result.
#include "native.hpp"

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <xmmintrin.h>
#endif

namespace sievemask::native {

namespace {

// Whether the calling thread flushes denormals to zero (torch.set_flush_denormal sets the
// thread's floating-point control register). Where the register cannot be read, the
// mode is taken as set.
bool denormals_flushed() {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
    constexpr unsigned kDenormalsAreZero = 1u << 6, kFlushToZero = 1u << 15;
    return (_mm_getcsr() & (kDenormalsAreZero | kFlushToZero)) != 0;
#elif defined(__aarch64__)
    uint64_t fpcr = 0;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    return ((fpcr >> 24) & 1u) != 0;  // FZ
#else
    return true;
#endif
}

long long stack_length(const py::object& C, const char* name) {
    long long n = -1;
    py::object length = py::getattr(C, name, py::none());
    if (length.is_none() || !small_int(length(), n)) return -1;
    return n;
}

}  // namespace

bool modes_allow(const py::object& torch) {
    if (denormals_flushed()) return false;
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
