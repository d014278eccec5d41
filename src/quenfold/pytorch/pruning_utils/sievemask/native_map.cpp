// The word map of get_mask_map over CPU tensor memory: the non-zero entries of every
// word counted in place, no channels-last copy and no pad channels.
#include "native_kernels.hpp"

#include <mutex>

namespace sievemask {

using namespace pybind11::literals;

namespace {

// Whether the name align_ich_num still means this module's own function: a replacement
// bound in the module must be called, so the framework path takes the call.
bool own_align_ich_num(const pyglue::Namespace& ns) {
    PyObject* fn = PyDict_GetItemString(ns.dict().ptr(), "align_ich_num");  // borrowed
    if (fn == nullptr || !PyCFunction_Check(fn)) return false;
    py::handle f(fn);
    return pyglue::compare(f.attr("__name__"), py::str("align_ich_num"), Py_EQ) &&
           pyglue::compare(f.attr("__module__"), ns["__name__"], Py_EQ);
}

template <class U>
int64_t count_nonzero(const char* p, int64_t n, int64_t step, U bits) {
    int64_t count = 0;
    for (int64_t j = 0; j < n; ++j) count += native::nonzero<U>(p + j * step, bits);
    return count;
}

template <class U>
void word_counts(const native::View& m, int64_t bs, int64_t per_pos, U bits, int threads,
                 std::vector<int64_t>& word_map, int64_t& nonzero) {
    const int64_t ich = m.shape[1], k1 = m.shape[2], k2 = m.shape[3];
    const int64_t step = m.stride[1] * static_cast<int64_t>(sizeof(U));
    std::mutex merge;
    native::parallel_for(m.shape[0], threads, std::max<int64_t>(1, native::entries_per_thread() / (ich * k1 * k2)),
                         [&](int64_t begin, int64_t end) {
        std::vector<int64_t> local(word_map.size(), 0);
        int64_t total = 0;
        for (int64_t o = begin; o < end; ++o) {
            int64_t w = 0;
            for (int64_t r = 0; r < k1; ++r)
                for (int64_t s = 0; s < k2; ++s)
                    for (int64_t b = 0; b < per_pos; ++b, ++w) {
                        const int64_t c0 = b * bs, n = std::min(bs, ich - c0);
                        const char* p = m.data + (o * m.stride[0] + c0 * m.stride[1] + r * m.stride[2] +
                                                  s * m.stride[3]) * static_cast<int64_t>(sizeof(U));
                        const int64_t count = count_nonzero<U>(p, n, step, bits);
                        local[w] = std::max(local[w], count);
                        total += count;
                    }
        }
        std::lock_guard<std::mutex> lock(merge);
        for (size_t w = 0; w < local.size(); ++w) word_map[w] = std::max(word_map[w], local[w]);
        nonzero += total;
    });
}

}  // namespace

std::optional<WordMap> native_word_map(const pyglue::Namespace& ns, const py::object& mask,
                                       const py::object& block_size) {
    if (PyDict_GetItemString(ns.dict().ptr(), "_native") != Py_True) return std::nullopt;
    py::object torch = ns["torch"];
    native::View m;
    long long bs = 0;
    if (!native::read_view(torch, mask, m) || (m.ndim != 2 && m.ndim != 4)) return std::nullopt;
    if (!small_int(block_size, bs) || bs < 1 || bs > (1LL << 40)) return std::nullopt;
    for (int64_t n : m.shape)
        if (n == 0) return std::nullopt;  // the framework path raises its own errors
    if (!own_align_ich_num(ns)) return std::nullopt;

    const int64_t per_pos = (m.shape[1] + bs - 1) / bs;
    std::vector<int64_t> counts(m.shape[2] * m.shape[3] * per_pos, 0);
    int64_t nonzero = 0;
    const int threads = native::intra_op_threads(torch);
    {
        py::gil_scoped_release release;
        native::with_nonzero_bits(m.dtype, [&](auto bits) {
            word_counts(m, bs, per_pos, bits, threads, counts, nonzero);
        });
    }
    WordMap out;
    out.word_map = torch.attr("empty")(static_cast<long long>(counts.size()), "dtype"_a = torch.attr("int64"));
    native::View v;
    if (!native::read_view(torch, out.word_map, v)) return std::nullopt;
    std::memcpy(v.data, counts.data(), counts.size() * sizeof(int64_t));
    int64_t kept = 0;
    for (int64_t c : counts) kept += c;
    out.kept = py::int_(kept);
    out.nonzero = torch.attr("tensor")(nonzero);
    return out;
}

}  // namespace sievemask
