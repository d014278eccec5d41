import itertools
import os
import subprocess
import sys

import numpy as np
import pytest
import tensorflow as tf

from quenfold import sievecore
from quenfold.sievecore import kvq_update_mask
from quenfold.sieveknobs import SieveKnobs
from reference.sievecore_ref import update_mask as update_mask_ref


@pytest.fixture
def knobs():
    """The process-wide knobs, put back as they were after the test."""
    instance = SieveKnobs.get_instance()
    saved = dict(vars(instance))
    yield instance
    vars(instance).clear()
    vars(instance).update(saved)


def update(weights, sparsity, block_size, mac_group=1, peak_search="L1"):
    SieveKnobs.get_instance().set_sieveknobs(block_size, mac_group, peak_search)
    return kvq_update_mask(lambda step: (True, sparsity), lambda: 0, weights)


def dense(columns, dtype=np.float32):
    """A Dense kernel [in, out] from the weights of each output channel."""
    return tf.constant(np.array(columns, dtype=dtype).T)


def och_first(mask):
    """A Dense mask [in, out] as rows per output channel."""
    return np.asarray(mask).T


# ---- the module ----------------------------------------------------------------

def test_module_surface():
    assert sievecore.__doc__ == "Helper functions to add support for magnitude-based model pruning."
    assert sievecore.tf is tf
    import inspect
    assert list(inspect.signature(kvq_update_mask).parameters) == ["pruning_schedule", "step_fn", "weights"]
    assert "weights" in kvq_update_mask.__doc__


def test_import_and_relative_import_in_a_fresh_process():
    # The knobs module is loaded by the first call, not by the import; loaded outside
    # its package the module cannot reach it and the call fails with ImportError.
    code = """
import importlib.util, sys
import quenfold.sievecore as sc
assert "quenfold.sieveknobs" not in sys.modules
loader_spec = importlib.util.spec_from_file_location("sievecore", sc.__file__)
loose = importlib.util.module_from_spec(loader_spec)
loader_spec.loader.exec_module(loose)
try:
    loose.kvq_update_mask(lambda s: (0, 0.5), lambda: 0, sc.tf.ones([2, 2]))
except ImportError as e:
    print("ImportError", "quenfold.sieveknobs" in sys.modules)
"""
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert out.stdout.split() == ["ImportError", "False"], out.stderr


# ---- entry: order of steps, schedule, errors ----------------------------------------

def test_schedule_called_once_with_the_step_and_only_item_1_used(knobs):
    knobs.set_sieveknobs(2, 1, "L1")
    w = dense([[0.1, 0.4, 0.3, 0.2]])
    calls = []

    def schedule(step):
        calls.append(step)
        return [object(), 0.5]

    a = kvq_update_mask(schedule, lambda: "step-7", w)
    b = kvq_update_mask(pruning_schedule=lambda s: (True, 0.5), step_fn=lambda: 0, weights=w)
    c = kvq_update_mask(lambda s: (False, 0.5), lambda: 0, w)
    assert calls == ["step-7"]
    for x, y in [(a, b), (b, c)]:
        assert x[0].numpy() == y[0].numpy()
        np.testing.assert_array_equal(x[1], y[1])


def test_unset_block_size_fails_after_the_schedule(knobs):
    vars(knobs).pop("block_size", None)
    calls = []

    def schedule(step):
        calls.append(step)
        return (True, 0.5)

    with pytest.raises(AttributeError, match="block_size"):
        kvq_update_mask(schedule, lambda: 3, tf.ones([2, 2]))
    assert calls == [3]

    # A failing schedule comes first: no knob has been read.
    with pytest.raises(KeyError, match="boom"):
        kvq_update_mask(lambda s: {}["boom"], lambda: 3, tf.ones([2, 2]))


@pytest.mark.parametrize("call, error", [
    (lambda w: kvq_update_mask(lambda s: (0, 0.5), lambda: 0), TypeError),
    (lambda w: kvq_update_mask(lambda s: (0, 0.5), lambda: 0, w, w), TypeError),
    (lambda w: kvq_update_mask(lambda s: (0, 0.5), lambda: 0, w, step_fn=None), TypeError),
    (lambda w: kvq_update_mask(lambda s: (0, 0.5), lambda: 0, kernel=w), TypeError),
    (lambda w: kvq_update_mask(lambda s: 0.5, lambda: 0, w), TypeError),
    (lambda w: kvq_update_mask(lambda s: (0.5,), lambda: 0, w), IndexError),
    (lambda w: kvq_update_mask(None, lambda: 0, w), TypeError),
])
def test_wrong_calls_and_schedules(knobs, call, error):
    knobs.set_sieveknobs(4)
    with pytest.raises(error):
        call(tf.ones([4, 2]))


@pytest.mark.parametrize("block_size", [0, 4])
@pytest.mark.parametrize("shape", [[8], [2, 4, 2]])
def test_kernels_of_other_ranks_fail_in_the_transposition(knobs, block_size, shape):
    with pytest.raises((tf.errors.InvalidArgumentError, ValueError)):
        update(tf.ones(shape), 0.5, block_size)
    # The name scope was left: a later op is not named under it.
    g = tf.Graph()
    with g.as_default():
        assert tf.constant(1.0).name == "Const:0"


def test_mac_group_zero_divides_by_zero(knobs):
    with pytest.raises(ZeroDivisionError):
        update(tf.ones([8, 2]), 0.5, 4, 0)


def test_exception_in_scope_reaches_caller_and_scope_is_exited(knobs):
    g = tf.Graph()
    with g.as_default():
        with pytest.raises(TypeError):
            update(tf.ones([8, 2]), "half", 4)
        op = tf.constant(1.0, name="after")
        assert op.name == "after:0"


@pytest.mark.parametrize("block_size", [0, 0.0, False, 8, 1])
@pytest.mark.parametrize("shape", [[12, 5], [3, 3, 12, 5], [1, 1, 12, 5], [3, 3, 16, 32]])
def test_mask_has_the_kernel_shape_and_holds_0_and_1(knobs, block_size, shape):
    w = tf.Variable(tf.random.stateless_normal(shape, seed=[1, 2]))
    threshold, mask = update(w, 0.5, block_size)
    assert mask.dtype == tf.float32 and mask.shape == w.shape
    assert set(np.unique(mask.numpy())) <= {0.0, 1.0}
    if block_size == 0:
        assert threshold.shape == [shape[-1]]
    else:
        assert threshold.shape == []


def test_ops_are_named_under_pruning_ops(knobs):
    for block_size in (0, 4):
        knobs.set_sieveknobs(block_size)
        f = tf.function(lambda w: kvq_update_mask(lambda s: (0, 0.5), lambda: 0, w))
        graph = f.get_concrete_function(tf.TensorSpec([3, 3, 8, 4])).graph
        sorts = [op.name for op in graph.get_operations() if op.type in ("TopKV2", "Sort")]
        assert sorts and all(name.startswith("pruning_ops/") for name in sorts)


def test_knob_changes_take_effect_at_the_next_call(knobs):
    w = tf.random.stateless_normal([3, 3, 16, 8], seed=[6, 6])
    results = []
    for setting in [(2, 2, "L1"), (2, 1, "L1"), (0,), (4, 1, "max"), (2, 2, "L1")]:
        knobs.set_sieveknobs(*setting)
        results.append(kvq_update_mask(lambda s: (0, 0.6), lambda: 0, w))
        ref = update_mask_ref(0.6, w, *setting)
        np.testing.assert_array_equal(results[-1][1], ref[1])
        np.testing.assert_array_equal(results[-1][0], ref[0])
    np.testing.assert_array_equal(results[0][1], results[-1][1])
    assert len({r[1].numpy().tobytes() for r in results}) == 4


# ---- block path: worked examples -------------------------------------------------

EIGHT_BY_TWO = [[0.9, -0.7, 0.8, 0.6, 0.1, 0.05, -0.2, 0.0],
                [0.5, 0.4, -0.6, 0.7, 0.3, -0.1, 0.0, 0.2]]


@pytest.mark.parametrize("columns, knob, sparsity, expected", [
    # 2 word groups, keep counts 2 and 1
    (EIGHT_BY_TWO, (2, 2, "L1"), 0.25, [[1, 1, 1, 1, 1, 0, 1, 0], [1, 1, 1, 1, 1, 0, 0, 1]]),
    # sparsity 1: only the largest folded norm survives
    (EIGHT_BY_TWO, (2, 2, "L1"), 1, [[1, 0, 1, 0, 0, 0, 0, 0], [1, 0, 0, 1, 0, 0, 0, 0]]),
    # one word group, keep count 1
    ([[0.1, -0.4, 0.3, 0.2], [0.5, 0.6, -0.05, 0.7]], (2, 2, "L1"), 0.5, [[0, 1, 1, 0], [0, 1, 0, 1]]),
    # a folded norm below the floor 1e-10 is pruned even at sparsity 0
    ([[5e-11, 0.3]], (2, 1, "L1"), 0, [[0, 1]]),
    # two equal magnitudes with keep count 1: both pruned
    ([[0.5, 0.5, 1.0, 1.1], [0.1, 0.9, 1.1, 1.0]], (2, 1, "L1"), 0.25, [[0, 0, 1, 1], [0, 1, 1, 1]]),
    # a kernel of zeros: nothing survives
    ([[0.0] * 8, [0.0] * 8], (4, 1, "L1"), 0, [[0] * 8, [0] * 8]),
    # all magnitudes equal, no pad channels: everything survives, even at sparsity 1
    ([[0.5] * 8, [-0.5] * 8], (4, 2, "L2"), 1, [[1] * 8, [1] * 8]),
    # block_size larger than the input channels: one pad channel, 3 channels back
    ([[0.3, 0.1, 0.2]], (4, 1, "L1"), 0.5, [[1, 0, 1]]),
])
def test_block_worked_examples(knobs, columns, knob, sparsity, expected):
    for kind in (float, "tensor"):
        s = sparsity if kind is float else tf.constant(sparsity, tf.float32)
        _, mask = update(dense(columns), s, *knob)
        np.testing.assert_array_equal(och_first(mask), np.array(expected, np.float32))


def test_block_conv_example_with_a_pad_channel(knobs):
    # input channels 0, 1, 2 over two kernel columns
    pairs = [(0.1, 0.8), (0.4, 0.2), (0.3, 0.6)]
    w = tf.constant(np.array(pairs, np.float32).T.reshape(1, 2, 3, 1))
    threshold, mask = update(w, 0.5, 2, 1, "L1")
    assert mask.shape == [1, 2, 3, 1]
    got = [tuple(mask.numpy()[0, :, i, 0]) for i in range(3)]
    assert got == [(0, 1), (1, 0), (0, 1)]
    # k = round(6 * 0.5) = 3: the third largest magnitude
    assert threshold.numpy() == np.float32(0.4)


def test_block_dense_and_1x1_conv_agree(knobs):
    w = np.random.default_rng(3).normal(size=(8, 2)).astype(np.float32)
    _, m_dense = update(tf.constant(w), 0.4, 2, 2, "L2")
    _, m_conv = update(tf.constant(w.reshape(1, 1, 8, 2)), 0.4, 2, 2, "L2")
    assert m_conv.shape == [1, 1, 8, 2]
    np.testing.assert_array_equal(m_dense, m_conv.numpy()[0, 0])


@pytest.mark.parametrize("sparsity", [0.29, tf.constant(0.29)])
def test_count_just_below_an_integer_is_rounded_to_float32_first(knobs, sparsity):
    # 100 channels at 0.29: 28.999999999999996 folded norms as a double, 29.0 in float32.
    rng = np.random.default_rng(0)
    w = rng.permutation(np.arange(1, 100 * 3 + 1, dtype=np.float32)).reshape(100, 3) / 300
    _, mask = update(tf.constant(w), sparsity, 4, 1, "L1")
    np.testing.assert_array_equal((mask.numpy() == 0).sum(axis=0), [29, 29, 29])
    _, mask = update(tf.constant(w), sparsity, 0)
    np.testing.assert_array_equal((mask.numpy() == 0).sum(axis=0), [29, 29, 29])


def test_pad_channels_prune_a_real_folded_norm_at_sparsity_0(knobs):
    # 10 channels, block_size 4, mac_group 2: 6 pad channels count as 3 folded norms,
    # but only 2 are zero, so one real folded norm goes too.
    w = np.random.default_rng(1).uniform(0.1, 1.0, size=(1, 1, 10, 3)).astype(np.float32)
    _, mask = update(tf.constant(w), 0, 4, 2, "L1")
    lost = 10 - mask.numpy().reshape(10, 3).sum(axis=0)
    assert (lost >= 1).all()


@pytest.mark.parametrize("peak_search", ["l1", "L1 ", None, 3, "max"])
def test_any_other_peak_search_takes_the_maximum(knobs, peak_search):
    w = tf.random.stateless_uniform([3, 3, 12, 6], seed=[4, 5], minval=-1, maxval=1)
    _, mask = update(w, 0.5, 4, 1, peak_search)
    _, expected = update_mask_ref(0.5, w, 4, 1, "max")
    _, as_l1 = update_mask_ref(0.5, w, 4, 1, "L1")
    np.testing.assert_array_equal(mask, expected)
    assert not np.array_equal(expected, as_l1)


# ---- block path: the reported threshold ----------------------------------------

@pytest.mark.parametrize("magnitudes, sparsity, expected", [
    ([0.1, -0.4, 0.3, 0.2], 0.25, 0.2),                # k = 3
    ([0.5, 0.1, 0.3, 0.9, 0.7], 0.5, 0.7),             # 2.5 rounds to 2
    ([0.5, 0.1, 0.3, 0.9, 0.7, 0.2], 0.25, 0.3),       # 4.5 rounds to 4
    ([0.5, 0.5, -0.5, 0.1], 0.5, 0.5),                 # equal magnitudes count one by one
    ([0.5, 0.1, 0.3, 0.9, 0.7, 0.2], 0, 0.1),          # k = all: the smallest
    ([0.5, 0.1, 0.3, 0.9, 0.7, 0.2], 1, 0.9),          # k = 1: the largest
    ([0.5, 0.1, 0.3, 0.9, 0.7, 0.2], 1.5, 0.9),
])
def test_reported_threshold_is_the_kth_largest(knobs, magnitudes, sparsity, expected):
    w = dense([magnitudes])
    for knob in [(1, 1, "L1"), (4, 2, "L2"), (16, 4, "max")]:
        threshold, _ = update(w, sparsity, *knob)
        assert threshold.numpy() == np.float32(expected)


def test_two_by_two_dense_kernel(knobs):
    # [in, out] = [[0.1, -0.4], [0.3, 0.2]]: k = 4 * 0.75 = 3, the third largest is 0.2;
    # one word per output channel, folded norms [0.3, 0.7], count 0.5 prunes none.
    threshold, mask = update(tf.constant([[0.1, -0.4], [0.3, 0.2]]), 0.25, 2, 1, "L1")
    assert threshold.numpy() == np.float32(0.2)
    np.testing.assert_array_equal(mask, np.ones([2, 2], np.float32))


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
def test_reported_threshold_on_a_large_kernel_with_ties_and_zeros(knobs, dtype):
    rng = np.random.default_rng(7)
    w = (rng.integers(-300, 300, size=(3, 3, 96, 96)) * rng.choice([1e-3, 1.0, 7.5], size=(3, 3, 96, 96)))
    w = w.astype(dtype)
    ordered = np.sort(np.abs(w).ravel())[::-1]
    for sparsity in [0, 0.1, 0.5, 0.77, 0.999, 1]:
        k = max(int(np.round(np.float32(w.size) * np.float32(1 - sparsity))), 1)
        threshold, _ = update(tf.constant(w), sparsity, 8)
        assert threshold.dtype == tf.as_dtype(dtype)
        assert threshold.numpy() == ordered[k - 1]


# ---- block path: other floating dtypes -------------------------------------------

@pytest.mark.parametrize("dtype", [tf.float16, tf.float64])
def test_every_floating_kernel_gets_its_float32_mask(knobs, dtype):
    # Values on a coarse grid are exact in every dtype, so the masks must be those of float32.
    rng = np.random.default_rng(11)
    for shape, ich in [([10, 6], 10), ([3, 3, 13, 4], 13)]:
        w32 = (rng.integers(-64, 64, size=shape) / 64).astype(np.float32)
        _, expected = update(tf.constant(w32), 0.5, 4, 2, "L1")
        _, mask = update(tf.cast(tf.constant(w32), dtype), 0.5, 4, 2, "L1")
        assert mask.dtype == tf.float32
        np.testing.assert_array_equal(mask, expected)
        assert ich % 8  # pad channels were concatenated


# ---- element-wise path ---------------------------------------------------------

@pytest.mark.parametrize("columns, sparsity, threshold, expected", [
    # count 1.5 -> column 1: each channel loses its smallest magnitude
    ([[0.3, -0.1, 0.2], [0.6, 0.5, -0.4]], 0.5, [0.2, 0.5], [[1, 0, 1], [1, 1, 0]]),
    # count 0.8 -> column 0: nothing pruned
    ([[0.3, -0.1, 0.2, 0.4]], 0.2, [0.1], [[1, 1, 1, 1]]),
    # count exactly 0: column 0 and an all-ones mask
    ([[0.3, -0.1, 0.2, 0.4], [0.0, 0.5, 0.7, 0.6]], 0, [0.1, 0.0], [[1, 1, 1, 1], [1, 1, 1, 1]]),
    # sparsity 1 and above: only the largest survive
    ([[0.3, -0.1, 0.2, 0.4]], 1, [0.4], [[0, 0, 0, 1]]),
    ([[0.3, -0.4, 0.2, 0.4]], 1.5, [0.4], [[0, 1, 0, 1]]),
    # ties at the channel threshold survive
    ([[0.0, 0.0, 0.0, 5.0], [0.2, 0.2, 0.2, 0.2]], 0.5, [0.0, 0.2], [[1, 1, 1, 1], [1, 1, 1, 1]]),
    # a single entry is never pruned
    ([[0.3], [-0.2]], 0.9, [0.3, 0.2], [[1], [1]]),
])
def test_elementwise_examples(knobs, columns, sparsity, threshold, expected):
    for s in (sparsity, tf.constant(sparsity, tf.float32)):
        got_threshold, mask = update(dense(columns), s, 0)
        np.testing.assert_array_equal(got_threshold, np.array(threshold, np.float32))
        np.testing.assert_array_equal(och_first(mask), np.array(expected, np.float32))


def test_elementwise_conv_and_square_dense_layouts(knobs):
    rng = np.random.default_rng(5)
    w = rng.normal(size=(3, 3, 4, 5)).astype(np.float32)
    threshold, mask = update(tf.constant(w), 0.5, 0)
    assert mask.shape == [3, 3, 4, 5]
    # every output channel is pruned over its 36 entries together: 18 go
    np.testing.assert_array_equal((mask.numpy() == 0).reshape(-1, 5).sum(axis=0), [18] * 5)
    np.testing.assert_array_equal(mask.numpy() == 1, np.abs(w) >= threshold.numpy())

    sq = np.array([[0.1, 0.9], [0.8, 0.2]], np.float32)  # weight (i, o)
    _, mask = update(tf.constant(sq), 0.5, 0)
    np.testing.assert_array_equal(mask, [[0, 1], [1, 0]])


def test_elementwise_threshold_keeps_the_kernel_dtype(knobs):
    w = tf.constant(np.array([[0.1, 0.2], [0.3, 0.4]], np.float64))
    threshold, mask = update(w, 0.5, 0)
    assert threshold.dtype == tf.float64 and mask.dtype == tf.float32


# ---- differential test against the literal transcription -------------------------

SPARSITIES = [0, 0.29, 0.5, 0.9, 1, 1.5]


def grid_cases():
    """Every (block_size, mac_group, peak_search) with a sparsity and kernel cycling so
    that every value of every axis, as float and as tensor, occurs."""
    cases = []
    combos = itertools.product([0, 1, 2, 4, 8, 16], [1, 2, 4], ["L1", "L2", "max"])
    for n, (bs, mg, peak) in enumerate(combos):
        sparsity = SPARSITIES[n % 6]
        as_tensor = (n // 6) % 2 == 1
        kind = ["dense", "conv", "dense_ties", "conv_ties"][n % 4]
        cases.append((bs, mg, peak, sparsity, as_tensor, kind, n))
    return cases


def make_kernel(kind, seed):
    rng = np.random.default_rng(seed)
    ich, och = int(rng.integers(3, 41)), int(rng.integers(1, 7))
    shape = [ich, och] if kind.startswith("dense") else [int(rng.integers(1, 4)), int(rng.integers(1, 4)), ich, och]
    w = rng.normal(size=shape)
    if kind.endswith("ties"):
        w = np.round(w * 2) / 2  # many ties and zeros
    return tf.constant(w.astype(np.float32))


@pytest.mark.parametrize("bs, mg, peak, sparsity, as_tensor, kind, seed", grid_cases())
def test_matches_literal_transcription(knobs, bs, mg, peak, sparsity, as_tensor, kind, seed):
    w = make_kernel(kind, seed)
    s = tf.constant(sparsity, tf.float32) if as_tensor else sparsity
    threshold, mask = update(w, s, bs, mg, peak)
    ref_threshold, ref_mask = update_mask_ref(s, w, bs, mg, peak)
    np.testing.assert_array_equal(mask, ref_mask)
    np.testing.assert_array_equal(threshold, ref_threshold)
    assert mask.dtype == tf.float32 and threshold.dtype == ref_threshold.dtype


@pytest.mark.parametrize("bs, mg, peak, sparsity, as_tensor, kind, seed", grid_cases()[::3])
def test_matches_literal_transcription_inside_tf_function(knobs, bs, mg, peak, sparsity, as_tensor, kind, seed):
    w = tf.Variable(make_kernel(kind, seed))
    knobs.set_sieveknobs(bs, mg, peak)
    if as_tensor:
        # the sparsity is a symbolic tensor of the traced function
        f = tf.function(lambda s: kvq_update_mask(lambda step: (True, s), lambda: 0, w))
        threshold, mask = f(tf.constant(sparsity, tf.float32))
        ref_threshold, ref_mask = update_mask_ref(tf.constant(sparsity, tf.float32), w, bs, mg, peak)
    else:
        f = tf.function(lambda: kvq_update_mask(lambda step: (True, sparsity), lambda: 0, w))
        threshold, mask = f()
        ref_threshold, ref_mask = update_mask_ref(sparsity, w, bs, mg, peak)
    np.testing.assert_array_equal(mask, ref_mask)
    np.testing.assert_array_equal(threshold, ref_threshold)


def test_traced_graph_does_not_grow_with_the_word_positions(knobs):
    # Word thresholds come from one gather, not from one slice per word position.
    knobs.set_sieveknobs(4, 2, "L1")
    f = tf.function(lambda w: kvq_update_mask(lambda s: (0, 0.5), lambda: 0, w))
    # (constants aside: TensorFlow makes larger zeros with a Fill op instead of a Const)
    sizes = [sum(op.type not in ("Const", "Fill")
                 for op in f.get_concrete_function(tf.TensorSpec(shape)).graph.get_operations())
             for shape in ([1, 1, 16, 4], [3, 3, 512, 4])]
    assert sizes[0] == sizes[1]


# ---- the same block masks as the PyTorch pruning method -------------------------

def torch_block_mask(kernel, sparsity, bs, mg, peak):
    """The PyTorch method's mask for the same weights, back in the TensorFlow kernel layout."""
    import torch
    from quenfold.pytorch.pruning_utils.sievemask import KvqPrune

    k = np.asarray(kernel)
    t = torch.from_numpy(np.ascontiguousarray(k.T if k.ndim == 2 else k.transpose(3, 2, 0, 1)))
    mask = KvqPrune(sparsity, bs, mg, peak).compute_mask(t, default_mask=torch.ones_like(t)).numpy()
    return mask.T if k.ndim == 2 else mask.transpose(2, 3, 1, 0)


def cross_cases():
    combos = list(itertools.product([1, 2, 4, 8, 16], [1, 2, 4], ["L1", "L2", "max"]))
    sparsities = [0, 0.25, 0.5, 0.75, 1, 1.5, 0.375]
    return [(bs, mg, peak, sparsities[n % 7], ["dense", "conv"][n % 2], 100 + n)
            for n, (bs, mg, peak) in enumerate(combos)]


@pytest.mark.parametrize("bs, mg, peak, sparsity, kind, seed", cross_cases())
def test_block_masks_agree_with_the_pytorch_method(knobs, bs, mg, peak, sparsity, kind, seed):
    # Magnitudes on a grid of sixteenths, with ties and zeros: every norm and folded norm
    # is exact in either framework whatever the order of summation, and the sparsities
    # make the count of folded norms exact, so the two truncations agree.
    rng = np.random.default_rng(seed)
    ich, och = int(rng.integers(3, 41)), int(rng.integers(1, 7))
    shape = [ich, och] if kind == "dense" else [int(rng.integers(1, 4)), int(rng.integers(1, 4)), ich, och]
    w = (rng.integers(-16, 17, size=shape) / 16).astype(np.float32)
    _, mask = update(tf.constant(w), sparsity, bs, mg, peak)
    np.testing.assert_array_equal(mask, torch_block_mask(w, sparsity, bs, mg, peak))


def test_frameworks_differ_only_where_the_count_lies_just_below_an_integer(knobs):
    # 100 channels at 0.29: 28.999999999999996 folded norms; PyTorch truncates the double
    # to 28, TensorFlow rounds it to the float32 29.0 first.
    rng = np.random.default_rng(0)
    w = rng.permutation(np.arange(1, 100 * 3 + 1, dtype=np.float32)).reshape(100, 3) / 300
    _, mask = update(tf.constant(w), 0.29, 4, 1, "L1")
    torch_mask = torch_block_mask(w, 0.29, 4, 1, "L1")
    np.testing.assert_array_equal((mask.numpy() == 0).sum(axis=0), [29, 29, 29])
    np.testing.assert_array_equal((torch_mask == 0).sum(axis=0), [28, 28, 28])
    _, mask = update(tf.constant(w), 0.25, 4, 1, "L1")
    np.testing.assert_array_equal(mask, torch_block_mask(w, 0.25, 4, 1, "L1"))


def test_float64_sparsity_tensor_fails_on_the_block_path_only(knobs):
    w = tf.random.stateless_normal([3, 3, 8, 4], seed=[3, 3])
    s = tf.constant(0.5, tf.float64)
    with pytest.raises((tf.errors.InvalidArgumentError, TypeError)):
        update(w, s, 4)
    _, mask = update(w, s, 0)
    np.testing.assert_array_equal(mask, update(w, 0.5, 0)[1])


def test_elementwise_count_0_inside_tf_function(knobs):
    knobs.set_sieveknobs(0)
    w = tf.Variable([[0.3, 0.0], [-0.1, 0.5], [0.2, 0.7]])
    f = tf.function(lambda s: kvq_update_mask(lambda step: (True, s), lambda: 0, w))
    threshold, mask = f(tf.constant(0.0))
    np.testing.assert_array_equal(threshold, np.array([0.1, 0.0], np.float32))
    np.testing.assert_array_equal(mask, np.ones([3, 2], np.float32))
    threshold, mask = f(tf.constant(0.5))
    np.testing.assert_array_equal(mask, [[1, 0], [0, 1], [1, 1]])


def test_scope_exit_sees_the_exception_and_may_swallow_it(knobs, monkeypatch):
    # `tf` is looked up in the module when the function runs; a scope whose __exit__
    # returns True swallows the failure and the call returns None.
    seen = []

    class Scope:
        def __init__(self, name):
            seen.append(("name", name))

        def __enter__(self):
            seen.append(("enter",))

        def __exit__(self, exc_type, exc, tb):
            seen.append(("exit", exc_type))
            return exc_type is ZeroDivisionError

    class TfWithScope:
        def __getattr__(self, name):
            return Scope if name == "name_scope" else getattr(tf, name)

    monkeypatch.setattr(sievecore, "tf", TfWithScope())
    assert update(tf.ones([8, 2]), 0.5, 4, 0) is None
    threshold, mask = update(tf.ones([8, 2]), 0.5, 4, 1)
    assert mask.shape == [8, 2]
    with pytest.raises(TypeError):
        update(tf.ones([8, 2]), "half", 4, 1)
    calls = [("name", "pruning_ops"), ("enter",)]
    assert seen == calls + [("exit", ZeroDivisionError)] + calls + [("exit", None)] + calls + [("exit", TypeError)]


def test_scope_exit_failing_after_a_clean_update_runs_once(knobs, monkeypatch):
    # As in a with statement: the failure of __exit__ itself propagates and __exit__ is
    # not called a second time with it.
    exits = []

    class Scope:
        def __init__(self, name):
            pass

        def __enter__(self):
            pass

        def __exit__(self, exc_type, exc, tb):
            exits.append(exc_type)
            raise KeyError("scope")

    class TfWithScope:
        def __getattr__(self, name):
            return Scope if name == "name_scope" else getattr(tf, name)

    monkeypatch.setattr(sievecore, "tf", TfWithScope())
    with pytest.raises(KeyError, match="scope") as info:
        update(tf.ones([8, 2]), 0.5, 4, 1)
    assert exits == [None]
    assert info.value.__context__ is None
