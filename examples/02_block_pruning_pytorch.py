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

# Words of 8 input channels, two words per MAC group share one keep count.
kvq_prune(conv2, "weight", 0.5, block_size=8, mac_group=2, peak_search="L1")
# conv1 has 3 input channels: they are padded up to one word of 4.
kvq_prune(conv1, "weight", 0.5, block_size=4)
# block_size 0: every output channel keeps its largest 30% on its own.
kvq_prune(fc, "weight", 0.7)

for name, layer in [("conv1", conv1), ("conv2", conv2), ("fc", fc)]:
    method = next(h for h in layer._forward_pre_hooks.values() if isinstance(h, KvqPrune))
    zeros = int((layer.weight_mask == 0).sum())
    print(f"{name}: block_size={method.block_size} mac_group={method.mac_group} "
          f"pruned {zeros}/{layer.weight_mask.numel()} weights")

print("\nconv2, word map (largest kept count per word position, 8 channels a word):")
word_map = get_mask_map(conv2.weight_mask, 8)
print(word_map.reshape(3, 3, 2).tolist(), "  # [kernel row][kernel column][channel block]")

print("\nconv2, output channel 0, kernel centre, input channels 0-15:")
print(conv2.weight_mask[0, :, 1, 1].int().tolist())

out = model(torch.randn(2, 3, 8, 8))
print("\nforward pass with pruned weights:", tuple(out.shape))
for layer in (conv1, conv2, fc):
    prune.remove(layer, "weight")  # make the pruning permanent
print("after prune.remove, conv2 has", int((conv2.weight == 0).sum()), "zero weights")
