// The word map of get_mask_map over CPU tensor memory: the non-zero entries of every
// word counted in place, each output channel read in its memory order, no channels-last
// copy and no pad channels.
#include "native_kernels.hpp"

#include <algorithm>
#include <mutex>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace sievemask {

using namespace pybind11::literals;

namespace {

// How the framework's `x != 0` treats subnormal floats on this thread. The flush-denormal
// mode (torch.set_flush_denormal) sets x86's denormals-are-zero flag, under which a float
// compare reads a subnormal float32, float64 or bfloat16 (widened to float32) as zero;
// float16 is widened exactly, and its subnormals stay non-zero. Elsewhere the mode is not
// read here: floating masks then take the framework path whenever it may be on.
enum class Subnormals { counted, zero, unknown };

Subnormals subnormals() {
#if defined(__SSE__) || defined(_M_X64)
    return (_mm_getcsr() & 0x0040) ? Subnormals::zero : Subnormals::counted;  // DAZ
#elif defined(__aarch64__) && defined(__GNUC__) && !defined(QUENFOLD_PORTABLE)
    uint64_t fpcr = 0;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    return (fpcr & (uint64_t{1} << 24)) ? Subnormals::unknown : Subnormals::counted;  // FZ
#else
    return Subnormals::unknown;
#endif
}

// Calls fn(bits) with the bits that make an element of dtype d count as non-zero: under
// denormals-are-zero the exponent bits of the floats it flushes.
template <class Fn>
void with_counted_bits(native::Dtype d, bool subnormals_zero, const Fn& fn) {
    if (!subnormals_zero || !native::is_floating(d) || d == native::Dtype::f16)
        return native::with_nonzero_bits(d, fn);
    switch (native::element_size(d)) {
        case 2: fn(uint16_t{0x7f80}); break;
        case 4: fn(uint32_t{0x7f800000u}); break;
        default: fn(uint64_t{0x7ff0000000000000ull}); break;
    }
}

template <class U>
int64_t count_nonzero(const char* p, int64_t n, int64_t step, U bits) {
    int64_t count = 0;
    for (int64_t j = 0; j < n; ++j) count += native::nonzero<U>(p + j * step, bits);
    return count;
}

// The word map of m (its fullest output channel at every word position) and the count of
// its non-zero entries. Each output channel is read in its memory order: word by word
// where the channels are innermost, channel by channel (all kernel positions of one
// channel at once) in the standard layout.
template <class U>
void word_counts(const native::View& m, int64_t bs, int64_t per_pos, U bits, int threads,
                 std::vector<int64_t>& word_map, int64_t& nonzero) {
    const int64_t ich = m.shape[1], k1 = m.shape[2], k2 = m.shape[3];
    const int64_t words = static_cast<int64_t>(word_map.size());
    int64_t step[4];
    for (int d = 0; d < 4; ++d) step[d] = m.stride[d] * static_cast<int64_t>(sizeof(U));
    const bool channels_inner = k1 * k2 == 1 || m.stride[1] <= std::min(m.stride[2], m.stride[3]);
    std::mutex merge;
    native::parallel_for(m.shape[0], threads, std::max<int64_t>(1, native::entries_per_thread() / (ich * k1 * k2)),
                         [&](int64_t begin, int64_t end) {
        std::vector<int64_t> fullest(words, 0), row(words);
        int64_t total = 0;
        for (int64_t o = begin; o < end; ++o) {
            const char* base = m.data + o * step[0];
            std::fill(row.begin(), row.end(), 0);
            if (channels_inner) {
                for (int64_t r = 0, w = 0; r < k1; ++r)
                    for (int64_t s = 0; s < k2; ++s)
                        for (int64_t c0 = 0; c0 < ich; c0 += bs, ++w)
                            row[w] = count_nonzero<U>(base + r * step[2] + s * step[3] + c0 * step[1],
                                                      std::min(bs, ich - c0), step[1], bits);
            } else {
                for (int64_t c = 0; c < ich; ++c) {
                    int64_t* counts = row.data() + c / bs;
                    for (int64_t r = 0; r < k1; ++r)
                        for (int64_t s = 0; s < k2; ++s)
                            counts[(r * k2 + s) * per_pos] += native::nonzero<U>(
                                base + c * step[1] + r * step[2] + s * step[3], bits);
                }
            }
            for (int64_t w = 0; w < words; ++w) {
                fullest[w] = std::max(fullest[w], row[w]);
                total += row[w];
            }
        }
        std::lock_guard<std::mutex> lock(merge);
        for (int64_t w = 0; w < words; ++w) word_map[w] = std::max(word_map[w], fullest[w]);
        nonzero += total;
    });
}

// The word length as the native path takes it: a positive exact int, one beyond 64 bits
// read as the largest (it is capped at the input channels later); false for anything
// else.
bool word_length(const py::object& block_size, int64_t& bs) {
    if (!PyLong_CheckExact(block_size.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(block_size.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && v < 1)) return false;
    bs = overflow > 0 ? INT64_MAX : v;
    return true;
}

}  // namespace

std::optional<WordMap> native_word_map(const pyglue::Namespace& ns, const py::object& mask,
                                       const py::object& block_size) {
    if (PyDict_GetItemString(ns.dict().ptr(), "_native") != Py_True) return std::nullopt;
    // Every Python-level read comes first: any of them may run code that frees or
    // replaces the mask's storage.
    int64_t bs = 0;
    if (!word_length(block_size, bs) || !own_align_ich_num(ns)) return std::nullopt;
    py::object torch = ns["torch"];
    const int threads = native::intra_op_threads(torch);
    const Subnormals mode = subnormals();
    // Only the plain classes: a subclass's detach could hand back a plain tensor, whose
    // reads would no longer be the subclass's own.
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(mask.ptr()));
    if (!pyglue::is_(type, torch.attr("Tensor")) && !pyglue::is_(type, torch.attr("nn").attr("Parameter")))
        return std::nullopt;
    // A tensor of our own on the mask's storage: it holds that storage until the loop has
    // finished, whatever another thread does to the caller's tensor meanwhile.
    py::object held = mask.attr("detach")();
    native::View m;
    if (!native::read_view(torch, held, m) || (m.ndim != 2 && m.ndim != 4)) return std::nullopt;
    for (int64_t n : m.shape)
        if (n == 0) return std::nullopt;  // the framework path raises its own errors
    if (mode == Subnormals::unknown && native::is_floating(m.dtype)) return std::nullopt;
    // A word longer than the input channels holds all of them at its kernel position; its
    // pad channels never count, so the map is that of words of exactly the channels.
    bs = std::min(bs, m.shape[1]);

    const int64_t per_pos = 1 + (m.shape[1] - 1) / bs;
    std::vector<int64_t> counts(m.shape[2] * m.shape[3] * per_pos, 0);
    int64_t nonzero = 0;
    {
        py::gil_scoped_release release;
        with_counted_bits(m.dtype, mode == Subnormals::zero, [&](auto bits) {
            word_counts(m, bs, per_pos, bits, threads, counts, nonzero);
        });
    }
    held = py::object();

    WordMap out;
    out.word_map = torch.attr("empty")(static_cast<long long>(counts.size()), "dtype"_a = torch.attr("int64"),
                                       "device"_a = "cpu");
    native::View v;
    if (!native::read_view(torch, out.word_map, v)) return std::nullopt;
    std::memcpy(v.data, counts.data(), counts.size() * sizeof(int64_t));
    int64_t kept = 0;
    for (int64_t c : counts) kept += c;
    out.kept = py::int_(kept);
    out.nonzero = torch.attr("tensor")(nonzero, "dtype"_a = torch.attr("int64"), "device"_a = "cpu");
    return out;
}

}  // namespace sievemask
