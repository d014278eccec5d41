"""Gradual block pruning of a small CNN during fine-tuning, end to end, on synthetic data.

The pruning rate rises epoch by epoch on a cubic schedule; at the start of every epoch each
Conv2d and Linear layer is pruned again at the new rate, and training goes on with the masks
in force. Then: the statistics table before and after, a copy of the pruned model, a saved
checkpoint restored into a freshly built model, and the pruning made permanent.
"""
import io

import torch
import torch.nn.utils.prune as prune
from torch import nn

from quenfold.pytorch.modelgauge import get_model_info
from quenfold.pytorch.pruning_utils.maskrestore import maskrestore
from quenfold.pytorch.pruning_utils.ratecurve import PruningRateScheduler
from quenfold.pytorch.pruning_utils.sievemask import kvq_prune
from quenfold.pytorch.pruning_utils.twinmaker import twinmaker


def build_model():
    return nn.Sequential(
        nn.Conv2d(3, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(),
        nn.Conv2d(16, 32, 3, stride=2, padding=1), nn.BatchNorm2d(32), nn.ReLU(),
        nn.Conv2d(32, 64, 3, padding=1), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(),
        nn.Linear(64, 10),
    )


def prunable_layers(model):
    return [(name, layer) for name, layer in model.named_modules()
            if isinstance(layer, (nn.Conv2d, nn.Linear))]


def block_settings(layer):
    # Words of 8 input channels, 2 words to a MAC group. The first convolution has 3 input
    # channels: padded up to a whole group of 16 they would be pruned far beyond the rate
    # (see the README), so it is pruned element-wise instead (block_size 0).
    if layer.weight.shape[1] < 16:
        return {"block_size": 0}
    return {"block_size": 8, "mac_group": 2, "peak_search": "L1"}


def accuracy(model, x, y):
    model.eval()
    with torch.no_grad():
        return float((model(x).argmax(1) == y).float().mean())


# Tensors this small run fastest on one thread (and the demo shares the machine).
torch.set_num_threads(1)

# Synthetic data: ten noisy class templates of 3x8x8.
torch.manual_seed(0)
templates = torch.randn(10, 3, 8, 8)
labels = torch.randint(0, 10, (640,))
images = templates[labels] + torch.randn(640, 3, 8, 8)
x_test, y_test = images[:128], labels[:128]
x_train, y_train = images[128:], labels[128:]

model = build_model()
optimizer = torch.optim.SGD(model.parameters(), lr=0.05, momentum=0.9)
for _ in range(3):  # a short dense training to start from
    model.train()
    for i in range(0, len(x_train), 64):
        optimizer.zero_grad()
        nn.functional.cross_entropy(model(x_train[i:i + 64]), y_train[i:i + 64]).backward()
        optimizer.step()
print(f"dense model, test accuracy {accuracy(model, x_test, y_test):.0%}")
print(get_model_info(model, input_size=[(1, 3, 8, 8)]))

# Fine-tuning with pruning: rate 0 in epoch 0, then the cubic ramp to 0.75 over epochs 1 to 4.
scheduler = PruningRateScheduler(pr_init=0.2, pr_final=0.75, epoch_start=1, nepochs=4)
epoch = 0
while not scheduler.is_finished:
    rate = scheduler.step(epoch)
    if rate > 0:
        for _, layer in prunable_layers(model):
            # Pruning a pruned weight again, through PyTorch's pruning container, keeps
            # its zeros and prunes further, up to the new rate, in whole words.
            kvq_prune(layer, "weight", rate, **block_settings(layer))
    model.train()
    for i in range(0, len(x_train), 64):
        optimizer.zero_grad()
        nn.functional.cross_entropy(model(x_train[i:i + 64]), y_train[i:i + 64]).backward()
        optimizer.step()  # the mask keeps pruned weights out of the forward pass
    print(f"epoch {epoch}: pruning rate {rate:.3f}, test accuracy {accuracy(model, x_test, y_test):.0%}")
    epoch += 1

print("\npruned model (sparsity from each layer's weight_mask; Current MAC what is left):")
print(get_model_info(model, input_size=[(1, 3, 8, 8)]))

# copy.deepcopy refuses a pruned model; twinmaker copies it with its masks.
model.eval()
copied = twinmaker(model)
with torch.no_grad():
    print("\ncopy gives the same outputs:", torch.equal(copied(x_test), model(x_test)))
    copied[0].weight_orig.zero_()
    print("changing the copy leaves the model alone:", not torch.equal(copied(x_test), model(x_test)))

# Save the pruned state dictionary and restore it into a model that was never pruned.
checkpoint = io.BytesIO()
torch.save(model.state_dict(), checkpoint)
checkpoint.seek(0)
fresh = build_model()
maskrestore(fresh, torch.load(checkpoint))
fresh.eval()
with torch.no_grad():
    print("restored model gives the same outputs:", torch.equal(fresh(x_test), model(x_test)))

# Finalise: fold every mask into its weight; the zeros stay, the masks and hooks go.
for _, layer in prunable_layers(fresh):
    prune.remove(layer, "weight")
with torch.no_grad():
    print("after prune.remove: still pruned:", any(prune.is_pruned(layer) for _, layer in prunable_layers(fresh)),
          "| same outputs:", torch.equal(fresh(x_test), model(x_test)),
          "| zero weights:", {name: f"{float((layer.weight == 0).float().mean()):.0%}"
                              for name, layer in prunable_layers(fresh)})
