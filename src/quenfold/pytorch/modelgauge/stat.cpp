// CModelStat: one statistics run. The constructor fixes model, device, forward arguments
// and mode; every get_report() analyses the model in one forward pass under a new
// CModelHook and returns the report table.
#include "modelgauge.hpp"

#include <utility>
#include <vector>

namespace modelgauge {

namespace {

const char* const kStatDoc =
    "Model statistics manager that gets model information.\n"
    "\n"
    "    Reference: the statistics of torchstat.\n"
    "\n"
    "    Args:\n"
    "        model: PyTorch model\n"
    "        input_size: input size of the model, a list of tuples like [(B, C, H, W)], one\n"
    "            tuple per tensor argument of the model's forward(); usable only when\n"
    "            forward() takes tensors\n"
    "        input_data: arguments of the model's forward(), a list (positional) or a dict\n"
    "            (keywords), like [torch.randn(B, C, H, W)] or {\"x\": torch.randn(B, C, H, W)}\n"
    "        Exactly one of `input_size` and `input_data` is to be given.\n"
    "        mode: \"train\" or \"eval\"\n"
    "    ";

const char* const kReportDoc =
    "Analyses the model in one forward pass and returns the report table.\n"
    "\n"
    "    Returns:\n"
    "        DataFrame of the statistics of every convolution and fully connected layer\n"
    "    ";

const char* const kAnalyzeDoc =
    "Runs one analysis and returns the statistics nodes collected from its tree.";

using Saved = std::vector<std::pair<py::object, py::object>>;

// The `__call__` entry of each leaf class's own dict (null where it has none), so that a
// failed analysis can put the classes back exactly as they were.
Saved own_call_operators(py::handle model) {
    Saved classes;
    py::set seen;
    for (py::handle module : model.attr("modules")()) {
        if (!is_leaf(module)) continue;
        py::object cls = module.attr("__class__");
        if (contains(seen, cls)) continue;
        seen.add(cls);
        py::object own = cls.attr("__dict__");
        classes.emplace_back(cls, contains(own, py::str("__call__"))
                                      ? py::object(own[py::str("__call__")])
                                      : py::object());
    }
    return classes;
}

// Puts the process back as it was before a failed analysis: interception off every class
// the hook patched, statistics buffers off the model, every module's training flag as it
// was. Each step is attempted whatever the others do; their own errors are dropped, so
// the caller sees the failure of the analysis itself.
void undo_failed_analysis(py::handle model_hook, const Saved& classes, const Saved& training) {
    py::str call("__call__");
    for (const auto& [cls, own] : classes) {
        try {
            py::object now = cls.attr("__dict__");
            const bool has_own = contains(now, call);
            if (own.ptr() == nullptr) {
                if (has_own) py::delattr(cls, call);
            } else if (!has_own || !pyglue::is_(now[call], own)) {
                py::setattr(cls, call, own);
            }
        } catch (py::error_already_set&) {
        }
    }
    if (model_hook.ptr() != nullptr) {
        try {
            model_hook.attr("_model").attr("apply")(model_hook.attr("_unregister_buffer"));
        } catch (py::error_already_set&) {
        }
        try {
            // Classes recorded that the model did not show before (a leaf added on the way).
            for (auto item : py::dict(model_hook.attr("_origin_call"))) {
                py::handle cls = item.first;
                try {
                    bool known = false;
                    for (const auto& saved : classes) known = known || pyglue::is_(saved.first, cls);
                    if (known) continue;
                    if (!pyglue::is_(cls.attr("__call__"), item.second))
                        cls.attr("__call__") = item.second;
                } catch (py::error_already_set&) {
                }
            }
        } catch (py::error_already_set&) {
        }
    }
    for (const auto& [module, flag] : training) {
        try {
            module.attr("training") = flag;
        } catch (py::error_already_set&) {
        }
    }
}

py::object analyze_model(const Namespace& ns, py::object self) {
    py::object model;
    // The classes and modes to restore should the analysis fail.
    Saved classes;
    Saved training;
    py::object model_hook;
    auto analysis = [&]() -> py::object {
        model = self.attr("_model");
        classes = own_call_operators(model);
        for (py::handle module : model.attr("modules")())
            training.emplace_back(py::reinterpret_borrow<py::object>(module),
                                  module.attr("training"));
        py::object mode = self.attr("_mode");
        if (mode.equal(py::str("train")))
            model.attr("train")();
        else if (mode.equal(py::str("eval")))
            model.attr("eval")();

        model_hook = ns["CModelHook"](model);
        model_hook.attr("hook_model")();

        py::object x = self.attr("_x");
        if (PyList_Check(x.ptr()) || PyTuple_Check(x.ptr())) {
            model(*x);
        } else if (PyDict_Check(x.ptr())) {
            model(**x);
        } else {
            PyErr_SetString(PyExc_ValueError, "Unknown input type");
            throw py::error_already_set();
        }

        model_hook.attr("process_hook_not_called")();
        py::object leaf_modules = model_hook.attr("retrieve_leaf_modules")();
        py::object stat_tree = ns["convert_leaf_modules_to_stat_tree"](leaf_modules);
        py::object collected_nodes =
            stat_tree.attr("get_collected_stat_nodes")(self.attr("_query_granularity"));
        model_hook.attr("unhook_model")();

        py::object was_training = self.attr("_training");
        if (pyglue::truthy(was_training))
            model.attr("train")();
        else if (!was_training.is_none() && mode.equal(py::str("train")))
            model.attr("eval")();  // a model measured in training mode returns to evaluation
        return collected_nodes;
    };
    try {
        return analysis();
    } catch (py::error_already_set& caught) {
        undo_failed_analysis(model_hook, classes, training);
        if (!caught.matches(PyExc_Exception)) throw;
        pyglue::raise_in_handler(caught, pyglue::catalogue_error(ns, "PT_GMI_002"));
    } catch (py::builtin_exception& cpp_error) {
        cpp_error.set_error();
        py::error_already_set caught;
        undo_failed_analysis(model_hook, classes, training);
        pyglue::raise_in_handler(caught, pyglue::catalogue_error(ns, "PT_GMI_002"));
    }
}

}  // namespace

void define_model_stat(py::module_& m, const Namespace& ns) {
    pyglue::ClassBuilder builder(
        m, "CModelStat",
        py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
    builder.doc(kStatDoc);

    py::dict init_annotations;
    init_annotations["model"] = "nn.Module";
    init_annotations["input_size"] = "Union[INPUT_SIZE_TYPE, None]";
    init_annotations["input_data"] = "Union[INPUT_DATA_TYPE, None]";
    init_annotations["mode"] = "str";
    init_annotations["return"] = "None";
    builder.attr(
        "__init__",
        pyglue::function(
            m,
            py::cpp_function(
                [ns](py::object self, py::object model, py::object input_size,
                     py::object input_data, py::object mode) {
                    if (!mode.is_none() && !PyUnicode_CheckExact(mode.ptr())) {
                        PyErr_Format(PyExc_TypeError,
                                     "Argument '%.200s' has incorrect type (expected %.200s, "
                                     "got %.200s)",
                                     "mode", PyUnicode_Type.tp_name, Py_TYPE(mode.ptr())->tp_name);
                        throw py::error_already_set();
                    }
                    self.attr("_model") = model;
                    self.attr("_input_size") = input_size;
                    self.attr("_input_data") = input_data;
                    self.attr("_query_granularity") = py::int_(1);
                    // The device of the first parameter: one rule for a model spread over
                    // several devices.
                    py::object parameters = self.attr("_model").attr("parameters")();
                    py::object it =
                        py::reinterpret_steal<py::object>(PyObject_GetIter(parameters.ptr()));
                    if (!it) throw py::error_already_set();
                    PyObject* first = PyIter_Next(it.ptr());
                    if (first == nullptr) {
                        if (PyErr_Occurred()) throw py::error_already_set();
                        raise_coded(ns, "PT_GMI_006");
                    }
                    self.attr("_device") =
                        py::reinterpret_steal<py::object>(first).attr("device");
                    self.attr("_x") =
                        ns["generate_inputs"](input_data, input_size, self.attr("_device"));
                    self.attr("_mode") = mode;
                    self.attr("_training") =
                        mode.is_none() ? py::object(py::none()) : model.attr("training");
                },
                py::name("init"), py::arg("self"), py::arg("model"),
                py::arg("input_size") = py::none(), py::arg("input_data") = py::none(),
                py::arg("mode") = py::none(),
                "Fix the model, its device, the forward arguments and the mode of one run."),
            "CModelStat.__init__", init_annotations));

    py::dict report_annotations;
    report_annotations["return"] = "pd.core.frame.DataFrame";
    builder.attr("get_report",
                 pyglue::function(
                     m,
                     py::cpp_function(
                         [ns](py::object self) {
                             py::object collected_nodes = self.attr("_analyze_model")();
                             return ns["correct_report_format"](collected_nodes);
                         },
                         py::arg("self"), kReportDoc),
                     "CModelStat.get_report", report_annotations));

    builder.method(
        "_analyze_model", [ns](py::object self) { return analyze_model(ns, self); },
        py::arg("self"), kAnalyzeDoc);

    builder.finish();
}

}  // namespace modelgauge
