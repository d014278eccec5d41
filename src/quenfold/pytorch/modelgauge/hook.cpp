// CModelHook: the statistics buffers on every leaf module of the analysed model, the
// interception of the leaf classes' call operator that fills them during one forward pass,
// and the marks of the measured layers that pass never reached.
#include "modelgauge.hpp"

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

// The six statistics buffers, in registration order, with their registration values:
// `torch.zeros(size)` converted by `conversion`.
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

// The input a measured layer's statistics are taken from: its first positional argument,
// or, for a layer called with keywords only, its `input` keyword (the name Conv2d and
// Linear give it) or else the first keyword. Null when the call passed nothing at all.
py::object layer_input(const py::args& input, const py::kwargs& kwargs) {
    if (py::len(input) > 0) return input[0];
    if (kwargs.contains("input")) return kwargs["input"];
    for (auto item : kwargs) return py::reinterpret_borrow<py::object>(item.second);
    return py::object();
}

// The replacement call operator of one hooking. It runs the operator the module's class
// had before and then, for a measured layer, overwrites its six statistics buffers.
py::object make_wrap_call(const py::module_& m, const Namespace& ns, py::object hook) {
    py::cpp_function wrap(
        [ns, hook](py::object module, py::args input, py::kwargs kwargs) -> py::object {
            py::object cls = module.attr("__class__");
            pyglue::assert_that([&] { return contains(hook.attr("_origin_call"), cls); });
            py::object output = hook.attr("_origin_call")[cls](module, *input, **kwargs);
            if (!pyglue::isinstance(module, measured_types(ns))) return output;

            py::object inp = layer_input(input, kwargs);
            const bool has_input = inp.ptr() != nullptr;
            py::object no_sizes = py::list();
            py::object tail = py::slice(1, std::nullopt, std::nullopt);
            module.attr("input_shape") = numpy_tensor(
                ns, has_input ? py::object(inp.attr("size")()[tail]) : no_sizes, "int32");
            module.attr("output_shape") =
                numpy_tensor(ns, output.attr("size")()[tail], "int32");
            py::list count;
            count.append(own_parameter_count(ns, module));
            module.attr("parameter_quantity") = numpy_tensor(ns, count, "int64");

            py::object base_mac =
                has_input ? ns["compute_mac"](module, inp, output) : py::object(py::int_(0));
            py::object sparsity = ns["calc_sparsity"](module);
            py::object current_mac =
                base_mac * (py::int_(1) - ns["round"](sparsity, py::int_(3)));

            py::list base, current, zero_fraction;
            base.append(base_mac);
            current.append(current_mac);
            zero_fraction.append(sparsity);
            module.attr("BaseMac") = numpy_tensor(ns, base, "int64");
            module.attr("CurrMac") = numpy_tensor(ns, current, "int64");  // truncates
            module.attr("sparsity") = numpy_tensor(ns, zero_fraction, "float32");
            return output;
        },
        py::arg("module"));
    return pyglue::function(m, wrap, "CModelHook._submodule_call_hook.<locals>.wrapCall");
}

py::object one_value(py::handle value) {
    py::list values;
    values.append(value);
    return values;
}

}  // namespace

void define_model_hook(py::module_& m, const Namespace& ns) {
    pyglue::ClassBuilder builder(m, "CModelHook", py::make_tuple(ns["ModelHook"]));
    builder.doc(kHookDoc);

    // The base constructor (which hooks and runs the model itself) is never called.
    builder.method(
        "__init__",
        [](py::object self, py::object model) {
            self.attr("_model") = model;
            self.attr("_origin_call") = py::dict();
        },
        py::arg("self"), py::arg("model"),
        "Keep `model`; nothing is hooked until hook_model().");

    builder.staticmethod(
        "_register_buffer",
        [ns](py::object module) {
            assert_module(ns, module);
            if (!is_leaf(module)) return;
            py::object zeros = ns["torch"].attr("zeros");
            for (const BufferSpec& buffer : kBuffers) {
                // An attribute of that name, whatever it is, is left as it is.
                if (has_attr(module, buffer.name)) continue;
                module.attr("register_buffer")(buffer.name,
                                               zeros(buffer.size).attr(buffer.conversion)());
            }
        },
        py::arg("module"));

    builder.staticmethod(
        "_unregister_buffer",
        [ns](py::object module) {
            assert_module(ns, module);
            if (!is_leaf(module)) return;
            for (const BufferSpec& buffer : kBuffers) {
                if (has_attr(module, buffer.name)) py::delattr(module, buffer.name);
            }
        },
        py::arg("module"));

    builder.method(
        "_submodule_call_hook",
        [m, ns](py::object self) {
            py::object wrap_call = make_wrap_call(m, ns, self);
            py::object origin_call = self.attr("_origin_call");
            // Every class is recorded before the first one is changed, so a leaf class that
            // inherits its operator from another leaf class records the untouched one.
            for (py::handle item : self.attr("_model").attr("named_modules")()) {
                py::object module = unpack(item, 2)[1];
                if (!is_leaf(module)) continue;
                py::object cls = module.attr("__class__");
                if (!contains(origin_call, cls)) origin_call[cls] = cls.attr("__call__");
            }
            for (py::handle item : self.attr("_model").attr("named_modules")()) {
                py::object module = unpack(item, 2)[1];
                if (!is_leaf(module)) continue;
                py::object cls = module.attr("__class__");
                if (!pyglue::is_(cls.attr("__call__"), wrap_call)) cls.attr("__call__") = wrap_call;
            }
        },
        py::arg("self"));

    builder.method(
        "_submodule_call_unhook",
        [](py::object self) {
            py::object origin_call = self.attr("_origin_call");
            for (py::handle module : self.attr("_model").attr("modules")()) {
                if (!is_leaf(module)) continue;
                py::object cls = module.attr("__class__");
                cls.attr("__call__") = origin_call[cls];
            }
        },
        py::arg("self"));

    builder.method(
        "hook_model",
        [](py::object self) {
            self.attr("_model").attr("apply")(self.attr("_register_buffer"));
            self.attr("_submodule_call_hook")();
        },
        py::arg("self"),
        "Register the statistics buffers on the leaf modules, then intercept their calls.");

    builder.method(
        "unhook_model",
        [](py::object self) {
            self.attr("_model").attr("apply")(self.attr("_unregister_buffer"));
            self.attr("_submodule_call_unhook")();
        },
        py::arg("self"),
        "Remove the statistics buffers, then end the call interception.");

    builder.method(
        "process_hook_not_called",
        [ns](py::object self) {
            py::object torch = ns["torch"];
            py::object minus_one = one_value(py::int_(-1));
            for (py::handle item : self.attr("_model").attr("named_modules")()) {
                py::object module = unpack(item, 2)[1];
                if (!pyglue::isinstance(module, measured_types(ns))) continue;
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
                module.attr("sparsity") =
                    numpy_tensor(ns, one_value(ns["calc_sparsity"](module)), "float32");
            }
        },
        py::arg("self"),
        "Mark the measured layers the forward pass did not call (-1 shapes and MACs).");

    builder.staticmethod(
        "_retrieve_leaf_modules",
        [ns](py::object model) {
            py::list leaf_modules;
            for (py::handle item : model.attr("named_modules")()) {
                auto pair = unpack(item, 2);
                py::object module = pair[1];
                if (is_leaf(module) && pyglue::isinstance(module, measured_types(ns)))
                    leaf_modules.append(py::make_tuple(pair[0], module));
            }
            return leaf_modules;
        },
        py::arg("model"));

    builder.finish();
}

}  // namespace modelgauge
