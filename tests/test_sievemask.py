import abc
import contextlib
import io
import itertools
import random
import sys
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
import torch
import torch.nn.utils.prune as prune

from quenfold.pytorch.pruning_utils import sievemask

sys.path.insert(0, str(Path(__file__).parent / "reference"))
import sievemask_ref as ref  # noqa: E402

KvqPrune = sievemask.KvqPrune


def mask_of(t, amount, block_size=0, mac_group=1, peak_search="L1", dtype=torch.float32):
    t = torch.as_tensor(t, dtype=torch.float32) if not torch.is_tensor(t) else t
    default = torch.ones(t.shape, dtype=dtype)
    return KvqPrune(amount, block_size, mac_group, peak_search).compute_mask(t, default)


def outcome(fn):
    """The result of fn(), or the type and text of what it raised."""
    try:
        return fn()
    except Exception as e:  # noqa: BLE001 - compared as data
        return (type(e), str(e))


def assert_same_outcome(got, want):
    if isinstance(want, tuple):
        assert got == want
    else:
        assert torch.is_tensor(got), got
        assert got.dtype == want.dtype and got.shape == want.shape
        assert got.device == want.device
        assert torch.equal(got, want)


# --- the module and the class -------------------------------------------------------

def test_module_binds_torch_and_prune_and_builds_a_real_pruning_method():
    assert sievemask.torch is torch and sievemask.prune is prune
    assert issubclass(KvqPrune, prune.BasePruningMethod)
    assert type(KvqPrune) is abc.ABCMeta
    assert KvqPrune.__abstractmethods__ == frozenset()
    assert KvqPrune.__doc__.startswith("Block-structured magnitude pruning")
    assert KvqPrune.PRUNING_TYPE == "global"
    assert KvqPrune.__module__ == "quenfold.pytorch.pruning_utils.sievemask"


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((0.5,), {}, (0.5, 0, 1, "L1", -1)),
        ((0.5, 32, 2, "L2", 0), {}, (0.5, 32, 2, "L2", 0)),
        ((), dict(amount=0.3, peak_search="max", dim=1), (0.3, 0, 1, "max", 1)),
    ],
)
def test_constructor_stores_knobs(args, kwargs, expected):
    m = KvqPrune(*args, **kwargs)
    assert (m.pruning_rate, m.block_size, m.mac_group, m.peak_search, m.dim) == expected
    assert m.is_och_wise is True
    assert list(vars(m)) == ["pruning_rate", "block_size", "mac_group", "peak_search",
                             "is_och_wise", "dim"]


def test_constructor_stores_values_as_passed():
    amount, rate_str, flag = 0.0, "0.5", False
    m = KvqPrune(amount, flag, rate_str, None)
    assert m.pruning_rate is amount and m.block_size is flag
    assert m.mac_group is rate_str and m.peak_search is None


@pytest.mark.parametrize(
    "call",
    [
        lambda: KvqPrune(),
        lambda: KvqPrune(0.5, bogus=1),
        lambda: KvqPrune(0.5).compute_mask(torch.ones(2, 2)),
        lambda: KvqPrune(0.5).compute_mask(torch.ones(2, 2), torch.ones(2, 2), 1),
        lambda: KvqPrune(0.5).compute_mask(torch.ones(2, 2), mask=torch.ones(2, 2)),
        lambda: KvqPrune.apply(torch.nn.Linear(2, 2), "weight", 0.5),
        lambda: sievemask.kvq_prune(torch.nn.Linear(2, 2), "weight", 0.5, dim=0),
        lambda: sievemask.get_mask_map(torch.ones(2, 2)),
        lambda: sievemask.align_ich_num(torch.ones(1, 1, 1, 2), 2),
    ],
)
def test_calls_that_do_not_bind_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


# --- worked examples and edge cases ---------------------------------------------------

FC_EXAMPLE = [[0.1, -0.4, 0.3, 0.2], [0.5, 0.6, -0.05, 0.7]]
UNEVEN_PAD = [[0.9, 0.8, 0.7, 0.6, 0.5, 0.45, 0.4, 0.35, 0.2, 0.3]]
# Three words of two output channels whose largest entries rank differently by sum
# (C > B > A), by sum of squares (C > A > B) and by maximum (A > C > B).
NORMS = [[0.01, 0.9, 0.02, 0.6, 0.03, 0.8], [0.04, 0.1, 0.05, 0.6, 0.06, 0.45]]


@pytest.mark.parametrize(
    "t, knobs, expected",
    [
        # element-wise
        ([[0.1, -0.4, 0.3, 0.2], [5, -1, 1, 3]], (0.5,), [[0, 1, 1, 0], [1, 0, 0, 1]]),
        ([[1, 1, 1, 2]], (0.5,), [[1, 1, 1, 1]]),
        ([[0, 0, 0, 2]], (0.5,), [[1, 1, 1, 1]]),
        ([[0.3, 0.1, 0.4, 0.2]], (1,), [[0, 0, 1, 0]]),
        ([[0.3, 0.1, 0.4, 0.4]], (3,), [[0, 0, 1, 1]]),
        ([[0.3, 0.1, 0.5, 0.2, 0.6, 0.7, 0.05, 0.8]], (-0.25,), [[0, 0, 0, 0, 0, 1, 0, 1]]),
        ([[0.3, 0.1, 0.4, 0.2]], (0.2,), [[1, 1, 1, 1]]),
        ([[0.3, 0.1, 0.4, 0.2]], (-0.2,), [[1, 1, 1, 1]]),
        ([[0.3, 0.1, 0.4, 0.2]], (0.5, 0.0), [[1, 0, 1, 0]]),
        ([[0.3, 0.1, 0.4, 0.2]], (0.5, False), [[1, 0, 1, 0]]),
        # block
        (FC_EXAMPLE, (0.5, 2, 2, "L1"), [[0, 1, 1, 0], [0, 1, 0, 1]]),
        (FC_EXAMPLE, (0.5, 2, 2, "L2"), [[0, 1, 1, 0], [0, 1, 0, 1]]),
        (FC_EXAMPLE, (0.5, 2, 2, "max"), [[0, 1, 1, 0], [0, 1, 0, 1]]),
        (FC_EXAMPLE, (1, 2, 2, "L1"), [[0, 1, 1, 0], [0, 1, 0, 1]]),
        ([[5e-11, 0.3]], (0, 2, 1), [[0, 1]]),
        ([[0.3, 0.1, 0.2]], (0, 2, 1), [[1, 1, 1]]),
        (UNEVEN_PAD, (0, 4, 2), [[1, 1, 1, 1, 1, 1, 1, 1, 0, 1]]),
        ([[0.5, 0.5], [0.1, 0.9]], (0.5, 2, 1), [[0, 0], [0, 1]]),
        ([[0.5, -0.5]], (0.5, 2, 1), [[1, 1]]),
        ([[0.0, 0.0, 0.0, 0.0]], (0, 2, 1), [[0, 0, 0, 0]]),
        ([[0.0, 0.0, 0.0, 0.0]], (0.5, 2, 2, "L2"), [[0, 0, 0, 0]]),
        ([[0.4, 0.0, 0.2, 0.1]], (0, 2, 1), [[1, 0, 1, 1]]),
        ([[0.3, 0.1, 0.2]], (0.5, 4, 1), [[1, 0, 1]]),
        (NORMS, (0.7, 2, 1, "L1"), [[0, 0, 0, 1, 0, 1]] * 2),
        (NORMS, (0.7, 2, 1, "L2"), [[0, 1, 0, 0, 0, 1]] * 2),
        (NORMS, (0.7, 2, 1, "max"), [[0, 1, 0, 0, 0, 1]] * 2),
        (NORMS, (0.9, 2, 1, "L1"), [[0, 0, 0, 0, 0, 1]] * 2),
        (NORMS, (0.9, 2, 1, "L2"), [[0, 0, 0, 0, 0, 1]] * 2),
        (NORMS, (0.9, 2, 1, "max"), [[0, 1, 0, 0, 0, 0]] * 2),
    ],
)
def test_fully_connected_masks(t, knobs, expected):
    got = mask_of(t, *knobs)
    assert got.dtype == torch.float32 and got.is_contiguous()
    assert got.tolist() == expected


def test_worked_example_convolution_with_a_pad_channel():
    t = torch.tensor([[[[0.1, 0.8]], [[0.4, 0.2]], [[0.3, 0.6]]]])
    got = mask_of(t, 0.5, 2, 1, "L1")
    assert got.shape == (1, 3, 1, 2) and got.is_contiguous()
    assert got[0, :, 0, :].tolist() == [[0, 1], [1, 0], [0, 1]]


@pytest.mark.parametrize("peak_search", ["l1", " L1", None, "L1 ", 1])
def test_peak_search_is_matched_exactly_anything_else_takes_the_max(peak_search):
    for rate, unlike in [(0.7, "L1"), (0.9, "L2")]:
        got = mask_of(NORMS, rate, 2, 1, peak_search)
        assert torch.equal(got, mask_of(NORMS, rate, 2, 1, "max"))
        assert not torch.equal(got, mask_of(NORMS, rate, 2, 1, unlike))


def test_prune_counts_are_truncated_not_rounded():
    t = torch.rand(3, 100) + 0.01
    got = mask_of(t, 0.29)
    assert (got == 0).sum(dim=1).tolist() == [28, 28, 28]
    # block: int((0 + 8 * 0.29) * 3 * 3 / 1) = int(20.88) = 20 folded norms of 72 dropped
    w = torch.rand(2, 8, 3, 3) + 0.01
    kept = mask_of(w, 0.29, 8, 1).permute(0, 2, 3, 1).reshape(2, 9, 8).sum(dim=2)
    assert int(kept.max(dim=0).values.sum()) == 72 - 20


def test_one_by_one_convolution_matches_the_fully_connected_weight():
    torch.manual_seed(3)
    fc = torch.randn(6, 10)
    for knobs in [(0.5,), (0.5, 4, 2, "L1"), (0.3, 2, 1, "L2")]:
        conv_mask = mask_of(fc[:, :, None, None], *knobs)
        assert conv_mask.shape == (6, 10, 1, 1)
        assert torch.equal(conv_mask[:, :, 0, 0], mask_of(fc, *knobs))


def test_any_input_channel_count_gives_a_mask_of_the_weight_shape():
    torch.manual_seed(4)
    for ich, bs, mg in [(3, 4, 1), (5, 2, 4), (17, 16, 1), (1, 8, 2)]:
        w = torch.randn(3, ich, 2, 3)
        got = mask_of(w, 0.5, bs, mg)
        assert got.shape == w.shape
        assert torch.equal(got, ref.compute_mask(w, torch.ones_like(w), 0.5, bs, mg))


# --- the mended word thresholds -------------------------------------------------------

def test_float64_word_threshold_equal_to_an_entry_prunes_it():
    w = torch.tensor([[0.7, 0.9]], dtype=torch.float64)
    got = KvqPrune(0.5, 2, 1).compute_mask(w, torch.ones_like(w))
    assert got.dtype == torch.float64 and got.tolist() == [[0.0, 1.0]]
    # A float32 threshold rounds 0.7 down and lets the entry equal to it survive.
    assert ref.compute_mask(w, torch.ones_like(w), 0.5, 2, 1,
                            float32_word_thresholds=True).tolist() == [[1.0, 1.0]]


def test_float64_keep_counts_hold_on_random_weights():
    torch.manual_seed(5)
    w = torch.rand(16, 64, dtype=torch.float64) + 0.01
    got = KvqPrune(0.5, 8, 1).compute_mask(w, torch.ones_like(w))
    words = got.reshape(16, 8, 8).sum(dim=2)
    # every word keeps exactly its position's keep count: distinct magnitudes, no ties
    assert torch.equal(words, words.max(dim=0, keepdim=True).values.expand_as(words))
    assert int(words[0].sum()) == 64 - 32


# --- dtype, device, copies ------------------------------------------------------------

@pytest.mark.parametrize("dtype", [torch.float32, torch.bool, torch.float16, torch.float64])
@pytest.mark.parametrize("t, knobs", [
    (FC_EXAMPLE, (0.5,)),
    (FC_EXAMPLE, (0.5, 2, 2, "L1")),
    # pad channels: the mask is cut out of a wider working layout
    (torch.randn(6, 13), (0.5, 1, 2, "L1")),
    (torch.randn(4, 5, 3, 3), (0.5, 4, 2, "L2")),
])
def test_result_takes_the_dtype_of_the_proposed_mask_and_is_contiguous(dtype, t, knobs):
    got = mask_of(t, *knobs, dtype=dtype)
    want = mask_of(t, *knobs, dtype=torch.float32)
    assert got.dtype == dtype and got.is_contiguous()
    assert torch.equal(got.to(torch.float32), want)


def test_nothing_pruned_returns_a_contiguous_copy_of_the_proposed_mask():
    t = torch.rand(4, 9)
    default = (torch.rand(9, 4) > 0.5).to(torch.float16).t()  # not contiguous, not ones
    got = KvqPrune(0.1).compute_mask(t, default)
    assert got is not default and got.is_contiguous()
    assert got.dtype == torch.float16 and torch.equal(got, default)
    assert got.data_ptr() != default.data_ptr()


@pytest.mark.parametrize("t, default, knobs, expected", [
    # the pruned zeros make the channel threshold 0: without the earlier mask all survive
    ([[0.0, 0.0, 0.3, 0.4]], [[0, 0, 1, 1]], (0.25,), [[0, 0, 1, 1]]),
    # scores that rank the earlier pruned entries highest
    ([[0.9, 0.1, 0.8, 0.2]], [[0, 1, 1, 1]], (0.25,), [[0, 0, 1, 1]]),
    ([[0.9, 0.1, 0.8, 0.2]], [[0, 1, 1, 1]], (0.0, 2, 1), [[0, 1, 1, 1]]),
    ([[0.9, 0.1, 0.8, 0.2]], [[0, 1, 1, 0]], (0.5, 2, 1), [[0, 0, 1, 0]]),
    (FC_EXAMPLE, [[1, 1, 0, 1], [1, 1, 1, 1]], (0.5, 2, 2, "L1"), [[0, 1, 0, 0], [0, 1, 0, 1]]),
    # any non-zero value of the proposed mask keeps an entry, zero of any dtype prunes it
    ([[0.9, 0.1, 0.8, 0.2]], [[0.5, -1, 0, 2]], (0.25,), [[1, 0, 0, 1]]),
])
@pytest.mark.parametrize("dtype", [torch.float32, torch.bool, torch.float16])
def test_entries_the_proposed_mask_prunes_stay_pruned(t, default, knobs, expected, dtype):
    t = torch.tensor(t)
    default = torch.tensor(default, dtype=torch.float32).to(dtype)
    got = KvqPrune(*knobs).compute_mask(t, default)
    assert got.dtype == dtype and got.is_contiguous()
    assert got.to(torch.float32).tolist() == expected
    first = KvqPrune(*knobs).compute_mask(t, torch.ones_like(default))
    assert torch.equal(got, first & (default != 0) if dtype == torch.bool
                       else first * (default != 0))


@pytest.mark.parametrize("shape", [(0, 8), (3, 0), (0, 0), (0, 4, 3, 3), (4, 0, 3, 3),
                                   (4, 3, 0, 2), (4, 3, 3, 0)])
@pytest.mark.parametrize("knobs", [(0.5,), (0.5, 4, 1), (0.5, 2, 2, "L2"), (0.0, 4, 1)])
@pytest.mark.parametrize("dtype", [torch.float32, torch.bool])
def test_weight_without_entries_gives_an_empty_mask(shape, knobs, dtype):
    t = torch.rand(shape)
    got = KvqPrune(*knobs).compute_mask(t, torch.ones(shape, dtype=dtype))
    assert got.shape == shape and got.dtype == dtype and got.device == t.device
    assert torch.equal(got, ref.compute_mask(t, torch.ones(shape, dtype=dtype), *knobs))


def test_inputs_are_not_written_and_grad_mode_is_restored():
    w = torch.nn.Parameter(torch.randn(4, 8))
    before, default = w.detach().clone(), torch.ones(4, 8)
    for knobs in [(0.5,), (0.5, 4, 2, "L2")]:
        got = KvqPrune(*knobs).compute_mask(w, default)
        assert not got.requires_grad and got.grad_fn is None
        assert torch.is_grad_enabled()
    assert torch.equal(w, before) and torch.equal(default, torch.ones(4, 8))
    with pytest.raises(IndexError):
        KvqPrune(0.5).compute_mask(torch.ones(2, 2, 2), torch.ones(2, 2, 2))
    assert torch.is_grad_enabled()


def test_a_copy_keeps_the_autograd_state_of_the_proposed_mask():
    default = torch.ones(2, 4, requires_grad=True)
    got = KvqPrune(0.0).compute_mask(torch.rand(2, 4), default)
    assert got.requires_grad and got.grad_fn is not None


# --- failures -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "t, knobs, error",
    [
        (torch.ones(2, 3, 4), (0.0,), IndexError),
        (torch.ones(2, 3, 4), (0.5, 2, 1), IndexError),
        (torch.ones(4), (0.5,), IndexError),
        (torch.ones(1, 1, 1, 1, 1), (0.5,), RuntimeError),
        (torch.ones(2, 4), (0.5, 2, 0), ZeroDivisionError),
        (torch.ones(2, 8), (-2,), IndexError),
        (torch.ones(2, 8), (-3, 2, 1), IndexError),
        (torch.ones(2, 8), ("0.5",), ValueError),
        (torch.ones(2, 8), ("0.5", 2, 1), TypeError),
        (torch.ones(2, 8), (None,), TypeError),
        (torch.ones(2, 8), (float("nan"),), ValueError),
        (torch.ones(2, 8), (float("inf"), 2, 1), OverflowError),
        (torch.ones(2, 8), (0.5, 2.0, 1), TypeError),
    ],
)
def test_failures_reach_the_caller_as_raised(t, knobs, error):
    with pytest.raises(error):
        KvqPrune(*knobs).compute_mask(t, torch.ones_like(t))


def test_missing_weight_raises_the_plain_exception():
    with pytest.raises(Exception) as info:
        KvqPrune(0.5, 2).compute_mask(None, torch.ones(2, 2))
    assert type(info.value) is Exception
    assert info.value.args == ("Some weights of layer is None.",)


@pytest.mark.parametrize(
    "t, knobs",
    [
        # odd knob values: whatever the interpreter and the framework make of them
        (torch.rand(3, 8), (Fraction(1, 3),)),
        (torch.rand(3, 8), (Fraction(1, 3), 2, 2)),
        (torch.rand(3, 8), (True,)),
        (torch.rand(3, 8), (0.5, True, 2)),
        (torch.rand(3, 8), (0.5, np.int64(4), 1)),
        (torch.rand(3, 8), (0.5, 2, np.int64(2))),
        (torch.rand(3, 8), (np.float64(0.5), 2, 2)),
        (torch.rand(3, 8), ("1",)),
        (torch.rand(3, 8), (0.5, 2, -1)),
        (torch.rand(3, 8), (0.5, -2, 1)),
        (torch.rand(3, 7), (0.5, 2, 2.0)),
        (torch.rand(3, 8), (0.5, 2, 2, None)),
        (torch.rand(3, 8).to(torch.int32), (0.5, 2, 1)),
        (torch.rand(3, 8).to(torch.bfloat16), (0.5, 4, 2)),
    ],
)
def test_odd_knobs_and_shapes_behave_as_the_step_by_step_computation(t, knobs):
    got = outcome(lambda: KvqPrune(*knobs).compute_mask(t, torch.ones_like(t)))
    want = outcome(lambda: ref.compute_mask(t, torch.ones_like(t), *knobs))
    assert_same_outcome(got, want)


# --- seeded differential test against the step-by-step transcription ------------------

def _weights(rng, shape, dtype, kind):
    g = torch.Generator().manual_seed(rng.randrange(2**31))
    if kind == "continuous":
        w = torch.randn(shape, generator=g, dtype=torch.float64)
    else:  # ties and exact zeros
        w = torch.randint(-3, 4, shape, generator=g).to(torch.float64) / 4
    return w.to(dtype)


def _grid():
    rng = random.Random(20261216)
    shapes = {
        ("fc", True): [(5, 32), (3, 16)],
        ("fc", False): [(5, 13), (4, 7)],
        ("conv", True): [(4, 32, 3, 3), (3, 16, 1, 1)],
        ("conv", False): [(4, 13, 3, 3), (2, 6, 2, 1)],
    }
    dtypes = [torch.float32, torch.float64, torch.float16]
    mask_dtypes = [torch.float32, torch.bool, torch.float16]
    kinds = ["continuous", "ties"]
    cases = []
    for n, (bs, mg, peak, rate) in enumerate(itertools.product(
            [0, 1, 2, 4, 8, 16], [1, 2, 4], ["L1", "L2", "max"],
            [-0.25, 0, 0.29, 0.5, 0.9, 1, 3])):
        layer = ["fc", "conv"][n % 2]
        aligned = (n // 2) % 2 == 0
        shape = rng.choice(shapes[(layer, aligned)])
        if aligned and shape[1] % (bs * mg or 1):
            shape = (shape[0], bs * mg * 2) + shape[2:]
        cases.append((shape, bs, mg, peak, rate, dtypes[n % 3], mask_dtypes[(n // 3) % 3],
                      kinds[(n // 9) % 2], rng.randrange(2**31)))
    return cases


@pytest.mark.parametrize("shape, bs, mg, peak, rate, dtype, mask_dtype, kind, seed", _grid())
def test_matches_step_by_step_computation(shape, bs, mg, peak, rate, dtype, mask_dtype, kind,
                                          seed):
    rng = random.Random(seed)
    w = _weights(rng, shape, dtype, kind)
    # a first pruning, then later ones: the masked weight, and other scores (importance
    # scores that rank pruned entries too), with the earlier mask proposed
    earlier = torch.rand(shape, generator=torch.Generator().manual_seed(rng.randrange(2**31)))
    earlier = (earlier > 0.3).to(mask_dtype)
    for t, default in [(w, torch.ones(shape, dtype=mask_dtype)),
                       (w * earlier.to(dtype), earlier), (w, earlier)]:
        got = outcome(lambda: KvqPrune(rate, bs, mg, peak).compute_mask(t, default))
        want = outcome(lambda: ref.compute_mask(t, default, rate, bs, mg, peak))
        assert_same_outcome(got, want)


@pytest.fixture
def one_thread():
    # short words of large weights are sorted by a network on one intra-op thread only
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.mark.parametrize("bs", range(1, 17))
def test_large_weights_match_step_by_step_computation(one_thread, bs):
    # large enough for every word length to take the sorting network
    rng = random.Random(bs)
    dtype = [torch.float32, torch.float64, torch.float16, torch.int32][bs % 4]
    kind = ["continuous", "ties"][bs % 2]
    w = _weights(rng, (512, 256 + bs % 3), torch.float64, kind)
    w = (w * 8).to(dtype) if dtype == torch.int32 else w.to(dtype)
    for mg, peak, rate in [(1, "L1", 0.5), (2, "L2", 0.29), (4, "max", 0.9)]:
        default = torch.ones(w.shape, dtype=torch.bool)
        got = KvqPrune(rate, bs, mg, peak).compute_mask(w, default)
        assert torch.equal(got, ref.compute_mask(w, default, rate, bs, mg, peak))


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("knobs", [(0.5,), (0.3, 1, 1), (0.5, 8, 2, "L1"), (0.7, 16, 1, "L2")])
def test_strided_weights_match_step_by_step_computation(threads, knobs):
    torch.manual_seed(10)
    saved = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        for w in [torch.randn(512, 384).t(),
                  torch.randn(64, 96, 3, 3).to(memory_format=torch.channels_last),
                  torch.randn(96, 64, 3, 3).transpose(0, 1)]:
            assert not w.is_contiguous()
            got = KvqPrune(*knobs).compute_mask(w, torch.ones(w.shape))
            assert torch.equal(got, ref.compute_mask(w, torch.ones(w.shape), *knobs))
    finally:
        torch.set_num_threads(saved)


@pytest.mark.parametrize("shape", [(8, 12), (64, 4096)])
@pytest.mark.parametrize("knobs", [(0.25,), (0.75,), (1,), (0.5, 4, 1, "L1"), (0.5, 8, 2, "L2"),
                                   (0.5, 16, 1, "max")])
def test_nan_weights_match_step_by_step_computation(one_thread, shape, knobs):
    torch.manual_seed(9)
    w = torch.randn(shape)
    w[w > 1.2] = float("nan")  # about one entry in nine
    got = KvqPrune(*knobs).compute_mask(w, torch.ones(shape))
    assert torch.equal(got, ref.compute_mask(w, torch.ones(shape), *knobs))


# --- the word map ---------------------------------------------------------------------

def test_word_map_worked_example(capsys):
    mask = torch.tensor([[1, 0, 1], [1, 1, 0]])
    got = sievemask.get_mask_map(mask, 2)
    assert got.dtype == torch.int64 and got.tolist() == [2, 1]
    assert capsys.readouterr().out == (
        "Non-zero weight word: 100.00%, (3 / 3)\nZero weight element: 33.33%,(2 / 6)\n")


@pytest.mark.parametrize(
    "mask, block_size, word_map, lines",
    [
        (torch.cat([torch.ones(1, 8, 3, 3), torch.zeros(3, 8, 3, 3)]), 8, [8] * 9,
         ("100.00%, (72 / 72)", "75.00%,(216 / 288)")),
        (torch.zeros(3, 5), 2, [0, 0, 0], ("0.00%, (0 / 5)", "100.00%,(15 / 15)")),
        (torch.tensor([[1.0, 0, 1, 0, 0]]), 8, [2], ("40.00%, (2 / 5)", "60.00%,(3 / 5)")),
        (torch.tensor([[[[1.0, 0]], [[0, 0]]], [[[0, 0]], [[0, 1]]]]), 1, [1, 0, 0, 1],
         ("50.00%, (2 / 4)", "75.00%,(6 / 8)")),
        (torch.tensor([[True, False, True, True]]), 2, [1, 2], ("75.00%, (3 / 4)",
                                                                "25.00%,(1 / 4)")),
    ],
)
def test_word_map_cases(capsys, mask, block_size, word_map, lines):
    before = mask.clone()
    got = sievemask.get_mask_map(mask, block_size)
    assert got.tolist() == word_map and got.dtype == torch.int64
    assert torch.equal(mask, before)
    assert capsys.readouterr().out == (
        f"Non-zero weight word: {lines[0]}\nZero weight element: {lines[1]}\n")


def test_word_map_matches_step_by_step_computation():
    torch.manual_seed(6)
    for shape, bs in [((6, 13), 4), ((4, 16, 3, 3), 8), ((3, 5, 2, 2), 16), ((5, 7), 1)]:
        mask = (torch.rand(shape) > 0.6).float()
        got_out, want_out = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(got_out):
            got = sievemask.get_mask_map(mask, bs)
        with contextlib.redirect_stdout(want_out):
            want = ref.get_mask_map(mask, bs)
        assert torch.equal(got, want) and got_out.getvalue() == want_out.getvalue()


@pytest.mark.parametrize(
    "mask, block_size, error",
    [
        (torch.ones(2, 4), 0, ZeroDivisionError),
        (torch.ones(2, 4, 3), 2, RuntimeError),
        (torch.ones(2, 4), -2, RuntimeError),
        (torch.ones(0, 4), 2, RuntimeError),
        (torch.ones(2, 0), 2, ZeroDivisionError),
    ],
)
def test_word_map_failures_print_nothing(capsys, mask, block_size, error):
    with pytest.raises(error):
        sievemask.get_mask_map(mask, block_size)
    assert capsys.readouterr().out == ""


def test_word_map_looks_up_align_ich_num_at_call_time(monkeypatch):
    seen = []

    def spy(mask, block_size, pad_num):
        seen.append((tuple(mask.shape), block_size, pad_num))
        return ref.align_ich_num(mask, block_size, pad_num)

    monkeypatch.setattr(sievemask, "align_ich_num", spy)
    with contextlib.redirect_stdout(io.StringIO()):
        sievemask.get_mask_map(torch.ones(2, 5, 3, 3), 4)
    assert seen == [((2, 3, 3, 5), 4, 3)]


def test_align_ich_num():
    mask = torch.ones(2, 1, 1, 3, dtype=torch.bool)
    assert sievemask.align_ich_num(mask, 4, 4) is mask
    padded = sievemask.align_ich_num(mask, 4, 1)
    assert padded.shape == (2, 1, 1, 4) and padded.dtype == torch.float32
    assert padded[..., 3].eq(0).all() and padded[..., :3].eq(1).all()


# --- real use through PyTorch's pruning machinery --------------------------------------

def _models():
    torch.manual_seed(7)
    return [torch.nn.Conv2d(12, 6, 3), torch.nn.Linear(20, 5)]


@pytest.mark.parametrize("knobs", [(0.5,), (0.5, 4, 2, "L2"), (0.6, 8, 1, "max")])
@pytest.mark.parametrize("layer", [0, 1])
def test_kvq_prune_reparametrises_the_layer(layer, knobs):
    module = _models()[layer]
    weight = module.weight.detach().clone()
    assert sievemask.kvq_prune(module, "weight", *knobs) is module
    method = next(h for h in module._forward_pre_hooks.values() if isinstance(h, KvqPrune))
    want = KvqPrune(*knobs)
    assert vars(method) == dict(vars(want), _tensor_name="weight")
    assert method.dim == -1
    assert torch.equal(module.weight_orig, weight)
    expected = ref.compute_mask(weight, torch.ones_like(weight), *knobs)
    assert torch.equal(module.weight_mask, expected)
    assert 0 < module.weight_mask.sum() < module.weight_mask.numel()

    x = torch.randn(2, 12, 5, 5) if layer == 0 else torch.randn(2, 20)
    with torch.no_grad():
        module.weight_orig.mul_(2)  # the hook recomputes the weight before each forward
        y = module(x)
    reference = (torch.nn.functional.conv2d if layer == 0 else torch.nn.functional.linear)(
        x, weight * 2 * expected, module.bias)
    assert torch.allclose(y, reference, atol=1e-6)

    prune.remove(module, "weight")
    assert isinstance(module.weight, torch.nn.Parameter)
    assert not hasattr(module, "weight_orig") and not hasattr(module, "weight_mask")
    assert torch.equal(module.weight.detach(), weight * 2 * expected)


def test_apply_returns_the_installed_method_and_its_knobs_are_required():
    module = torch.nn.Linear(8, 4)
    method = KvqPrune.apply(module, "weight", 0.25, 4, 1, "L1")
    assert isinstance(method, KvqPrune) and method.pruning_rate == 0.25
    assert method in module._forward_pre_hooks.values()
    assert method._tensor_name == "weight"


def test_pruned_state_dict_round_trips_through_torch_save():
    src = sievemask.kvq_prune(torch.nn.Conv2d(8, 4, 3), "weight", 0.5, 4, 2)
    buffer = io.BytesIO()
    torch.save(src.state_dict(), buffer)
    buffer.seek(0)
    state = torch.load(buffer)
    assert set(state) == {"weight_orig", "weight_mask", "bias"}
    dst = sievemask.kvq_prune(torch.nn.Conv2d(8, 4, 3), "weight", 0.0)
    dst.load_state_dict(state)
    assert torch.equal(dst.weight_mask, src.weight_mask)
    x = torch.randn(1, 8, 6, 6)
    with torch.no_grad():
        assert torch.equal(dst(x), src(x))


# --- pruning a parameter again -------------------------------------------------------

def word_counts(mask, block_size, mac_group):
    """Non-zero entries of every word, [och, word groups, mac_group] (channels-last, input
    channels padded with zeros to whole groups), and the real channels of every word."""
    m = mask.reshape(mask.shape[0], mask.shape[1], 1, 1) if mask.ndim == 2 else mask
    m = (m != 0).permute(0, 2, 3, 1).to(torch.int64)
    width = block_size * mac_group
    pad = -m.shape[3] % width
    real = torch.nn.functional.pad(torch.ones_like(m[:1]), (0, pad))
    m = torch.nn.functional.pad(m, (0, pad))
    return (m.reshape(m.shape[0], -1, mac_group, block_size).sum(dim=3),
            real.reshape(-1, mac_group, block_size).sum(dim=2))


def assert_one_keep_count_per_group(mask, block_size, mac_group):
    """Every word of a group keeps the group's count in every output channel, or all its
    real channels when it has fewer (the weights are continuous: no ties, no zeros)."""
    counts, real = word_counts(mask, block_size, mac_group)
    keep = counts.amax(dim=(0, 2), keepdim=True)
    assert torch.equal(counts, torch.minimum(keep, real).expand_as(counts))


LINEAR_ALIGNED, LINEAR_PADDED = (16, 6), (13, 5)   # (in, out) against block 4 x mac_group 2
CONV_ALIGNED, CONV_PADDED = (8, 4, 3), (6, 3, (2, 3))  # (in, out, kernel)


@pytest.mark.parametrize("layer, sizes, steps", [
    ("linear", LINEAR_ALIGNED, [(0.25, 4, 2, "L1"), (0.5, 4, 2, "L1"), (0.75, 4, 2, "L1")]),
    ("linear", LINEAR_PADDED, [(0.25, 4, 2, "L2"), (0.6, 4, 2, "L2")]),
    ("linear", LINEAR_PADDED, [(0.5, 4, 1, "max"), (0.3, 4, 1, "max"), (0.7, 4, 1, "max")]),
    ("linear", LINEAR_ALIGNED, [(0.75, 4, 1, "L1"), (0.8, 4, 1, "L1")]),
    ("linear", LINEAR_ALIGNED, [(0.7,), (0.69,)]),
    ("linear", LINEAR_PADDED, [(0.8, 4, 2, "L1"), (0.3,), (0.5, 2, 1, "L1")]),
    ("linear", LINEAR_ALIGNED, [(0.3,), (0.5, 8, 1, "L1")]),
    ("conv", CONV_ALIGNED, [(0.25, 4, 2, "L1"), (0.5, 4, 2, "L1")]),
    ("conv", CONV_PADDED, [(0.3, 4, 2, "L1"), (0.6, 4, 2, "L1"), (0.6, 4, 2, "L1")]),
    ("conv", CONV_PADDED, [(0.5, 2, 1, "L2"), (0.8, 2, 1, "L2")]),
    ("conv", CONV_ALIGNED, [(0.5,), (0.2,), (0.75,)]),
    ("conv", CONV_PADDED, [(0.5, 4, 1, "L1"), (0.5,)]),
])
def test_repeated_pruning_keeps_earlier_zeros_and_whole_words(layer, sizes, steps):
    torch.manual_seed(11)
    module = torch.nn.Linear(*sizes) if layer == "linear" else torch.nn.Conv2d(*sizes)
    dense = module.weight.detach().clone()
    mask = torch.ones_like(dense)
    for n, knobs in enumerate(steps):
        masked = module.weight.detach().clone()
        sievemask.kvq_prune(module, "weight", *knobs)
        got = module.weight_mask
        # as pruning the masked weight directly, with the earlier mask proposed
        assert torch.equal(got, KvqPrune(*knobs).compute_mask(masked, mask))
        assert torch.equal(got, ref.compute_mask(masked, mask, *knobs))
        assert not (got.bool() & (mask == 0)).any()
        block_only = all(k[1:] == knobs[1:] for k in steps[:n + 1])
        if len(knobs) > 1 and block_only:
            assert_one_keep_count_per_group(got, *knobs[1:3])
        mask = got.clone()
        assert torch.equal(module.weight_orig, dense)
        assert torch.equal(module.weight.detach(), dense * mask)
    hooks = list(module._forward_pre_hooks.values())
    if len(steps) > 1:
        assert len(hooks) == 1 and isinstance(hooks[0], prune.PruningContainer)
        assert [vars(m)["pruning_rate"] for m in hooks[0]] == [k[0] for k in steps]


def test_second_pruning_keeps_words_aligned_on_a_linear_weight():
    # the first pruning empties input channel 1 in every output channel
    w = torch.tensor([[.5, .01, .6, .7, .8, .9, .3, .4], [.6, .02, .5, .9, .4, .3, .8, .7]])
    m = torch.nn.Linear(8, 2, bias=False)
    m.weight.data = w
    sievemask.kvq_prune(m, "weight", 0.25, block_size=4)
    assert m.weight_mask.tolist() == [[1, 0, 1, 1, 1, 1, 0, 1], [1, 0, 1, 1, 1, 0, 1, 1]]
    sievemask.kvq_prune(m, "weight", 0.5, block_size=4)
    # keep count 2 in both words of both output channels: half of the weights go
    assert m.weight_mask.tolist() == [[0, 0, 1, 1, 1, 1, 0, 0], [1, 0, 0, 1, 0, 0, 1, 1]]


def test_second_pruning_counts_the_rate_over_every_kernel_position():
    torch.manual_seed(15)
    m = torch.nn.Conv2d(4, 2, (1, 4), bias=False)
    with torch.no_grad():
        m.weight.copy_(torch.rand(2, 4, 1, 4) + 0.1)
        m.weight[..., 2] *= 0.01
    sievemask.kvq_prune(m, "weight", 0.25, 2, 1)  # takes kernel column 2 in full
    assert m.weight_mask.sum(dim=(0, 1, 2)).tolist() == [8, 8, 0, 8]
    sievemask.kvq_prune(m, "weight", 0.5, 2, 1)
    # half of the 16 weights of each output channel, column 2 among them
    assert m.weight_mask.sum(dim=(1, 2, 3)).tolist() == [8, 8]
    assert m.weight_mask[..., 2].eq(0).all()
    assert_one_keep_count_per_group(m.weight_mask, 2, 1)


def test_second_pruning_gives_both_words_of_a_group_one_keep_count():
    torch.manual_seed(12)
    m = torch.nn.Linear(16, 1)
    for rate in (0.25, 0.5):
        sievemask.kvq_prune(m, "weight", rate, 4, 2)
        counts = m.weight_mask.reshape(4, 4).sum(dim=1)
        assert counts[0] == counts[1] and counts[2] == counts[3]
    assert int(m.weight_mask.sum()) == 8


@pytest.mark.parametrize("first, second", [((0.7,), (0.69,)), ((0.8, 4, 1), (0.3,)),
                                           ((0.5, 4, 2), (0.2, 4, 2))])
def test_a_gentler_second_rate_gives_no_weight_back(first, second):
    torch.manual_seed(13)
    c = torch.nn.Linear(256, 64)
    sievemask.kvq_prune(c, "weight", *first)
    before = c.weight_mask.clone()
    sievemask.kvq_prune(c, "weight", *second)
    assert torch.equal(c.weight_mask, before)


def test_second_pruning_with_importance_scores_keeps_earlier_zeros():
    torch.manual_seed(14)
    m = torch.nn.Linear(8, 4)
    sievemask.kvq_prune(m, "weight", 0.5, 4, 1)
    first = m.weight_mask.clone()
    scores = (first == 0).float() + 0.1 * torch.rand(4, 8)  # pruned entries score highest
    for knobs in [(0.25,), (0.25, 4, 1)]:
        sievemask.kvq_prune(m, "weight", *knobs, importance_scores=scores)
        assert not (m.weight_mask.bool() & (first == 0)).any()
        first = m.weight_mask.clone()


@pytest.mark.parametrize("knobs", [(0.5,), (0.5, 4, 1), (0.5, 4, 2, "max")])
@pytest.mark.parametrize("make", [lambda: torch.nn.Linear(8, 4), lambda: torch.nn.Conv2d(8, 4, 3)])
def test_pruning_an_all_zero_layer_again_keeps_its_mask(make, knobs):
    m = make()
    torch.nn.init.zeros_(m.weight)
    sievemask.kvq_prune(m, "weight", *knobs)
    first = m.weight_mask.clone()
    # block pruning never keeps a zero; element-wise keeps entries at a zero threshold
    assert not first.any() if len(knobs) > 1 else first.all()
    sievemask.kvq_prune(m, "weight", *knobs)
    assert prune.is_pruned(m)
    assert set(dict(m.named_parameters())) == {"weight_orig", "bias"}
    assert set(dict(m.named_buffers())) == {"weight_mask"}
    assert torch.equal(m.weight_mask, first)


def test_importance_scores_decide_the_mask():
    module = torch.nn.Linear(8, 2)
    weight = module.weight.detach().clone()
    scores = torch.arange(16, dtype=torch.float32).reshape(2, 8)
    sievemask.kvq_prune(module, "weight", 0.5, 4, 1, importance_scores=scores)
    # the second word position has every larger score: it keeps all, the first none
    assert module.weight_mask.tolist() == [[0, 0, 0, 0, 1, 1, 1, 1]] * 2
    assert torch.equal(module.weight_orig, weight)


def test_a_failing_mask_computation_rolls_the_layer_back():
    module = torch.nn.Linear(4, 2)
    with pytest.raises(ZeroDivisionError):
        sievemask.kvq_prune(module, "weight", 0.5, 2, 0)
    assert "weight" in module._parameters and not hasattr(module, "weight_orig")
