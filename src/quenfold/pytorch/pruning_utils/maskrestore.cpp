// quenfold.pytorch.pruning_utils.maskrestore: loading a pruned state dictionary into a
// dense or pruned PyTorch model. A dense model first gets masks on the modules the
// dictionary names, so that its keys match; then PyTorch loads the dictionary. A call that
// fails, for whatever reason, leaves the model exactly as it found it.
#include <pyglue.hpp>
#include <quenfold/quenfold.hpp>

#include "model_record.hpp"

namespace py = pybind11;

namespace {

const char* const kModuleDoc = "Loading of pruned state dictionaries into PyTorch models.";

const char* const kMaskrestoreDoc =
    "Load the pruned state dictionary into the model.\n"
    "\n"
    "    Args:\n"
    "        model: A PyTorch model.\n"
    "        pruned_state_dict: A dict containing pruned parameters and persistent buffers.\n"
    "        strict: Whether to strictly enforce that the keys in `pruned_state_dict` match\n"
    "            the keys returned by the model's `state_dict()` function. Default: True.\n"
    "\n"
    "    Returns:\n"
    "        None\n"
    "\n"
    "    Notes:\n"
    "        | model  | pruned_state_dict | result                                         |\n"
    "        |--------|-------------------|------------------------------------------------|\n"
    "        | sparse | sparse            | pruned_state_dict is loaded into the model     |\n"
    "        | sparse | dense             | error: pruned_state_dict is not pruned         |\n"
    "        | dense  | sparse            | the model is pruned, then pruned_state_dict is |\n"
    "        |        |                   | loaded into it                                 |\n"
    "        | dense  | dense             | error: pruned_state_dict is not pruned         |\n"
    "    ";

}  // namespace

PYGLUE_MODULE(maskrestore, m) {
    m.doc() = kModuleDoc;
    pyglue::Namespace ns(m);

    ns.bind("torch", py::module_::import("torch"));
    pyglue::from_import(ns, "common", {"is_parallel", "is_pruned_state_dict", "is_pruned_model",
                        "collect_pruned_module_name", "attach_pruning_masks"}, 1);
    pyglue::from_import(ns, "quenfold.faultbook", {"QuenfoldError", "error_codes"});

    pyglue::def(m,
        "_validate_model",
        [ns](py::object model) {
            quenfold::validate_model(ns, model, "PT_LPSD_001", "PT_LPSD_002");
            return py::none();
        },
        py::arg("model"));

    pyglue::def(m,
        "_validate_pruned_state_dict",
        [ns](py::object pruned_state_dict) {
            if (!pyglue::isinstance(pruned_state_dict, ns["dict"]))
                quenfold::raise_coded(ns, "PT_LPSD_003");
            if (!pyglue::truthy(ns["is_pruned_state_dict"](pruned_state_dict)))
                quenfold::raise_coded(ns, "PT_LPSD_004");
            return py::none();
        },
        py::arg("pruned_state_dict"));

    pyglue::def(m,
        "maskrestore",
        [ns](py::object model, py::object pruned_state_dict, py::object strict) {
            ns["_validate_model"](model);
            ns["_validate_pruned_state_dict"](pruned_state_dict);
            // PyTorch writes every matching tensor before it reports keys that do not
            // match, so the values are recorded too (a copy of the model's tensors).
            const quenfold::ModelRecord record(model, quenfold::ModelRecord::kWithValues);
            pyglue::try_except(
                [&] {
                    if (!pyglue::truthy(ns["is_pruned_model"](model))) {
                        py::object pruned_module_name =
                            ns["collect_pruned_module_name"](pruned_state_dict);
                        ns["attach_pruning_masks"](model, pruned_module_name);
                    }
                    // Missing and unexpected keys that a non-strict load skipped are not
                    // reported.
                    return quenfold::run_or_raise(ns, "PT_LPSD_005", [&] {
                        return model.attr("load_state_dict")(pruned_state_dict,
                                                             py::arg("strict") = strict);
                    });
                },
                [&](const py::error_already_set&) { record.restore(); });
            return py::none();
        },
        py::arg("model"), py::arg("pruned_state_dict"), py::arg("strict") = true,
        kMaskrestoreDoc);
}
