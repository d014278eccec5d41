// quenfold.pytorch.pruning_utils.sievemask: block-structured magnitude pruning as a
// torch.nn.utils.prune method (KvqPrune, kvq_prune) and the mask word map
// (get_mask_map, align_ich_num).
#include "sievemask.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

PYGLUE_MODULE(sievemask, m) {
    py::options options;
    options.disable_function_signatures();
    pyglue::Namespace ns(m);

    ns.bind("torch", py::module_::import("torch"));
    ns.bind("prune", py::module_::import("torch.nn.utils.prune"));

    pyglue::ClassBuilder kvq(m, "KvqPrune", py::make_tuple(ns["prune"].attr("BasePruningMethod")));
    kvq.attr("PRUNING_TYPE", py::str("structured"));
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
        py::arg("peak_search") = "L1", py::arg("dim") = -1);
    kvq.method(
        "compute_mask",
        [ns](py::object self, py::object t, py::object default_mask) {
            return sievemask::compute_mask(ns, self, t, default_mask);
        },
        py::arg("self"), py::arg("t"), py::arg("default_mask"));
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
        py::arg("importance_scores") = py::none());
    kvq.finish();

    m.def(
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
        py::arg("importance_scores") = py::none());
    m.def(
        "get_mask_map",
        [ns](py::object mask, py::object block_size) {
            return sievemask::get_mask_map(ns, mask, block_size);
        },
        py::arg("mask"), py::arg("block_size"));
    m.def(
        "align_ich_num",
        [ns](py::object mask, py::object block_size, py::object pad_num) {
            return sievemask::align_ich_num(ns, mask, block_size, pad_num);
        },
        py::arg("mask"), py::arg("block_size"), py::arg("pad_num"));

    // Module-private: the native CPU path's switch, and which path a call would take.
    ns.bind("_native", py::bool_(true));
    m.def(
        "_mask_path",
        [ns](py::object method, py::object t, py::object default_mask) {
            return sievemask::mask_path(ns, method, t, default_mask);
        },
        py::arg("method"), py::arg("t"), py::arg("default_mask"));
}
