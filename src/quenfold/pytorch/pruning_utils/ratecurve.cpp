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

// PruningRateScheduler.__init__: the arguments stored as passed, the ramp not finished.
void init(py::object self, py::object pr_init, py::object pr_final, py::object epoch_start,
          py::object nepochs) {
    self.attr("pr_init") = pr_init;
    self.attr("pr_final") = pr_final;
    self.attr("epoch_start") = epoch_start;
    self.attr("nepochs") = nepochs;
    self.attr("is_finished") = py::bool_(false);
}

// pybind11's operators on py::object are the interpreter's own: `-`, `+`, `*` and `/`
// (true division) go through the number protocol, and `<`, `>=`, `>` are its comparison
// followed by the truth test, as `if a < b:` runs them.
py::object step(py::object self, py::object epoch) {
    py::object delta = epoch - self.attr("epoch_start");
    if (delta < py::int_(0)) return py::int_(0);
    if (delta >= self.attr("nepochs")) {
        self.attr("is_finished") = py::bool_(true);
        delta = self.attr("nepochs");
    }
    // pr_final + (pr_init - pr_final) * (1 - delta / nepochs) ** 3, in that order of
    // operations; the cube is the power function's, which differs from x * x * x in the
    // last digit at some epochs.
    py::object span = py::object(self.attr("pr_init")) - self.attr("pr_final");
    py::object progress = delta / self.attr("nepochs");
    py::object remaining = py::int_(1) - progress;
    py::object cube = pyglue::power(remaining, py::int_(3));
    py::object product = span * cube;
    py::object pr_target = py::object(self.attr("pr_final")) + product;

    py::object pr_init = self.attr("pr_init");
    py::object rate = pr_init > pr_target ? pr_init : pr_target;
    py::object pr_final = self.attr("pr_final");
    return pr_final < rate ? pr_final : rate;
}

}  // namespace

PYGLUE_MODULE(ratecurve, m) {
    m.doc() = kModuleDoc;

    pyglue::ClassBuilder scheduler(
        m, "PruningRateScheduler");
    scheduler.doc(kClassDoc);
    scheduler.method("__init__", &init, py::arg("self"), py::arg("pr_init") = 0.01,
                     py::arg("pr_final") = 0.9, py::arg("epoch_start") = 0,
                     py::arg("nepochs") = 300,
                     "Store the schedule's parameters; the ramp has not finished yet.");
    scheduler.method("step", &step, py::arg("self"), py::arg("epoch"), kStepDoc);
    scheduler.finish();
}
