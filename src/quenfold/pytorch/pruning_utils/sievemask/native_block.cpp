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

#include <stdexcept>

namespace sievemask::native {

using namespace pybind11::literals;

namespace {

// Whether v is dense with its dimensions nested in `order` (innermost first); dimensions
// of size 1 may have any stride.
bool dense_in(const View& v, const int (&order)[4]) {
    int64_t expected = 1;
    for (int d : order) {
        if (v.shape[d] != 1 && v.stride[d] != expected) return false;
        expected *= v.shape[d];
    }
    return true;
}

constexpr int kStandard[4] = {3, 2, 1, 0};
constexpr int kChannelsLast[4] = {1, 3, 2, 0};

void plain_view(const py::object& torch, const py::object& x, View& v) {
    if (!read_view(torch, x, v)) throw std::runtime_error("sievemask: a fresh tensor is not plain");
}

}  // namespace

bool plan_blocks(const py::object& torch, const py::object& self, const py::object& t,
                 const View& w, int64_t block_size, BlockPlan& plan) {
    if (block_size < 1 || block_size > kLongestWord) return false;
    long long mac_group = 0;
    if (!small_int(self.attr("mac_group"), mac_group) || mac_group < 1 || mac_group > (int64_t{1} << 40))
        return false;
    // The norm selector is compared with "L1" and "L2": only a str compares without code
    // of its own.
    plan.peak_search = self.attr("peak_search");
    if (!PyUnicode_CheckExact(plan.peak_search.ptr())) return false;
    py::object rate = self.attr("pruning_rate");
    if (!PyFloat_CheckExact(rate.ptr()) && !PyLong_CheckExact(rate.ptr())) return false;

    // The framework reads the words from |t| channels-last; the native path reads the
    // layouts whose sorted words it knows to be contiguous or word-major.
    const bool standard = dense_in(w, kStandard);
    if (!standard && !(w.ndim == 4 && dense_in(w, kChannelsLast))) return false;
    const int64_t ich = w.shape[1], group = block_size * mac_group;
    plan.block_size = block_size;
    plan.mac_group = mac_group;
    plan.pad_num = group - ich % group;
    const bool padded = plan.padded();
    plan.per_pos = (ich + (padded ? plan.pad_num : 0)) / block_size;
    // A huge mac_group pads far beyond the weight; every thread would hold a channel of it.
    if (plan.per_pos * block_size > std::max<int64_t>(2 * ich, int64_t{1} << 16)) return false;
    plan.word_major = standard && !padded && w.shape[2] * w.shape[3] > 1 && plan.per_pos == 1;
    // Padding joins the framework's default dtype to the weight's: only a weight that
    // keeps its dtype there is sorted natively.
    py::object dtype = t.attr("dtype");
    if (padded &&
        !pyglue::is_(torch.attr("promote_types")(dtype, torch.attr("get_default_dtype")()), dtype))
        return false;
    return true;
}

py::object block_mask(const py::object& torch, const py::object& self, const py::object& t,
                      const py::object& default_mask, const View& w, const View& proposed,
                      const BlockPlan& plan) {
    const int64_t och = w.shape[0], bs = plan.block_size;
    const int64_t count = w.shape[2] * w.shape[3] * plan.per_pos;
    py::object mask = torch.attr("empty")(t.attr("shape"), "dtype"_a = default_mask.attr("dtype"));
    View out;
    plain_view(torch, mask, out);

    py::tuple shape = py::make_tuple(och, count, bs);
    const int64_t word_step = plan.word_major ? 1 : bs, entry_step = plan.word_major ? count : 1;
    py::tuple strides = py::make_tuple(count * bs, word_step, entry_step);
    py::object sorted;
    if (!plan.padded() && element_size(out.dtype) == element_size(w.dtype))
        sorted = mask.attr("view")(t.attr("dtype")).attr("as_strided")(shape, strides);
    else
        sorted = torch.attr("empty_strided")(shape, strides, "dtype"_a = t.attr("dtype"));
    View into;
    plain_view(torch, sorted, into);

    Words ws{w, bs, plan.per_pos};
    const Network pairs = sorting_network(static_cast<int>(bs));
    const int threads = intra_op_threads(torch);
    const int64_t grain = std::max<int64_t>(1, entries_per_thread() / (count * bs));
    {
        py::gil_scoped_release release;
        with_keys(w.dtype, [&](auto keys) {
            using K = typename decltype(keys)::Key;
            parallel_for(och, threads, grain, [&](int64_t b, int64_t e) {
                sort_words<K>(ws, keys, pairs, into, b, e);
            });
        });
    }

    // The L2 norm squares the sorted words in place; the others leave them as they are,
    // and the second pass reads its thresholds from them.
    const bool squared = pyglue::compare(plan.peak_search, py::str("L2"), Py_EQ);
    py::object norm = word_norm(torch, sorted, plan.peak_search, true);
    py::object norm_peak = keep_counts(torch, self, norm, py::int_(bs * plan.mac_group),
                                       py::int_(plan.pad_num), py::int_(w.shape[1]),
                                       py::int_(w.shape[2]), py::int_(w.shape[3]));
    py::object prune = (py::int_(bs) - norm_peak.attr("to")(torch.attr("int64"))).attr("contiguous")();
    View counts;
    plain_view(torch, prune, counts);
    if (counts.dtype != Dtype::i64 || counts.ndim != 1 || counts.shape[0] != count)
        throw std::runtime_error("sievemask: unexpected keep counts");
    const auto* pruned = reinterpret_cast<const int64_t*>(counts.data);
    const View* thresholds = squared ? nullptr : &into;
    {
        py::gil_scoped_release release;
        with_keys(w.dtype, [&](auto keys) {
            using K = typename decltype(keys)::Key;
            with_nonzero_bits(proposed.dtype, [&](auto bits) {
                with_element_size(out.dtype, [&](auto size) {
                    parallel_for(och, threads, grain, [&](int64_t b, int64_t e) {
                        mask_words<K, decltype(size)::value>(ws, keys, pruned, thresholds, pairs, proposed,
                                                             bits, out, b, e);
                    });
                });
            });
        });
    }
    return mask;
}

}  // namespace sievemask::native
