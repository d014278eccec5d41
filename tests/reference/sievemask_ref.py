"""Step-by-step Python transcription of the sievemask mask computations.

The oracle of the seeded differential tests and the baseline of the benchmark: every
step written out as plainly as possible (a full sort where the module selects, a loop
over word positions where the module gathers). Never imported by the package.
"""
import torch


def compute_mask(t, default_mask, pruning_rate, block_size=0, mac_group=1,
                 peak_search="L1", float32_word_thresholds=False):
    """KvqPrune.compute_mask with the knobs given as arguments.

    Both paths end by keeping the zeros of `default_mask` (an entry an earlier pruning
    took stays pruned); a weight without entries gives an empty mask.

    `float32_word_thresholds=True` keeps the historical word thresholds, held in the
    default float dtype whatever the weights' dtype; the module keeps them in the
    weights' dtype (so an entry equal to its threshold is pruned in float64 too).
    """
    if t is None:
        raise Exception("Some weights of layer is None.")
    mask = default_mask.clone(memory_format=torch.contiguous_format)
    abs_W = torch.abs(t)
    if abs_W.ndim == 2:
        is_fc, k1_size, k2_size = True, 1, 1
    else:
        is_fc, k1_size, k2_size = False, abs_W.shape[2], abs_W.shape[3]
    och_size, ich_size = abs_W.shape[0], abs_W.shape[1]
    if is_fc:
        abs_W2 = abs_W.reshape(och_size, k1_size, k2_size, ich_size)
    else:
        abs_W2 = abs_W.permute(0, 2, 3, 1)
    # a weight without entries: an empty mask
    if abs_W.numel() == 0:
        return torch.empty(abs_W.shape, dtype=default_mask.dtype, device=abs_W.device)

    if block_size == 0:
        data = torch.sort(abs_W.reshape(och_size, -1)).values
        num_prune = int(data.shape[1] * pruning_rate)
        if num_prune != 0:
            idx_prune = min(num_prune, data.shape[1] - 1)
            threshold = data[:, idx_prune]
            if is_fc:
                mask = abs_W >= threshold[..., None]
            else:
                mask = abs_W >= threshold[..., None, None, None]
            return keep_pruned(mask, default_mask)
        return mask.to(dtype=default_mask.dtype)

    # step 4: pad channels
    abs_W3 = abs_W2
    block_size2 = block_size * mac_group
    pad_num = block_size2 - (ich_size % block_size2)
    if pad_num != block_size2:
        pad = torch.zeros(abs_W3.shape[0:3] + (pad_num,), device=abs_W3.device)
        abs_W3 = torch.cat((abs_W3, pad), dim=3)
    # step 5: words
    abs_W3 = abs_W3.reshape(och_size, -1, block_size)
    W3_sort = torch.sort(abs_W3).values
    # step 6: norms
    if peak_search == "L1":
        norm = torch.sum(W3_sort, axis=0)
    elif peak_search == "L2":
        norm = torch.sum(torch.square(W3_sort), axis=0)
    else:
        norm = torch.max(W3_sort, axis=0).values
    # step 7: folding
    norm_fold = norm.reshape(-1, mac_group, block_size).sum(axis=1)
    norm_sort = torch.sort(norm_fold.reshape(-1)).values
    # step 8: keep counts
    num_prune = int(((pad_num % block_size2) + ich_size * pruning_rate)
                    * k1_size * k2_size / mac_group)
    idx_prune = min(num_prune, len(norm_sort) - 1)
    norm_threshold = max(norm_sort[idx_prune], 1e-10)
    norm_fold_mask = norm_fold >= norm_threshold
    norm_fold_peak = torch.count_nonzero(norm_fold_mask, axis=1)
    # step 9: keep count per word position
    temp = torch.zeros(norm_fold.shape[0], mac_group, device=norm_fold_peak.device)
    norm_peak = (temp + norm_fold_peak.unsqueeze(-1)).reshape(-1)
    # step 10
    pad = torch.zeros(W3_sort.shape[0:2] + (1,), device=W3_sort.device)
    W3_sort2 = torch.cat((pad, W3_sort), dim=2)
    if float32_word_thresholds:
        threshold = torch.zeros(W3_sort.shape[0:2], device=W3_sort.device)
    else:
        threshold = torch.zeros(W3_sort.shape[0:2], device=W3_sort.device,
                                dtype=W3_sort2.dtype)
    # step 11: one word position at a time
    for i in range(W3_sort2.shape[1]):
        num_prune = block_size - int(norm_peak[i].item())
        threshold[:, i] = W3_sort2[:, i, num_prune].reshape(-1)
    # step 12
    mask = abs_W3 > threshold[..., None]
    mask = mask.reshape(och_size, k1_size, k2_size, -1)
    if pad_num != block_size2:
        mask = mask[:, :, :, :ich_size]
    mask = mask.permute(0, 3, 1, 2)
    if is_fc:
        mask = mask.reshape(och_size, ich_size)
    mask = mask.detach().clone(memory_format=torch.contiguous_format)
    return keep_pruned(mask, default_mask).contiguous()


def keep_pruned(mask, default_mask):
    """The last step of both paths: what an earlier pruning took stays pruned."""
    mask = mask & (default_mask != 0)
    return mask.to(dtype=default_mask.dtype)


def align_ich_num(mask, block_size, pad_num):
    if pad_num != block_size:
        pad = torch.zeros(mask.shape[0:3] + (pad_num,), device=mask.device)
        mask2 = torch.cat((mask, pad), dim=3)
    else:
        mask2 = mask
    return mask2


def get_mask_map(mask, block_size):
    if mask.ndim == 2:
        mask1 = mask.reshape(mask.shape[0:2] + (1, 1))
    else:
        mask1 = mask
    mask1 = mask1.permute(0, 2, 3, 1)
    pad_num = block_size - (mask1.shape[3] % block_size)
    mask1 = align_ich_num(mask1, block_size, pad_num)
    mask1 = mask1.reshape(mask1.shape[0], -1, block_size)
    mask1_sum = torch.count_nonzero(mask1, axis=2)
    mask1_count = torch.max(mask1_sum, axis=0)
    kept = mask1_count.values.sum().item()
    print("Non-zero weight word: {:.2f}%, ({} / {})".format(
        kept / mask.numel() * mask.shape[0] * 100, kept, int(mask.numel() / mask.shape[0])))
    mask_size = len(mask.reshape(-1))
    mask_nonzero = torch.count_nonzero(mask)
    mask_zero = mask_size - mask_nonzero
    print("Zero weight element: {:.2f}%,({} / {})".format(
        mask_zero / mask_size * 100, mask_zero, mask_size))
    return mask1_count.values
