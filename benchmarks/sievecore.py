"""Timing of kvq_update_mask on the kernels of ResNet-50 (sparsity 0.5).

For every kernel shape and pruning setting it times, eagerly and under tf.function:
- quenfold's kvq_update_mask,
- the literal plain-Python transcription in tests/reference (one Python iteration per
  word position; its element-wise path tests the prune count on the host, so it cannot
  be traced),
- the floor: one pass that reads the kernel and writes a float32 mask,
- the block mask update of tensorflow-model-optimization's magnitude pruning (block of
  block_size input channels in one output channel, average pooling), when the package
  imports. It takes 2-D weights only, so a convolution kernel [kh, kw, in, out] is given
  to it as [kh * kw * in, out], whose blocks are then the same words.

Figures are the best of a few runs after a warm-up; totals weight every shape by the
number of times it occurs in ResNet-50 (one mask update of the whole network).
Set SIEVECORE_BENCH_QUICK=1 for a short run on a few shapes.
"""
import os
import pathlib
import sys
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import tensorflow as tf  # noqa: E402

tf.get_logger().setLevel("ERROR")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from reference.sievecore_ref import update_mask as literal_update  # noqa: E402

from quenfold.sievecore import kvq_update_mask  # noqa: E402
from quenfold.sieveknobs import SieveKnobs  # noqa: E402

try:
    from tensorflow_model_optimization.python.core.sparsity.keras import pruning_impl
    TFMOT_MISSING = None
except Exception as error:  # the comparison is optional
    pruning_impl = None
    TFMOT_MISSING = f"{type(error).__name__}: {error}"

SPARSITY = 0.5

# (kernel shape in Keras layout, occurrences in ResNet-50)
RESNET50 = [
    ([7, 7, 3, 64], 1),
    ([1, 1, 64, 64], 1), ([3, 3, 64, 64], 3), ([1, 1, 64, 256], 4), ([1, 1, 256, 64], 2),
    ([1, 1, 256, 128], 1), ([3, 3, 128, 128], 4), ([1, 1, 128, 512], 4), ([1, 1, 256, 512], 1),
    ([1, 1, 512, 128], 3),
    ([1, 1, 512, 256], 1), ([3, 3, 256, 256], 6), ([1, 1, 256, 1024], 6), ([1, 1, 512, 1024], 1),
    ([1, 1, 1024, 256], 5),
    ([1, 1, 1024, 512], 1), ([3, 3, 512, 512], 3), ([1, 1, 512, 2048], 3), ([1, 1, 1024, 2048], 1),
    ([1, 1, 2048, 512], 2),
    ([2048, 1000], 1),
]
SETTINGS = [(8, 1), (8, 4), (16, 1), (16, 4), (0, 1)]

if os.environ.get("SIEVECORE_BENCH_QUICK"):
    RESNET50 = [RESNET50[1], RESNET50[6], RESNET50[16], RESNET50[-1]]


def best_ms(fn, budget=0.4, most=5):
    fn()  # warm-up (and tracing for a tf.function)
    times = []
    start = time.perf_counter()
    while len(times) < most and (len(times) < 2 or time.perf_counter() - start < budget):
        t = time.perf_counter()
        out = fn()
        tf.nest.map_structure(lambda x: x.numpy() if hasattr(x, "numpy") else x, out)
        times.append((time.perf_counter() - t) * 1e3)
    return min(times)


def graph(fn):
    # Nothing here needs AutoGraph's rewriting of Python control flow.
    return tf.function(fn, autograph=False)


def schedule(step):
    return (True, SPARSITY)


def floor(w):
    return tf.cast(tf.math.not_equal(w, 0), tf.float32)


def tfmot_update(w2d, block_size):
    pruning = pruning_impl.Pruning(lambda: 0, [(w2d, None, None)], schedule,
                                   block_size=(block_size, 1), block_pooling_type="AVG")
    return pruning._maybe_update_block_mask(w2d)


def main():
    knobs = SieveKnobs.get_instance()
    print(f"kvq_update_mask on {len(RESNET50)} ResNet-50 kernel shapes, sparsity {SPARSITY}; "
          "times in ms (best of a few runs)")
    if TFMOT_MISSING:
        print(f"tensorflow-model-optimization not compared: {TFMOT_MISSING}")
    floors = {}
    tfmot = {}
    totals = {}
    rows = []
    for shape, count in RESNET50:
        w = tf.Variable(tf.random.stateless_normal(shape, seed=[1, 2]))
        floors[str(shape)] = (best_ms(lambda: floor(w)), best_ms(graph(lambda: floor(w))))
        if pruning_impl is not None:
            w2d = tf.Variable(tf.reshape(w, [-1, shape[-1]]))
            for bs in (8, 16):
                tfmot[(str(shape), bs)] = (best_ms(lambda: tfmot_update(w2d, bs)),
                                           best_ms(graph(lambda: tfmot_update(w2d, bs))))
        for bs, mg in SETTINGS:
            knobs.set_sieveknobs(bs, mg, "L1")
            ours = lambda: kvq_update_mask(schedule, lambda: 0, w)  # noqa: E731
            lit = lambda: literal_update(SPARSITY, w, bs, mg, "L1")  # noqa: E731
            r = {
                "ours_eager": best_ms(ours),
                "ours_graph": best_ms(graph(ours)),
                "lit_eager": best_ms(lit, most=3),
                "lit_graph": best_ms(graph(lit), most=3) if bs else float("nan"),
                "floor_eager": floors[str(shape)][0],
                "floor_graph": floors[str(shape)][1],
            }
            if bs and (str(shape), bs) in tfmot:
                r["tfmot_eager"], r["tfmot_graph"] = tfmot[(str(shape), bs)]
            rows.append((shape, bs, mg, r))
            t = totals.setdefault((bs, mg), {})
            for key, value in r.items():
                t[key] = t.get(key, 0.0) + count * value
            print(f"{str(shape):>20} bs={bs:<2} mg={mg}  ours {r['ours_eager']:7.1f} / {r['ours_graph']:7.1f}"
                  f"  literal {r['lit_eager']:7.1f} / {r['lit_graph']:7.1f}"
                  f"  floor {r['floor_eager']:5.2f} / {r['floor_graph']:5.2f}"
                  + (f"  tfmot {r['tfmot_eager']:7.1f} / {r['tfmot_graph']:7.1f}" if "tfmot_eager" in r else ""),
                  flush=True)

    print("\nWhole network (every kernel once, weighted by occurrences), eager / tf.function:")
    for (bs, mg), t in totals.items():
        line = (f"  bs={bs:<2} mg={mg}: ours {t['ours_eager']:8.1f} / {t['ours_graph']:8.1f} ms"
                f"  literal/ours {t['lit_eager'] / t['ours_eager']:5.1f}x / "
                + (f"{t['lit_graph'] / t['ours_graph']:5.1f}x" if bs else "  n/a")
                + f"  ours/floor {t['ours_eager'] / t['floor_eager']:5.1f}x / "
                f"{t['ours_graph'] / t['floor_graph']:5.1f}x")
        if "tfmot_eager" in t:
            line += f"  tfmot/ours {t['tfmot_eager'] / t['ours_eager']:5.1f}x / {t['tfmot_graph'] / t['ours_graph']:5.1f}x"
        print(line)

    block = [(s, bs, mg, r) for s, bs, mg, r in rows if bs]
    for mode in ("eager", "graph"):
        lit = [r[f"lit_{mode}"] / r[f"ours_{mode}"] for _, _, _, r in block]
        print(f"\nblock path, {mode}: literal/ours per kernel min {min(lit):.1f}x, max {max(lit):.1f}x")
        if pruning_impl is not None:
            tm = [r[f"tfmot_{mode}"] / r[f"ours_{mode}"] for _, _, _, r in block]
            slower = [s for (s, bs, mg, r), x in zip(block, tm) if x < 1]
            print(f"block path, {mode}: tfmot/ours per kernel min {min(tm):.2f}x, max {max(tm):.1f}x; "
                  f"ours slower on {len(slower)} of {len(tm)} (kernel, setting) pairs")
            faster = sorted({str(s) for (s, bs, mg, r), x in zip(block, tm) if x >= 1})
            if faster:
                print(f"    ours faster at least once on: {', '.join(faster)}")


if __name__ == "__main__":
    main()
