// CModelHook: the statistics buffers on every leaf module of the analysed model, the
// interception of the leaf classes' call operator that fills them during one forward pass,
// and the marks of the measured layers that pass never reached.
#include "modelgauge.hpp"

#include <memory>
#include <unordered_set>

namespace modelgauge {

namespace {

const char* const kHookDoc =
    "Hook function manager of a model: registers the statistics buffers on its leaf\n"
    "    modules and records the statistics of its layers during one forward pass.\n"
    "\n"
    "    Reference: the model hook of torchstat.\n"
    "\n"
    "    Args:\n"
    "        model: PyTorch model\n"
    "    ";

// The registration value of each statistics buffer: `torch.zeros(size)` converted by
// `conversion`, in the order of kStatisticsNames.
struct BufferSpec {
    const char* name;
    int size;
    const char* conversion;
};
const BufferSpec kBuffers[] = {
    {"input_shape", 3, "int"},      {"output_shape", 3, "int"}, {"parameter_quantity", 1, "int"},
    {"BaseMac", 1, "long"},         {"CurrMac", 1, "long"},     {"sparsity", 1, "float"},
};

void assert_module(const Namespace& ns, py::handle module) {
    pyglue::assert_that(
        [&] { return pyglue::isinstance(module, ns["torch"].attr("nn").attr("Module")); });
}

py::object one_value(py::handle value) {
    py::list values;
    values.append(value);
    return values;
}

// The leaves of the model that record statistics (measured layers, and lazy layers their
// first call turns into one) at the moment of one hooking, by identity. The
// interception reaches every instance of a patched class in the process; only these
// record statistics, so other models running meanwhile get nothing written onto them.
class MeasuredLayers {
public:
    void add(py::handle module) {
        if (layers_.insert(module.ptr()).second) alive_.append(module);
    }
    bool contains(py::handle module) const { return layers_.count(module.ptr()) != 0; }

private:
    std::unordered_set<PyObject*> layers_;
    py::list alive_;  // keeps the addresses above from being reused
};

// The input a measured layer's statistics are taken from: its first positional argument,
// or, for a layer called with keywords only, its `input` keyword (the name Conv2d and
// Linear give it) or else the first keyword. Null when the call passed nothing at all.
py::object layer_input(const py::args& input, const py::kwargs& kwargs) {
    if (py::len(input) > 0) return input[0];
    if (kwargs.contains("input")) return kwargs["input"];
    for (auto item : kwargs) return py::reinterpret_borrow<py::object>(item.second);
    return py::object();
}

// The operator a class had before hooking. A class that was not recorded itself but
// inherits a patched operator (a container class derived from a leaf class) had the
// operator of its nearest recorded base.
py::object recorded_operator(py::handle origin_call, py::handle cls) {
    for (py::handle base : cls.attr("__mro__")) {
        if (contains(origin_call, base)) return origin_call[base];
    }
    pyglue::assert_that([] { return false; });
    return origin_call[cls];  // under -O: the KeyError of a missing record
}

// Overwrites the six statistics buffers of a measured layer after one call.
void record_statistics(const Namespace& ns, py::handle module, const py::args& input,
                       const py::kwargs& kwargs, py::handle output) {
    py::object inp = layer_input(input, kwargs);
    const bool has_input = static_cast<bool>(inp);
    py::object tail = py::slice(1, std::nullopt, std::nullopt);
    module.attr("input_shape") = numpy_tensor(
        ns, has_input ? py::object(inp.attr("size")()[tail]) : py::list(), "int32");
    module.attr("output_shape") = numpy_tensor(ns, output.attr("size")()[tail], "int32");
    module.attr("parameter_quantity") =
        numpy_tensor(ns, one_value(own_parameter_count(ns, module)), "int64");

    py::object base_mac =
        has_input ? ns["compute_mac"](module, inp, output) : py::object(py::int_(0));
    py::object sparsity = ns["calc_sparsity"](module);
    py::object current_mac = base_mac * (py::int_(1) - ns["round"](sparsity, py::int_(3)));
    module.attr("BaseMac") = numpy_tensor(ns, one_value(base_mac), "int64");
    module.attr("CurrMac") = numpy_tensor(ns, one_value(current_mac), "int64");  // truncates
    module.attr("sparsity") = numpy_tensor(ns, one_value(sparsity), "float32");
}

// wrapCall: the replacement call operator of one hooking. It runs the operator the
// module's class had before and then, for a measured layer, records its statistics.
py::object wrap_call(const Namespace& ns, py::handle hook, const MeasuredLayers& measured,
                     py::object module, py::args input, py::kwargs kwargs) {
    py::object cls = module.attr("__class__");
    py::object output = recorded_operator(hook.attr("_origin_call"), cls)(module, *input, **kwargs);
    if (measured.contains(module)) record_statistics(ns, module, input, kwargs, output);
    return output;
}

py::object make_wrap_call(const py::module_& m, const Namespace& ns, py::object hook,
                          std::shared_ptr<const MeasuredLayers> measured) {
    py::cpp_function wrap(
        [ns, hook, measured](py::object module, py::args input, py::kwargs kwargs) {
            return wrap_call(ns, hook, *measured, std::move(module), std::move(input),
                             std::move(kwargs));
        },
        py::arg("module"));
    return pyglue::function(m, wrap, "CModelHook._submodule_call_hook.<locals>.wrapCall");
}

// ---- The members of CModelHook, in the order the class defines them ----

// The base constructor (which hooks and runs the model itself) is never called.
void init(py::object self, py::object model) {
    self.attr("_model") = model;
    self.attr("_origin_call") = py::dict();
}

void register_buffer(const Namespace& ns, py::object module) {
    assert_module(ns, module);
    if (!is_leaf(module)) return;
    py::object zeros = ns["torch"].attr("zeros");
    for (const BufferSpec& buffer : kBuffers) {
        // An attribute of that name, whatever it is, is left as it is.
        if (pyglue::hasattr(module, buffer.name)) continue;
        module.attr("register_buffer")(buffer.name, zeros(buffer.size).attr(buffer.conversion)());
    }
}

void unregister_buffer(const Namespace& ns, py::object module) {
    assert_module(ns, module);
    if (!is_leaf(module)) return;
    for (const char* name : kStatisticsNames) {
        if (pyglue::hasattr(module, name)) py::delattr(module, name);
    }
}

void submodule_call_hook(const py::module_& m, const Namespace& ns, py::object self) {
    py::object model = self.attr("_model");
    py::object origin_call = self.attr("_origin_call");
    auto measured = std::make_shared<MeasuredLayers>();
    // Every class is recorded before the first one is changed, so a leaf class that
    // inherits its operator from another leaf class records the untouched one.
    for (py::handle item : model.attr("named_modules")()) {
        py::object module = unpack(item, 2)[1];
        if (!is_leaf(module)) continue;
        for (const py::object& cls : call_classes(ns, module)) {
            if (!contains(origin_call, cls)) origin_call[cls] = cls.attr("__call__");
        }
        if (records_statistics(ns, module)) measured->add(module);
    }
    py::object wrap = make_wrap_call(m, ns, self, measured);
    for (py::handle item : model.attr("named_modules")()) {
        py::object module = unpack(item, 2)[1];
        if (!is_leaf(module)) continue;
        for (const py::object& cls : call_classes(ns, module)) {
            if (!py::object(cls.attr("__call__")).is(wrap)) cls.attr("__call__") = wrap;
        }
    }
}

void submodule_call_unhook(py::object self) {
    py::object origin_call = self.attr("_origin_call");
    for (py::handle module : self.attr("_model").attr("modules")()) {
        if (!is_leaf(module)) continue;
        py::object cls = module.attr("__class__");
        cls.attr("__call__") = origin_call[cls];
    }
    // A lazy layer left its class during the pass; that class is put back as well.
    for (py::handle item : py::list(origin_call.attr("items")())) {
        auto record = unpack(item, 2);
        record[0].attr("__call__") = record[1];
    }
}

void hook_model(py::object self) {
    self.attr("_model").attr("apply")(self.attr("_register_buffer"));
    self.attr("_submodule_call_hook")();
}

void unhook_model(py::object self) {
    self.attr("_model").attr("apply")(self.attr("_unregister_buffer"));
    self.attr("_submodule_call_unhook")();
}

// Marks the measured layers the forward pass never ran: -1 shapes and MACs, their real
// parameter count and sparsity.
void process_hook_not_called(const Namespace& ns, py::object self) {
    py::object torch = ns["torch"];
    py::object minus_one = one_value(py::int_(-1));
    for (py::handle item : self.attr("_model").attr("named_modules")()) {
        py::object module = unpack(item, 2)[1];
        if (!is_measured_layer(ns, module)) continue;
        // The registration value of output_shape marks a layer the pass never ran.
        py::object untouched = torch.attr("zeros")(3).attr("int")();
        if (!pyglue::truthy(torch.attr("equal")(module.attr("output_shape"), untouched)))
            continue;
        module.attr("input_shape") = numpy_tensor(ns, minus_one, "int32");
        module.attr("output_shape") = numpy_tensor(ns, minus_one, "int32");
        module.attr("BaseMac") = numpy_tensor(ns, minus_one, "int64");
        module.attr("CurrMac") = numpy_tensor(ns, minus_one, "int64");
        module.attr("parameter_quantity") =
            numpy_tensor(ns, one_value(own_parameter_count(ns, module)), "int64");
        module.attr("sparsity") = numpy_tensor(ns, one_value(ns["calc_sparsity"](module)), "float32");
    }
}

py::list retrieve_leaf_modules(const Namespace& ns, py::object model) {
    py::list leaf_modules;
    for (py::handle item : model.attr("named_modules")()) {
        auto pair = unpack(item, 2);
        if (is_measured_layer(ns, pair[1])) leaf_modules.append(py::make_tuple(pair[0], pair[1]));
    }
    return leaf_modules;
}

}  // namespace

void define_model_hook(py::module_& m, const Namespace& ns) {
    pyglue::ClassBuilder builder(m, "CModelHook", py::make_tuple(ns["ModelHook"]));
    builder.doc(kHookDoc);
    builder.method("__init__", &init, py::arg("self"), py::arg("model"),
                   "Keep `model`; nothing is hooked until hook_model().");
    builder.staticmethod(
        "_register_buffer", [ns](py::object module) { register_buffer(ns, std::move(module)); },
        py::arg("module"));
    builder.staticmethod(
        "_unregister_buffer", [ns](py::object module) { unregister_buffer(ns, std::move(module)); },
        py::arg("module"));
    builder.method(
        "_submodule_call_hook",
        [m, ns](py::object self) { submodule_call_hook(m, ns, std::move(self)); },
        py::arg("self"));
    builder.method("_submodule_call_unhook", &submodule_call_unhook, py::arg("self"));
    builder.method(
        "hook_model", &hook_model, py::arg("self"),
        "Register the statistics buffers on the leaf modules, then intercept their calls.");
    builder.method("unhook_model", &unhook_model, py::arg("self"),
                   "Remove the statistics buffers, then end the call interception.");
    builder.method(
        "process_hook_not_called",
        [ns](py::object self) { process_hook_not_called(ns, std::move(self)); }, py::arg("self"),
        "Mark the measured layers the forward pass did not call (-1 shapes and MACs).");
    builder.staticmethod(
        "_retrieve_leaf_modules",
        [ns](py::object model) { return retrieve_leaf_modules(ns, std::move(model)); },
        py::arg("model"));
    builder.finish();
}

}  // namespace modelgauge
