"""Per-layer statistics of a small CNN before and after pruning: shapes, parameters,
sparsity and multiply-accumulate counts of one sample, with totals."""
import torch
import torch.nn as nn
import torch.nn.utils.prune as prune

from quenfold.pytorch.modelgauge import get_model_info
from quenfold.pytorch.pruning_utils.sievemask import kvq_prune


class DemoCNN(nn.Module):
    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(3, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU(),
            nn.Conv2d(32, 32, 3, padding=1, groups=32, bias=False),   # depthwise
            nn.Conv2d(32, 64, 3, stride=2, padding=1), nn.ReLU(),
            nn.AdaptiveAvgPool2d(1), nn.Flatten())
        self.classifier = nn.Linear(64, 10)
        self.aux_head = nn.Linear(64, 2)          # kept for another task; forward skips it

    def forward(self, x):
        return self.classifier(self.features(x))


torch.manual_seed(0)
model = DemoCNN()
print("Dense model (-1: a layer the forward pass never reached):")
print(get_model_info(model, input_size=[(1, 3, 32, 32)]))

kvq_prune(model.features[4], "weight", 0.5, block_size=8, mac_group=2)  # accelerator words
kvq_prune(model.classifier, "weight", 0.75)                              # element-wise
prune.l1_unstructured(model.features[0], "weight", amount=0.3)           # PyTorch's own
print("\nAfter pruning (Current MAC counts what is left):")
print(get_model_info(model, input_data=[torch.randn(1, 3, 32, 32)], mode="eval"))
