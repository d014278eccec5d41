// The state of a caller's model as twinmaker and maskrestore found it, so that they can give
// the model back exactly: every module's attributes (training flag included), the contents
// and order of its parameter, buffer, hook and other dictionaries, kept as the very same
// objects (hook handles and optimizers keep pointing at them), and, for a call that writes
// into the model's tensors, their values.
//
// restore() only calls built-in dict/set and tensor methods, never the caller's Python
// code, so a KeyboardInterrupt cannot stop it halfway; what the call left behind is
// released only once the model is whole again.
#pragma once

#include <pyglue.hpp>

#include <vector>

namespace quenfold {

namespace py = pybind11;

class ModelRecord {
public:
    enum Values { kStructureOnly, kWithValues };

    // Walks `model.modules()`; nothing is changed.
    ModelRecord(py::handle model, Values values) {
        py::object builtins = py::module_::import("builtins");
        py::object dict_type = builtins.attr("dict"), set_type = builtins.attr("set");
        py::object ordered_type = py::module_::import("collections").attr("OrderedDict");
        py::object torch = py::module_::import("torch");
        py::object tensor_type = torch.attr("Tensor");
        py::object is_lazy = torch.attr("nn").attr("parameter").attr("is_lazy");
        equal_ = torch.attr("equal");
        for (py::handle module : model.attr("modules")()) {
            py::object attributes = py::getattr(module, "__dict__");
            if (!py::isinstance<py::dict>(attributes))
                throw py::type_error("a module without an attribute dictionary");
            containers_.push_back({attributes, attributes.attr("copy")()});
            for (auto item : py::reinterpret_borrow<py::dict>(attributes)) {
                // Exact built-in types only: their clear/update run no Python code.
                py::type type = py::type::of(item.second);
                if (!type.is(dict_type) && !type.is(set_type) && !type.is(ordered_type)) continue;
                containers_.push_back({py::reinterpret_borrow<py::object>(item.second),
                                       item.second.attr("copy")()});
            }
            if (values == kWithValues) {
                for (const char* store : {"_parameters", "_buffers"}) {
                    py::object tensors = py::getattr(module, store, py::none());
                    if (!py::isinstance<py::dict>(tensors)) continue;
                    for (auto item : py::reinterpret_borrow<py::dict>(tensors)) {
                        // A lazy module's parameters have no values yet to keep.
                        if (!pyglue::isinstance(item.second, tensor_type) ||
                            pyglue::truthy(is_lazy(item.second)))
                            continue;
                        values_.push_back({py::reinterpret_borrow<py::object>(item.second),
                                           item.second.attr("_version"),
                                           item.second.attr("detach")().attr("clone")()});
                    }
                }
            }
        }
    }

    // Puts everything back; may run any number of times.
    void restore() const {
        py::list left_behind;
        for (const Saved& container : containers_) {
            left_behind.append(container.live.attr("copy")());
            container.live.attr("clear")();
            container.live.attr("update")(container.saved);
        }
        if (values_.empty()) return;
        for (const Value& value : values_) {
            // Only tensors the call wrote into: an untouched one keeps its version, so a
            // pending backward pass through it still works.
            if (py::object(value.tensor.attr("_version")).equal(value.version) &&
                pyglue::truthy(equal_(value.tensor, value.saved)))
                continue;
            value.tensor.attr("detach")().attr("copy_")(value.saved);
        }
    }

private:
    struct Saved {
        py::object live;   // the object the model holds
        py::object saved;  // a shallow copy of its contents, in order
    };
    struct Value {
        py::object tensor;
        py::object version;
        py::object saved;
    };

    std::vector<Saved> containers_;
    std::vector<Value> values_;
    py::object equal_;  // torch.equal
};

}  // namespace quenfold
