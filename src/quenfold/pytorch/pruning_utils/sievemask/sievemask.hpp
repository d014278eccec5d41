// Shared declarations of quenfold.pytorch.pruning_utils.sievemask: the pruning method's
// mask computation (element-wise and block-structured) and the mask word map.
//
// The files: module.cpp, the module body; compute_mask.cpp, block_mask.cpp and
// mask_map.cpp, the framework path in torch's operations; the native CPU path, declared
// in native.hpp: native_mask.cpp (which calls take it, the element-wise kernel),
// native_block.cpp with native_words.hpp (the block kernels), native_map.cpp (the word
// map), native_view.cpp (tensor memory, knobs), native_modes.cpp (the thread's modes),
// native_strides.cpp (the framework's result strides), native_threads.cpp (the threads),
// native_kernels.hpp (magnitude keys, non-zero bits).
//
// The framework path lives in namespace sievemask, the native path in sievemask::native;
// where both have a step of one name (block_mask, channel_mask), the namespace tells which.
//
// The route of one KvqPrune.compute_mask(t, default_mask) call:
//   module.cpp        KvqPrune.compute_mask -> compute_mask
//   compute_mask.cpp  compute_mask -> native_compute_mask; when that gives nothing, the
//                     framework path: prepare, then block_mask (block_mask.cpp) or
//                     sorted_column and channel_mask
//   native_mask.cpp   native_compute_mask -> native::native_enabled, native::plan:
//                     intra_op_threads, subnormals and torch_modes_allow (native_modes.cpp),
//                     plain_attribute of the knobs and read_layout of t and default_mask
//                     (native_view.cpp), plan_blocks for a block size; then
//                     native::block_mask (native_block.cpp: sort_words, word_norm and
//                     keep_counts, still_held, mask_words) or native::channel_mask
//                     (channel_mask_strides, channel_rows). Each makes its result
//                     (fresh_operand), takes every pointer by take_data and runs its loops
//                     by parallel_for (native_threads.cpp) without the GIL.
// The route of one get_mask_map(mask, block_size) call:
//   mask_map.cpp      get_mask_map -> native_word_map; when that gives nothing, torch's
//                     operations with the module's align_ich_num; then the two printed lines
//   native_map.cpp    native_word_map -> native_enabled, own_align_ich_num,
//                     torch_modes_allow, intra_op_threads, subnormals, read_layout,
//                     take_data, word_counts by parallel_for without the GIL; the map
//                     written through fresh_operand and take_data
#pragma once

#include <pyglue.hpp>
#include <quenfold/quenfold.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace sievemask {

namespace py = pybind11;

// `x.shape[start:stop]`, as the torch.Size slice.
inline py::object dims(const py::object& x, int start, int stop) {
    return x.attr("shape")[py::slice(start, stop, 1)];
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

// Whether the proposed mask holds no zero, so that keeping its zeros changes nothing.
bool keeps_everything(const py::object& default_mask);

// KvqPrune.compute_mask(self, t, default_mask).
py::object compute_mask(const pyglue::Namespace& ns, const py::object& self,
                        const py::object& t, const py::object& default_mask);

// The block-structured path of compute_mask: the mask as a bool tensor in the weight's
// layout, possibly a strided view (the caller keeps the proposed mask's zeros and writes
// the result in its dtype).
py::object block_mask(const pyglue::Namespace& ns, const py::object& self, const Prepared& p);

// The compare-exchange pairs (i < j) of Batcher's odd-even merge sort for n keys, any n
// (bounds cut the power-of-two network down).
std::vector<std::pair<int, int>> sorting_network(int n);

// One norm per word position and sort position over all output channels of the sorted
// words [och, W, block_size], as `peak_search` selects it. `scratch`: the sorted words
// are the caller's own, which the L2 norm squares in place.
py::object word_norm(const py::object& torch, const py::object& W3_sort,
                     const py::object& peak_search, bool scratch);

// The method's knobs the keep counts follow.
struct CountKnobs {
    py::object pruning_rate, block_size, mac_group;
};

// The keep count of every word position [W] (a float tensor), from the word norms: one
// threshold over the norms folded over each group of `mac_group` words.
py::object keep_counts(const py::object& torch, const CountKnobs& knobs, const py::object& norm,
                       const py::object& block_size2, const py::object& pad_num,
                       const py::object& ich_size, const py::object& k1_size,
                       const py::object& k2_size);

// The native CPU path of compute_mask, element-wise and block-structured: the mask, or
// nothing when the call is left to the framework path (other devices and dtypes, tensor
// subclasses, tensors whose layout torch does not report, knobs of other types or behind
// descriptors, layouts the block path does not read, nothing or no count to prune
// element-wise, empty weights, flush-denormal and torch modes), which raises its own
// errors.
// Also which path a call would take, "native" or "framework", as the module-private
// `_mask_path(method, t, default_mask)` reports it.
std::optional<py::object> native_compute_mask(const pyglue::Namespace& ns, const py::object& self,
                                              const py::object& t, const py::object& default_mask);
py::object mask_path(const pyglue::Namespace& ns, const py::object& self, const py::object& t,
                     const py::object& default_mask);

// The word map of get_mask_map computed natively for a CPU mask: the map (int64), its sum
// and the mask's non-zero count (a 0-dim int64 tensor, as count_nonzero gives it); nothing
// when the call is left to the framework path.
struct WordMap {
    py::object word_map, kept, nonzero;
};
std::optional<WordMap> native_word_map(const pyglue::Namespace& ns, const py::object& mask,
                                       const py::object& block_size);

// Whether the module's name align_ich_num still means the function the module bound at
// import (kept under the private name _own_align_ich_num): a replacement must be called,
// so get_mask_map then takes every step through the namespace.
bool own_align_ich_num(const pyglue::Namespace& ns);

// get_mask_map(mask, block_size) and align_ich_num(mask, block_size, pad_num).
py::object get_mask_map(const pyglue::Namespace& ns, const py::object& mask,
                        const py::object& block_size);
py::object align_ich_num(const pyglue::Namespace& ns, const py::object& mask,
                         const py::object& block_size, const py::object& pad_num);

}  // namespace sievemask
