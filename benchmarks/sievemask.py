"""Speed and memory of KvqPrune.compute_mask on the weights of a ResNet-50.

Every convolution and the fully connected layer of a ResNet-50 (shapes built here,
random weights), pruned at rate 0.5 block-wise (block_size 8 and 16, mac_group 1 and 4)
and element-wise (block_size 0). Each path is timed over the whole set against
  - the step-by-step transcription in tests/reference (a full sort where the module
    selects, a loop over word positions where the module gathers),
  - PyTorch's own L1 unstructured pruning of the same weights (its mask computation,
    and prune.l1_unstructured on a layer against kvq_prune on the same layer),
  - the floor: one pass that reads the weights and writes a mask of the same dtype,
at one thread and at the default thread count. "ours" is what compute_mask does: the
native CPU path for these weights; the framework path (the computation as whole-tensor
operations) runs beside it. The same figures follow for one 11008x4096 Linear weight,
and for get_mask_map of the block masks (block_size 8 and 16), ours against the
framework path.
Peak memory is the framework's own allocation peak during one pass, above the weights
themselves (the native path allocates its tensors through the framework too).
"""
import contextlib
import io
import sys
import time
from pathlib import Path

import torch
import torch.nn.utils.prune as prune
from torch._C._profiler import _EventType
from torch.profiler import ProfilerActivity, profile

from quenfold.pytorch.pruning_utils import sievemask

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "reference"))
import sievemask_ref as ref  # noqa: E402

RATE = 0.5
BLOCK_KNOBS = [(8, 1), (8, 4), (16, 1), (16, 4)]
REPEAT = 3


def resnet50_weight_shapes():
    shapes = [(64, 3, 7, 7)]
    inplanes = 64
    for planes, blocks in [(64, 3), (128, 4), (256, 6), (512, 3)]:
        for b in range(blocks):
            shapes += [(planes, inplanes, 1, 1), (planes, planes, 3, 3),
                       (planes * 4, planes, 1, 1)]
            if b == 0:
                shapes.append((planes * 4, inplanes, 1, 1))  # downsample
            inplanes = planes * 4
    shapes.append((1000, 2048))
    return shapes


def make_weights():
    g = torch.Generator().manual_seed(0)
    return [torch.randn(s, generator=g) for s in resnet50_weight_shapes()]


def best_times(fns, items, repeat=REPEAT):
    """Per candidate, the sum over the items of each item's best time. The candidates run
    back to back on every item, so on a shared machine they all meet the same load."""
    best = {name: [float("inf")] * len(items) for name in fns}
    for _ in range(repeat):
        for i, item in enumerate(items):
            for name, fn in fns.items():
                start = time.perf_counter()
                fn(item)
                best[name][i] = min(best[name][i], time.perf_counter() - start)
    return {name: sum(times) for name, times in best.items()}


def ours(block_size, mac_group):
    method = sievemask.KvqPrune(RATE, block_size, mac_group, "L1")
    return lambda w: method.compute_mask(w, torch.ones_like(w))


def framework(block_size, mac_group):
    method = sievemask.KvqPrune(RATE, block_size, mac_group, "L1")

    def run(w):
        sievemask._native = False
        try:
            return method.compute_mask(w, torch.ones_like(w))
        finally:
            sievemask._native = True
    return run


def reference(block_size, mac_group):
    return lambda w: ref.compute_mask(w, torch.ones_like(w), RATE, block_size, mac_group, "L1")


def l1_mask(w):
    return prune.L1Unstructured(RATE).compute_mask(w, torch.ones_like(w))


def floor(w):
    default_mask = torch.ones_like(w)
    return (w.abs() > 0).to(default_mask.dtype)


class Holder(torch.nn.Module):
    def __init__(self, w):
        super().__init__()
        self.weight = torch.nn.Parameter(w.clone())


def on_layer(prune_fn):
    """Prunes a fresh layer holding w through torch.nn.utils.prune (apply included)."""
    def run(holder):
        prune_fn(holder)
        prune.remove(holder, "weight")
    return run


def check_identical(weights):
    for bs, mg in [(0, 1)] + BLOCK_KNOBS:
        for w in weights:
            mask = ours(bs, mg)(w)
            assert torch.equal(mask, framework(bs, mg)(w)), (bs, mg, w.shape)
            if w.numel() < 3e6:
                assert torch.equal(mask, reference(bs, mg)(w)), (bs, mg, w.shape)


def timings(weights):
    fns = {"floor": floor, "l1": l1_mask}
    for bs, mg in [(0, 1)] + BLOCK_KNOBS:
        fns[("ours", bs, mg)] = ours(bs, mg)
        fns[("framework", bs, mg)] = framework(bs, mg)
        fns[("step-by-step", bs, mg)] = reference(bs, mg)
    t = best_times(fns, weights)
    rows = {(bs, mg): (t[("ours", bs, mg)], t[("step-by-step", bs, mg)],
                       t[("framework", bs, mg)])
            for bs, mg in [(0, 1)] + BLOCK_KNOBS}
    holders = [Holder(w) for w in weights]
    layers = best_times({
        "l1": on_layer(lambda h: prune.l1_unstructured(h, "weight", RATE)),
        "kvq": on_layer(lambda h: sievemask.kvq_prune(h, "weight", RATE)),
    }, holders)
    return t["floor"], rows, t["l1"], layers["l1"], layers["kvq"]


def report(threads, weights):
    t_floor, rows, t_l1, t_l1_layer, t_kvq_layer = timings(weights)
    print(f"\n-- {threads} thread(s); whole set: sum of per-weight best times of {REPEAT} --")
    print(f"floor (read weights, write mask):           {t_floor * 1e3:9.1f} ms")
    print(f"{'path':26} {'ours ms':>9} {'step-by-step ms':>16} {'speed-up':>9} {'x floor':>8}"
          f" {'framework x floor':>18}")
    block_ours = block_ref = 0.0
    for (bs, mg), (t_ours, t_ref, t_fw) in rows.items():
        name = "element-wise" if bs == 0 else f"block {bs}, mac_group {mg}"
        print(f"{name:26} {t_ours * 1e3:9.1f} {t_ref * 1e3:16.1f} {t_ref / t_ours:8.2f}x"
              f" {t_ours / t_floor:7.2f}x {t_fw / t_floor:17.2f}x")
        if bs:
            block_ours += t_ours
            block_ref += t_ref
    print(f"{'block, all four':26} {block_ours * 1e3:9.1f} {block_ref * 1e3:16.1f}"
          f" {block_ref / block_ours:8.2f}x {block_ours / 4 / t_floor:7.1f}x (per setting)")
    t_elem = rows[(0, 1)][0]
    print(f"L1 unstructured mask:      {t_l1 * 1e3:9.1f} ms -> element-wise is "
          f"{t_l1 / t_elem:.2f}x faster")
    print(f"on layers, with apply and remove: l1_unstructured {t_l1_layer * 1e3:.1f} ms, "
          f"kvq_prune element-wise {t_kvq_layer * 1e3:.1f} ms -> {t_l1_layer / t_kvq_layer:.2f}x")


def peak_bytes(fn, weights):
    """Peak of the framework's allocations above what was live before one pass."""
    with profile(activities=[ProfilerActivity.CPU], profile_memory=True) as prof:
        for w in weights:
            fn(w)
    peak, stack = 0, list(prof.profiler.kineto_results.experimental_event_tree())
    while stack:
        event = stack.pop()
        stack.extend(event.children)
        if event.tag == _EventType.Allocation:
            peak = max(peak, event.extra_fields.total_allocated)
    return peak


def memory(weights):
    largest = max(w.numel() * w.element_size() for w in weights)
    print(f"\n-- peak memory above the weights, one pass over the set (the largest weight "
          f"is {largest / 2**20:.1f} MiB; every path allocates a proposed mask, torch.ones_like, "
          f"and its result mask, each of that size) --")
    paths = [("floor", floor), ("L1 unstructured mask", l1_mask),
             ("element-wise", ours(0, 1)), ("element-wise, framework", framework(0, 1))]
    for bs, mg in BLOCK_KNOBS:
        paths += [(f"block {bs}, mac_group {mg}", ours(bs, mg)),
                  (f"block {bs}, mac_group {mg}, framework", framework(bs, mg))]
    for name, fn in paths:
        peak = peak_bytes(fn, weights)
        print(f"{name:38} {peak / 2**20:7.1f} MiB  ({peak / largest:.1f}x the largest weight)")


def linear_timings(weights):
    """The large Linear alone: ours, the framework path and the floor, side by side."""
    fns = {"floor": floor, "l1": l1_mask}
    for bs, mg in [(0, 1), (8, 1), (16, 4)]:
        fns[("ours", bs, mg)] = ours(bs, mg)
        fns[("framework", bs, mg)] = framework(bs, mg)
    t = best_times(fns, weights)
    print(f"floor {t['floor'] * 1e3:.1f} ms; L1 unstructured mask {t['l1'] / t['floor']:.2f}x floor")
    for bs, mg in [(0, 1), (8, 1), (16, 4)]:
        name = "element-wise" if bs == 0 else f"block {bs}, mac_group {mg}"
        fw = t[("framework", bs, mg)]
        print(f"{name:26} ours {t[('ours', bs, mg)] / t['floor']:5.2f}x floor, framework "
              f"{fw / t['floor']:5.2f}x floor")


def word_map(native, block_size):
    def run(mask):
        sievemask._native = native
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                return sievemask.get_mask_map(mask, block_size)
        finally:
            sievemask._native = True
    return run


def word_map_timings(masks, label):
    """get_mask_map over block masks of the weights: ours (the native map for these CPU
    masks) against the framework path."""
    fns = {}
    for bs in [8, 16]:
        fns[("ours", bs)] = word_map(True, bs)
        fns[("framework", bs)] = word_map(False, bs)
        for mask in masks:
            assert torch.equal(fns[("ours", bs)](mask), fns[("framework", bs)](mask))
    t = best_times(fns, masks)
    for bs in [8, 16]:
        ours_t, fw_t = t[("ours", bs)], t[("framework", bs)]
        print(f"word map, {label}, block {bs:2}: ours {ours_t * 1e3:8.2f} ms, framework "
              f"{fw_t * 1e3:8.2f} ms -> {fw_t / ours_t:.1f}x")


def main():
    weights = make_weights()
    linear = [torch.randn(11008, 4096, generator=torch.Generator().manual_seed(1))]
    print(f"ResNet-50: {len(weights)} weights, {sum(w.numel() for w in weights) / 1e6:.1f} M "
          f"entries, rate {RATE}")
    default_threads = torch.get_num_threads()
    for threads in sorted({1, default_threads}):
        torch.set_num_threads(threads)
        check_identical(weights)
        check_identical(linear)
        report(threads, weights)
        print(f"\n-- Linear 11008x4096, {threads} thread(s) --")
        linear_timings(linear)
        memory(weights)
        memory(linear)
        print(f"\n-- word map of float32 block masks (block 8, mac_group 1), {threads} thread(s) --")
        word_map_timings([ours(8, 1)(w) for w in weights], "ResNet-50")
        word_map_timings([ours(8, 1)(w) for w in linear], "Linear   ")
    torch.set_num_threads(default_threads)
    print("\nmasks identical to the framework path (and to the step-by-step computation on "
          "every weight below 3 M entries) at every thread count: yes")


if __name__ == "__main__":
    main()
