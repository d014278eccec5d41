// The word map of get_mask_map over CPU tensor memory: the non-zero entries of every
// word counted in place, each output channel read in its memory order, no channels-last
// copy and no pad channels.
#include "native_kernels.hpp"

#include <algorithm>
#include <mutex>

namespace sievemask {

using namespace pybind11::literals;

namespace native {
namespace {

// Calls fn(bits) with the bits that make an element of dtype d count as non-zero. Under
// denormals-are-zero the framework's `x != 0` reads a subnormal float32, float64 or
// bfloat16 (widened to float32) as zero, so only the exponent bits count; float16 is
// widened exactly, and its subnormals stay non-zero.
template <class Fn>
void with_counted_bits(Dtype d, bool subnormals_zero, const Fn& fn) {
    if (!subnormals_zero || !is_floating(d) || d == Dtype::f16)
        return with_nonzero_bits(d, fn);
    switch (element_size(d)) {
        case 2: fn(uint16_t{0x7f80}); break;
        case 4: fn(uint32_t{0x7f800000u}); break;
        default: fn(uint64_t{0x7ff0000000000000ull}); break;
    }
}

template <class U>
int64_t count_nonzero(const char* p, int64_t n, int64_t step, U bits) {
    int64_t count = 0;
    for (int64_t j = 0; j < n; ++j) count += nonzero<U>(p + j * step, bits);
    return count;
}

// The word map of m (its fullest output channel at every word position) and the count of
// its non-zero entries. Each output channel is read in its memory order: word by word
// where the channels are innermost, channel by channel (all kernel positions of one
// channel at once) in the standard layout.
template <class U>
void word_counts(const View& m, int64_t bs, int64_t per_pos, U bits, int threads,
                 std::vector<int64_t>& word_map, int64_t& nonzero_total) {
    const int64_t ich = m.shape[1], k1 = m.shape[2], k2 = m.shape[3];
    const int64_t words = static_cast<int64_t>(word_map.size());
    int64_t step[4];
    for (int d = 0; d < 4; ++d) step[d] = m.stride[d] * static_cast<int64_t>(sizeof(U));
    const bool channels_inner = k1 * k2 == 1 || m.stride[1] <= std::min(m.stride[2], m.stride[3]);
    std::mutex merge;
    parallel_for(m.shape[0], threads, std::max<int64_t>(1, entries_per_thread() / (ich * k1 * k2)),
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
                            counts[(r * k2 + s) * per_pos] += nonzero<U>(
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
        nonzero_total += total;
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
}  // namespace native

std::optional<WordMap> native_word_map(const pyglue::Namespace& ns, const py::object& mask,
                                       const py::object& block_size) {
    if (!native::native_enabled(ns)) return std::nullopt;
    int64_t bs = 0;
    if (!native::word_length(block_size, bs) || !own_align_ich_num(ns)) return std::nullopt;
    py::object torch = ns["torch"];
    if (!native::torch_modes_allow(torch)) return std::nullopt;
    const int threads = native::intra_op_threads(torch);
    // Where the mode is not read, floating masks take the framework path.
    const native::Subnormals mode = native::subnormals();
    native::Operand m;
    if (!native::read_layout(torch, mask, m)) return std::nullopt;
    const native::View& v = m.view;
    if (v.ndim != 2 && v.ndim != 4) return std::nullopt;
    for (int64_t n : v.shape)
        if (n == 0) return std::nullopt;  // the framework path raises its own errors
    if (mode == native::Subnormals::unknown && native::is_floating(v.dtype)) return std::nullopt;
    // A word longer than the input channels holds all of them at its kernel position; its
    // pad channels never count, so the map is that of words of exactly the channels.
    bs = std::min(bs, v.shape[1]);
    const int64_t per_pos = 1 + (v.shape[1] - 1) / bs;
    std::vector<int64_t> counts(v.shape[2] * v.shape[3] * per_pos, 0);
    int64_t nonzero = 0;
    // The pointer last, after every Python call: the storage m holds keeps its memory
    // until the loop has finished, whatever is done to the caller's tensor meanwhile.
    if (!native::take_data(torch, {&m})) return std::nullopt;
    {
        py::gil_scoped_release release;
        native::with_counted_bits(v.dtype, mode == native::Subnormals::zero, [&](auto bits) {
            native::word_counts(v, bs, per_pos, bits, threads, counts, nonzero);
        });
    }

    WordMap out;
    out.word_map = torch.attr("empty")(static_cast<long long>(counts.size()), "dtype"_a = torch.attr("int64"),
                                       "device"_a = "cpu");
    native::Operand word_map = native::fresh_operand(torch, out.word_map);
    if (!native::take_data(torch, {&word_map})) return std::nullopt;
    std::memcpy(word_map.view.data, counts.data(), counts.size() * sizeof(int64_t));
    int64_t kept = 0;
    for (int64_t c : counts) kept += c;
    out.kept = py::int_(kept);
    out.nonzero = torch.attr("tensor")(nonzero, "dtype"_a = torch.attr("int64"), "device"_a = "cpu");
    return out;
}

}  // namespace sievemask
