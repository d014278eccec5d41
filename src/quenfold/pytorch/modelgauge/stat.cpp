// CModelStat: one statistics run. The constructor fixes model, device, forward arguments
// and mode; every get_report() analyses the model in one forward pass under a new
// CModelHook and returns the report table.
#include "modelgauge.hpp"

#include <memory>
#include <optional>
#include <string>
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

// ---- One run at a time ----
// Hooking patches layer classes the whole process shares, so runs are serialised
// process-wide. A run started from inside the forward pass of a run on the same thread
// would wait for itself: it is refused instead.
struct RunLock {
    py::object lock = py::module_::import("threading").attr("Lock")();
    unsigned long owner = 0;  // thread that holds the lock, 0 while it is free
};

class HeldRunLock {
public:
    explicit HeldRunLock(RunLock& run) : run_(run) {
        const unsigned long me = PyThread_get_thread_ident();
        if (run_.owner == me)
            throw py::value_error(
                "get_model_info cannot run inside the forward pass of a model that "
                "get_model_info is analysing on the same thread");
        run_.lock.attr("acquire")();  // waits with the GIL released; Ctrl-C ends the wait
        run_.owner = me;
    }
    ~HeldRunLock() {
        run_.owner = 0;
        try {
            run_.lock.attr("release")();
        } catch (...) {
        }
    }
    HeldRunLock(const HeldRunLock&) = delete;
    HeldRunLock& operator=(const HeldRunLock&) = delete;

private:
    RunLock& run_;
};

// ---- What a run borrows from the user ----

// `d` with the keys that `order` lists back in that order; keys added since follow.
void restore_order(py::dict d, const py::list& order) {
    py::list now(d);
    if (now.equal(order)) return;
    py::list items;
    py::set known;
    for (py::handle key : order) {
        known.add(key);
        if (d.contains(key)) items.append(py::make_tuple(key, d[key]));
    }
    for (py::handle key : now) {
        if (!known.contains(key)) items.append(py::make_tuple(key, d[key]));
    }
    d.clear();
    for (py::handle item : items) d[item[py::int_(0)]] = item[py::int_(1)];
}

// One of a leaf module's dicts (its `__dict__`, `_parameters`, `_buffers`) and what stood
// in it under the statistics names.
struct SavedDict {
    py::dict dict;
    py::dict entries;
    py::list order;  // the dict's keys before the run, kept only when entries is not empty

    explicit SavedDict(py::dict d) : dict(std::move(d)) {
        for (const char* name : kStatisticsNames) {
            if (dict.contains(name)) entries[name] = dict[name];
        }
        if (!entries.empty()) order = py::list(dict);
    }

    void drop_statistics_names() const {
        for (const char* name : kStatisticsNames) {
            if (dict.contains(name)) PyDict_DelItemString(dict.ptr(), name);
        }
    }

    void give_back() const {
        drop_statistics_names();
        if (entries.empty()) return;
        for (auto item : entries) dict[item.first] = item.second;
        restore_order(dict, order);
    }
};

struct SavedLeaf {
    py::object module;
    bool measured;
    std::vector<SavedDict> dicts;
    py::object non_persistent;  // the module's set of non-persistent buffer names, or null
    py::list non_persistent_names;  // statistics names it held before the run
};

// Everything a run changes on the user's model and classes, recorded before and given back
// after, on success and on every failure: every module's training flag, the own
// `__call__` entry of every class a leaf is called through, and what each leaf module had
// under the six statistics names (attributes, buffers with their persistence, parameters,
// in their places). Measured layers get those names cleared for the run, so that their
// statistics buffers start from the registration values whatever the user had there.
// What the forward pass itself does stays, as after any forward: a lazy layer keeps the
// parameters and the class its first call gave it.
class BorrowedState {
public:
    explicit BorrowedState(py::handle model) {
        for (py::handle module : model.attr("modules")())
            flags_.emplace_back(py::reinterpret_borrow<py::object>(module),
                                module.attr("training"));
    }

    void borrow_leaves(const Namespace& ns, py::handle model) {
        py::set seen_classes;
        for (py::handle module : model.attr("modules")()) {
            if (!is_leaf(module)) continue;
            for (const py::object& cls : call_classes(ns, module)) {
                if (seen_classes.contains(cls)) continue;
                seen_classes.add(cls);
                py::object own = cls.attr("__dict__");
                classes_.emplace_back(cls, contains(own, py::str("__call__"))
                                               ? py::object(own["__call__"])
                                               : py::object());
            }
            leaves_.push_back(saved_leaf(ns, module));
            const SavedLeaf& leaf = leaves_.back();
            if (!leaf.measured) continue;
            for (const SavedDict& d : leaf.dicts) d.drop_statistics_names();
            for (py::handle name : leaf.non_persistent_names) leaf.non_persistent.attr("discard")(name);
        }
    }

    // Gives everything back, each step whatever the others do; then raises the first
    // error met, if any.
    void give_back() {
        given_back_ = true;
        std::optional<py::error_already_set> first_error;
        auto attempt = [&](auto&& step) {
            try {
                step();
            } catch (py::error_already_set& e) {
                if (!first_error) first_error = e;
            }
        };
        py::str call("__call__");
        // Pairs taken apart by hand: lambdas capture structured bindings only from C++20.
        for (const auto& saved : classes_) {
            const py::object& cls = saved.first;
            const py::object& own = saved.second;
            attempt([&] {
                py::object now = cls.attr("__dict__");
                const bool has_own = contains(now, call);
                if (!own) {
                    if (has_own) py::delattr(cls, call);
                } else if (!has_own || !py::object(now[call]).is(own)) {
                    py::setattr(cls, call, own);
                }
            });
        }
        for (const SavedLeaf& leaf : leaves_) {
            for (const SavedDict& d : leaf.dicts) attempt([&] { d.give_back(); });
            if (!leaf.non_persistent) continue;
            attempt([&] {
                for (const char* name : kStatisticsNames) leaf.non_persistent.attr("discard")(name);
                for (py::handle name : leaf.non_persistent_names) leaf.non_persistent.attr("add")(name);
            });
        }
        py::str training("training");
        for (const auto& saved : flags_) {
            const py::object& module = saved.first;
            const py::object& flag = saved.second;
            attempt([&] {
                // As object.__setattr__: no Python code of the module's own runs here.
                if (PyObject_GenericSetAttr(module.ptr(), training.ptr(), flag.ptr()) != 0)
                    throw py::error_already_set();
            });
        }
        if (first_error) throw *first_error;
    }

    ~BorrowedState() {
        if (given_back_) return;
        try {
            give_back();
        } catch (...) {
            // The failure that ends the run is the one to report.
        }
    }

private:
    static SavedLeaf saved_leaf(const Namespace& ns, py::handle module) {
        SavedLeaf leaf{py::reinterpret_borrow<py::object>(module), records_statistics(ns, module),
                       {}, py::object(), py::list()};
        py::object own = module.attr("__dict__");
        if (!py::isinstance<py::dict>(own)) return leaf;
        py::dict attributes(own);
        leaf.dicts.emplace_back(attributes);
        for (const char* name : {"_parameters", "_buffers"}) {
            if (attributes.contains(name) && py::isinstance<py::dict>(attributes[name]))
                leaf.dicts.emplace_back(py::dict(attributes[name]));
        }
        if (attributes.contains("_non_persistent_buffers_set") &&
            py::isinstance<py::set>(attributes["_non_persistent_buffers_set"])) {
            leaf.non_persistent = attributes["_non_persistent_buffers_set"];
            for (const char* name : kStatisticsNames) {
                if (contains(leaf.non_persistent, py::str(name)))
                    leaf.non_persistent_names.append(name);
            }
        }
        return leaf;
    }

    std::vector<std::pair<py::object, py::object>> flags_;
    std::vector<std::pair<py::object, py::object>> classes_;  // class, own __call__ or null
    std::vector<SavedLeaf> leaves_;
    bool given_back_ = false;
};

// ---- The run ----

// The forward pass: a list or tuple of `x` spread as positional arguments, a dict as
// keywords. The model is called as an object, so the interception applies to it too.
void run_forward(py::handle model, py::handle x) {
    if (py::isinstance<py::list>(x) || py::isinstance<py::tuple>(x)) {
        model(*x);
    } else if (py::isinstance<py::dict>(x)) {
        model(**x);
    } else {
        throw py::value_error("Unknown input type");
    }
}

// A scripted or traced module runs compiled code, which calls its submodules past their
// classes' call operator and takes no new buffers: the run could measure nothing in it,
// and the flags it gives back would land in the module's `__dict__`, where they would
// shadow the compiled module's own. Such a model is refused before anything is touched.
void refuse_compiled_modules(const Namespace& ns, py::handle model) {
    py::object script_module = ns["torch"].attr("jit").attr("ScriptModule");
    for (py::handle item : model.attr("named_modules")()) {
        auto pair = unpack(item, 2);
        if (!pyglue::isinstance(pair[1], script_module)) continue;
        std::string what = pyglue::truthy(pair[0])
                               ? "its submodule '" + py::str(pair[0]).cast<std::string>() + "'"
                               : std::string("the model");
        throw py::type_error(
            "get_model_info cannot analyse a scripted or traced module: " + what + " is a " +
            py::str(py::type::of(pair[1]).attr("__name__")).cast<std::string>() +
            ", whose compiled forward calls its layers where no measurement reaches them. "
            "Analyse the model before scripting or tracing it.");
    }
}

// One analysis: mode, buffers and interception, forward pass, marks of the unreached
// layers, statistics tree; then the model, its leaves and the layer classes given back as
// they were.
py::object analyze(const Namespace& ns, RunLock& run_lock, py::handle self) {
    py::object model = self.attr("_model");
    refuse_compiled_modules(ns, model);
    HeldRunLock held(run_lock);
    BorrowedState borrowed(model);
    py::object mode = self.attr("_mode");
    if (mode.equal(py::str("train")))
        model.attr("train")();
    else if (mode.equal(py::str("eval")))
        model.attr("eval")();

    borrowed.borrow_leaves(ns, model);
    // CModelHook and convert_leaf_modules_to_stat_tree are looked up at call time; unless
    // rebound they are the class of hook.cpp and convert_leaf_modules_to_stat_tree() of
    // tree.cpp.
    py::object model_hook = ns["CModelHook"](model);
    model_hook.attr("hook_model")();
    run_forward(model, self.attr("_x"));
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
    borrowed.give_back();     // every module's own flag, too
    return collected_nodes;
}

py::object analyze_model(const Namespace& ns, RunLock& run_lock, py::object self) {
    return quenfold::run_or_raise(ns, "PT_GMI_002", [&] { return analyze(ns, run_lock, self); });
}

// ---- The members of CModelStat ----

void init(const Namespace& ns, py::object self, py::object model, py::object input_size,
          py::object input_data, py::object mode) {
    if (!mode.is_none() && !PyUnicode_CheckExact(mode.ptr())) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "mode",
                     PyUnicode_Type.tp_name, Py_TYPE(mode.ptr())->tp_name);
        throw py::error_already_set();
    }
    self.attr("_model") = model;
    self.attr("_input_size") = input_size;
    self.attr("_input_data") = input_data;
    self.attr("_query_granularity") = py::int_(1);
    // The device of the first parameter: one rule for a model spread over several devices.
    py::object first = pyglue::next(py::iter(self.attr("_model").attr("parameters")()));
    if (!first) raise_coded(ns, "PT_GMI_006");
    self.attr("_device") = first.attr("device");
    self.attr("_x") = ns["generate_inputs"](input_data, input_size, self.attr("_device"));
    self.attr("_mode") = mode;
    self.attr("_training") = mode.is_none() ? py::object(py::none()) : model.attr("training");
}

// correct_report_format is looked up at call time; unless rebound it is
// correct_report_format() of report.cpp.
py::object get_report(const Namespace& ns, py::object self) {
    py::object collected_nodes = self.attr("_analyze_model")();
    return ns["correct_report_format"](collected_nodes);
}

}  // namespace

void define_model_stat(py::module_& m, const Namespace& ns) {
    pyglue::ClassBuilder builder(
        m, "CModelStat");
    builder.doc(kStatDoc);

    builder.method(
        "__init__",
        [ns](py::object self, py::object model, py::object input_size, py::object input_data,
             py::object mode) {
            init(ns, std::move(self), std::move(model), std::move(input_size),
                 std::move(input_data), std::move(mode));
        },
        py::arg("self"), py::arg("model"), py::arg("input_size") = py::none(),
        py::arg("input_data") = py::none(), py::arg("mode") = py::none(),
        pyglue::annotations{{"model", "nn.Module"},
                            {"input_size", "Union[INPUT_SIZE_TYPE, None]"},
                            {"input_data", "Union[INPUT_DATA_TYPE, None]"},
                            {"mode", "str"},
                            {"return", "None"}},
        "Fix the model, its device, the forward arguments and the mode of one run.");

    builder.method(
        "get_report", [ns](py::object self) { return get_report(ns, std::move(self)); },
        py::arg("self"), pyglue::annotations{{"return", "pd.core.frame.DataFrame"}}, kReportDoc);

    auto run_lock = std::make_shared<RunLock>();  // one per process: the module loads once
    builder.method(
        "_analyze_model",
        [ns, run_lock](py::object self) { return analyze_model(ns, *run_lock, std::move(self)); },
        py::arg("self"), kAnalyzeDoc);

    builder.finish();
}

}  // namespace modelgauge
