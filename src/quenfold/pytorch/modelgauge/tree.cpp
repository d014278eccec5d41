// The statistics tree: one torchstat node per dotted prefix of the measured layers' names,
// the layer nodes carrying copies of the layers' recorded statistics.
#include "modelgauge.hpp"

namespace modelgauge {

namespace {

const char* const kTreeDoc =
    "Builds the statistics tree of the measured layers.\n"
    "\n"
    "    Args:\n"
    "        leaf_modules: OrderedDict from module name to measured layer\n"
    "    Returns:\n"
    "        StatTree whose layer nodes hold the statistics of the layers\n"
    "    ";

const char* const kScalarStatistics[] = {"parameter_quantity", "BaseMac", "CurrMac", "sparsity"};

// The tree of the measured layers' dotted names, the layer nodes carrying their statistics.
py::object convert_leaf_modules_to_stat_tree(const Namespace& ns, py::object leaf_modules) {
    pyglue::assert_that(
        [&] { return pyglue::isinstance(leaf_modules, ns["OrderedDict"]); });
    py::object get_parent_node =
        pyglue::import_from(ns, "torchstat.statistics", "get_parent_node");
    py::object stat_node = ns["StatNode"];
    py::object root = stat_node(py::arg("name") = "root", py::arg("parent") = py::none());
    py::str dot(".");
    for (py::handle item : leaf_modules.attr("items")()) {
        auto pair = unpack(item, 2);
        py::object module = pair[1];
        py::list names = pair[0].attr("split")(".");
        const Py_ssize_t parts = py::len(names);
        for (Py_ssize_t i = 0; i < parts; ++i) {
            py::object prefix = dot.attr("join")(names[py::slice(0, i + 1, 1)]);
            py::object parent = get_parent_node(root, prefix);
            py::object node =
                stat_node(py::arg("name") = prefix, py::arg("parent") = parent);
            parent.attr("add_child")(node);
            if (i != parts - 1) continue;
            // Copies, so the tree outlives the buffers it was read from.
            py::object input_shape =
                module.attr("input_shape").attr("cpu")().attr("numpy")().attr("tolist")();
            py::object output_shape =
                module.attr("output_shape").attr("cpu")().attr("numpy")().attr("tolist")();
            node.attr("input_shape") = input_shape;
            node.attr("output_shape") = output_shape;
            for (const char* name : kScalarStatistics) {
                node.attr(name) =
                    module.attr(name).attr("cpu")().attr("numpy")()[py::int_(0)];
            }
        }
    }
    return ns["StatTree"](root);
}

}  // namespace

void define_stat_tree(py::module_& m, const Namespace& ns) {
    pyglue::def(m, "convert_leaf_modules_to_stat_tree",
                [ns](py::object leaf_modules) {
                    return convert_leaf_modules_to_stat_tree(ns, std::move(leaf_modules));
                },
                py::arg("leaf_modules"), pyglue::annotations{{"leaf_modules", "OrderedDict"}},
                kTreeDoc);
}

}  // namespace modelgauge
