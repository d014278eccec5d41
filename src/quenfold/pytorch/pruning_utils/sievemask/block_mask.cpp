// The block-structured path of KvqPrune.compute_mask: pruning inside words of
// `block_size` consecutive input channels, all words of a `mac_group` sharing one keep
// count, the keep counts set by one threshold over the folded norms of all groups.
#include "sievemask.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace sievemask {

using namespace pybind11::literals;

std::vector<std::pair<int, int>> sorting_network(int n) {
    std::vector<std::pair<int, int>> pairs;
    for (int p = 1; p < n; p *= 2)
        for (int k = p; k >= 1; k /= 2)
            for (int j = k % p; j <= n - 1 - k; j += 2 * k)
                for (int i = 0; i <= std::min(k - 1, n - j - k - 1); ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) pairs.emplace_back(i + j, i + j + k);
    return pairs;
}

namespace {

py::object all() { return py::slice(py::none(), py::none(), py::none()); }

// `norm_sort[idx]` of the folded norms sorted ascending, by selection. An index outside
// the tensor (a strongly negative rate) takes the sorted route so that the framework
// raises its own index error.
py::object sorted_element(const py::object& torch, const py::object& flat, const py::object& idx) {
    long long len = 0, i = 0;
    if (small_int(flat.attr("shape")[py::int_(0)], len) && small_int(idx, i) && i >= -len &&
        i < len) {
        long long k = (i >= 0 ? i : len + i) + 1;
        return torch.attr("kthvalue")(flat, k).attr("values");
    }
    return torch.attr("sort")(flat).attr("values")[idx];
}

// Below this many entries per compare-exchange a plain sort is cheaper than a network
// (each exchange is two whole-tensor operations of fixed cost).
constexpr long long kEntriesPerExchange = 2048;
constexpr long long kLargestNetwork = 16;

// `torch.sort(abs_W3).values`: every word sorted ascending. Short words of a large weight
// go through a sorting network of element-wise minimum/maximum over word columns, which
// yields the same values and, stacked back, the same contiguous layout as the sort.
// Minimum and maximum propagate NaN where the sort puts it last: the caller detects
// that (see block_mask) and sorts instead.
py::object network_sort(const py::object& torch, const py::object& abs_W3, long long block_size) {
    auto pairs = sorting_network(static_cast<int>(block_size));
    py::object rows = abs_W3.attr("reshape")(-1, block_size);
    std::vector<py::object> cols;
    for (long long i = 0; i < block_size; ++i) cols.push_back(rows.attr("select")(1, i));
    py::object minimum = torch.attr("minimum"), maximum = torch.attr("maximum");
    for (const auto& [i, j] : pairs) {
        py::object lo = minimum(cols[i], cols[j]);
        cols[j] = maximum(cols[i], cols[j]);
        cols[i] = lo;
    }
    py::list stacked;
    for (const auto& c : cols) stacked.append(c);
    return torch.attr("stack")(stacked, "dim"_a = 1).attr("reshape")(abs_W3.attr("shape"));
}

// The word length when the words are worth a network, 0 when they are sorted. Only on
// one intra-op thread: with several, every exchange is a parallel region of its own and
// their joins (ruinous when the cores are shared) cost more than the one parallel sort.
long long network_length(const py::object& torch, const py::object& abs_W3,
                         const py::object& block_size) {
    long long bs = 0, numel = 0, threads = 0;
    if (!small_int(block_size, bs) || bs < 1 || bs > kLargestNetwork) return 0;
    if (!small_int(torch.attr("get_num_threads")(), threads) || threads != 1) return 0;
    // The sort keeps the strides of its input, and the norms' sums follow the layout.
    if (!pyglue::truthy(abs_W3.attr("is_contiguous")())) return 0;
    if (!small_int(abs_W3.attr("numel")(), numel)) return 0;
    long long exchanges = static_cast<long long>(sorting_network(static_cast<int>(bs)).size());
    return numel >= kEntriesPerExchange * std::max(exchanges, 1LL) ? bs : 0;
}

}  // namespace

py::object word_norm(const py::object& torch, const py::object& W3_sort,
                     const py::object& peak_search, bool scratch) {
    if (pyglue::compare(peak_search, py::str("L1"), Py_EQ))
        return torch.attr("sum")(W3_sort, "axis"_a = 0);
    if (pyglue::compare(peak_search, py::str("L2"), Py_EQ)) {
        py::object squares = scratch ? W3_sort.attr("square_")() : torch.attr("square")(W3_sort);
        return torch.attr("sum")(squares, "axis"_a = 0);
    }
    // The maximum is exact: amax gives max's values without building its indices.
    if (scratch) return W3_sort.attr("amax")("dim"_a = 0);
    return torch.attr("max")(W3_sort, "axis"_a = 0).attr("values");
}

py::object keep_counts(const py::object& torch, const CountKnobs& knobs, const py::object& norm,
                       const py::object& block_size2, const py::object& pad_num,
                       const py::object& ich_size, const py::object& k1_size,
                       const py::object& k2_size) {
    // Folded over the words of each group: [G, block_size].
    py::object norm_fold = norm.attr("reshape")(-1, knobs.mac_group, knobs.block_size)
                               .attr("sum")("axis"_a = 1);
    py::object flat = norm_fold.attr("reshape")(-1);

    // Keep counts: the folded norms below the threshold are dropped, the pad weights
    // counted among the pruned ones.
    py::object num_prune = pyglue::to_int((pyglue::mod(pad_num, block_size2) + ich_size * knobs.pruning_rate) *
                                  k1_size * k2_size / knobs.mac_group);
    py::object idx_prune = pyglue::min(num_prune, py::int_(py::len(flat)) - py::int_(1));
    py::object norm_threshold = pyglue::max(sorted_element(torch, flat, idx_prune), py::float_(1e-10));
    py::object norm_fold_mask = pyglue::rich_compare(norm_fold, norm_threshold, Py_GE);
    py::object norm_fold_peak = torch.attr("count_nonzero")(norm_fold_mask, "axis"_a = 1);

    // The keep count of every word position.
    py::object temp = torch.attr("zeros")(norm_fold.attr("shape")[py::int_(0)], knobs.mac_group,
                                          "device"_a = norm_fold_peak.attr("device"));
    return (temp + norm_fold_peak.attr("unsqueeze")(-1)).attr("reshape")(-1);
}

namespace {

// Word thresholds, [och, W]: for every word the `num_prune`-th smallest magnitude (0 when
// nothing is pruned), `num_prune` being one count per word position. One gather over all
// words; the thresholds keep the dtype of the sorted words, so an entry equal to its
// threshold compares equal in every dtype.
py::object word_thresholds(const py::object& torch, const py::object& W3_sort,
                           const py::object& num_prune) {
    py::object shape = W3_sort.attr("shape");
    py::object och = shape[py::int_(0)], words = shape[py::int_(1)];
    py::object idx = (num_prune - py::int_(1)).attr("clamp")("min"_a = 0);
    idx = idx.attr("reshape")(1, words, 1).attr("expand")(och, words, 1);
    py::object threshold = torch.attr("gather")(W3_sort, 2, idx).attr("squeeze")(2);
    return threshold.attr("masked_fill_")(pyglue::rich_compare(num_prune, py::int_(0), Py_EQ).attr("reshape")(1, words), 0);
}

// The same thresholds position by position, for a `block_size` that is not a plain int:
// its own subtraction and indexing then apply exactly as written.
py::object word_thresholds_by_position(const py::object& torch, const py::object& W3_sort,
                                       const py::object& norm_peak,
                                       const py::object& block_size) {
    py::object lead = W3_sort.attr("shape")[py::slice(0, 2, 1)];
    py::object device = W3_sort.attr("device");
    py::object pad = torch.attr("zeros")(lead + py::make_tuple(1), "device"_a = device);
    py::object W3_sort2 = torch.attr("cat")(py::make_tuple(pad, W3_sort), "dim"_a = 2);
    py::object threshold =
        torch.attr("zeros")(lead, "device"_a = device, "dtype"_a = W3_sort2.attr("dtype"));
    py::object count = W3_sort2.attr("shape")[py::int_(1)];
    for (py::object i = py::int_(0); pyglue::compare(i, count, Py_LT); i = i + py::int_(1)) {
        py::object num_prune = block_size - pyglue::to_int(norm_peak[i].attr("item")());
        threshold[py::make_tuple(all(), i)] =
            W3_sort2[py::make_tuple(all(), i, num_prune)].attr("reshape")(-1);
    }
    return threshold;
}

}  // namespace

py::object block_mask(const pyglue::Namespace& ns, const py::object& self, const Prepared& p) {
    py::object torch = ns["torch"];

    // Pad channels: zero input channels up to a whole number of word groups.
    py::object abs_W3 = p.abs_W2;
    py::object block_size2 = self.attr("block_size") * self.attr("mac_group");
    py::object pad_num = block_size2 - pyglue::mod(p.ich_size, block_size2);
    const bool padded = pyglue::compare(pad_num, block_size2, Py_NE);
    if (padded) {
        py::object pad = torch.attr("zeros")(
            dims(abs_W3, 0, 3) + py::make_tuple(pad_num),
            "device"_a = abs_W3.attr("device"));
        abs_W3 = torch.attr("cat")(py::make_tuple(abs_W3, pad), "dim"_a = 3);
    }

    // Words, each sorted ascending: [och, W, block_size].
    abs_W3 = abs_W3.attr("reshape")(p.och_size, -1, self.attr("block_size"));
    const long long network = network_length(torch, abs_W3, self.attr("block_size"));
    py::object W3_sort = network ? network_sort(torch, abs_W3, network)
                                 : torch.attr("sort")(abs_W3).attr("values");

    // One norm per word position and sort position, over all output channels. Every
    // norm keeps a NaN of its column, so a NaN-free norm vouches for the network.
    py::object peak_search = self.attr("peak_search");
    py::object norm = word_norm(torch, W3_sort, peak_search, false);
    if (network && pyglue::truthy(norm.attr("isnan")().attr("any")())) {
        W3_sort = torch.attr("sort")(abs_W3).attr("values");
        norm = word_norm(torch, W3_sort, peak_search, false);
    }

    const CountKnobs knobs{self.attr("pruning_rate"), self.attr("block_size"), self.attr("mac_group")};
    py::object norm_peak = keep_counts(torch, knobs, norm, block_size2, pad_num, p.ich_size, p.k1_size, p.k2_size);

    py::object block_size = self.attr("block_size");
    py::object threshold;
    if (PyLong_CheckExact(block_size.ptr()))
        threshold = word_thresholds(torch, W3_sort,
                                    block_size - norm_peak.attr("to")(torch.attr("int64")));
    else
        threshold = word_thresholds_by_position(torch, W3_sort, norm_peak, block_size);

    // Entries strictly above their word threshold survive; back to the weight's layout.
    py::object mask = pyglue::rich_compare(abs_W3, threshold[py::make_tuple(py::ellipsis(), py::none())], Py_GT);
    mask = mask.attr("reshape")(p.och_size, p.k1_size, p.k2_size, -1);
    if (padded)
        mask = mask[py::make_tuple(all(), all(), all(), py::slice(py::none(), p.ich_size, py::none()))];
    mask = mask.attr("permute")(0, 3, 1, 2);
    if (p.is_fc) mask = mask.attr("reshape")(p.och_size, p.ich_size);
    return mask;
}

}  // namespace sievemask
