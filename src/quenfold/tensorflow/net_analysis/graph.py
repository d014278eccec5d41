"""Layer graph of a built Keras model: which layer feeds which, which layers are pruning
candidates, and the position (input, hidden or output layer) recorded for each candidate.

Layers are named by their ids, which are the layers' names (unique within a Keras
model). A model used as a layer of another (a Sequential or functional model inside a
functional one) is flattened: its layers take its place in the graph, named
"<sub-model name>/<layer name>" ("block/conv", and "outer/inner/conv" two levels down),
and connect straight to the layers around the sub-model; the sub-model itself and its
own input layers are not part of the graph. Keras refuses "/" in layer names, so these
ids never clash with a layer's own name. Keras is imported only when a graph is built,
so importing this module stays cheap.
"""

from __future__ import annotations

import enum
from collections.abc import Iterable, Mapping, Sequence
from typing import Any


class LayerPosition(enum.Enum):
    """Where a pruning candidate sits among the candidates of its model."""

    HIDDEN = "hidden"
    INPUT = "input"
    OUTPUT = "output"


def _candidate_types() -> tuple[type, ...]:
    import keras

    return (keras.layers.Conv2D, keras.layers.DepthwiseConv2D, keras.layers.Dense)


class LayerGraph:
    """The layers of one model and their connections.

    Attributes:
        layers: dict from layer id to the layer object, in the model's order
        pruning_candidate_ids: ids of the Conv2D, DepthwiseConv2D and Dense layers
        adj_list: layer id -> ids of the layers that take its output, one entry per
            connection
        reverse_adj_list: layer id -> ids of the layers whose output it takes
        layer_positions: layer id -> the LayerPosition last recorded for it
    """

    def __init__(
        self,
        layers: Mapping[str, Any] | Iterable[tuple[str, Any]],
        connections: Iterable[tuple[str, str]],
        candidate_types: type | tuple[type, ...],
    ) -> None:
        self.layers: dict[str, Any] = dict(layers)
        self.pruning_candidate_ids: list[str] = [
            layer_id for layer_id, layer in self.layers.items() if isinstance(layer, candidate_types)
        ]
        self.adj_list: dict[str, list[str]] = {layer_id: [] for layer_id in self.layers}
        self.reverse_adj_list: dict[str, list[str]] = {layer_id: [] for layer_id in self.layers}
        for producer, consumer in connections:
            self.adj_list[producer].append(consumer)
            self.reverse_adj_list[consumer].append(producer)
        self.layer_positions: dict[str, LayerPosition] = {}

    def set_layer_ids_pos(self, layer_ids: Iterable[str], position: LayerPosition) -> None:
        """Record `position` for every id of `layer_ids`; a later call overrides an earlier one."""
        if not isinstance(position, LayerPosition):
            raise TypeError(f"position must be a LayerPosition, not {type(position).__name__}")
        layer_ids = list(layer_ids)
        unknown = [layer_id for layer_id in layer_ids if layer_id not in self.layers]
        if unknown:
            raise KeyError(unknown[0])
        for layer_id in layer_ids:
            self.layer_positions[layer_id] = position

    def get_layer_pos(self, layer_id: str) -> LayerPosition | None:
        """The position recorded for `layer_id`, or None when none was."""
        if layer_id not in self.layers:
            raise KeyError(layer_id)
        return self.layer_positions.get(layer_id)

    def layer_ids_at(self, position: LayerPosition) -> list[str]:
        """Ids of the layers recorded at `position`, in the model's order."""
        return [layer_id for layer_id in self.layers if self.layer_positions.get(layer_id) is position]

    def __repr__(self) -> str:
        return (
            f"LayerGraph({len(self.layers)} layers, "
            f"{len(self.pruning_candidate_ids)} pruning candidates)"
        )


def _functional_of(model: Any) -> Any:
    """The functional graph of a built functional or Sequential Keras model, else None."""
    import keras

    functional = model
    if isinstance(model, keras.Sequential):
        functional = getattr(model, "_functional", None)
    if not isinstance(functional, keras.Model) or getattr(functional, "_nodes_by_depth", None) is None:
        return None
    return functional


class _Port:
    """Where a tensor crosses into a sub-model: one input of one sub-model. Ports are
    vertices while the graph is collected and are spliced out at the end."""


# A vertex while the graph is collected: a layer id or a port; and a sub-model's ends,
# the vertices of its inputs and those of its outputs.
_Vertex = str | _Port
_Ends = tuple[list[_Port], list[_Vertex]]


class _Flattener:
    """Collects the layers and connections of a model, sub-models flattened into it."""

    def __init__(self) -> None:
        self.layers: dict[str, Any] = {}
        # (producer, consumer): layer ids or ports, one per connection
        self.edges: list[tuple[_Vertex, _Vertex]] = []

    def add_model(self, functional: Any, prefix: str = "") -> _Ends:
        """Adds the layers and connections of `functional` with ids prefixed by `prefix`.

        Returns its inputs and outputs as vertices: for a sub-model (prefix given) one
        port per input, through which the tensors that the sub-model takes reach the
        layers that consume them inside; for each output the vertex (layer id or port)
        that produces it.
        """
        inputs: list[_Port] = []
        # id(operation) -> its vertex, or for a sub-model its (inputs, outputs)
        vertices: dict[int, _Vertex | _Ends] = {}
        for tensor in functional.inputs:
            operation = tensor._keras_history.operation
            if prefix:
                inputs.append(_Port())
                vertices[id(operation)] = inputs[-1]
        for operation in functional.operations:
            if id(operation) in vertices:  # an input layer of a sub-model
                continue
            inner = _functional_of(operation)
            if inner is not None:
                vertices[id(operation)] = self.add_model(inner, f"{prefix}{operation.name}/")
                continue
            layer_id = prefix + operation.name
            if layer_id in self.layers:
                raise ValueError(f"two layers of the model share the name {layer_id!r}")
            self.layers[layer_id] = operation
            vertices[id(operation)] = layer_id

        def producer(tensor: Any) -> _Vertex:
            history = tensor._keras_history
            vertex = vertices[id(history.operation)]
            return vertex[1][history.tensor_index] if isinstance(vertex, tuple) else vertex

        # Only nodes of this model count: a layer may also be called in other models.
        nodes_by_depth = functional._nodes_by_depth
        own_nodes = {id(node) for nodes in nodes_by_depth.values() for node in nodes}
        for depth in sorted(nodes_by_depth, reverse=True):  # from the inputs towards the outputs
            for node in nodes_by_depth[depth]:
                consumer = vertices[id(node.operation)]
                tensors = node.input_tensors
                for index, tensor in enumerate(tensors):
                    history = tensor._keras_history
                    if history.operation is None:
                        continue
                    if id(history.operation._inbound_nodes[history.node_index]) not in own_nodes:
                        continue
                    targets: Sequence[_Vertex]
                    if not isinstance(consumer, tuple):
                        targets = [consumer]
                    elif len(tensors) == len(consumer[0]):  # the sub-model's inputs in order
                        targets = [consumer[0][index]]
                    else:  # inputs passed in a form not matched one to one: any may take it
                        targets = consumer[0]
                    source = producer(tensor)
                    self.edges.extend((source, target) for target in targets)
        return inputs, [producer(tensor) for tensor in functional.outputs]

    def connections(self) -> list[tuple[str, str]]:
        """The edges between layers, ports spliced out: an edge into a port continues
        along every edge out of it, one connection per path."""
        leaving: dict[_Port, list[_Vertex]] = {}
        for source, target in self.edges:
            if isinstance(source, _Port):
                leaving.setdefault(source, []).append(target)
        connections: list[tuple[str, str]] = []
        for source, target in self.edges:
            if isinstance(source, _Port):
                continue
            pending = [target]
            while pending:  # the ports of a model form no cycle
                vertex = pending.pop()
                if isinstance(vertex, _Port):
                    pending.extend(reversed(leaving.get(vertex, [])))
                else:
                    connections.append((source, vertex))
        return connections


def model_to_graph(model: Any) -> LayerGraph:
    """Build the LayerGraph of a built Keras functional model (or built Sequential model).

    Sub-models used as layers are flattened into the graph: their layers are named
    "<sub-model name>/<layer name>".

    Args:
        model: keras.Model made with the functional API, or a built keras.Sequential
    Returns:
        graph: LayerGraph of the model's layers (and of any Keras operations used between
            them), with no positions recorded yet
    """
    functional = _functional_of(model)
    if functional is None:
        raise ValueError(
            "model_to_graph needs a built Keras functional model or a built Sequential model, "
            f"got {type(model).__name__}"
        )
    flattener = _Flattener()
    flattener.add_model(functional)
    return LayerGraph(flattener.layers, flattener.connections(), _candidate_types())
