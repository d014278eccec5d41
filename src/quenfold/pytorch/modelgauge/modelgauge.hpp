// What the files of quenfold.pytorch.modelgauge share: the definers each file offers to
// the module body, and the small chores several of them need.
#pragma once

#include <pyglue.hpp>
#include <quenfold/quenfold.hpp>

#include <vector>

namespace modelgauge {

namespace py = pybind11;
using pyglue::contains;
using pyglue::Namespace;
using pyglue::unpack;
using quenfold::raise_coded;

// The module body calls these in the order the names are to appear in the module.
void define_get_model_info(py::module_& m, const Namespace& ns);
void define_model_stat(py::module_& m, const Namespace& ns);
void define_model_hook(py::module_& m, const Namespace& ns);
void define_stat_tree(py::module_& m, const Namespace& ns);
void define_report(py::module_& m, const Namespace& ns);
void define_measures(py::module_& m, const Namespace& ns);
void define_validators(py::module_& m, const Namespace& ns);

// The route of one get_model_info(model, input_size) call. The module's functions look
// each other up by name at call time (rebinding a name takes effect), so every hop below
// is such a lookup; the C++ function it normally reaches carries the same name:
//   module.cpp    get_model_info -> _validate_model, _validate_inputs (validate.cpp, the
//                 latter through flatten), then CModelStat(...).get_report()
//   stat.cpp      CModelStat.__init__ (device, generate_inputs), get_report ->
//                 _analyze_model -> analyze(): run lock, BorrowedState, mode,
//                 CModelHook.hook_model (hook.cpp), the forward pass through wrap_call
//                 (hook.cpp: record_statistics -> compute_mac, calc_sparsity in
//                 measures.cpp), process_hook_not_called, retrieve_leaf_modules,
//                 convert_leaf_modules_to_stat_tree (tree.cpp), unhook_model, give back
//   report.cpp    correct_report_format -> the table

// A leaf module: one whose `children()` yields nothing.
inline bool is_leaf(py::handle module) {
    py::iterator children = py::iter(module.attr("children")());
    return !pyglue::next(children);
}

// The names of the six statistics buffers, in registration order. During a run they are
// reserved on the leaf modules of the analysed model.
inline constexpr const char* kStatisticsNames[] = {
    "input_shape", "output_shape", "parameter_quantity", "BaseMac", "CurrMac", "sparsity"};

// `(torch.nn.Conv2d, torch.nn.Linear)`: the layer types that are measured.
inline py::tuple measured_types(const Namespace& ns) {
    py::object nn = ns["torch"].attr("nn");
    return py::make_tuple(nn.attr("Conv2d"), nn.attr("Linear"));
}

// The base of PyTorch's lazy layers, whose first forward makes their parameters.
inline py::object lazy_module_mixin(const Namespace& ns) {
    return ns["torch"].attr("nn").attr("modules").attr("lazy").attr("LazyModuleMixin");
}

// A lazy layer whose parameters its first forward has not yet made.
inline bool is_unmaterialised(const Namespace& ns, py::handle module) {
    return pyglue::isinstance(module, lazy_module_mixin(ns)) &&
           pyglue::truthy(module.attr("has_uninitialized_params")());
}

// A measured layer: a leaf module that is a Conv2d or a Linear (subclasses included). Only
// these record statistics; a container that derives from a layer class does not, nor does
// a lazy layer the pass never reached: it has no weights to count yet.
inline bool is_measured_layer(const Namespace& ns, py::handle module) {
    return pyglue::isinstance(module, measured_types(ns)) && is_leaf(module) &&
           !is_unmaterialised(ns, module);
}

// The classes a leaf module is called through during one run: its own and, for a lazy
// layer, `cls_to_become`, the class its first forward switches it to inside that very
// call; later calls in the same pass go through that class.
inline std::vector<py::object> call_classes(const Namespace& ns, py::handle module) {
    std::vector<py::object> classes{module.attr("__class__")};
    if (pyglue::isinstance(module, lazy_module_mixin(ns))) {
        py::object becomes = py::getattr(classes.front(), "cls_to_become", py::none());
        if (PyType_Check(becomes.ptr()) && !becomes.is(classes.front())) classes.push_back(becomes);
    }
    return classes;
}

// A leaf module whose calls record statistics: a Conv2d or Linear, or a lazy layer that
// its first call turns into one.
inline bool records_statistics(const Namespace& ns, py::handle module) {
    py::tuple types = measured_types(ns);
    for (const py::object& cls : call_classes(ns, module)) {
        const int measured = PyObject_IsSubclass(cls.ptr(), types.ptr());
        if (measured < 0) throw py::error_already_set();
        if (measured) return true;
    }
    return false;
}

// `torch.from_numpy(np.array(values, dtype=np.<dtype>))`: the CPU tensors the statistics
// buffers are overwritten with.
inline py::object numpy_tensor(const Namespace& ns, py::handle values, const char* dtype) {
    py::object np = ns["np"];
    py::dict kwargs;
    kwargs["dtype"] = np.attr(dtype);
    return ns["torch"].attr("from_numpy")(np.attr("array")(values, **kwargs));
}

// The element count of a module's own parameters; an absent one (a bias of None) counts 0.
inline py::object own_parameter_count(const Namespace& ns, py::handle module) {
    py::object count = py::int_(0);
    py::object numel = ns["torch"].attr("numel");
    for (py::handle item : module.attr("_parameters").attr("items")()) {
        py::object p = unpack(item, 2)[1];
        count = count + (p.is_none() ? py::object(py::int_(0)) : numel(p.attr("data")));
    }
    return count;
}

}  // namespace modelgauge
