"""Prune a small CNN with kvq_prune: block-wise convolutions, an element-wise classifier."""
import torch
import torch.nn.utils.prune as prune

from quenfold.pytorch.pruning_utils.sievemask import KvqPrune, get_mask_map, kvq_prune

torch.manual_seed(0)
model = torch.nn.Sequential(
    torch.nn.Conv2d(3, 16, 3, padding=1), torch.nn.ReLU(),
    torch.nn.Conv2d(16, 32, 3, padding=1), torch.nn.ReLU(),
    torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
    torch.nn.Linear(32, 10),
)
conv1, conv2, fc = model[0], model[2], model[6]

settings = {  # name: (layer, rate, block_size, mac_group)
    # Words of 8 input channels, two words per MAC group share one keep count.
    "conv2": (conv2, 0.5, 8, 2),
    # conv1 has 3 input channels: they are padded up to one word of 4.
    "conv1": (conv1, 0.5, 4, 1),
    # block_size 0: every output channel keeps its largest 30% on its own.
    "fc": (fc, 0.7, 0, 1),
}
for name, (layer, rate, block_size, mac_group) in settings.items():
    kvq_prune(layer, "weight", rate, block_size=block_size, mac_group=mac_group, peak_search="L1")
    zeros = int((layer.weight_mask == 0).sum())
    print(f"{name}: rate {rate}, block_size={block_size} mac_group={mac_group}: "
          f"pruned {zeros}/{layer.weight_mask.numel()} weights")

# The method itself computes masks too, without touching a layer.
method = KvqPrune(0.5, block_size=8, mac_group=2)
mask = method.compute_mask(conv2.weight_orig, default_mask=torch.ones_like(conv2.weight_orig))
print("KvqPrune.compute_mask gives conv2's mask again:", torch.equal(mask, conv2.weight_mask))

print("\nconv2, word map (largest kept count per word position, 8 channels a word);"
      " get_mask_map prints its two statistics lines itself:")
word_map = get_mask_map(conv2.weight_mask, 8)
print(word_map.reshape(3, 3, 2).tolist(), "  # [kernel row][kernel column][channel block]")

print("\nconv2, output channel 0, kernel centre, input channels 0-15:")
print(conv2.weight_mask[0, :, 1, 1].int().tolist())

out = model(torch.randn(2, 3, 8, 8))
print("\nforward pass with pruned weights:", tuple(out.shape))
for layer in (conv1, conv2, fc):
    prune.remove(layer, "weight")  # make the pruning permanent
print("after prune.remove, conv2 has", int((conv2.weight == 0).sum()), "zero weights")
