"""Cost of copying and reloading pruned models, next to a plain deep copy of the dense model."""
import copy
import timeit

import torch
from torch import nn

from quenfold.pytorch.pruning_utils.maskrestore import maskrestore
from quenfold.pytorch.pruning_utils.sievemask import kvq_prune
from quenfold.pytorch.pruning_utils.twinmaker import twinmaker


def make_model(width=128, depth=12):
    layers = [nn.Conv2d(3, width, 3, padding=1), nn.ReLU()]
    for _ in range(depth):
        layers += [nn.Conv2d(width, width, 3, padding=1), nn.BatchNorm2d(width), nn.ReLU()]
    return nn.Sequential(*layers, nn.Flatten(), nn.LazyLinear(10))


def timed(label, fn, number=10):
    seconds = min(timeit.repeat(fn, number=number, repeat=3)) / number
    print(f"  {label:<44} {seconds * 1e3:8.2f} ms")


torch.manual_seed(0)
dense = make_model()
dense(torch.randn(1, 3, 8, 8))  # materialise the lazy layer
pruned = make_model()
pruned(torch.randn(1, 3, 8, 8))
for module in pruned.modules():
    if isinstance(module, nn.Conv2d) and module.in_channels % 32 == 0:
        kvq_prune(module, "weight", 0.5, 32, 2)
state = pruned.state_dict()
parameters = sum(p.numel() for p in dense.parameters())
print(f"model: {parameters / 1e6:.1f} M parameters, 12 pruned convolutions")
timed("copy.deepcopy(dense model)", lambda: copy.deepcopy(dense))
timed("twinmaker(dense model)", lambda: twinmaker(dense))
timed("twinmaker(pruned model)", lambda: twinmaker(pruned))
timed("maskrestore(pruned model, pruned dict)", lambda: maskrestore(pruned, state))
timed("make_model() + maskrestore(dense model, dict)",
      lambda: maskrestore(make_model(), state, strict=False), number=3)
timed("make_model() alone", lambda: make_model(), number=3)
