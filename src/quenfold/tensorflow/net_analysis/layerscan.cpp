// quenfold.tensorflow.net_analysis.layerscan: the input and output layers among the
// pruning candidates of a layer graph, found by one shared breadth-first visit count.
//
// A candidate is an input layer when nothing reachable from the candidates feeds it,
// i.e. it is counted exactly once (its own turn) over the input-to-output adjacency;
// over the reverse adjacency the same count finds the output layers. The model itself
// is only handed to the graph module; nothing of TensorFlow is touched here.
#include <pyglue.hpp>

namespace py = pybind11;

namespace {

const char* const kDetectDoc =
    "Extract layers visited only once, by breadth-first search.\n"
    "\n"
    "    Args:\n"
    "        pruning_candidate_ids: ids of the layers that are candidates for pruning,\n"
    "            the start points of the search\n"
    "        adj_list: adjacency list of the layer graph\n"
    "    Returns:\n"
    "        only_once_visited_layer_ids: ids of the layers visited exactly once\n"
    "    Note:\n"
    "        Given an input-to-output adjacency list the result is the input layers;\n"
    "        given an output-to-input adjacency list it is the output layers.\n";

const char* const kInputDoc =
    "Get input layer ids\n"
    "\n"
    "    Args:\n"
    "        graph: graph that contains the adjacency list\n"
    "    Returns:\n"
    "        input_layer_ids: list of the input layer ids\n";

const char* const kOutputDoc =
    "Get output layer ids\n"
    "\n"
    "    Args:\n"
    "        graph: graph that contains the adjacency list\n"
    "    Returns:\n"
    "        output_layer_ids: list of the output layer ids\n";

const char* const kGraphDoc =
    "Get graph from model\n"
    "\n"
    "    Args:\n"
    "        model: TensorFlow model\n"
    "    Returns:\n"
    "        graph: graph that contains the layer positions\n";

// The visit counts: a dict from layer id to an int, with `visits[key]` failing as the
// dict's own subscription does (KeyError carrying the key).
class Visits {
public:
    void start(py::handle key) { set(key, 0); }

    long get(py::handle key) const {
        py::object count = pyglue::dict_item(dict_, key);
        if (!count) raise_missing(key);
        return PyLong_AsLong(count.ptr());  // always an int of ours
    }

    // `visits[key] += 1`
    void count(py::handle key) { set(key, get(key) + 1); }

private:
    void set(py::handle key, long value) const {
        py::object count = py::reinterpret_steal<py::object>(PyLong_FromLong(value));
        if (!count || PyDict_SetItem(dict_.ptr(), key.ptr(), count.ptr()) != 0)
            throw py::error_already_set();
    }

    [[noreturn]] void raise_missing(py::handle key) const {
        PyObject_GetItem(dict_.ptr(), key.ptr());  // sets the dict's own KeyError
        throw py::error_already_set();
    }

    py::dict dict_;
};

// The four functions of the module, named as the module names them. A function that
// calls another goes through the module namespace at each call (a name rebound in the
// module takes effect), and the C++ function the name normally resolves to is the one
// of the same name here.

py::list detect_only_once_visited_layer(const pyglue::Namespace& ns,
                                        const py::object& pruning_candidate_ids,
                                        const py::object& adj_list) {
    Visits visits;
    py::object queue = ns["deque"]();
    // The queue's own methods, as `queue.append` and `queue.popleft` find them.
    py::object append = queue.attr("append");
    py::object popleft = queue.attr("popleft");

    for (py::handle key : adj_list.attr("keys")()) visits.start(key);

    for (py::handle pruning_candidate_id : pruning_candidate_ids) {
        visits.count(pruning_candidate_id);
        append(pruning_candidate_id);
        while (py::len(queue) != 0) {
            py::object layer_id = popleft();
            py::object neighbours = adj_list[layer_id];
            for (py::handle next_layer_id : neighbours) {
                if (visits.get(next_layer_id) == 0) append(next_layer_id);
                visits.count(next_layer_id);
            }
        }
    }

    py::list only_once_visited_layer_ids;
    for (py::handle pruning_candidate_id : pruning_candidate_ids)
        if (visits.get(pruning_candidate_id) == 1)
            only_once_visited_layer_ids.append(pruning_candidate_id);
    return only_once_visited_layer_ids;
}

// `detect_only_once_visited_layer(graph.pruning_candidate_ids, graph.<adjacency>)`, the
// function looked up by name first (normally detect_only_once_visited_layer() above).
py::object only_once_visited(const pyglue::Namespace& ns, const py::object& graph,
                             const char* adjacency) {
    py::object detect = ns["detect_only_once_visited_layer"];
    py::object candidates = graph.attr("pruning_candidate_ids");
    py::object adjacency_list = graph.attr(adjacency);
    return detect(candidates, adjacency_list);
}

py::object get_input_layer_ids(const pyglue::Namespace& ns, const py::object& graph) {
    return only_once_visited(ns, graph, "adj_list");
}

py::object get_output_layer_ids(const pyglue::Namespace& ns, const py::object& graph) {
    return only_once_visited(ns, graph, "reverse_adj_list");
}

// `graph.set_layer_ids_pos(layer_ids, LayerPosition.<position>)`, evaluated in Python's
// order: the bound method fetched afresh, then the ids (`layer_ids()`), then the position.
template <class LayerIds>
void set_layer_ids_pos(const pyglue::Namespace& ns, const py::object& graph, LayerIds&& layer_ids,
                       const char* position) {
    py::object set_pos = graph.attr("set_layer_ids_pos");
    py::object ids = layer_ids();
    set_pos(ids, ns["LayerPosition"].attr(position));
}

py::object get_graph_from_model(const pyglue::Namespace& ns, const py::object& model) {
    py::object graph = ns["model_to_graph"](model);  // graph.py's model_to_graph
    py::object input_layer_ids = ns["get_input_layer_ids"](graph);  // get_input_layer_ids()
    py::object output_layer_ids = ns["get_output_layer_ids"](graph);  // get_output_layer_ids()

    // Every candidate starts hidden; input and output layers are marked after, so a
    // candidate that is both ends with the last position set.
    set_layer_ids_pos(ns, graph, [&]() -> py::object { return graph.attr("pruning_candidate_ids"); },
                      "HIDDEN");
    set_layer_ids_pos(ns, graph, [&]() -> py::object { return input_layer_ids; }, "INPUT");
    set_layer_ids_pos(ns, graph, [&]() -> py::object { return output_layer_ids; }, "OUTPUT");
    return graph;
}

}  // namespace

PYGLUE_MODULE(layerscan, m) {
    pyglue::Namespace ns(m);

    ns.bind("deque", py::module_::import("collections").attr("deque"));
    pyglue::from_import(ns, "graph", {"model_to_graph", "LayerPosition"}, 1);

    pyglue::def(m,
        "detect_only_once_visited_layer",
        [ns](py::object pruning_candidate_ids, py::object adj_list) {
            return detect_only_once_visited_layer(ns, pruning_candidate_ids, adj_list);
        },
        py::arg("pruning_candidate_ids"), py::arg("adj_list"), kDetectDoc);

    pyglue::def(m,
        "get_input_layer_ids",
        [ns](py::object graph) { return get_input_layer_ids(ns, graph); },
        py::arg("graph"), py::pos_only(), kInputDoc);

    pyglue::def(m,
        "get_output_layer_ids",
        [ns](py::object graph) { return get_output_layer_ids(ns, graph); },
        py::arg("graph"), py::pos_only(), kOutputDoc);

    pyglue::def(m,
        "get_graph_from_model",
        [ns](py::object model) { return get_graph_from_model(ns, model); },
        py::arg("model"), py::pos_only(), kGraphDoc);
}
