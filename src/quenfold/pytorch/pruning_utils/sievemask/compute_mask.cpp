// KvqPrune.compute_mask: the magnitudes and sizes both paths share, and the element-wise
// path (every output channel on its own, by one channel threshold).
#include "sievemask.hpp"

namespace sievemask {

using namespace pybind11::literals;

namespace {

// A plain strided torch.Tensor: its contiguous clone cannot fail and has no side effect,
// so the copy can wait until it is known to be returned. Anything else is cloned up
// front, where a failure of its clone would surface.
bool plain_tensor(const py::object& torch, const py::object& x) {
    if (!pyglue::is_(reinterpret_cast<PyObject*>(Py_TYPE(x.ptr())), torch.attr("Tensor")))
        return false;
    return pyglue::is_(x.attr("layout"), torch.attr("strided"));
}

py::object contiguous_copy(const py::object& torch, const py::object& default_mask) {
    return default_mask.attr("clone")("memory_format"_a = torch.attr("contiguous_format"));
}

Prepared prepare(const py::object& torch, const py::object& t) {
    Prepared p;
    p.abs_W = torch.attr("abs")(t);
    p.is_fc = pyglue::compare(p.abs_W.attr("ndim"), py::int_(2), Py_EQ);
    if (p.is_fc) {
        p.k1_size = py::int_(1);
        p.k2_size = py::int_(1);
    } else {
        p.k1_size = p.abs_W.attr("shape")[py::int_(2)];
        p.k2_size = p.abs_W.attr("shape")[py::int_(3)];
    }
    p.och_size = p.abs_W.attr("shape")[py::int_(0)];
    p.ich_size = p.abs_W.attr("shape")[py::int_(1)];
    if (p.is_fc)
        p.abs_W2 = p.abs_W.attr("reshape")(p.och_size, p.k1_size, p.k2_size, p.ich_size);
    else
        p.abs_W2 = p.abs_W.attr("permute")(0, 2, 3, 1);
    return p;
}

// Column `idx` of the rows sorted ascending, `sorted(rows)[:, idx]`, by selection: only
// that order statistic is read, so the rows are never fully sorted. The m-th smallest of
// a row is the largest of its m smallest entries and the smallest of its len - m + 1
// largest; whichever set is smaller is selected. Selection ranks NaN above every number
// as the sort does, but a minimum over a set holding NaN is NaN: a NaN result of that
// side is recomputed by kthvalue. An index outside the row (a rate far below -1) takes
// the sorted route, so that the framework raises its own index error.
py::object sorted_column(const py::object& torch, const py::object& rows, const py::object& idx) {
    long long len = 0, i = 0;
    if (!small_int(rows.attr("shape")[py::int_(1)], len) || !small_int(idx, i) || i < -len ||
        i >= len) {
        py::object data = torch.attr("sort")(rows).attr("values");
        return data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), idx)];
    }
    const long long m = (i >= 0 ? i : len + i) + 1;
    if (m <= len - m + 1) {
        py::object smallest = torch.attr("topk")(rows, m, "dim"_a = 1, "largest"_a = false,
                                                 "sorted"_a = false);
        return smallest.attr("values").attr("amax")("dim"_a = 1);
    }
    py::object largest = torch.attr("topk")(rows, len - m + 1, "dim"_a = 1, "largest"_a = true,
                                            "sorted"_a = false);
    py::object threshold = largest.attr("values").attr("amin")("dim"_a = 1);
    if (pyglue::truthy(threshold.attr("isnan")().attr("any")()))
        return torch.attr("kthvalue")(rows, m, "dim"_a = 1).attr("values");
    return threshold;
}

// `kept` AND `default_mask != 0`, written into `out` in its dtype: an entry that an
// earlier pruning took stays pruned, as with PyTorch's own methods (a second pruning
// scores the zeros of the pruned weight and would otherwise give weights back).
py::object keep_pruned(const py::object& torch, const py::object& kept,
                       const py::object& default_mask, const py::object& out) {
    return torch.attr("logical_and")(kept, default_mask, "out"_a = out);
}

// `abs_W >= threshold` broadcast per output channel, in the dtype of the proposed mask
// and the layout of the weight, keeping the proposed mask's zeros unless it has none.
py::object channel_mask(const py::object& torch, const Prepared& p, const py::object& threshold,
                        const py::object& default_mask, bool keep_all) {
    py::object dtype = default_mask.attr("dtype");
    py::object thr = p.is_fc ? threshold.attr("reshape")(-1, 1)
                             : threshold.attr("reshape")(-1, 1, 1, 1);
    const bool is_bool = pyglue::is_(dtype, torch.attr("bool"));
    if (!keep_all) {
        py::object kept = torch.attr("ge")(p.abs_W, thr);
        py::object out = is_bool ? kept : torch.attr("empty_like")(kept, "dtype"_a = dtype);
        return keep_pruned(torch, kept, default_mask, out);
    }
    if (is_bool) return torch.attr("ge")(p.abs_W, thr);
    if (!pyglue::truthy(dtype.attr("is_floating_point")))
        return torch.attr("ge")(p.abs_W, thr).attr("to")("dtype"_a = dtype);
    py::object out = torch.attr("empty_like")(p.abs_W, "dtype"_a = dtype);
    torch.attr("ge")(p.abs_W, thr, "out"_a = out);
    return out;
}

}  // namespace

// A first pruning proposes all ones. Its minimum is one cheap read, far cheaper than the
// AND with a mask of another dtype; a NaN, a minimum of 0 or less, or a dtype without
// an order takes the AND.
bool keeps_everything(const py::object& default_mask) {
    if (pyglue::truthy(default_mask.attr("dtype").attr("is_complex"))) return false;
    return pyglue::compare(default_mask.attr("amin")().attr("item")(), py::int_(0), Py_GT);
}

py::object compute_mask(const pyglue::Namespace& ns, const py::object& self, const py::object& t,
                        const py::object& default_mask) {
    if (pyglue::is_none(t)) {
        PyErr_SetString(PyExc_Exception, "Some weights of layer is None.");
        throw py::error_already_set();
    }
    if (auto native = native_compute_mask(ns, self, t, default_mask)) return *native;
    py::object torch = ns["torch"];
    // The proposed mask is what comes back when nothing is pruned, as a contiguous copy.
    const bool deferred = plain_tensor(torch, default_mask);
    py::object mask;
    if (!deferred) mask = contiguous_copy(torch, default_mask);

    NoGrad no_grad(torch);
    Prepared p = prepare(torch, t);
    py::object dtype = default_mask.attr("dtype");

    // Nothing to prune in a weight without entries (no output or no input channels, as
    // PyTorch's container hands over once a whole layer is pruned).
    long long numel = -1;
    if (small_int(p.abs_W.attr("numel")(), numel) && numel == 0)
        return torch.attr("empty")(p.abs_W.attr("shape"), "dtype"_a = dtype,
                                   "device"_a = p.abs_W.attr("device"));

    if (!pyglue::compare(self.attr("block_size"), py::int_(0), Py_EQ)) {
        py::object block = block_mask(ns, self, p);
        // Written into a fresh contiguous tensor: the block mask is a view that may be
        // strided, and of the mask's own dtype already when that is bool.
        py::object out = torch.attr("empty")(p.abs_W.attr("shape"), "dtype"_a = dtype,
                                             "device"_a = p.abs_W.attr("device"));
        if (keeps_everything(default_mask)) return out.attr("copy_")(block);
        return keep_pruned(torch, block, default_mask, out);
    }

    // Element-wise: every output channel loses the entries below its own threshold.
    py::object rows = p.abs_W.attr("reshape")(p.och_size, -1);
    py::object row_len = rows.attr("shape")[py::int_(1)];
    py::object num_prune = pyglue::to_int(row_len * self.attr("pruning_rate"));
    if (pyglue::compare(num_prune, py::int_(0), Py_EQ)) {
        no_grad.release();  // the copy keeps whatever autograd state the caller's mask has
        if (deferred) mask = contiguous_copy(torch, default_mask);
        return mask.attr("to")("dtype"_a = dtype);
    }
    py::object idx_prune = pyglue::min(num_prune, row_len - py::int_(1));
    py::object threshold = sorted_column(torch, rows, idx_prune);
    return channel_mask(torch, p, threshold, default_mask, keeps_everything(default_mask));
}

}  // namespace sievemask
