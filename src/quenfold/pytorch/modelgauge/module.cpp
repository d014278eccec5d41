// quenfold.pytorch.modelgauge: per-layer statistics of a PyTorch model (shapes, parameters,
// sparsity, multiply-accumulate counts before and after pruning), measured in one forward
// pass and returned as a pandas table. This file holds the module body and its entry,
// get_model_info; the run, the hook, the measures, the tree and the table have their own.
#include "modelgauge.hpp"

namespace modelgauge {

namespace {

const char* const kGetModelInfoDoc =
    "Gets information on the model, such as its number of parameters.\n"
    "\n"
    "    Args:\n"
    "        model: PyTorch model\n"
    "        input_size: input size of the model as a list of tuples in the order (batch\n"
    "            size, channels, height, width), like [(B, C, H, W)], one tuple per argument\n"
    "            of the model's forward(); usable only when forward() takes tensors\n"
    "        input_data: arguments of the model's forward pass, a list or a dict, like\n"
    "            [torch.randn(B, C, H, W)] or {\"x\": torch.randn(B, C, H, W)}\n"
    "        Exactly one of `input_size` and `input_data` must be set.\n"
    "        **kwargs: keyword arguments; mode: \"train\" or \"eval\" (default \"eval\")\n"
    "    Returns:\n"
    "        DataFrame listing, per layer, the input shape, the output shape, the number of\n"
    "        parameters, the sparsity and the multiply-accumulate counts before and after\n"
    "        pruning\n"
    "    ";

// `import <module> [as <alias>]` of a top-level module.
void import_module(const Namespace& ns, const char* module, const char* alias = nullptr) {
    ns.bind(alias ? alias : module, ns["__import__"](module, ns.dict(), py::none(), py::none(), 0));
}

// _validate_model, _validate_inputs and CModelStat are looked up at call time; unless
// rebound they are validate_model() and validate_inputs() of validate.cpp and the class of
// stat.cpp.
py::object get_model_info(const Namespace& ns, py::object model, py::object input_size,
                          py::object input_data, const py::kwargs& kwargs) {
    py::object mode = kwargs.contains("mode") ? py::object(kwargs["mode"]) : py::str("eval");
    ns["_validate_model"](model);
    ns["_validate_inputs"](input_size, input_data);
    py::object stat = ns["CModelStat"](model, input_size, input_data, mode);
    return stat.attr("get_report")();
}

}  // namespace

void define_get_model_info(py::module_& m, const Namespace& ns) {
    pyglue::def(m, "get_model_info",
                [ns](py::object model, py::object input_size, py::object input_data,
                     py::kwargs kwargs) {
                    return get_model_info(ns, std::move(model), std::move(input_size),
                                          std::move(input_data), kwargs);
                },
                py::arg("model"), py::arg("input_size") = py::none(),
                py::arg("input_data") = py::none(),
                pyglue::annotations{{"model", "torch.nn.Module"},
                                    {"input_size", "Union[INPUT_SIZE_TYPE, None]"},
                                    {"input_data", "Union[INPUT_DATA_TYPE, None]"},
                                    {"return", "pd.core.frame.DataFrame"}},
                kGetModelInfoDoc);
}

}  // namespace modelgauge

PYGLUE_MODULE(modelgauge, m) {
    using namespace modelgauge;
    Namespace ns(m);

    pyglue::from_import(ns, "collections", {"OrderedDict"});
    pyglue::from_import(ns, "typing", {"List", "Union", "Iterator", "Any"});
    import_module(ns, "torch");
    import_module(ns, "torchstat");
    pyglue::from_import(ns, "torch", {"nn"});
    pyglue::from_import(ns, "torchstat", {"ModelHook", "StatTree", "StatNode"});
    import_module(ns, "numpy", "np");
    import_module(ns, "pandas", "pd");
    pyglue::from_import(ns, "pruning_utils",
                {"INPUT_SIZE_TYPE", "INPUT_DATA_TYPE", "generate_inputs", "is_parallel"}, 1);
    pyglue::from_import(ns, "quenfold.faultbook", {"QuenfoldError", "error_codes"});

    // Process-wide, and only once every import above has succeeded.
    py::object set_option = ns["pd"].attr("set_option");
    set_option("display.width", 1000);
    set_option("display.max_rows", 10000);
    set_option("display.max_columns", 10000);

    define_get_model_info(m, ns);
    define_model_stat(m, ns);
    define_model_hook(m, ns);
    define_stat_tree(m, ns);
    define_report(m, ns);
    define_measures(m, ns);
    define_validators(m, ns);
}
