"""Prune a model on a rate schedule, deep-copy it, and reload its state into a fresh dense model."""
import io

import torch
from torch import nn

from quenfold.pytorch.pruning_utils.maskrestore import maskrestore
from quenfold.pytorch.pruning_utils.ratecurve import PruningRateScheduler
from quenfold.pytorch.pruning_utils.sievemask import kvq_prune
from quenfold.pytorch.pruning_utils.twinmaker import twinmaker


def make_model():
    return nn.Sequential(nn.Conv2d(3, 32, 3, padding=1), nn.ReLU(), nn.Conv2d(32, 32, 3, padding=1),
                         nn.ReLU(), nn.Flatten(), nn.Linear(32 * 8 * 8, 10))


def sparsity(model):
    return {name: f"{1 - float(module.weight_mask.mean()):.0%}"
            for name, module in model.named_modules() if hasattr(module, "weight_mask")}


torch.manual_seed(0)
scheduler = PruningRateScheduler(pr_init=0.1, pr_final=0.75, epoch_start=0, nepochs=10)
print("pruning rate by epoch:", [round(scheduler.step(epoch), 3) for epoch in (0, 2, 5, 10)])

model = make_model()
rate = scheduler.step(5)
kvq_prune(model[2], "weight", rate, 16, 2)  # words of 16 input channels, 2 words per group
kvq_prune(model[5], "weight", rate, 16, 1)
print("pruned model, sparsity per layer:", sparsity(model))

# copy.deepcopy refuses a pruned model; twinmaker copies it with its masks.
copied = twinmaker(model)
x = torch.randn(1, 3, 8, 8)
print("copy gives the same output:", torch.equal(copied(x), model(x)))
with torch.no_grad():
    copied[2].weight_orig.zero_()
print("changing the copy leaves the model alone:", not torch.equal(copied(x), model(x)))

# A pruned checkpoint goes into a model that has never been pruned.
checkpoint = io.BytesIO()
torch.save(model.state_dict(), checkpoint)
checkpoint.seek(0)
fresh = make_model()
maskrestore(fresh, torch.load(checkpoint))
print("fresh dense model after loading, sparsity per layer:", sparsity(fresh))
print("reloaded model gives the same output:", torch.equal(fresh(x), model(x)))
