// quenfold.faultbook: the catalogue of coded error messages and the package exception.
#include <pyglue.hpp>

#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Docstring handed to builder.doc for QuenfoldError. Its trailing indentation matches the layout
// of a docstring written in an indented class body, so tools that strip that indentation show it
// the usual way.
const char* const kQuenfoldErrorDoc =
    "Customized Exception Class with error code\n"
    "\n"
    "    Args:\n"
    "        error_code: The 'error_codes' describing the error.\n"
    "        message: The message string describing the failure.\n"
    "        *args: If not empty, it should contain the message string describing details\n"
    "    Returns:\n"
    "        None\n"
    "    ";

// The constant texts, numbered as the catalogue numbers them (text 1 is formatted at
// import from the running interpreter's version and is not in this table).
const char* const kTexts[] = {
    nullptr,
    nullptr,
    /* 2 */ "There are no prunable layers in the `model`. The `model` should have ",
    /* 3 */
    "There are no prunable layers in the `model`.\n"
    "\n"
    "The reason for this is as follows. \n"
    "1. Input layer is not prunable.\n"
    "2. Output layer is not prunable if `prune_last` is False.\n"
    "3. Depthwise convolution layer is not prunable if `prune_dwise` is False.\n"
    "4. Non-trainable (`requires_grad`=False) layer is not prunable.\n"
    "5. Only the layer of which the number of input channels is a multiple of 32 is prunable.\n",
    /* 4 */
    "Either `input_size` or `input_data` should be set. Both `input_size` and `input_data` "
    "cannot be set.",
    /* 5 */
    "Failed to run. See above stack traces for more details. If that does not help, please "
    "contact Morvane.",
    /* 6 */
    "`input_size` is invalid. `input_size` should be a list of tuple, like [(B, C, H, W)].",
    /* 7 */ "`input_size` is invalid. Each value of `input_size` should be greater than 0.",
    /* 8 */ "`input_data` is invalid. `input_data` should be a list or dict.",
    /* 9 */
    "`model` is invalid. Input `model` type is `torch.nn.parallel.DataParallel` or "
    "`torch.nn.parallel.DistributedDataParallel`. Please change the `model` type to single "
    "gpu mode. ex. model.module.",
    /* 10 */
    "`model` is invalid. Input `model` should be subclass of `torch.nn.Module`. Please check "
    "the `model` argument. ",
    /* 11 */ "`mode` can be \"train\" or \"eval\".",
    /* 12 */ "`initial_pr` must be smaller than `final_pr` if `final_pr` is not 0.0.",
    /* 13 */ "`initial_pr` must be in the range 0 <= `initial_pr` < 1.",
    /* 14 */ "`final_pr` must be in the range 0 <= `final_pr` < 1.",
    /* 15 */ "`begin_step` should be smaller than `end_step` if `end_step` is not -1.",
    /* 16 */ "`begin_step` should be greater than or equal to 0.",
    /* 17 */ "`end_step` can be -1 or greater than or equal to 0.",
    /* 18 */ "`frequency` should be greater than 0.",
    /* 19 */
    "`frequency` must be smaller than or equal to `end_step - begin_step` since the model is "
    "never pruned. Check the argument settings.",
    /* 20 */
    "`pruning_layer_list` is invalid. `pruning_layer_list` should be a list of dict, like "
    "[{\"layer_name\":AAA, \"pruning_rate\":BBB}].",
    /* 21 */
    "`pruning_layer_list` is invalid. Each dict of `pruning_layer_list` should have "
    "\"layer_name\" key, like [{\"layer_name\":AAA, \"pruning_rate\":BBB}].",
    /* 22 */
    "`pruning_layer_list` is invalid. Each dict of `pruning_layer_list` should have "
    "\"pruning_rate\" key, like [{\"layer_name\":AAA, \"pruning_rate\":BBB}].",
    /* 23 */ "`pruning_rate` must be in the range 0 <= `pruning_rate` < 1.",
    /* 24 */ "`ratio` must be greater than 0.",
    /* 25 */
    "Either `max_iter` or `max_epoch` should be set. Both `max_iter` and `max_epoch` cannot "
    "be set.",
    /* 26 */ "`max_iter` must be greater than 0.",
    /* 27 */ "`max_epoch` must be greater than 0.",
    /* 28 */ "The model has no parameters. Check the model to see if it has parameters.",
    /* 29 */
    "Failed to deepcopy the dense model. See above stack traces for more details. If that "
    "does not help, please contact Morvane.",
    /* 30 */
    "Failed to deepcopy the pruned model. See above stack traces for more details. If that "
    "does not help, please contact Morvane.",
    /* 31 */
    "`pruned_state_dict` is invalid. `pruned_state_dict` should be dictionary type. Please "
    "check the `pruned_state_dict` argument. ",
    /* 32 */
    "`pruned_state_dict` is invalid. `pruned_state_dict` should have the pruned parameters "
    "like weight_orig/weight_mask. Please check the `pruned_state_dict` argument. ",
    /* 33 */
    "There are no prunable layers in the `model`.\n"
    "\n"
    "The reason for this is as follows.\n"
    "1. Input layer is not prunable.\n"
    "2. Output layer is not prunable if `prune_last` is False.\n"
    "3. Depthwise convolution layer is not prunable if `prune_dwise` is False.\n"
    "4. Non-trainable (`trainable`=False) layer is not prunable.\n"
    "5. Only the layer of which the number of input channels is a multiple of 32 is prunable.\n",
    /* 34 */
    "This model has not yet been built. Build the model first by calling `build()` or calling "
    "`fit()` with some data, or specify an `input_shape` argument in the first layer(s) for "
    "automatic build.",
    /* 35 */
    "This `model` is not Functional model.\n"
    "Input `model` type is `{}`.\n"
    "If input Subclassed model. Change the `model` first to Functional model by calling "
    "`Input()` and `Model()`.",
    /* 36 */
    "Failed to make graph from input model. See above stack traces for more details. If that "
    "does not help, please contact Morvane.",
    /* 37 */ "`num_data` must be greater than 0.",
    /* 38 */ "`batch_size` must be greater than 0.",
    /* 39 */
    "Failed to check if pruning should be applied. See above stack traces for more details. "
    "If that does not help, please contact Morvane.",
};

// The 72 constant codes in catalogue order, each with the number of its text.
const std::pair<const char*, int> kCodes[] = {
    {"PT_MPLL_001", 2},  {"PT_MPLL_002", 3},  {"PT_MPLL_003", 4},  {"PT_MPLL_004", 5},
    {"PT_MPLL_005", 6},  {"PT_MPLL_006", 7},  {"PT_MPLL_007", 8},  {"PT_MPLL_008", 9},
    {"PT_MPLL_009", 10}, {"PT_MPLL_101", 11},
    {"PT_PR_001", 12},   {"PT_PR_002", 13},   {"PT_PR_003", 14},   {"PT_PR_004", 15},
    {"PT_PR_005", 16},   {"PT_PR_006", 17},   {"PT_PR_007", 18},   {"PT_PR_008", 19},
    {"PT_PR_009", 9},    {"PT_PR_010", 10},   {"PT_PR_101", 20},   {"PT_PR_102", 21},
    {"PT_PR_103", 22},   {"PT_PR_104", 23},
    {"PT_GF_001", 24},
    {"PT_GES_001", 25},  {"PT_GES_002", 26},  {"PT_GES_003", 27},  {"PT_GES_004", 24},
    {"PT_GMI_001", 4},   {"PT_GMI_002", 5},   {"PT_GMI_003", 6},   {"PT_GMI_004", 7},
    {"PT_GMI_005", 8},   {"PT_GMI_006", 28},  {"PT_GMI_007", 9},   {"PT_GMI_008", 10},
    {"PT_DCM_001", 9},   {"PT_DCM_002", 10},  {"PT_DCM_003", 29},  {"PT_DCM_004", 30},
    {"PT_LPSD_001", 9},  {"PT_LPSD_002", 10}, {"PT_LPSD_003", 31}, {"PT_LPSD_004", 32},
    {"PT_LPSD_005", 5},
    {"TF_MPLL_001", 2},  {"TF_MPLL_002", 33}, {"TF_MPLL_003", 34}, {"TF_MPLL_004", 35},
    {"TF_MPLL_005", 36},
    {"TF_PR_001", 12},   {"TF_PR_002", 13},   {"TF_PR_003", 14},   {"TF_PR_004", 15},
    {"TF_PR_005", 16},   {"TF_PR_006", 17},   {"TF_PR_007", 18},   {"TF_PR_008", 19},
    {"TF_PR_009", 35},   {"TF_PR_010", 34},
    {"TF_GF_001", 24},   {"TF_GF_002", 37},   {"TF_GF_003", 38},
    {"TF_GES_001", 24},  {"TF_GES_002", 37},  {"TF_GES_003", 38},  {"TF_GES_004", 25},
    {"TF_GES_005", 26},  {"TF_GES_006", 27},
    {"TF_PFKP_001", 39}, {"TF_PFKP_002", 36},
};

// A replacement field without format specification, as an f-string renders it.
py::object render(py::handle value) {
    // A null format spec makes this behave like format(value, ''). For most types that is
    // str(value), but an object with its own __format__ is rendered by that method. An integer
    // code 7, for example, renders as "7".
    PyObject* text = PyObject_Format(value.ptr(), nullptr);
    // A failing __format__ leaves its Python exception set. error_already_set carries that
    // exception out of __init__ to the caller.
    if (text == nullptr) throw py::error_already_set();
    // PyObject_Format returns a new reference; stealing it gives the py::object sole ownership
    // without an extra increment.
    return py::reinterpret_steal<py::object>(text);
}

// QuenfoldError.__init__ of the class `cls`: the code, the message and the further
// texts kept, and "[code] message" followed by the texts joined by newlines passed to
// Exception's own constructor.
void init(py::handle cls, py::object self, py::object error_code, py::object message,
          py::args args) {
    // The code and message are stored exactly as passed, with no type conversion, so they come
    // back unchanged through the attributes.
    self.attr("_error_code") = error_code;
    self.attr("_message") = message;
    // The extra positional texts are copied into a list, which lives in the instance __dict__ and
    // so travels with reduce's state. An empty *args gives an empty list.
    self.attr("_args") = py::list(args);
    // Example: QuenfoldError("PT_PR_001", "bad") builds "[PT_PR_001] bad" here.
    py::object error_text = py::str("[") + render(self.attr("_error_code")) + py::str("] ") +
                            render(self.attr("_message"));
    // str.join of an empty list is "", so with no extra texts the text stays "[code] message". Any
    // non-str element of _args makes join raise TypeError before Exception.__init__ is reached.
    error_text = error_text + py::str("\n").attr("join")(self.attr("_args"));
    // Exception.__init__ receives only the one composed text. self.args therefore becomes a
    // 1-tuple holding it, which is what str(self) shows and what reduce sends back when
    // rebuilding.
    pyglue::super(cls, self).attr("__init__")(error_text);
}

// Exception's own reduction calls the class with `args` alone, one text where the
// constructor needs a code and a message: unpickling and copying raised TypeError, and a
// pool worker's error hung the parent's result thread. The instance is rebuilt the way
// Exception.__new__ makes it (`args` as they are, no constructor call), then given its
// attributes back, so whatever it holds comes back unchanged.
py::tuple reduce(py::object self) {
    // copyreg.__newobj__(cls, *args) calls cls.__new__(cls, *args). For an Exception subclass that
    // sets args without running __init__, so the code and message arguments are not needed again.
    py::object newobj = py::module_::import("copyreg").attr("__newobj__");
    // Example: an error built as QuenfoldError("E", "m") has args ("[E] m",), so this tuple is
    // (QuenfoldError, "[E] m").
    py::object args = py::make_tuple(py::type::of(self)) + self.attr("args");
    // The third item is the state. pickle and copy apply it to the new instance, restoring
    // _error_code, _message, _args and any other attribute set on it.
    return py::make_tuple(newobj, args, self.attr("__dict__"));
}

// Builds QuenfoldError through ClassBuilder with Exception as its only base, so it can be raised,
// caught as Exception and pickled.
void define_quenfold_error(py::module_& m) {
    pyglue::ClassBuilder builder(m, "QuenfoldError", py::make_tuple(py::handle(PyExc_Exception)));
    builder.doc(kQuenfoldErrorDoc);
    // The lambda below captures this cell by value and dereferences it only when __init__ runs, so
    // it reaches the class object itself.
    pyglue::ClassCell cls = builder.cell();
    // error_code and message are required. Further positionals go to *args, and no keyword names
    // them.
    builder.method(
        "__init__",
        [cls](py::object self, py::object error_code, py::object message, py::args args) {
            // The class is passed rather than type(self), so for an instance of a subclass the
            // super() lookup still starts after QuenfoldError, as a bare super() in its own body
            // would.
            init(*cls, self, error_code, message, args);
        },
        py::arg("self"), py::arg("error_code"), py::arg("message"));
    // reduce takes only self; pickle and copy call it with no protocol argument, because
    // __reduce__ rather than __reduce_ex__ is overridden.
    builder.method("__reduce__", &reduce, py::arg("self"));
    // finish() comes after every doc and method call, so the class is built with all of them.
    builder.finish();
}

// Maps every catalogue code to its message string. The result becomes error_codes, the table
// callers index by code.
py::dict build_catalogue(py::module_& m) {
    py::dict codes;
    py::object template_1 = py::str(
        "Pruning features for Vexil does not work with Python {}. We recommend to use Python {}.");
    // BASE_001 is formatted once, here, from the running interpreter and the module's recommended
    // version. Changing either module attribute later does not alter the stored text.
    codes["BASE_001"] = template_1.attr("format")(m.attr("platform").attr("python_version")(),
                                                  m.attr("RECOMMEND_PYTHON_VERSION"));
    // One string object per text, shared by every code that maps to it.
    std::vector<py::object> texts(std::size(kTexts));
    // Starting at 2 skips the two null slots, leaving texts[0] and texts[1] as empty objects.
    // Every entry of kCodes refers to a text of 2 or more, so no code receives one of them.
    for (std::size_t i = 2; i < std::size(kTexts); ++i) texts[i] = py::str(kTexts[i]);
    // Codes sharing a number share one str object: PT_MPLL_008, PT_PR_009, PT_GMI_007, PT_DCM_001
    // and PT_LPSD_001 all map to text 9. The dict keeps the kCodes order after BASE_001.
    for (const auto& [code, text] : kCodes) codes[code] = texts[text];
    return codes;
}

}  // namespace

// The order matters: platform and RECOMMEND_PYTHON_VERSION must be set on m before build_catalogue
// reads them through m.attr.
PYGLUE_MODULE(faultbook, m) {
    m.attr("platform") = py::module_::import("platform");
    m.attr("RECOMMEND_PYTHON_VERSION") = py::str("3.8.10");
    // QuenfoldError exists before error_codes is set, though neither reads the other at import.
    define_quenfold_error(m);
    m.attr("error_codes") = build_catalogue(m);
}
