// quenfold.pytorch.net_analysis.flowwalker: which layers of chosen types a tensor's
// autograd graph reaches, and which kinds of autograd node it holds.
//
// The walk is a pre-order depth-first search from the tensor's grad_fn. It keeps its own
// stack of `next_functions` iterators instead of recursing, so graphs hundreds of
// thousands of nodes deep (long unrolled loops) are walked without touching the C stack
// or the interpreter's recursion limit. Each frame advances its iterator only when the
// subtrees of the earlier children are done, so nodes are met, and failures surface,
// exactly where a recursive walk would meet them.
#include <pyglue.hpp>

#include <vector>

namespace py = pybind11;

namespace {

const char* const kClassDoc =
    "Class for exploring a computation graph.\n"
    "\n"
    "    Built once for a model and a choice of layer types; trace_back then reports which\n"
    "    of those layers own parameters that a tensor's autograd graph reaches, and the\n"
    "    class names of the graph's nodes.\n";

const char* const kTraceBackDoc =
    "Explore the computation graph held by the tensor depth-first, in the direction of\n"
    "back-propagation.\n"
    "\n"
    "    Args:\n"
    "        var: a tensor, or a tuple of tensors whose graphs are explored together\n"
    "    Returns:\n"
    "        (seen_param_layers, seen_fn_name): the names of the target layers whose\n"
    "        parameters the graph reaches, and the class names of its nodes\n";

const char* const kResetDoc = "Start a new walk: bind fresh, empty walk sets.\n";

// Attribute names, interned once per walk: a walk reads several attributes per node.
struct Names {
    py::str seen_fn = pyglue::interned("seen_fn");
    py::str seen_fn_name = pyglue::interned("seen_fn_name");
    py::str seen_param_layers = pyglue::interned("seen_param_layers");
    py::str target_param_owner = pyglue::interned("target_param_owner");
    py::str variable = pyglue::interned("variable");
    py::str next_functions = pyglue::interned("next_functions");
    py::str is_tensor = pyglue::interned("is_tensor");
    py::str name = pyglue::interned("__name__");
    py::str add = pyglue::interned("add");
};

// `container.add(item)`, straight into a set when it is one.
void add_to(py::handle container, py::handle item, const Names& names) {
    if (Py_IS_TYPE(container.ptr(), &PySet_Type)) {
        if (PySet_Add(container.ptr(), item.ptr()) != 0) throw py::error_already_set();
        return;
    }
    pyglue::call(py::getattr(container, names.add), item);
}

// One trace_back: the visit of a node, and the explicit stack that replaces recursion.
class Walk {
public:
    Walk(py::object self, const pyglue::Namespace& ns)
        : self_(std::move(self)), ns_(ns), check_tensors_(pyglue::assertions_enabled()) {}

    void scan_base_tensor(py::handle var) {
        if (!pyglue::truthy(var.attr("grad_fn"))) return;
        scan_fn(var.attr("grad_fn"));
    }

private:
    // The first part of a visit, up to the children: the assertion, the visited test,
    // the records. Gives the iterator over the node's children, or null when the node
    // was seen before or has none.
    py::object enter(py::handle fn) {
        // `torch` is the module's global, read at each visit.
        if (check_tensors_ && pyglue::truthy(pyglue::call(py::getattr(ns_["torch"], n_.is_tensor), fn)))
            pyglue::fail_assertion();
        if (pyglue::contains(py::getattr(self_, n_.seen_fn), fn)) return py::object();
        add_to(py::getattr(self_, n_.seen_fn), fn, n_);
        add_to(py::getattr(self_, n_.seen_fn_name), py::getattr(py::type::handle_of(fn), n_.name), n_);

        // A node's attributes are tested leniently: whatever reading one raises counts as
        // "not there", and the walk goes on.
        if (pyglue::has_readable_attr(fn, n_.variable)) {
            py::object var = py::getattr(fn, n_.variable);  // held while its id is in use
            py::object key = pyglue::id(var);
            py::object owners = py::getattr(self_, n_.target_param_owner);
            if (pyglue::contains(owners, key)) {
                std::vector<py::object> owner = pyglue::unpack(owners[key], 2);
                add_to(py::getattr(self_, n_.seen_param_layers), owner[0], n_);
            }
        }

        if (!pyglue::has_readable_attr(fn, n_.next_functions)) return py::object();
        return py::iter(py::getattr(fn, n_.next_functions));
    }

    void scan_fn(py::handle root) {
        std::vector<py::object> stack;
        if (py::object children = enter(root)) stack.push_back(std::move(children));
        while (!stack.empty()) {
            py::object u = pyglue::next(stack.back());
            if (!u) {
                stack.pop_back();
                continue;
            }
            if (pyglue::is_none(u[py::int_(0)])) continue;
            if (py::object children = enter(u[py::int_(0)])) stack.push_back(std::move(children));
        }
    }

    py::object self_;
    const pyglue::Namespace& ns_;
    bool check_tensors_;
    Names n_;
};

// FlowWalker.__init__: the owner map of the target layers' parameters, the last target in
// named_modules() order winning, then fresh walk sets.
void init(py::object self, py::object model, py::object target_layer_types) {
    self.attr("target_param_owner") = py::dict();
    for (py::handle item : model.attr("named_modules")()) {
        std::vector<py::object> pair = pyglue::unpack(item, 2);
        const py::object& name = pair[0];
        const py::object& module = pair[1];
        if (!pyglue::isinstance(module, target_layer_types)) continue;
        for (py::handle p : module.attr("parameters")())
            self.attr("target_param_owner")[pyglue::id(p)] = py::make_tuple(name, module);
    }
    self.attr("reset_state")();  // reset_state() below, unless a subclass overrides it
}

// FlowWalker.reset_state: new sets, so that sets handed out before keep their contents.
void reset_state(py::object self) {
    self.attr("seen_param_layers") = py::set();
    self.attr("seen_fn") = py::set();
    self.attr("seen_fn_name") = py::set();
}

// FlowWalker.trace_back: one walk over the graph of `var`, or of every tensor of a tuple
// (named tuples too) with the visited nodes shared.
py::tuple trace_back(const pyglue::Namespace& ns, py::object self, py::object var) {
    self.attr("reset_state")();  // reset_state() above, unless a subclass overrides it
    Walk walk(self, ns);
    if (py::isinstance<py::tuple>(var)) {
        for (py::handle item : var) walk.scan_base_tensor(item);
    } else {
        walk.scan_base_tensor(var);
    }
    return py::make_tuple(self.attr("seen_param_layers"), self.attr("seen_fn_name"));
}

}  // namespace

PYGLUE_MODULE(flowwalker, m) {
    pyglue::Namespace ns(m);
    ns.bind("torch", py::module_::import("torch"));

    pyglue::ClassBuilder walker(
        m, "FlowWalker");
    walker.doc(kClassDoc);
    walker.method("__init__", &init, py::arg("self"), py::arg("model"),
                  py::arg("target_layer_types"),
                  "Map every parameter of the target layers of `model` to its owning layer.");
    walker.method("reset_state", &reset_state, py::arg("self"), kResetDoc);
    walker.method(
        "trace_back",
        [ns](py::object self, py::object var) { return trace_back(ns, self, var); },
        py::arg("self"), py::arg("var"), kTraceBackDoc);
    walker.finish();
}
