// quenfold.pytorch.pruning_utils.ratecurve: the cubic pruning-rate schedule over epochs.
//
// All arithmetic is Python's own on the values the caller stored (number protocol), so
// the rates are exactly those of the formula evaluated by the interpreter, and wrong
// values fail with the interpreter's errors.
#include <pyglue.hpp>

namespace py = pybind11;

namespace {

const char* const kModuleDoc = "Cubic pruning-rate schedule over training epochs.";

const char* const kClassDoc =
    "Pruning rate scheduler.\n"
    "\n"
    "    Gives the pruning rate of an epoch: 0 before `epoch_start`, then a cubic ramp\n"
    "    from `pr_init` to `pr_final` over `nepochs` epochs, and `pr_final` after it.\n"
    "\n"
    "    Args:\n"
    "        pr_init: pruning rate at the first epoch of the ramp\n"
    "        pr_final: pruning rate at the end of the ramp and after it\n"
    "        epoch_start: epoch at which the ramp begins\n"
    "        nepochs: length of the ramp in epochs\n"
    "    ";

const char* const kStepDoc = "Change a pruning rate gradually.";

py::object number_result(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object sub(py::handle a, py::handle b) { return number_result(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object add(py::handle a, py::handle b) { return number_result(PyNumber_Add(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return number_result(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object truediv(py::handle a, py::handle b) {
    return number_result(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
py::object power(py::handle a, py::handle b) {
    return number_result(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}

// `a < b` and friends, with the interpreter's comparison and truth test.
bool compare(py::handle a, py::handle b, int op) {
    py::object result = number_result(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    return pyglue::truthy(result);
}

py::object step(py::object self, py::object epoch) {
    py::object delta = sub(epoch, self.attr("epoch_start"));
    if (compare(delta, py::int_(0), Py_LT)) return py::int_(0);
    if (compare(delta, self.attr("nepochs"), Py_GE)) {
        self.attr("is_finished") = py::bool_(true);
        delta = self.attr("nepochs");
    }
    // pr_final + (pr_init - pr_final) * (1 - delta / nepochs) ** 3, in that order of
    // operations; the cube is the power function's, which differs from x * x * x in the
    // last digit at some epochs.
    py::object span = sub(self.attr("pr_init"), self.attr("pr_final"));
    py::object progress = truediv(delta, self.attr("nepochs"));
    py::object remaining = sub(py::int_(1), progress);
    py::object cube = power(remaining, py::int_(3));
    py::object pr_target = add(self.attr("pr_final"), mul(span, cube));

    py::object pr_init = self.attr("pr_init");
    py::object rate = compare(pr_init, pr_target, Py_GT) ? pr_init : pr_target;
    py::object pr_final = self.attr("pr_final");
    return compare(pr_final, rate, Py_LT) ? pr_final : rate;
}

}  // namespace

PYGLUE_MODULE(ratecurve, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;

    pyglue::ClassBuilder scheduler(
        m, "PruningRateScheduler",
        py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
    scheduler.doc(kClassDoc);
    scheduler.method(
        "__init__",
        [](py::object self, py::object pr_init, py::object pr_final, py::object epoch_start,
           py::object nepochs) {
            self.attr("pr_init") = pr_init;
            self.attr("pr_final") = pr_final;
            self.attr("epoch_start") = epoch_start;
            self.attr("nepochs") = nepochs;
            self.attr("is_finished") = py::bool_(false);
        },
        py::arg("self"), py::arg("pr_init") = 0.01, py::arg("pr_final") = 0.9,
        py::arg("epoch_start") = 0, py::arg("nepochs") = 300,
        "Store the schedule's parameters; the ramp has not finished yet.");
    scheduler.method("step", &step, py::arg("self"), py::arg("epoch"), kStepDoc);
    scheduler.finish();
}
