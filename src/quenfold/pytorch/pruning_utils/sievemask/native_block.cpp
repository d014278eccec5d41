// KvqPrune.compute_mask over CPU tensor memory, block-structured. Two passes over the
// weight with the framework's reductions between them: the words are sorted into a
// tensor laid out as the framework's sort lays its result out, so that the word norms
// come from the framework's own sum over the same values in the same order; the keep
// counts follow from the norms exactly as on the framework path; the mask is then written
// in the weight's memory order, each entry against its word's threshold. When the mask
// has the weight's element size and no channel is padded, the sorted words live in the
// mask's own memory until the second pass overwrites it, so the mask is all the memory
// the call holds above small buffers.
#include "native_words.hpp"

#include <optional>
#include <stdexcept>

namespace sievemask::native {

using namespace pybind11::literals;

namespace {

py::tuple sizes(const View& v) {
    py::tuple shape(v.ndim);
    for (int d = 0; d < v.ndim; ++d) shape[d] = py::int_(v.shape[d]);
    return shape;
}

}  // namespace

bool plan_blocks(const py::object& torch, const py::object& self, const Operand& weight,
                 const py::object& block_size, const py::object& rate, BlockPlan& plan) {
    const View& w = weight.view;
    long long bs = 0;
    if (!small_int(block_size, bs) || bs < 1 || bs > kLongestWord) return false;
    long long mac_group = 0;
    py::object mac_group_knob;
    if (!plain_attribute(self, "mac_group", mac_group_knob) || !small_int(mac_group_knob, mac_group) ||
        mac_group < 1 || mac_group > (int64_t{1} << 40))
        return false;
    // The norm selector is compared with "L1" and "L2": only a str compares without code
    // of its own.
    if (!plain_attribute(self, "peak_search", plan.peak_search) || !PyUnicode_CheckExact(plan.peak_search.ptr()))
        return false;
    plan.knobs = CountKnobs{rate, block_size, mac_group_knob};

    // The framework reads the words from |t| channels-last; the native path reads the
    // layouts whose sorted words it knows to be contiguous or word-major.
    const bool standard = dense_in(w, {3, 2, 1, 0});
    if (!standard && !(w.ndim == 4 && dense_in(w, {1, 3, 2, 0}))) return false;
    const int64_t ich = w.shape[1], group = bs * mac_group;
    plan.block_size = bs;
    plan.mac_group = mac_group;
    plan.pad_num = group - ich % group;
    const bool padded = plan.padded();
    plan.per_pos = (ich + (padded ? plan.pad_num : 0)) / bs;
    // A huge mac_group pads far beyond the weight; every thread would hold a channel of it.
    if (plan.per_pos * bs > std::max<int64_t>(2 * ich, int64_t{1} << 16)) return false;
    plan.word_major = standard && !padded && w.shape[2] * w.shape[3] > 1 && plan.per_pos == 1;
    // Padding joins the framework's default dtype to the weight's: only a weight that
    // keeps its dtype there is sorted natively.
    py::object dtype = weight.tensor.attr("dtype");
    if (padded &&
        !pyglue::is_(torch.attr("promote_types")(dtype, torch.attr("get_default_dtype")()), dtype))
        return false;
    return true;
}

std::optional<py::object> block_mask(const py::object& torch, Operand& w, Operand& proposed,
                                     const BlockPlan& plan, int threads) {
    const View& wv = w.view;
    const int64_t och = wv.shape[0], bs = plan.block_size;
    const int64_t count = wv.shape[2] * wv.shape[3] * plan.per_pos;
    py::object mask = torch.attr("empty")(sizes(wv), "dtype"_a = proposed.tensor.attr("dtype"),
                                          "device"_a = "cpu");
    Operand out = fresh_operand(torch, mask);

    py::tuple shape = py::make_tuple(och, count, bs);
    const int64_t word_step = plan.word_major ? 1 : bs, entry_step = plan.word_major ? count : 1;
    py::tuple strides = py::make_tuple(count * bs, word_step, entry_step);
    py::object dtype = w.tensor.attr("dtype"), sorted;
    if (!plan.padded() && element_size(out.view.dtype) == element_size(wv.dtype))
        sorted = mask.attr("view")(dtype).attr("as_strided")(shape, strides);
    else
        sorted = torch.attr("empty_strided")(shape, strides, "dtype"_a = dtype, "device"_a = "cpu");
    Operand into = fresh_operand(torch, sorted);

    const Network pairs = sorting_network(static_cast<int>(bs));
    const int64_t grain = std::max<int64_t>(1, entries_per_thread() / (count * bs));
    if (!take_data(torch, {&w, &proposed, &out, &into})) return std::nullopt;
    Words ws{w.view, bs, plan.per_pos};
    {
        py::gil_scoped_release release;
        with_keys(wv.dtype, [&](auto keys) {
            using K = typename decltype(keys)::Key;
            parallel_for(och, threads, grain, [&](int64_t b, int64_t e) {
                sort_words<K>(ws, keys, pairs, into.view, b, e);
            });
        });
    }

    // The framework's reductions run on tensors of this call only, with the knobs read
    // in the plan; the pointers taken above stay valid as long as the storages hold
    // their memory, which is checked again before the second pass.
    // The L2 norm squares the sorted words in place; the others leave them as they are,
    // and the second pass reads its thresholds from them.
    const bool squared = pyglue::compare(plan.peak_search, py::str("L2"), Py_EQ);
    py::object norm = word_norm(torch, sorted, plan.peak_search, true);
    py::object norm_peak = keep_counts(torch, plan.knobs, norm, py::int_(bs * plan.mac_group),
                                       py::int_(plan.pad_num), py::int_(wv.shape[1]),
                                       py::int_(wv.shape[2]), py::int_(wv.shape[3]));
    py::object prune = (py::int_(bs) - norm_peak.attr("to")(torch.attr("int64"))).attr("contiguous")();
    Operand counts = fresh_operand(torch, prune);
    if (counts.view.dtype != Dtype::i64 || counts.view.ndim != 1 || counts.view.shape[0] != count)
        throw std::runtime_error("sievemask: unexpected keep counts");
    if (!take_data(torch, {&counts}) || !still_held({&w, &proposed, &out, &into})) return std::nullopt;
    const auto* pruned = reinterpret_cast<const int64_t*>(counts.view.data);
    const View* thresholds = squared ? nullptr : &into.view;
    {
        py::gil_scoped_release release;
        with_keys(wv.dtype, [&](auto keys) {
            using K = typename decltype(keys)::Key;
            with_nonzero_bits(proposed.view.dtype, [&](auto bits) {
                with_element_size(out.view.dtype, [&](auto size) {
                    parallel_for(och, threads, grain, [&](int64_t b, int64_t e) {
                        mask_words<K, decltype(size)::value>(ws, keys, pruned, thresholds, pairs, proposed.view,
                                                             bits, out.view, b, e);
                    });
                });
            });
        });
    }
    return mask;
}

}  // namespace sievemask::native
