// The report table: one row per collected statistics node and a totals row, shapes,
// sparsity and MAC counts rendered as text. The column types pandas derives along the way
// (int64 counts joined with the float64 totals) decide how the counts read.
#include "modelgauge.hpp"

namespace modelgauge {

namespace {

const char* const kReportDoc =
    "Builds the report table from the collected statistics nodes.\n"
    "\n"
    "    Args:\n"
    "        collected_nodes: list of StatNode of the measured layers\n"
    "    Returns:\n"
    "        DataFrame with the input and output shapes, the parameters, the sparsity and\n"
    "        the MAC counts before and after pruning of every layer, and their totals\n"
    "    ";

const char* const kColumns[] = {"module name",  "input shape", "output shape",
                                "params",       "sparsity",    "Baseline MAC",
                                "Current MAC",  "Estimated Performance"};

// "{:>3d} {:>3d} ..." filled with the entries of `shape`.
py::object shape_text(py::handle shape) {
    const Py_ssize_t n = py::len(shape);
    std::string format;
    for (Py_ssize_t i = 0; i < n; ++i) format += i == 0 ? "{:>3d}" : " {:>3d}";
    return py::str(format).attr("format")(*shape);
}

// A one-argument cell formatter: floats through `format`, anything else as "".
py::object formatter(const char* format) {
    py::str fmt(format);
    return py::cpp_function([fmt](py::object cell) -> py::object {
        if (PyFloat_Check(cell.ptr())) return fmt.attr("format")(cell);
        return py::str("");
    });
}

// One row of the table: name, shapes, parameters, sparsity, MACs, and the speed-up that
// only the totals keep.
py::list node_row(py::handle node) {
    // Read in this order: a node without statistics fails at its first missing one.
    py::object name = node.attr("name");
    py::object input_shape = shape_text(node.attr("input_shape"));
    py::object output_shape = shape_text(node.attr("output_shape"));
    py::object parameter_quantity = node.attr("parameter_quantity");
    py::object base_mac = node.attr("BaseMac");
    py::object current_mac = node.attr("CurrMac");
    py::object sparsity = node.attr("sparsity");
    // NumPy scalar arithmetic: a sparsity of 1 gives inf with a warning.
    py::object one = py::int_(1);
    py::object speed_up = one / (one - sparsity);
    py::list row;
    for (py::handle cell : {name, input_shape, output_shape, parameter_quantity, sparsity,
                            base_mac, current_mac, speed_up})
        row.append(cell);
    return row;
}

// The totals row, as a one-row list for DataFrame: its float performance total makes the
// counts of the whole table floating point once it is appended.
py::list totals_row(const py::object& pd, const py::object& df) {
    py::object params_total = df[py::str("params")].attr("sum")();
    py::object base_total = df[py::str("Baseline MAC")].attr("sum")();
    py::object current_total = df[py::str("Current MAC")].attr("sum")();
    py::object performance_total = base_total / (current_total + py::float_(1e-16));
    py::list totals;
    for (py::handle total : {params_total, base_total, current_total, performance_total})
        totals.append(total);
    py::list labels;
    for (const char* label : {"params", "Baseline MAC", "Current MAC", "Estimated Performance"})
        labels.append(label);
    py::list total_rows;
    total_rows.append(pd.attr("Series")(totals, py::arg("index") = labels, py::arg("name") = "total"));
    return total_rows;
}

// The table of the collected statistics nodes: one row per node and a totals row.
py::object correct_report_format(const Namespace& ns, py::object collected_nodes) {
    if (!PyList_CheckExact(collected_nodes.ptr())) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got "
                     "%.200s)",
                     "collected_nodes", PyList_Type.tp_name,
                     Py_TYPE(collected_nodes.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object pd = ns["pd"];
    py::list rows;
    for (py::handle node : collected_nodes) rows.append(node_row(node));
    py::object df = pd.attr("DataFrame")(rows);
    py::list columns;
    for (const char* column : kColumns) columns.append(column);
    df.attr("columns") = columns;

    py::list parts;
    parts.append(df);
    parts.append(pd.attr("DataFrame")(totals_row(pd, df)));
    df = pd.attr("concat")(parts, py::arg("ignore_index") = true);
    df = df.attr("fillna")(" ");

    const std::pair<const char*, const char*> formats[] = {
        {"sparsity", "{:.3f}"},
        {"Baseline MAC", "{:,}"},
        {"Current MAC", "{:,}"},
        {"Estimated Performance", "{:.3f}"},
    };
    // pandas takes a table referenced only from C++ (no caller frame holding
    // it) for a temporary of chained assignment and warns; a second reference
    // during the assignments says what is true: the table is a named object.
    py::object table = df;
    for (const auto& [column, format] : formats)
        df[py::str(column)] = df[py::str(column)].attr("apply")(formatter(format));
    if (PyObject_DelItem(df.ptr(), py::str("Estimated Performance").ptr()) != 0)
        throw py::error_already_set();
    return df;
}

}  // namespace

void define_report(py::module_& m, const Namespace& ns) {
    pyglue::def(m, "correct_report_format",
                [ns](py::object collected_nodes) {
                    return correct_report_format(ns, std::move(collected_nodes));
                },
                py::arg("collected_nodes"),
                pyglue::annotations{{"collected_nodes", "List[torchstat.stat_tree.StatNode]"},
                                    {"return", "pd.core.frame.DataFrame"}},
                kReportDoc);
}

}  // namespace modelgauge
