"""Layer graph of a built Keras model: which layer feeds which, which layers are pruning
candidates, and the position (input, hidden or output layer) recorded for each candidate.

Layers are named by their ids, which are the layers' names (unique within a Keras
model). Keras is imported only when a graph is built, so importing this module stays
cheap.
"""

import enum


class LayerPosition(enum.Enum):
    """Where a pruning candidate sits among the candidates of its model."""

    HIDDEN = "hidden"
    INPUT = "input"
    OUTPUT = "output"


def _candidate_types():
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

    def __init__(self, layers, connections, candidate_types):
        self.layers = dict(layers)
        self.pruning_candidate_ids = [
            layer_id for layer_id, layer in self.layers.items() if isinstance(layer, candidate_types)
        ]
        self.adj_list = {layer_id: [] for layer_id in self.layers}
        self.reverse_adj_list = {layer_id: [] for layer_id in self.layers}
        for producer, consumer in connections:
            self.adj_list[producer].append(consumer)
            self.reverse_adj_list[consumer].append(producer)
        self.layer_positions = {}

    def set_layer_ids_pos(self, layer_ids, position):
        """Record `position` for every id of `layer_ids`; a later call overrides an earlier one."""
        if not isinstance(position, LayerPosition):
            raise TypeError(f"position must be a LayerPosition, not {type(position).__name__}")
        layer_ids = list(layer_ids)
        unknown = [layer_id for layer_id in layer_ids if layer_id not in self.layers]
        if unknown:
            raise KeyError(unknown[0])
        for layer_id in layer_ids:
            self.layer_positions[layer_id] = position

    def get_layer_pos(self, layer_id):
        """The position recorded for `layer_id`, or None when none was."""
        if layer_id not in self.layers:
            raise KeyError(layer_id)
        return self.layer_positions.get(layer_id)

    def layer_ids_at(self, position):
        """Ids of the layers recorded at `position`, in the model's order."""
        return [layer_id for layer_id in self.layers if self.layer_positions.get(layer_id) is position]

    def __repr__(self):
        return (
            f"LayerGraph({len(self.layers)} layers, "
            f"{len(self.pruning_candidate_ids)} pruning candidates)"
        )


def model_to_graph(model):
    """Build the LayerGraph of a built Keras functional model (or built Sequential model).

    Args:
        model: keras.Model made with the functional API, or a built keras.Sequential
    Returns:
        graph: LayerGraph of the model's layers (and of any Keras operations used between
            them), with no positions recorded yet
    """
    import keras

    functional = model
    if isinstance(model, keras.Sequential):
        functional = getattr(model, "_functional", None)
    nodes_by_depth = getattr(functional, "_nodes_by_depth", None)
    if not isinstance(functional, keras.Model) or nodes_by_depth is None:
        raise ValueError(
            "model_to_graph needs a built Keras functional model or a built Sequential model, "
            f"got {type(model).__name__}"
        )

    layers = {}
    for operation in functional.operations:
        if operation.name in layers:
            raise ValueError(f"two layers of the model share the name {operation.name!r}")
        layers[operation.name] = operation

    # Only nodes of this model count: a layer may also be called in other models.
    own_nodes = {id(node) for nodes in nodes_by_depth.values() for node in nodes}
    connections = []
    for depth in sorted(nodes_by_depth, reverse=True):  # from the inputs towards the outputs
        for node in nodes_by_depth[depth]:
            for parent in node.parent_nodes:
                if id(parent) in own_nodes:
                    connections.append((parent.operation.name, node.operation.name))
    return LayerGraph(layers, connections, _candidate_types())
