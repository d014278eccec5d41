// Checks of the caller's model and inputs, and the lazy walk over nested input sizes.
#include "modelgauge.hpp"

#include <vector>

namespace modelgauge {

namespace {

// The state of one `flatten(...)` walk. An explicit stack of iterators instead of nested
// generators: no C++ recursion, and a structure that contains itself ends in RecursionError
// at the interpreter's recursion limit, as the nested generators would.
struct FlattenWalk {
    py::object nested_array;
    std::vector<py::object> stack;
    bool started = false;
    bool finished = false;
    bool running = false;

    py::object next() {
        if (running) {
            // Re-entered from an item's own iteration, as a generator refuses it.
            PyErr_SetString(PyExc_ValueError, "generator already executing");
            throw py::error_already_set();
        }
        if (finished) throw py::stop_iteration();
        running = true;
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{running};
        try {
            if (!started) {
                started = true;
                stack.push_back(iterate(nested_array));
                nested_array = py::none();
            }
            while (!stack.empty()) {
                py::object value = pyglue::next(stack.back());
                if (!value) {
                    stack.pop_back();
                    continue;
                }
                if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
                    if (static_cast<int>(stack.size()) >= Py_GetRecursionLimit()) {
                        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
                        throw py::error_already_set();
                    }
                    stack.push_back(iterate(value));
                    continue;
                }
                return value;
            }
        } catch (...) {
            // Like a generator, a walk that raised is over.
            finish();
            throw;
        }
        finish();
        throw py::stop_iteration();
    }

    void finish() {
        finished = true;
        stack.clear();
        nested_array = py::none();
    }

    static py::object iterate(py::handle obj) { return py::iter(obj); }
};

const char* const kFlattenDoc = "Flattens a nested array.";

const char* const kValidateInputsDoc =
    "Checks whether `input_size` or `input_data` are valid.\n"
    "\n"
    "    Args:\n"
    "        input_size: input size of the model, like [(B, C, H, W)]\n"
    "        input_data: input data of the model, a list or a dict\n"
    "    Returns:\n"
    "        None\n"
    "    ";

// ---- The module's checks, by the names the module gives them ----

// flatten is looked up at call time; unless rebound it is flatten() below.
void validate_inputs(const Namespace& ns, py::object input_size, py::object input_data) {
    const bool size_given = !input_size.is_none();
    const bool data_given = !input_data.is_none();
    if (size_given == data_given) raise_coded(ns, "PT_GMI_001");
    if (size_given) {
        if (!py::isinstance<py::list>(input_size)) raise_coded(ns, "PT_GMI_003");
        py::object first = input_size[py::int_(0)];
        if (!py::isinstance<py::tuple>(first)) raise_coded(ns, "PT_GMI_003");
        py::object zero = py::int_(0);
        for (py::handle value : ns["flatten"](input_size)) {
            if (pyglue::compare(value, zero, Py_LE)) raise_coded(ns, "PT_GMI_004");
        }
    }
    if (data_given) {
        if (!py::isinstance<py::list>(input_data) && !py::isinstance<py::dict>(input_data))
            raise_coded(ns, "PT_GMI_005");
    }
}

void validate_model(const Namespace& ns, py::object model) {
    quenfold::validate_model(ns, model, "PT_GMI_007", "PT_GMI_008");
}

py::object flatten(py::object nested_array) {
    FlattenWalk walk;
    walk.nested_array = std::move(nested_array);
    return py::cast(std::move(walk));
}

}  // namespace

void define_validators(py::module_& m, const Namespace& ns) {
    // The walk's type is no name of the module: flatten keeps it alive (pybind11 holds no
    // reference of its own to a registered type).
    py::object walk_type =
        py::class_<FlattenWalk>(m, "flatten_iterator", py::module_local())
            .def("__iter__", [](py::object self) { return self; })
            .def("__next__", [](FlattenWalk& walk) { return walk.next(); });
    py::delattr(m, "flatten_iterator");

    pyglue::def(m, "flatten",
                [walk_type](py::object nested_array) { return flatten(std::move(nested_array)); },
                py::arg("nested_array"),
                pyglue::annotations{{"nested_array", "INPUT_SIZE_TYPE"}, {"return", "Iterator[Any]"}},
                kFlattenDoc);

    pyglue::def(m, "_validate_inputs",
                [ns](py::object input_size, py::object input_data) {
                    validate_inputs(ns, std::move(input_size), std::move(input_data));
                },
                py::arg("input_size"), py::arg("input_data"),
                pyglue::annotations{{"input_size", "Union[INPUT_SIZE_TYPE, None]"},
                                    {"input_data", "Union[INPUT_DATA_TYPE, None]"}},
                kValidateInputsDoc);

    pyglue::def(m, "_validate_model",
                [ns](py::object model) { validate_model(ns, std::move(model)); },
                py::arg("model"));
}

}  // namespace modelgauge
