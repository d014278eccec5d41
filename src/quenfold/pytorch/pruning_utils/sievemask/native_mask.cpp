// KvqPrune.compute_mask over CPU tensor memory, element-wise: every output channel keeps
// the entries that reach its own threshold, `sorted(|row|)[rank]`, and an entry that the
// proposed mask has pruned stays pruned. The threshold is selected on magnitude keys, so
// the result is exact. Which calls the native path takes is decided here for both kinds
// of mask; block masks are computed in native_block.cpp.
#include "native_kernels.hpp"

#include <optional>

namespace sievemask {

using namespace pybind11::literals;

namespace native {

bool native_enabled(const pyglue::Namespace& ns) {
    return pyglue::is_(ns.get("_native"), Py_True);
}

uint64_t one_bits(Dtype d) {
    switch (d) {
        case Dtype::f32: return 0x3f800000u;
        case Dtype::f64: return 0x3ff0000000000000ull;
        case Dtype::f16: return 0x3c00;
        case Dtype::bf16: return 0x3f80;
        default: return 1;
    }
}

namespace {

// Offset in elements of [o, c, r, s].
inline int64_t at(const View& v, int64_t o, int64_t c, int64_t r, int64_t s) {
    return o * v.stride[0] + c * v.stride[1] + r * v.stride[2] + s * v.stride[3];
}

// Calls fn(n, byte offset of entry n) over one output channel of v in index order.
template <int Size, class Fn>
void each_entry(const View& v, int64_t o, bool dense, const Fn& fn) {
    const int64_t len = v.shape[1] * v.shape[2] * v.shape[3];
    if (dense) {
        const int64_t base = o * v.stride[0] * Size;
        for (int64_t n = 0; n < len; ++n) fn(n, base + n * Size);
        return;
    }
    int64_t n = 0;
    for (int64_t c = 0; c < v.shape[1]; ++c)
        for (int64_t r = 0; r < v.shape[2]; ++r)
            for (int64_t s = 0; s < v.shape[3]; ++s) fn(n++, at(v, o, c, r, s) * Size);
}

// One output channel's selection: its magnitude keys, and the buffers the selection
// reuses from channel to channel.
template <class K>
struct ChannelSelection {
    static constexpr int kShift = static_cast<int>(sizeof(K)) * 8 - 1 - 11;  // 2048 buckets
    std::vector<K> keys, work;
    // Two histograms, for entries at even and odd places: runs of entries in one bucket
    // (the common case) then do not wait on each other's counts. Only the buckets between
    // the row's smallest and largest key are touched, and cleared again after use.
    std::vector<uint32_t> hist;
    size_t low = 0, high = 0;
    explicit ChannelSelection(int64_t len) : keys(len), work(len), hist(2 * 2048, 0u) {}

    // Loads channel o of w, counting the leading key bits on the way.
    void load(const View& w, const Keys<K>& k, int64_t o, bool dense) {
        K* out = keys.data();
        uint32_t* h = hist.data();
        K lo = Keys<K>::never, hi = 0;
        each_entry<sizeof(K)>(w, o, dense, [&](int64_t n, int64_t off) {
            const K key = k.load(w.data + off);
            out[n] = key;
            ++h[((n & 1) << 11) + (key >> kShift)];
            lo = std::min(lo, key);
            hi = std::max(hi, key);
        });
        low = lo >> kShift;
        high = hi >> kShift;
    }

    // `sorted(keys)[rank]`: the bucket that holds the rank, then a selection among the
    // keys of that bucket only.
    K select(int64_t rank) {
        int64_t below = 0;
        size_t bucket = low;
        while (below + hist[bucket] + hist[2048 + bucket] <= rank)
            below += hist[bucket] + hist[2048 + bucket], ++bucket;
        std::fill(hist.begin() + low, hist.begin() + high + 1, 0u);
        std::fill(hist.begin() + 2048 + low, hist.begin() + 2048 + high + 1, 0u);
        const int64_t n = static_cast<int64_t>(keys.size());
        int64_t m = 0;
        for (int64_t i = 0; i < n; ++i) {
            work[m] = keys[i];
            m += static_cast<size_t>(keys[i] >> kShift) == bucket;
        }
        std::nth_element(work.begin(), work.begin() + (rank - below), work.begin() + m);
        return work[rank - below];
    }
};

// Channel o of the mask: the entries that reach the threshold and that the proposed mask
// has not pruned (`!= 0`) are kept.
template <class K, int Size, class U>
void write_row(const View& out, const View& proposed, U bits, const Keys<K>& keys, K* k,
               K threshold, int64_t o, bool dense_out, bool dense_p, uint64_t one) {
    const int64_t len = out.shape[1] * out.shape[2] * out.shape[3];
    if (dense_out && dense_p) {
        char* q = out.data + o * out.stride[0] * Size;
        const char* p = proposed.data + o * proposed.stride[0] * static_cast<int64_t>(sizeof(U));
        const Keys<K> local = keys;  // a copy the stores cannot alias
        for (int64_t n = 0; n < len; ++n)
            store<Size>(q + n * Size, local.ge(k[n], threshold) & nonzero<U>(p + n * sizeof(U), bits), one);
        return;
    }
    // Pruned entries get a key above every threshold first, then the keys are compared.
    each_entry<sizeof(U)>(proposed, o, dense_p, [&](int64_t n, int64_t off) {
        if (!nonzero<U>(proposed.data + off, bits)) k[n] = Keys<K>::never;
    });
    each_entry<Size>(out, o, dense_out, [&](int64_t n, int64_t off) {
        store<Size>(out.data + off, keys.ge(k[n], threshold), one);
    });
}

// Output channels [begin, end) of the mask.
template <class K, int Size>
void channel_rows(const View& w, const Keys<K>& keys, int64_t rank, const View& proposed,
                  const View& out, int64_t begin, int64_t end) {
    // Whether each output channel is one contiguous run in index order.
    const bool dense_w = dense_in(w, {3, 2, 1}), dense_p = dense_in(proposed, {3, 2, 1}),
               dense_out = dense_in(out, {3, 2, 1});
    const uint64_t one = one_bits(out.dtype);
    ChannelSelection<K> row(w.shape[1] * w.shape[2] * w.shape[3]);
    with_nonzero_bits(proposed.dtype, [&](auto bits) {
        for (int64_t o = begin; o < end; ++o) {
            row.load(w, keys, o, dense_w);
            const K threshold = row.select(rank);
            write_row<K, Size>(out, proposed, bits, keys, row.keys.data(), threshold, o, dense_out,
                               dense_p, one);
        }
    });
}

// The tensors of one call and how the native path takes it: by channel thresholds (the
// sorted index of each channel's threshold) or by words.
struct Call {
    Operand w, proposed;
    int threads = 1;
    int64_t rank = 0;
    std::optional<BlockPlan> blocks;
};

// Decides the path: true with `call` filled for the native path, false for the
// framework's. Reads the tensors' layouts and the knobs, as plain attributes of exact
// types, and takes no data pointer.
bool plan(const py::object& torch, const py::object& self, const py::object& t,
          const py::object& default_mask, Call& call) {
    // torch.get_num_threads may have been replaced by code of the user's: it runs before
    // the calling thread's modes are read.
    call.threads = intra_op_threads(torch);
    // The framework's arithmetic follows a flush-denormal mode, the kernels do not.
    if (subnormals() != Subnormals::kept || !torch_modes_allow(torch)) return false;
    py::object block_size, rate;
    if (!plain_attribute(self, "block_size", block_size)) return false;
    long long bs = 0;
    if (!small_int(block_size, bs)) return false;
    if (!plain_attribute(self, "pruning_rate", rate)) return false;
    if (!PyFloat_CheckExact(rate.ptr()) && !PyLong_CheckExact(rate.ptr())) return false;
    if (!read_layout(torch, t, call.w) || !is_floating(call.w.view.dtype)) return false;
    const View& w = call.w.view;
    if (w.ndim != 2 && w.ndim != 4) return false;
    if (!read_layout(torch, default_mask, call.proposed)) return false;
    // The proposed mask's zeros are read entry by entry beside the weight's.
    const View& proposed = call.proposed.view;
    if (proposed.ndim != w.ndim) return false;
    for (int d = 0; d < 4; ++d)
        if (proposed.shape[d] != w.shape[d] || w.shape[d] == 0) return false;
    if (bs != 0) {
        call.blocks.emplace();
        return plan_blocks(torch, self, call.w, block_size, rate, *call.blocks);
    }
    // Nothing pruned: the framework path returns its copy of the proposed mask. An index
    // beyond the row's start (a rate far below -1) or no index at all (an infinite or NaN
    // rate) makes the framework raise.
    const int64_t len = w.shape[1] * w.shape[2] * w.shape[3];
    long long num_prune = 0;
    if (!readable([&] { return small_int(pyglue::to_int(py::int_(len) * rate), num_prune); }) || num_prune == 0)
        return false;
    const long long idx = std::min<long long>(num_prune, len - 1);
    if (idx < -len) return false;
    call.rank = idx < 0 ? idx + len : idx;
    return true;
}

// The strides of the framework path's mask. It compares |t| with the thresholds,
// [och, 1, ...], and so has the strides torch gives that comparison, or those of |t|
// when it writes the comparison into a tensor like |t| (a floating mask, a proposed
// mask without zeros).
std::vector<int64_t> channel_mask_strides(const Call& call) {
    const View& w = call.w.view;
    const std::vector<int64_t> shape(w.shape, w.shape + w.ndim);
    View abs_W = w;
    const std::vector<int64_t> abs_strides = elementwise_strides(shape, {&w});
    std::copy(abs_strides.begin(), abs_strides.end(), abs_W.stride);
    View thr;
    thr.ndim = w.ndim;
    thr.shape[0] = w.shape[0];
    std::fill(thr.stride, thr.stride + 4, 1);
    std::vector<int64_t> strides = elementwise_strides(shape, {&abs_W, &thr});
    if (strides != abs_strides && is_floating(call.proposed.view.dtype) &&
        keeps_everything(call.proposed.tensor))
        return abs_strides;
    return strides;
}

// The mask in the framework path's layout and the proposed mask's dtype; nothing when a
// tensor changed under the call.
std::optional<py::object> channel_mask(const py::object& torch, Call& call) {
    const View& w = call.w.view;
    py::tuple shape(w.ndim), strides(w.ndim);
    const std::vector<int64_t> layout = channel_mask_strides(call);
    for (int d = 0; d < w.ndim; ++d) {
        shape[d] = py::int_(w.shape[d]);
        strides[d] = py::int_(layout[d]);
    }
    py::object mask = torch.attr("empty_strided")(shape, strides, "dtype"_a = call.proposed.tensor.attr("dtype"),
                                                  "device"_a = "cpu");
    Operand out = fresh_operand(torch, mask);
    const int threads = call.threads;
    const int64_t len = w.shape[1] * w.shape[2] * w.shape[3];
    if (!take_data(torch, {&call.w, &call.proposed, &out})) return std::nullopt;
    {
        py::gil_scoped_release release;
        with_keys(w.dtype, [&](auto keys) {
            using K = typename decltype(keys)::Key;
            with_element_size(out.view.dtype, [&](auto size) {
                parallel_for(w.shape[0], threads, std::max<int64_t>(1, entries_per_thread() / len),
                             [&](int64_t b, int64_t e) {
                    channel_rows<K, decltype(size)::value>(call.w.view, keys, call.rank, call.proposed.view,
                                                           out.view, b, e);
                });
            });
        });
    }
    return mask;
}

}  // namespace
}  // namespace native

std::optional<py::object> native_compute_mask(const pyglue::Namespace& ns, const py::object& self,
                                              const py::object& t, const py::object& default_mask) {
    if (!native::native_enabled(ns)) return std::nullopt;
    py::object torch = ns["torch"];
    native::Call call;
    if (!native::plan(torch, self, t, default_mask, call)) return std::nullopt;
    if (call.blocks) return native::block_mask(torch, call.w, call.proposed, *call.blocks, call.threads);
    return native::channel_mask(torch, call);
}

py::object mask_path(const pyglue::Namespace& ns, const py::object& self, const py::object& t,
                     const py::object& default_mask) {
    native::Call call;
    const bool takes_native = native::native_enabled(ns) && native::plan(ns["torch"], self, t, default_mask, call);
    return py::str(takes_native ? "native" : "framework");
}

}  // namespace sievemask
