// quenfold.pytorch.pruning_utils.sievemask: block-structured magnitude pruning as a
// torch.nn.utils.prune method (KvqPrune, kvq_prune) and the mask word map
// (get_mask_map, align_ich_num).
#include "native.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Without its own docstring the class would show the base class's in help().
const char* const kClassDoc =
    "Block-structured magnitude pruning, as a torch.nn.utils.prune method.\n"
    "\n"
    "    Prunes a fully connected weight [out, in] or a convolution weight [out, in, kh, kw].\n"
    "    A word is `block_size` consecutive input channels of one output channel at one\n"
    "    kernel position; inside a word only the largest magnitudes survive, and the\n"
    "    `mac_group` consecutive words of a word group keep the same number of entries in\n"
    "    every output channel. How many is set by one threshold over the norms of all word\n"
    "    groups, so that the pruned share follows `amount`, the zero channels that pad the\n"
    "    input channels to whole word groups counted as pruned. With `block_size` 0 every\n"
    "    output channel is pruned on its own instead, by its own threshold.\n"
    "\n"
    "    Args:\n"
    "        amount: pruning rate, the fraction of the weights to prune\n"
    "        block_size: length of a word in input channels; 0 selects element-wise pruning\n"
    "        mac_group: number of consecutive words that share one keep count\n"
    "        peak_search: norm of a word over the output channels: \"L1\" the sum of\n"
    "            magnitudes, \"L2\" the sum of squared magnitudes, any other value the maximum\n"
    "        dim: not used by the mask; the axis attribute PyTorch's pruning container reads\n"
    "\n"
    "    Example:\n"
    "        >>> conv = torch.nn.Conv2d(64, 32, 3)\n"
    "        >>> method = KvqPrune.apply(conv, \"weight\", 0.5, 16, 2, \"L1\")  # conv.weight_mask\n"
    "    ";

}  // namespace

PYGLUE_MODULE(sievemask, m) {
    py::options options;
    options.disable_function_signatures();
    pyglue::Namespace ns(m);

    ns.bind("torch", py::module_::import("torch"));
    ns.bind("prune", py::module_::import("torch.nn.utils.prune"));

    pyglue::ClassBuilder kvq(m, "KvqPrune", py::make_tuple(ns["prune"].attr("BasePruningMethod")));
    kvq.doc(kClassDoc);
    // "global": on a second pruning PyTorch's container hands the method the whole weight
    // and the whole current mask. As "structured" it would drop the slices along `dim`
    // that are pruned throughout and let the method cut its words across the gaps (input
    // channels for the default -1) or hand it a weight without entries; the method keeps
    // the earlier zeros itself, so the whole weight gives the same mask as pruning the
    // masked weight directly.
    kvq.attr("PRUNING_TYPE", py::str("global"));
    kvq.method(
        "__init__",
        [](py::object self, py::object amount, py::object block_size, py::object mac_group,
           py::object peak_search, py::object dim) {
            self.attr("pruning_rate") = amount;
            self.attr("block_size") = block_size;
            self.attr("mac_group") = mac_group;
            self.attr("peak_search") = peak_search;
            self.attr("is_och_wise") = py::bool_(true);
            self.attr("dim") = dim;
        },
        py::arg("self"), py::arg("amount"), py::arg("block_size") = 0, py::arg("mac_group") = 1,
        py::arg("peak_search") = "L1", py::arg("dim") = -1,
        "Store the pruning rate `amount` and the block parameters; `dim` is kept as the\n"
        "axis attribute of PyTorch's structured methods (the container hands this method\n"
        "the whole weight).");
    kvq.method(
        "compute_mask",
        [ns](py::object self, py::object t, py::object default_mask) {
            return sievemask::compute_mask(ns, self, t, default_mask);
        },
        py::arg("self"), py::arg("t"), py::arg("default_mask"),
        "Compute the mask of `t`, element-wise or block-structured, in the dtype of\n"
        "`default_mask`.");
    kvq.classmethod(
        "apply",
        [ns](py::object cls, py::object module, py::object name, py::object amount,
             py::object block_size, py::object mac_group, py::object peak_search,
             py::object importance_scores) {
            return pyglue::super(ns["KvqPrune"], cls)
                .attr("apply")(module, name, "amount"_a = amount, "block_size"_a = block_size,
                               "mac_group"_a = mac_group, "peak_search"_a = peak_search,
                               "importance_scores"_a = importance_scores);
        },
        py::arg("cls"), py::arg("module"), py::arg("name"), py::arg("amount"),
        py::arg("block_size"), py::arg("mac_group"), py::arg("peak_search"),
        py::arg("importance_scores") = py::none(),
        "Prune `name` of `module` in place with a new KvqPrune and return the method\n"
        "object PyTorch installed.");
    kvq.finish();

    pyglue::def(m,
        "kvq_prune",
        [ns](py::object module, py::object name, py::object amount, py::object block_size,
             py::object mac_group, py::object peak_search, py::object importance_scores) {
            ns["KvqPrune"].attr("apply")(module, name, "amount"_a = amount,
                                         "block_size"_a = block_size, "mac_group"_a = mac_group,
                                         "peak_search"_a = peak_search,
                                         "importance_scores"_a = importance_scores);
            return module;
        },
        py::arg("module"), py::arg("name"), py::arg("amount"), py::arg("block_size") = 0,
        py::arg("mac_group") = 1, py::arg("peak_search") = "L1",
        py::arg("importance_scores") = py::none(),
        "Prune the parameter `name` of `module` in place with KvqPrune and return `module`.");
    pyglue::def(m,
        "get_mask_map",
        [ns](py::object mask, py::object block_size) {
            return sievemask::get_mask_map(ns, mask, block_size);
        },
        py::arg("mask"), py::arg("block_size"),
        "Return the word map of `mask` and print its two statistics lines.");
    py::object align = pyglue::def(m,
        "align_ich_num",
        [ns](py::object mask, py::object block_size, py::object pad_num) {
            return sievemask::align_ich_num(ns, mask, block_size, pad_num);
        },
        py::arg("mask"), py::arg("block_size"), py::arg("pad_num"),
        "Append `pad_num` zero input channels (last axis) to `mask`, none when `pad_num`\n"
        "equals `block_size`.");

    // get_mask_map's native path stands for this function's work; a function rebound
    // under its name is called instead.
    ns.bind("_own_align_ich_num", align);

    // Module-private: the native CPU path's switch (tests turn it off to run the
    // framework path on the same inputs), and which path a call would take.
    ns.bind("_native", py::bool_(true));
    pyglue::def(m,
        "_mask_path",
        [ns](py::object method, py::object t, py::object default_mask) {
            return sievemask::mask_path(ns, method, t, default_mask);
        },
        py::arg("method"), py::arg("t"), py::arg("default_mask"),
        "Return \"native\" or \"framework\": the path compute_mask takes for these inputs.");
    pyglue::def(m,
        "_openmp_team",
        [](bool allowed) { return sievemask::native::allow_team(allowed); },
        py::arg("allowed"),
        "Let the native path run on torch's OpenMP team or not; return the previous setting.");
    ns.bind("_torch_team_lookup", py::bool_(sievemask::native::looks_for_torch_team()));
    pyglue::def(m,
        "_thread_team",
        []() { return sievemask::native::thread_team(); },
        "Return the file of the OpenMP runtime whose team runs the native path's work, or\n"
        "\"threads\" when it runs on threads of its own.");
}
