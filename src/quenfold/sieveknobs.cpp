// quenfold.sieveknobs: the process-wide holder of the block-pruning parameters.
#include <pyglue.hpp>

namespace py = pybind11;

namespace {

const char* const kClassDoc = "SieveKnobs service: the process-wide block-pruning parameters.";

const char* const kSetDoc =
    "Set the parameters of the pruning function.\n"
    "\n"
    "    Args:\n"
    "        block_size: number of feature values input at the same time\n"
    "        mac_group: number of MACs given the same pruning rate\n"
    "        peak_search: kind of norm\n"
    "        dim: number of additional paddings\n"
    "    Returns:\n"
    "        None\n";

// SieveKnobs.get_instance: always names the class through the module-level name
// `SieveKnobs` (normally the class defined below), so that a subclass or an instance
// reaches the one instance. Each mention of the name is a lookup of its own, as in
// `if SieveKnobs.__instance is None: SieveKnobs.__instance = SieveKnobs()`.
py::object get_instance(const pyglue::Namespace& ns) {
    if (pyglue::is_none(ns["SieveKnobs"].attr("_SieveKnobs__instance"))) {
        py::object instance = ns["SieveKnobs"]();
        ns["SieveKnobs"].attr("_SieveKnobs__instance") = instance;
    }
    return ns["SieveKnobs"].attr("_SieveKnobs__instance");
}

// SieveKnobs.set_sieveknobs: all four values stored as passed, the defaults included.
void set_sieveknobs(py::object self, py::object block_size, py::object mac_group,
                    py::object peak_search, py::object dim) {
    self.attr("block_size") = block_size;
    self.attr("mac_group") = mac_group;
    self.attr("peak_search") = peak_search;
    self.attr("dim") = dim;
}

}  // namespace

PYGLUE_MODULE(sieveknobs, m) {
    pyglue::Namespace ns(m);

    pyglue::ClassBuilder knobs(m, "SieveKnobs");
    knobs.doc(kClassDoc)
        .attr("_SieveKnobs__instance", py::none())
        .attr("mac_group", py::int_(1))
        .attr("peak_search", py::str("L1"))
        .attr("dim", py::int_(-1));

    knobs.staticmethod("get_instance", [ns]() { return get_instance(ns); });
    knobs.method("set_sieveknobs", &set_sieveknobs, py::arg("self"), py::arg("block_size"),
                 py::arg("mac_group") = 1, py::arg("peak_search") = "L1", py::arg("dim") = 1,
                 kSetDoc);
    knobs.method(
        "get_block_size", [](py::object self) { return self.attr("block_size"); },
        py::arg("self"), "Get block_size.\n\n    Returns:\n        block_size\n");
    knobs.method(
        "get_mac_group", [](py::object self) { return self.attr("mac_group"); },
        py::arg("self"), "Get mac_group.\n\n    Returns:\n        mac_group\n");
    knobs.method(
        "get_peak_search", [](py::object self) { return self.attr("peak_search"); },
        py::arg("self"), "Get peak_search.\n\n    Returns:\n        peak_search\n");
    knobs.method(
        "get_dim", [](py::object self) { return self.attr("dim"); }, py::arg("self"),
        "Get dim.\n\n    Returns:\n        dim\n");
    knobs.finish();
}
