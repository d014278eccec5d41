"""Which layers does an output depend on (PyTorch), and which pruning candidates are the
input and output layers of a model (Keras)?"""
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")  # keep TensorFlow's start-up chatter out

import keras
import torch
from torch import nn

from quenfold.pytorch.net_analysis.flowwalker import FlowWalker
from quenfold.tensorflow.net_analysis.graph import LayerPosition
from quenfold.tensorflow.net_analysis.layerscan import get_graph_from_model


class TwoHeads(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 8, 3)
        self.cls = nn.Linear(8, 10)
        self.box = nn.Linear(8, 4)

    def forward(self, x):
        h = torch.relu(self.stem(x)).mean(dim=(2, 3))
        return self.cls(h), self.box(h)


model = TwoHeads()
walker = FlowWalker(model, (nn.Conv2d, nn.Linear))
cls_out, box_out = model(torch.randn(1, 3, 16, 16))
for label, outputs in [("class head", cls_out), ("box head", box_out),
                       ("both heads", (cls_out, box_out))]:
    layers, node_kinds = walker.trace_back(outputs)
    print(f"{label:>10}: layers {sorted(layers)}, {len(node_kinds)} kinds of autograd node")

inp = keras.Input((32, 32, 3), name="image")
x = keras.layers.Conv2D(8, 3, name="stem")(inp)
a = keras.layers.DepthwiseConv2D(3, padding="same", name="branch_dw")(x)
b = keras.layers.Conv2D(8, 1, name="branch_pw")(x)
x = keras.layers.GlobalAveragePooling2D(name="pool")(keras.layers.Add(name="merge")([a, b]))
outputs = [keras.layers.Dense(10, name="cls")(x), keras.layers.Dense(4, name="box")(x)]
graph = get_graph_from_model(keras.Model(inp, outputs))
for position in (LayerPosition.INPUT, LayerPosition.HIDDEN, LayerPosition.OUTPUT):
    print(f"{position.name.lower():>7} layers: {graph.layer_ids_at(position)}")
