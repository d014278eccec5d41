// quenfold.pytorch.pruning_utils.twinmaker: deep copy of a dense or pruned PyTorch model.
//
// A pruned model is copied with its masks taken off, so that the copy is made of plain
// parameters; the input is then given back exactly what it had (the same mask, hook and
// parameter objects, hooks in their order, no tensor written into), also when the copy
// fails, and only then does the copy get the masks and values of the input's state dictionary.
#include <pyglue.hpp>
#include <quenfold/quenfold.hpp>

#include "model_record.hpp"

namespace py = pybind11;

namespace {

const char* const kModuleDoc = "Deep copy of dense and pruned PyTorch models.";

const char* const kTwinmakerDoc =
    "Deep copy the model\n"
    "\n"
    "    Args:\n"
    "        model: A PyTorch model.\n"
    "\n"
    "    Returns:\n"
    "        copied_model: The deep-copied model.\n"
    "    ";

py::object copy_pruned(const pyglue::Namespace& ns, py::object model) {
    py::object pruned_state_dict = model.attr("state_dict")();
    py::object pruned_module_name = ns["collect_pruned_module_name"](pruned_state_dict);
    const quenfold::ModelRecord record(model, quenfold::ModelRecord::kStructureOnly);

    // attach_pruning_masks gives back what remove_pruning_masks took; the record then undoes
    // whatever else changed (a mask no dictionary key names, a half-finished removal). The
    // input is not reloaded from the dictionary: that would write into tensors a pending
    // backward pass still needs.
    bool restored = false;
    auto restore_input = [&] {
        if (restored) return;
        restored = true;
        pyglue::try_except(
            [&] { return ns["attach_pruning_masks"](model, pruned_module_name); },
            [&](const py::error_already_set&) { record.restore(); });
        record.restore();
    };

    py::object copied_model = pyglue::try_except(
        [&] {
            ns["remove_pruning_masks"](model);
            // The input is restored before the coded error is raised, so that a failing
            // restore reaches the caller with the copy's failure as its context.
            return quenfold::run_or_raise(
                ns, "PT_DCM_004", [&] { return ns["copy"].attr("deepcopy")(model); },
                restore_input);
        },
        [&](const py::error_already_set&) { restore_input(); });
    restore_input();

    // A copy that cannot take the masks (a mask kept out of the state dictionary, say)
    // is a failed copy of the pruned model too.
    return quenfold::run_or_raise(ns, "PT_DCM_004", [&] {
        ns["attach_pruning_masks"](copied_model, pruned_module_name);
        copied_model.attr("load_state_dict")(pruned_state_dict);
        return copied_model;
    });
}

}  // namespace

PYGLUE_MODULE(twinmaker, m) {
    m.doc() = kModuleDoc;
    pyglue::Namespace ns(m);

    ns.bind("copy", py::module_::import("copy"));
    ns.bind("torch", py::module_::import("torch"));
    pyglue::from_import(ns, "common", {"is_parallel", "is_pruned_model", "remove_pruning_masks",
                        "collect_pruned_module_name", "attach_pruning_masks"}, 1);
    pyglue::from_import(ns, "quenfold.faultbook", {"QuenfoldError", "error_codes"});

    pyglue::def(m,
        "_validate_model",
        [ns](py::object model) {
            quenfold::validate_model(ns, model, "PT_DCM_001", "PT_DCM_002");
            return py::none();
        },
        py::arg("model"));

    pyglue::def(m,
        "twinmaker",
        [ns](py::object model) -> py::object {
            ns["_validate_model"](model);
            if (!pyglue::truthy(ns["is_pruned_model"](model))) {
                return quenfold::run_or_raise(
                    ns, "PT_DCM_003", [&] { return ns["copy"].attr("deepcopy")(model); });
            }
            return copy_pruned(ns, model);
        },
        py::arg("model"), py::pos_only(), kTwinmakerDoc);
}
