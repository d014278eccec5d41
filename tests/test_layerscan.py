import collections
import random
import subprocess
import sys
import types

import pytest

from quenfold.tensorflow.net_analysis import layerscan
from quenfold.tensorflow.net_analysis.graph import LayerPosition, model_to_graph
from reference.layerscan_ref import detect_only_once_visited_layer as ref_detect

detect = layerscan.detect_only_once_visited_layer


def reverse(adj):
    rev = {key: [] for key in adj}
    for layer, neighbours in adj.items():
        for n in neighbours:
            rev[n].append(layer)
    return rev


CHAIN = {"u": ["v"], "v": ["w"], "w": []}

# (candidates, input-to-output adjacency, input layers, output layers)
CASES = {
    "no candidates": ([], CHAIN, [], []),
    "chain": (["u", "v", "w"], CHAIN, ["u"], ["w"]),
    "chain, reversed order": (["w", "v", "u"], CHAIN, ["u"], ["w"]),
    "later candidate feeds an earlier one": (["v", "u"], {"u": ["v"], "v": []}, ["u"], ["v"]),
    "isolated candidate is both": (["a", "b"], {"a": [], "b": []}, ["a", "b"], ["a", "b"]),
    "repeated candidate": (["a", "a", "b"], {"a": [], "b": []}, ["b"], ["b"]),
    "self-loop": (["a", "b"], {"a": ["a"], "b": []}, ["b"], ["b"]),
    "two-cycle": (["a", "b", "c"], {"a": ["b"], "b": ["a"], "c": []}, ["c"], ["c"]),
    "non-candidate feeder does not count": (["c"], {"x": ["c"], "c": []}, ["c"], ["c"]),
    "reached through non-candidates": (
        ["a", "b"], {"a": ["x"], "x": ["y"], "y": ["b"], "b": []}, ["a"], ["b"]),
    "neighbour listed twice": (["a", "b"], {"a": ["b", "b"], "b": []}, ["a"], ["b"]),
    "branches": (
        ["c1", "dw", "c2", "d1", "d2"],
        {"in": ["c1"], "c1": ["dw", "c2"], "dw": ["add"], "c2": ["add"], "add": ["d1", "d2"],
         "d1": [], "d2": []},
        ["c1"], ["d1", "d2"]),
}


@pytest.mark.parametrize("candidates, adj, inputs, outputs", CASES.values(), ids=CASES.keys())
def test_input_and_output_layers(candidates, adj, inputs, outputs):
    graph = types.SimpleNamespace(pruning_candidate_ids=candidates, adj_list=adj,
                                  reverse_adj_list=reverse(adj))
    assert layerscan.get_input_layer_ids(graph) == inputs
    assert layerscan.get_output_layer_ids(graph) == outputs
    assert detect(adj_list=adj, pruning_candidate_ids=candidates) == inputs


@pytest.mark.parametrize(
    "candidates, adj, error, arg",
    [
        ([], None, AttributeError, None),  # keys() is read even without candidates
        (["a"], {}, KeyError, "a"),
        (["a", "z"], {"a": []}, KeyError, "z"),  # a missing candidate is never skipped
        (["a"], {"a": ["ghost"]}, KeyError, "ghost"),
        ([("t", 1)], {"a": []}, KeyError, ("t", 1)),
        (5, {"a": []}, TypeError, None),
        (["a"], {"a": 3}, TypeError, None),
        (["a"], {"a": [["unhashable"]]}, TypeError, None),
    ],
)
def test_failures(candidates, adj, error, arg):
    with pytest.raises(error) as info:
        detect(candidates, adj)
    if arg is not None:
        assert info.value.args == (arg,)


def test_missing_neighbour_only_fails_when_reached():
    assert detect(["a"], {"a": [], "b": ["ghost"]}) == ["a"]


def test_generator_candidates_give_an_empty_result():
    assert detect((c for c in ["a", "b"]), {"a": [], "b": []}) == []


@pytest.mark.parametrize("seed", range(40))
def test_matches_the_literal_count_on_random_graphs(seed):
    rng = random.Random(seed)
    ids = list(range(rng.randrange(1, 25)))
    adj = {i: [rng.choice(ids) for _ in range(rng.randrange(3))] if rng.random() < 0.7 else []
           for i in ids}
    candidates = [rng.choice(ids) for _ in range(rng.randrange(len(ids) + 3))]
    assert detect(candidates, adj) == ref_detect(candidates, adj)
    rev = reverse(adj)
    assert detect(candidates, rev) == ref_detect(candidates, rev)


class CountingDeque(collections.deque):
    appends = 0

    def append(self, item):
        CountingDeque.appends += 1
        super().append(item)


def test_queue_comes_from_the_module_namespace_and_each_layer_is_queued_once(monkeypatch):
    monkeypatch.setattr(layerscan, "deque", CountingDeque)
    CountingDeque.appends = 0
    n = 2000
    adj = {i: [i + 1, i + 1] for i in range(n)}  # every layer listed twice by its feeder
    adj[n] = []
    candidates = list(range(0, n + 1, 10))
    assert detect(candidates, adj) == [0]
    # once per candidate occurrence, plus once per layer first met as a neighbour
    assert CountingDeque.appends == len(candidates) + n


@pytest.mark.parametrize(
    "func", ["get_input_layer_ids", "get_output_layer_ids", "get_graph_from_model"]
)
def test_single_argument_is_positional_only(func):
    name = "model" if func == "get_graph_from_model" else "graph"
    with pytest.raises(TypeError):
        getattr(layerscan, func)(**{name: None})
    with pytest.raises(TypeError):
        getattr(layerscan, func)()


class RecordingGraph:
    """A layer graph that records every attribute read and position call."""

    def __init__(self, candidates, adj, log, fail_on_call=None):
        self._data = {"pruning_candidate_ids": candidates, "adj_list": adj,
                      "reverse_adj_list": reverse(adj)}
        self._log, self._fail_on_call, self.positions = log, fail_on_call, {}

    def __getattr__(self, name):
        if name in ("pruning_candidate_ids", "adj_list", "reverse_adj_list"):
            self._log.append(("read", name))
            return self._data[name]
        if name == "set_layer_ids_pos":
            self._log.append(("read", name))
            return self._set
        raise AttributeError(name)

    def _set(self, layer_ids, position):
        self._log.append(("set", list(layer_ids), position))
        if self._fail_on_call == len([e for e in self._log if e[0] == "set"]):
            raise RuntimeError("refused")
        self.positions.update(dict.fromkeys(layer_ids, position))
        return "ignored"


@pytest.fixture
def recorded(monkeypatch):
    """get_graph_from_model over a recording graph, with the module's names rebound."""
    log = []
    positions = types.SimpleNamespace(HIDDEN="H", INPUT="I", OUTPUT="O")
    monkeypatch.setattr(layerscan, "LayerPosition", positions)

    def run(candidates, adj, fail_on_call=None):
        graph = RecordingGraph(candidates, adj, log, fail_on_call)

        def fake_model_to_graph(*args, **kwargs):
            log.append(("model_to_graph", args, kwargs))
            return graph

        monkeypatch.setattr(layerscan, "model_to_graph", fake_model_to_graph)
        return graph, layerscan.get_graph_from_model("the model")

    return run, log


def test_get_graph_from_model_sets_hidden_then_input_then_output(recorded):
    run, log = recorded
    graph, result = run(["a", "b", "lone"], {"a": ["b"], "b": [], "lone": []})
    assert result is graph
    assert log == [
        ("model_to_graph", ("the model",), {}),
        ("read", "pruning_candidate_ids"), ("read", "adj_list"),
        ("read", "pruning_candidate_ids"), ("read", "reverse_adj_list"),
        ("read", "set_layer_ids_pos"), ("read", "pruning_candidate_ids"),
        ("set", ["a", "b", "lone"], "H"),
        ("read", "set_layer_ids_pos"), ("set", ["a", "lone"], "I"),
        ("read", "set_layer_ids_pos"), ("set", ["b", "lone"], "O"),
    ]
    assert graph.positions == {"a": "I", "b": "O", "lone": "O"}


def test_empty_collections_are_still_set(recorded):
    run, log = recorded
    run([], {})
    assert [e for e in log if e[0] == "set"] == [("set", [], "H"), ("set", [], "I"),
                                                ("set", [], "O")]


def test_failed_position_call_keeps_earlier_positions(recorded):
    run, log = recorded
    with pytest.raises(RuntimeError, match="refused"):
        run(["a", "b"], {"a": ["b"], "b": []}, fail_on_call=2)
    assert [e for e in log if e[0] == "set"] == [("set", ["a", "b"], "H"), ("set", ["a"], "I")]


def test_functions_called_through_the_module_namespace(monkeypatch):
    seen = []
    monkeypatch.setattr(layerscan, "detect_only_once_visited_layer",
                        lambda ids, adj: seen.append(adj) or ["x"])
    graph = types.SimpleNamespace(pruning_candidate_ids=[], adj_list="fwd",
                                  reverse_adj_list="rev")
    assert layerscan.get_input_layer_ids(graph) == ["x"]
    assert layerscan.get_output_layer_ids(graph) == ["x"]
    assert seen == ["fwd", "rev"]
    with pytest.raises(AttributeError):
        layerscan.get_output_layer_ids(types.SimpleNamespace(pruning_candidate_ids=[]))


def test_import_fails_when_the_graph_module_lacks_a_name():
    code = (
        "import sys, types\n"
        "stub = types.ModuleType('quenfold.tensorflow.net_analysis.graph')\n"
        "stub.model_to_graph = lambda model: None\n"
        "sys.modules[stub.__name__] = stub\n"
        "try:\n"
        "    import quenfold.tensorflow.net_analysis.layerscan\n"
        "except ImportError as exc:\n"
        "    print(type(exc).__name__, exc, '|', exc.__cause__)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    assert out.stdout.startswith("ImportError")
    assert "cannot import name 'LayerPosition'" in out.stdout


# ---------------------------------------------------------------- a real Keras model


@pytest.fixture(scope="module")
def keras_model():
    keras = pytest.importorskip("keras")
    layers = keras.layers
    inp = keras.Input((8, 8, 3), name="img")
    c1 = layers.Conv2D(4, 3, padding="same", name="c1")(inp)
    dw = layers.DepthwiseConv2D(3, padding="same", name="dw")(c1)
    c2 = layers.Conv2D(4, 1, name="c2")(c1)
    merged = layers.Add(name="add")([dw, c2])
    flat = layers.Flatten(name="flat")(layers.ReLU(name="relu")(merged))
    head_a = layers.Dense(2, name="head_a")(flat)
    head_b = layers.Dense(3, name="head_b")(layers.Dense(5, name="mid")(flat))
    side = layers.Dense(4, name="side")(layers.Flatten(name="flat_in")(inp))  # input and output
    return keras.Model(inp, [head_a, head_b, side])


def test_get_graph_from_model_on_a_keras_model_with_branches(keras_model):
    graph = layerscan.get_graph_from_model(keras_model)
    assert sorted(graph.pruning_candidate_ids) == ["c1", "c2", "dw", "head_a", "head_b", "mid",
                                                   "side"]
    assert set(graph.layer_ids_at(LayerPosition.INPUT)) == {"c1"}
    assert set(graph.layer_ids_at(LayerPosition.HIDDEN)) == {"dw", "c2", "mid"}
    assert set(graph.layer_ids_at(LayerPosition.OUTPUT)) == {"head_a", "head_b", "side"}
    assert graph.get_layer_pos("side") is LayerPosition.OUTPUT
    assert graph.get_layer_pos("add") is None  # not a candidate


def test_keras_adjacency_lists_are_reverses_of_each_other(keras_model):
    graph = model_to_graph(keras_model)
    assert set(graph.adj_list) == {layer.name for layer in keras_model.layers}
    assert sorted(graph.adj_list["c1"]) == ["c2", "dw"]
    assert sorted(graph.reverse_adj_list["add"]) == ["c2", "dw"]
    assert sorted(graph.adj_list["img"]) == ["c1", "flat_in"]
    rebuilt = reverse(graph.adj_list)
    assert {k: sorted(v) for k, v in rebuilt.items()} == \
        {k: sorted(v) for k, v in graph.reverse_adj_list.items()}


def test_layer_reused_in_another_model_keeps_only_this_models_connections(keras_model):
    keras = pytest.importorskip("keras")
    other_in = keras.Input((8, 8, 3))
    keras.Model(other_in, keras_model.get_layer("c1")(other_in))  # c1 called a second time
    graph = model_to_graph(keras_model)
    assert graph.reverse_adj_list["c1"] == ["img"]


def test_model_to_graph_refuses_models_without_a_layer_graph():
    keras = pytest.importorskip("keras")

    class Subclassed(keras.Model):
        def call(self, x):
            return x

    with pytest.raises(ValueError, match="functional"):
        model_to_graph(Subclassed())


def test_set_layer_ids_pos_checks_ids_and_positions(keras_model):
    graph = model_to_graph(keras_model)
    with pytest.raises(KeyError):
        graph.set_layer_ids_pos(["c1", "nope"], LayerPosition.INPUT)
    with pytest.raises(TypeError):
        graph.set_layer_ids_pos(["c1"], "input")
    assert graph.layer_positions == {}  # nothing recorded by a refused call


def test_sequential_model_is_a_chain():
    keras = pytest.importorskip("keras")
    model = keras.Sequential([keras.Input((4,)), keras.layers.Dense(3, name="first"),
                              keras.layers.ReLU(name="act"), keras.layers.Dense(2, name="last")])
    graph = layerscan.get_graph_from_model(model)
    assert graph.adj_list["first"] == ["act"] and graph.adj_list["act"] == ["last"]
    assert graph.layer_ids_at(LayerPosition.INPUT) == ["first"]
    assert graph.layer_ids_at(LayerPosition.OUTPUT) == ["last"]


# ------------------------------------------------------- sub-models used as layers


def positions(graph):
    return {position: set(graph.layer_ids_at(position)) for position in LayerPosition}


def assert_reverses(graph):
    rebuilt = reverse(graph.adj_list)
    assert {k: sorted(v) for k, v in rebuilt.items()} == \
        {k: sorted(v) for k, v in graph.reverse_adj_list.items()}


def test_sequential_sub_model_is_flattened_with_edges_across_its_boundary():
    keras = pytest.importorskip("keras")
    layers = keras.layers
    block = keras.Sequential([layers.Conv2D(4, 3, padding="same", name="conv_a"),
                              layers.ReLU(name="act"), layers.Conv2D(4, 1, name="conv_b")],
                             name="block")
    inp = keras.Input((8, 8, 3), name="img")
    stem = layers.Conv2D(4, 3, padding="same", name="stem")(inp)
    head = layers.Dense(2, name="head")(layers.Flatten(name="flat")(block(stem)))
    graph = layerscan.get_graph_from_model(keras.Model(inp, head))

    # The sub-model and its own input layer give way to its layers, in the model's order.
    assert list(graph.adj_list) == ["img", "stem", "block/conv_a", "block/act", "block/conv_b",
                                    "flat", "head"]
    assert graph.adj_list["stem"] == ["block/conv_a"]
    assert graph.adj_list["block/conv_b"] == ["flat"]
    assert graph.reverse_adj_list["block/conv_a"] == ["stem"]
    assert_reverses(graph)
    assert graph.layers["block/conv_a"] is block.get_layer("conv_a")
    assert graph.pruning_candidate_ids == ["stem", "block/conv_a", "block/conv_b", "head"]
    assert positions(graph) == {LayerPosition.INPUT: {"stem"},
                                LayerPosition.HIDDEN: {"block/conv_a", "block/conv_b"},
                                LayerPosition.OUTPUT: {"head"}}


def test_functional_sub_models_two_levels_deep_keep_their_inputs_and_outputs_apart():
    keras = pytest.importorskip("keras")
    Dense = keras.layers.Dense
    # inner: ia -> da (an output that is also used inside), ib -> db, da + db -> dc
    ia, ib = keras.Input((4,), name="ia"), keras.Input((4,), name="ib")
    da, db = Dense(4, name="da")(ia), Dense(4, name="db")(ib)
    dc = Dense(2, name="dc")(keras.layers.Add(name="sum")([da, db]))
    inner = keras.Model([ia, ib], [da, dc], name="inner")
    # mid hands the inner outputs on in swapped order
    ma, mb = keras.Input((4,), name="ma"), keras.Input((4,), name="mb")
    out_da, out_dc = inner([ma, mb])
    mid = keras.Model([ma, mb], [out_dc, out_da], name="mid")
    x, y = keras.Input((4,), name="x"), keras.Input((4,), name="y")
    p, q = mid([Dense(4, name="left")(x), Dense(4, name="right")(y)])
    model = keras.Model([x, y], [Dense(1, name="after_dc")(p), Dense(1, name="after_da")(q)])
    graph = layerscan.get_graph_from_model(model)

    adjacency = {k: sorted(v) for k, v in graph.adj_list.items()}
    assert adjacency == {
        "x": ["left"], "y": ["right"],
        "left": ["mid/inner/da"], "right": ["mid/inner/db"],
        "mid/inner/da": ["after_da", "mid/inner/sum"], "mid/inner/db": ["mid/inner/sum"],
        "mid/inner/sum": ["mid/inner/dc"], "mid/inner/dc": ["after_dc"],
        "after_dc": [], "after_da": [],
    }
    assert_reverses(graph)
    assert graph.layers["mid/inner/dc"] is inner.get_layer("dc")
    assert positions(graph) == {
        LayerPosition.INPUT: {"left", "right"},
        LayerPosition.HIDDEN: {"mid/inner/da", "mid/inner/db", "mid/inner/dc"},
        LayerPosition.OUTPUT: {"after_dc", "after_da"}}


def test_shared_sub_model_appears_once_with_every_call_connected():
    keras = pytest.importorskip("keras")
    layers = keras.layers

    class Opaque(keras.Model):  # a subclassed model has no layer graph: it stays one layer
        def call(self, t):
            return t * 2

    encoder = keras.Sequential([layers.Dense(3, name="proj")], name="enc")  # built by its calls
    a, b = keras.Input((4,), name="a"), keras.Input((4,), name="b")
    diff = layers.Subtract(name="diff")([encoder(a), encoder(b)])
    score = layers.Dense(1, name="score")(Opaque(name="opaque")(diff))
    graph = layerscan.get_graph_from_model(keras.Model([a, b], score))

    assert {k: sorted(v) for k, v in graph.adj_list.items()} == {
        "a": ["enc/proj"], "b": ["enc/proj"], "enc/proj": ["diff", "diff"],
        "diff": ["opaque"], "opaque": ["score"], "score": []}
    assert_reverses(graph)
    assert positions(graph) == {LayerPosition.INPUT: {"enc/proj"}, LayerPosition.HIDDEN: set(),
                                LayerPosition.OUTPUT: {"score"}}
