"""The native CPU path of KvqPrune.compute_mask: which inputs take it, and that it gives
the framework path's masks bit for bit (values, dtype, shape, device, strides), also
under the process's modes, and that it never reads memory a call may have freed."""
import contextlib
import io
import itertools
import json
import random
import subprocess
import sys
import warnings
from pathlib import Path

import pytest
import torch

from quenfold.pytorch.pruning_utils import sievemask

sys.path.insert(0, str(Path(__file__).parent))
from test_sievemask import _grid, _weights, assert_same_outcome, outcome  # noqa: E402
import sievemask_ref as ref  # noqa: E402  (on the path test_sievemask adds)

KvqPrune = sievemask.KvqPrune


def framework_mask(method, t, default_mask):
    sievemask._native = False
    try:
        return method.compute_mask(t, default_mask)
    finally:
        sievemask._native = True


def assert_same_mask(native, framework):
    """The outcomes of both paths: values, dtype, shape, device, and strides too."""
    assert_same_outcome(native, framework)
    if torch.is_tensor(framework):
        assert native.stride() == framework.stride()


def both_paths(method, t, default_mask):
    native = outcome(lambda: method.compute_mask(t, default_mask))
    framework = outcome(lambda: framework_mask(method, t, default_mask))
    return native, framework


@pytest.fixture
def threads():
    saved = torch.get_num_threads()
    yield torch.set_num_threads
    torch.set_num_threads(saved)


class Scores(torch.Tensor):
    pass


class Peak(str):
    pass


W = torch.randn(6, 10)
ONES = torch.ones(6, 10)
with warnings.catch_warnings():  # nested tensors are a prototype and say so
    warnings.simplefilter("ignore")
    NESTED = torch.nested.nested_tensor([torch.randn(2, 3), torch.randn(3, 3)])


@pytest.mark.parametrize(
    "t, default_mask, knobs, path",
    [
        (W, ONES, (0.5,), "native"),
        (W.double(), ONES.bool(), (0.5,), "native"),
        (W.half(), ONES.half(), (0.5,), "native"),
        (W.bfloat16(), ONES.to(torch.uint8), (0.5,), "native"),
        (torch.nn.Parameter(W), ONES.to(torch.int64), (0.5,), "native"),
        (W.t(), ONES.t().contiguous(), (0.5,), "native"),  # any layout of either tensor
        (W, ONES.t().contiguous().t(), (0.5,), "native"),
        (torch.randn(4, 3, 2, 2).to(memory_format=torch.channels_last),
         torch.ones(4, 3, 2, 2), (0.5,), "native"),
        (W, ONES, (0.5, 4, 2, "L2"), "native"),  # block masks
        (W, ONES.bool(), (0.5, 2, 1), "native"),
        (W.half(), ONES, (0.5, 5, 2, "max"), "native"),
        (torch.randn(4, 8, 3, 3), torch.ones(4, 8, 3, 3), (0.5, 8, 1), "native"),  # word-major
        (torch.randn(4, 6, 3, 3).to(memory_format=torch.channels_last),
         torch.ones(4, 6, 3, 3), (0.5, 4, 2), "native"),
        (W.t(), ONES, (0.5, 2, 1), "framework"),  # block masks read two layouts only
        (torch.randn(4, 6, 3, 3)[:, :, ::2], torch.ones(4, 6, 2, 3), (0.5, 2, 1), "framework"),
        (W.half(), ONES, (0.5, 4, 1), "framework"),  # the pad promotes the words to float32
        (torch.randn(4, 128), torch.ones(4, 128), (0.5, 128, 1), "framework"),  # long words
        (W, ONES, (0.5, 2, 1, Peak("L1")), "framework"),
        (W, ONES, (torch.tensor(0.5), 2, 1), "framework"),
        (W, ONES, (0.5, 2, 40000), "framework"),  # padded far beyond the weight
        (W, torch.ones(10), (0.5,), "framework"),  # a proposed mask of another shape
        (W, torch.ones(6, 10, 1), (0.5,), "framework"),
        (W, ONES, (0,), "framework"),  # nothing pruned: the proposed mask's copy
        (W, ONES, (-3,), "framework"),  # the framework raises its index error
        (W, ONES, (float("inf"),), "framework"),  # ... or int()'s error
        (W, ONES, (float("nan"),), "framework"),
        (W.to(torch.int32), ONES, (0.5,), "framework"),
        (W.to(torch.complex64), ONES, (0.5,), "framework"),
        (W.as_subclass(Scores), ONES, (0.5,), "framework"),
        (W.to_sparse(), ONES, (0.5,), "framework"),
        (W.to("meta"), ONES, (0.5,), "framework"),
        (W, ONES.to("meta"), (0.5,), "framework"),
        (W, ONES.to(torch.complex64), (0.5,), "framework"),
        (W, ONES.as_subclass(Scores), (0.5,), "framework"),
        (W, None, (0.5,), "framework"),
        (W._neg_view(), ONES, (0.5,), "framework"),
        (torch.randn(2, 3, 4), torch.ones(2, 3, 4), (0.5,), "framework"),
        (torch.randn(0, 8), torch.ones(0, 8), (0.5,), "framework"),
        (torch.randn(3, 0), torch.ones(3, 0), (0.5, 2, 1), "framework"),
        (W, ONES, (0.5, 2.0, 1), "framework"),
        (W, ONES, (0.5, True, 1), "framework"),
        (W, ONES, (0.5, 2, 1.0), "framework"),
        (W, ONES, (0.5, 2, 0), "framework"),
        (W, ONES, (0.5, 2, 1, 1), "framework"),
        (W, ONES, (torch.tensor(0.5),), "framework"),
        (W, ONES, (0.5, 0.0), "framework"),
        # torch reports no sizes for a nested tensor: the framework path raises its errors
        (NESTED, None, (0.5,), "framework"),
        (NESTED, NESTED, (0.5, 4, 2), "framework"),
        (W, NESTED, (0.5,), "framework"),
        (W, NESTED, (0.5, 4, 2), "framework"),
    ],
)
def test_which_path_each_input_takes(t, default_mask, knobs, path):
    method = KvqPrune(*knobs)
    assert sievemask._mask_path(method, t, default_mask) == path
    sievemask._native = False
    try:
        assert sievemask._mask_path(method, t, default_mask) == "framework"
    finally:
        sievemask._native = True
    native, framework = both_paths(method, t, default_mask)
    if not (isinstance(framework, tuple) and t.device.type == "meta"):
        assert_same_mask(native, framework)


@pytest.mark.parametrize("shape, bs, mg, peak, rate, dtype, mask_dtype, kind, seed", _grid())
def test_existing_differential_grid_gives_the_same_masks_on_both_paths(
        shape, bs, mg, peak, rate, dtype, mask_dtype, kind, seed):
    w = _weights(random.Random(seed), shape, dtype, kind)
    default = torch.ones(shape, dtype=mask_dtype)
    native, framework = both_paths(KvqPrune(rate, bs, mg, peak), w, default)
    assert_same_mask(native, framework)


def _layouts(g, shape):
    w = torch.randn(shape, generator=g)
    yield w
    if w.ndim == 4:
        yield w.to(memory_format=torch.channels_last)
        yield torch.randn(shape[1], shape[0], *shape[2:], generator=g).transpose(0, 1)
    else:
        yield torch.randn(shape[1], shape[0], generator=g).t()
    yield torch.randn(shape[0], shape[1] * 2, *shape[2:], generator=g)[:, ::2]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16, torch.bfloat16])
@pytest.mark.parametrize("shape", [(37, 29), (64, 256), (24, 13, 3, 3), (40, 64, 1, 1), (5, 3, 7, 7)])
def test_layouts_odd_sizes_and_dtypes_match_the_framework_path(dtype, shape):
    g = torch.Generator().manual_seed(sum(shape))
    for w in _layouts(g, shape):
        w = w.to(dtype)
        w[w.abs() > 2.2] = 0  # exact zeros among the magnitudes
        for knobs in [(0.5,), (0.29,), (1,), (-0.25,), (0.5, 1, 1), (0.5, 4, 2, "L2"),
                      (0.7, 8, 1, "max"), (0.3, 16, 4, "L1"), (0.5, 5, 3, "L1"), (0.5, 128, 1)]:
            for mask_dtype in [torch.float32, torch.bool]:
                default = torch.ones(w.shape, dtype=mask_dtype)
                native, framework = both_paths(KvqPrune(*knobs), w, default)
                assert_same_mask(native, framework)


def _framework_sorted_words(t, bs, mg):
    """The sorted words as the framework path's sort leaves them."""
    a = t.abs()
    a = a.reshape(a.shape[0], 1, 1, a.shape[1]) if a.ndim == 2 else a.permute(0, 2, 3, 1)
    group = bs * mg
    pad = group - a.shape[3] % group
    if pad != group:
        a = torch.cat((a, torch.zeros(a.shape[:3] + (pad,))), dim=3)
    return torch.sort(a.reshape(a.shape[0], -1, bs)).values


_CONVS = [(5, 8, 3, 3), (5, 8, 1, 3), (5, 16, 3, 3), (5, 3, 3, 3), (4, 8, 1, 1), (1, 8, 2, 2)]


@pytest.mark.parametrize("shape, channels_last", [((6, 16), False), ((6, 13), False), ((1, 8), False)]
                         + [(s, cl) for s in _CONVS for cl in (False, True)])
@pytest.mark.parametrize("bs, mg", [(8, 1), (4, 2), (1, 1), (3, 1)])
def test_the_native_sorted_words_have_the_framework_sorts_layout(shape, bs, mg, channels_last):
    # The word norms are the framework's sums over the sorted words, and the order of a
    # sum follows the layout it reads: the native path writes its sorted words
    # contiguously, or word-major for a standard convolution whose kernel positions each
    # hold one word. This holds the framework's sort to the same rule.
    t = torch.randn(shape)
    if channels_last:
        t = t.to(memory_format=torch.channels_last)
    assert sievemask._mask_path(KvqPrune(0.5, bs, mg), t, torch.ones(shape)) == "native"
    words = _framework_sorted_words(t, bs, mg)
    count = words.shape[1]
    word_major = (not channels_last and len(shape) == 4 and shape[2] * shape[3] > 1
                  and shape[1] == bs and mg == 1)
    expected = (count * bs, 1, count) if word_major else (count * bs, bs, 1)
    assert [st for st, n in zip(words.stride(), words.shape) if n > 1] == \
        [st for st, n in zip(expected, words.shape) if n > 1]


@pytest.mark.parametrize("knobs", [(0.25,), (1,), (0.5, 4, 1, "L1"), (0.5, 8, 2, "L2"),
                                   (0.5, 16, 1, "max"), (0.5, 8, 1, "max")])
def test_nan_inf_and_signed_zero_weights_match_the_framework_path(knobs):
    torch.manual_seed(9)
    for shape in [(8, 12), (64, 4096), (16, 32, 3, 3)]:
        w = torch.randn(shape)
        w[w > 1.2] = float("nan")
        w[w < -1.6] = float("-inf")
        w[(w > 0.9) & (w < 1.0)] = float("inf")
        w[(w > -0.2) & (w < 0)] = -0.0
        w[0] = float("nan")  # one channel all NaN
        for dtype in [torch.float32, torch.float16]:
            t = w.to(dtype)
            native, framework = both_paths(KvqPrune(*knobs), t, torch.ones(shape))
            assert_same_mask(native, framework)


@pytest.fixture(params=["torch's OpenMP team", "threads of its own"])
def team(request):
    allowed = request.param == "torch's OpenMP team"
    saved = sievemask._openmp_team(allowed)
    yield allowed
    sievemask._openmp_team(saved)


# Builds without the loader's interface (or QUENFOLD_PORTABLE) never look for it.
needs_team_lookup = pytest.mark.skipif(not sievemask._torch_team_lookup,
                                       reason="this build runs on threads of its own")


def test_a_build_without_the_team_lookup_runs_on_threads_of_its_own():
    if sievemask._torch_team_lookup:
        pytest.skip("this build looks for torch's team")
    assert sievemask._thread_team() == "threads"
    saved = sievemask._openmp_team(True)
    try:
        assert sievemask._thread_team() == "threads"
    finally:
        sievemask._openmp_team(saved)


@needs_team_lookup
def test_turning_torch_s_team_off_runs_the_native_path_on_threads_of_its_own():
    team = sievemask._thread_team()
    saved = sievemask._openmp_team(False)
    try:
        assert sievemask._thread_team() == "threads"
    finally:
        sievemask._openmp_team(saved)
    assert sievemask._thread_team() == team != "threads"


# A child reports the OpenMP runtimes mapped into it (GNU's, LLVM's or Intel's), which
# of them was mapped by `import torch`, and the team the native path reports.
_RUNTIMES = """
import ctypes, json, os, re, sys
def runtimes():
    found = []
    for line in open("/proc/self/maps"):
        path = line.split()[-1]
        if re.match(r"lib(g|i)?omp", os.path.basename(path)) and os.path.realpath(path) not in found:
            found.append(os.path.realpath(path))
    return found
other = sys.argv[1] if len(sys.argv) > 1 else None
if other and sys.argv[2] == "before":
    ctypes.CDLL(other, mode=os.RTLD_NOW | os.RTLD_GLOBAL)
import torch
with_torch = runtimes()
if other and sys.argv[2] == "after":
    ctypes.CDLL(other, mode=os.RTLD_NOW | os.RTLD_GLOBAL)
from quenfold.pytorch.pruning_utils import sievemask as s
torch.set_num_threads(4)
w = torch.randn(512, 2048)
for knobs in [(0.5,), (0.5, 8, 2)]:
    native = s.KvqPrune(*knobs).compute_mask(w, torch.ones(w.shape))
    s._native = False
    assert torch.equal(native, s.KvqPrune(*knobs).compute_mask(w, torch.ones(w.shape)))
    s._native = True
team = s._thread_team()
print(json.dumps({"team": os.path.realpath(team), "with_torch": with_torch, "all": runtimes()}))
"""


def _system_openmp():
    for folder in ["/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"]:
        path = Path(folder, "libgomp.so.1")
        if path.exists():
            return str(path.resolve())
    return None


@needs_team_lookup
@pytest.mark.skipif(not Path("/proc/self/maps").exists(), reason="reads the process's mappings")
@pytest.mark.parametrize("other", [None, "before", "after"])
def test_the_native_path_runs_on_the_openmp_runtime_torch_itself_uses(other):
    args = []
    if other:
        system = _system_openmp()
        if system is None:
            pytest.skip("no second OpenMP runtime on this system")
        args = [system, other]
    result = subprocess.run([sys.executable, "-c", _RUNTIMES, *args], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout.strip().splitlines()[-1])
    # torch maps one runtime, its own (or, loaded earlier, one of the same name it then
    # shares); a second runtime mapped afterwards is never taken.
    assert len(seen["with_torch"]) == 1 and seen["team"] == seen["with_torch"][0]
    if other == "before":
        assert seen["all"] == [args[0]]
    if other == "after":
        assert len(seen["all"]) == 2 and args[0] in seen["all"] and seen["team"] != args[0]


@pytest.mark.parametrize("knobs", [(0.5,), (0.5, 8, 1, "L1"), (0.6, 16, 4, "L2"), (0.4, 8, 2, "max")])
def test_one_and_several_threads_give_the_same_mask(threads, team, knobs):
    g = torch.Generator().manual_seed(3)
    # large enough for several threads of our own to take a share (2**20 entries each)
    for w in [torch.randn(4100, 1000, generator=g), torch.randn(520, 256, 3, 3, generator=g)]:
        masks = []
        for n in [1, 3, 8]:
            threads(n)
            masks.append(KvqPrune(*knobs).compute_mask(w, torch.ones(w.shape)))
        masks.append(framework_mask(KvqPrune(*knobs), w, torch.ones(w.shape)))
        for m in masks[1:]:
            assert torch.equal(m, masks[0])


def _earlier_pruned(g, shape, dtype, layout):
    """A proposed mask with zeros of an earlier pruning, in `dtype`, in one of several
    layouts, with -0.0 (a zero) and NaN (not a zero) among the float entries."""
    kept = torch.rand(shape, generator=g) > 0.4
    mask = kept.to(dtype)
    if dtype.is_floating_point:
        mask[~kept] = -0.0
        mask.view(-1)[:: 7] = float("nan")
        mask.view(-1)[1:: 11] = 2.5
    if layout == "transposed":
        mask = mask.transpose(0, 1).contiguous().transpose(0, 1)
    elif layout == "channels_last" and mask.ndim == 4:
        mask = mask.contiguous(memory_format=torch.channels_last)
    elif layout == "strided":
        mask = torch.cat([mask, mask], dim=-1)[..., ::2]
    return mask


@pytest.mark.parametrize("knobs", [(), (8, 1, "L1"), (4, 2, "L2"), (16, 1, "max")])
@pytest.mark.parametrize("dtype", [torch.bool, torch.float32, torch.float16, torch.int64])
@pytest.mark.parametrize("layout", ["contiguous", "transposed", "channels_last", "strided"])
def test_entries_an_earlier_pruning_took_stay_pruned_on_the_native_path(dtype, layout, knobs):
    g = torch.Generator().manual_seed(5)
    for shape in [(37, 29), (48, 600), (24, 13, 3, 3)]:
        w = torch.randn(shape, generator=g)
        default = _earlier_pruned(g, shape, dtype, layout)
        for rate in [0.3, 0.5, 0.9, 1]:
            method = KvqPrune(rate, *knobs)
            assert sievemask._mask_path(method, w, default) == "native"
            native, framework = both_paths(method, w, default)
            assert_same_mask(native, framework)
            assert native.is_contiguous()
            assert torch.equal(native, ref.compute_mask(w, default, rate, *knobs))
            assert not native[default == 0].any()


def test_native_results_are_fresh_tensors_and_leave_inputs_alone():
    w = torch.nn.Parameter(torch.randn(16, 24))
    default = torch.ones(16, 24)
    before = (w.detach().clone(), default.clone(), w._version, default._version)
    for knobs in [(0.5,), (0.5, 4, 2)]:
        mask = KvqPrune(*knobs).compute_mask(w, default)
        assert not mask.requires_grad and mask.grad_fn is None
        assert mask.data_ptr() not in (w.data_ptr(), default.data_ptr())
    assert torch.equal(w.detach(), before[0]) and torch.equal(default, before[1])
    assert (w._version, default._version) == before[2:]
    block = KvqPrune(0.5, 4, 2).compute_mask(w.detach().t().contiguous().t(), default)
    assert block.is_contiguous()


def test_pruning_a_layer_through_torch_gives_the_same_state_on_both_paths():
    def pruned(native):
        torch.manual_seed(0)
        layer = torch.nn.Conv2d(16, 32, 3)
        sievemask._native = native
        try:
            sievemask.kvq_prune(layer, "weight", 0.5, 8, 2, "L1")
            sievemask.kvq_prune(layer, "weight", 0.3)
        finally:
            sievemask._native = True
        return layer.state_dict()

    native, framework = pruned(True), pruned(False)
    assert native.keys() == framework.keys()
    for k in native:
        assert torch.equal(native[k], framework[k]), k


def _child_says_ok(code, timeout):
    """Runs code in a fresh interpreter (a hang there cannot stall the suite)."""
    result = subprocess.run([sys.executable, "-c", code + "print('ok')\n"], capture_output=True,
                            text=True, timeout=timeout)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr


def test_a_large_weight_with_many_threads_finishes_in_a_child_process():
    # threads are started and joined inside the call; the child must exit cleanly
    code = (
        "import torch; from quenfold.pytorch.pruning_utils import sievemask as s\n"
        "torch.set_num_threads(16)\n"
        "w = torch.randn(2048, 2048)\n"
        "for k in [(0.5,), (0.5, 8, 1)]:\n"
        "    m = s.KvqPrune(*k).compute_mask(w, torch.ones(w.shape))\n"
        "    assert 0 < int(m.sum()) < w.numel()\n"
    )
    _child_says_ok(code, timeout=120)


def test_calls_from_several_python_threads_at_once_give_the_sequential_masks():
    # Each call releases the GIL for its kernels and runs them on a team of threads of
    # its own; calls from several Python threads then overlap.
    code = (
        "import torch; from concurrent.futures import ThreadPoolExecutor\n"
        "from quenfold.pytorch.pruning_utils import sievemask as s\n"
        "g = torch.Generator().manual_seed(11)\n"
        "weights = [torch.randn(1024, 512, generator=g), torch.randn(256, 128, 3, 3, generator=g)]\n"
        "jobs = [(w, k) for w in weights for k in [(0.5,), (0.5, 8, 1), (0.6, 16, 4, 'L2')]]\n"
        "run = lambda job: s.KvqPrune(*job[1]).compute_mask(job[0], torch.ones(job[0].shape))\n"
        "expected = [run(job) for job in jobs]\n"
        "with ThreadPoolExecutor(6) as pool:\n"
        "    got = list(pool.map(run, jobs * 4))\n"
        "assert all(torch.equal(m, expected[i % len(jobs)]) for i, m in enumerate(got))\n"
    )
    _child_says_ok(code, timeout=180)


def test_default_dtype_float64_promotes_the_padded_words_as_the_framework_does():
    saved = torch.get_default_dtype()
    torch.set_default_dtype(torch.float64)
    try:
        for dtype, knobs in itertools.product([torch.float32, torch.float16],
                                              [(0.5, 4, 1, "L1"), (0.4, 8, 2, "L2")]):
            w = torch.randn(12, 13, 3, 3, dtype=torch.float32).to(dtype)
            native, framework = both_paths(KvqPrune(*knobs), w, torch.ones(w.shape))
            assert_same_mask(native, framework)
    finally:
        torch.set_default_dtype(saved)


def _word_map(mask, block_size, native, capsys):
    sievemask._native = native
    try:
        result = outcome(lambda: sievemask.get_mask_map(mask, block_size))
    finally:
        sievemask._native = True
    return result, capsys.readouterr().out


def _step_by_step_word_map(mask, block_size, capsys):
    result = outcome(lambda: ref.get_mask_map(mask, block_size))
    return result, capsys.readouterr().out


def _word_map_ops(mask, block_size):
    """The names of the operations torch ran during one get_mask_map call (which may
    raise)."""
    with contextlib.redirect_stdout(io.StringIO()):
        with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU]) as trace:
            outcome(lambda: sievemask.get_mask_map(mask, block_size))
    return {event.name for event in trace.events()}


# What the framework path runs and the native path never does.
FRAMEWORK_OPS = {"aten::permute", "aten::count_nonzero", "aten::max"}

M = torch.rand(6, 10, 3, 3, generator=torch.Generator().manual_seed(2)) > 0.5


@pytest.mark.parametrize(
    "mask, block_size, path",
    [
        (M, 4, "native"),
        (M.float(), 4, "native"),
        (M.half(), 3, "native"),
        (M.bfloat16(), 16, "native"),
        (M.double(), 1, "native"),
        (M.to(torch.uint8), 10, "native"),
        (M.to(torch.int64), 4, "native"),
        (M.to(torch.int32), 4, "native"),
        (M.float().to(memory_format=torch.channels_last), 4, "native"),
        (M[:, :, 1, 2], 4, "native"),  # a 2-D strided view
        (M.flatten(1).t(), 4, "native"),
        (torch.nn.Parameter(M.float()), 4, "native"),
        (M, 10 ** 30, "native"),  # a word longer than any channel count
        (M.to(torch.complex64), 4, "framework"),
        (M.float().as_subclass(Scores), 4, "framework"),
        (M.float().to_sparse(), 4, "framework"),
        (M.float()._neg_view(), 4, "framework"),
        (M, 4.0, "framework"),
        (M, True, "framework"),
        (NESTED, 4, "framework"),
    ],
)
def test_word_map_takes_the_native_path_where_it_reads_the_mask(capsys, mask, block_size, path):
    ops = _word_map_ops(mask, block_size)
    if path == "native":
        assert ops.isdisjoint(FRAMEWORK_OPS), sorted(ops)
    else:
        assert "aten::permute" in ops  # where some of these inputs fail
    sievemask._native = False
    try:
        assert "aten::permute" in _word_map_ops(mask, block_size)
    finally:
        sievemask._native = True
    native = _word_map(mask, block_size, True, capsys)
    framework = _word_map(mask, block_size, False, capsys)
    assert native[1] == framework[1]
    assert_same_outcome(native[0], framework[0])


def test_word_map_calls_a_rebound_align_ich_num_and_only_then_takes_the_framework_path(monkeypatch):
    own = sievemask.align_ich_num
    monkeypatch.setattr(sievemask, "align_ich_num", own)  # the same function again
    assert _word_map_ops(M, 4).isdisjoint(FRAMEWORK_OPS)
    seen = []

    def wrapper(mask, block_size, pad_num):
        seen.append(pad_num)
        return own(mask, block_size, pad_num)

    monkeypatch.setattr(sievemask, "align_ich_num", wrapper)
    assert FRAMEWORK_OPS <= _word_map_ops(M, 4)
    assert seen == [2]


@pytest.mark.parametrize("block_size", [1, 3, 8, 64])
def test_word_map_is_the_same_on_both_paths(capsys, threads, team, block_size):
    threads(4)
    g = torch.Generator().manual_seed(block_size)
    base = [torch.rand(12, 20, generator=g) > 0.6, torch.rand(6, 10, 3, 3, generator=g) > 0.3]
    masks = []
    for m in base:
        masks += [m, m.float(), m.half(), m.to(torch.int64), m.double() * -0.0 + m.double(),
                  m.to(torch.bfloat16)]
    masks += [base[0].float().t(), base[1].float().to(memory_format=torch.channels_last),
              torch.full((4, 5), float("nan")), torch.zeros(4, 5), torch.zeros(0, 4),
              torch.zeros(3, 0), torch.zeros(2, 3, 4),
              torch.rand(2500, 1000, generator=g) > 0.5]  # split over threads
    for mask in masks:
        native = _word_map(mask, block_size, True, capsys)
        framework = _word_map(mask, block_size, False, capsys)
        assert native[1] == framework[1]
        assert_same_outcome(native[0], framework[0])
        step_by_step = _step_by_step_word_map(mask, block_size, capsys)
        assert native[1] == step_by_step[1]
        assert_same_outcome(native[0], step_by_step[0])


def test_the_mask_memory_is_read_after_every_python_call_in_a_child_process():
    # The thread count is read through torch, which user code may have replaced: here it
    # moves the caller's mask onto other memory and frees the old. The native map must
    # count the mask as it is once such code has run, never the freed memory.
    code = (
        "import contextlib, io, torch\n"
        "from quenfold.pytorch.pruning_utils import sievemask as s\n"
        "mask = torch.ones(512, 1024, 3, 3)\n"
        "other = torch.zeros(512, 1024, 3, 3); other[:, :5] = 1\n"
        "real = torch.get_num_threads\n"
        "def moving():\n"
        "    mask.set_(other)\n"
        "    return real()\n"
        "torch.get_num_threads = moving\n"
        "with contextlib.redirect_stdout(io.StringIO()):\n"
        "    got = s.get_mask_map(mask, 8)\n"
        "    torch.get_num_threads = real\n"
        "    s._native = False\n"
        "    want = s.get_mask_map(other, 8)\n"
        "assert torch.equal(got, want) and got.view(9, 128)[:, 0].tolist() == [5] * 9, got\n"
        "assert int(got.sum()) == 45\n"
    )
    _child_says_ok(code, timeout=120)


@pytest.fixture
def flush_denormal():
    yield torch.set_flush_denormal
    torch.set_flush_denormal(False)


SUBNORMAL = {torch.float32: 1e-40, torch.float64: 1e-310, torch.float16: 1e-7,
             torch.bfloat16: 1e-40}


@pytest.mark.skipif(not torch.set_flush_denormal(False), reason="no flush-denormal mode here")
@pytest.mark.parametrize("dtype", list(SUBNORMAL))
@pytest.mark.parametrize("block_size", [4, 5, 16])  # no pad, pad channels, one word
def test_word_map_counts_subnormal_entries_as_the_framework_does(capsys, threads, flush_denormal,
                                                                 dtype, block_size):
    g = torch.Generator().manual_seed(4)
    u = torch.rand(8, 20, 3, 3, generator=g)
    normal, subnormal = u > 0.9, (u > 0.5) & (u <= 0.9)
    mask = torch.zeros(u.shape, dtype=dtype)
    mask[normal] = 1
    mask[subnormal] = SUBNORMAL[dtype]
    mask[0, 0, 0, 0], normal[0, 0, 0, 0], subnormal[0, 0, 0, 0] = -SUBNORMAL[dtype], False, True
    for flush, n in itertools.product([False, True], [1, 4]):
        threads(n)
        flush_denormal(flush)
        native = _word_map(mask, block_size, True, capsys)
        framework = _word_map(mask, block_size, False, capsys)
        assert native[1] == framework[1], (flush, n)
        assert_same_outcome(native[0], framework[0])
        flushed = flush and dtype != torch.float16  # float16 is widened exactly
        counted = normal if flushed else normal | subnormal
        assert f",({mask.numel() - int(counted.sum())} / {mask.numel()})" in native[1]


def test_a_word_beyond_the_channels_gives_the_map_of_one_word_per_kernel_position(capsys):
    mask = torch.rand(5, 7, 3, 3, generator=torch.Generator().manual_seed(8)) > 0.5
    whole = _word_map(mask, 7, True, capsys)
    assert whole[0].shape == (9,)
    for block_size in [8, 1000]:
        want = _step_by_step_word_map(mask, block_size, capsys)
        assert want[1] == whole[1] and torch.equal(want[0], whole[0])
        for native in [True, False]:
            got = _word_map(mask, block_size, native, capsys)
            assert got[1] == want[1]
            assert_same_outcome(got[0], want[0])
    # Pads of this width cannot be allocated: neither path allocates them.
    for block_size in [2 ** 40, 2 ** 62, 10 ** 30]:
        for native in [True, False]:
            got = _word_map(mask, block_size, native, capsys)
            assert got[1] == whole[1]
            assert_same_outcome(got[0], whole[0])


# --- what may run between planning the call and reading the memory ----------------------

_SWAPPING_KNOB = """
import torch
from quenfold.pytorch.pruning_utils import sievemask as s

def weight_and_method(knobs, knob, swap):
    torch.manual_seed(0)
    W = torch.randn(3000, 3000)
    value = getattr(s.KvqPrune(*knobs), knob)
    def read(self):
        W.set_(swap())  # the weight loses the storage a pointer may have been taken from
        return value
    M = type("M", (s.KvqPrune,), {knob: property(read, lambda self, v: None)})
    return W, M(*knobs)

def mask(native, knobs, knob, swap):
    W, method = weight_and_method(knobs, knob, swap)
    s._native = native
    try:
        return method.compute_mask(W, torch.ones(3000, 3000))
    finally:
        s._native = True

for knobs, knob in [((0.5,), "pruning_rate"), ((0.5,), "block_size"), ((0.5, 8, 2), "mac_group"),
                    ((0.5, 8, 2, "L2"), "peak_search"), ((0.5, 8, 2), "pruning_rate")]:
    native, framework = mask(True, knobs, knob, SWAP), mask(False, knobs, knob, SWAP)
    assert torch.equal(native, framework) and native.stride() == framework.stride(), (knobs, knob)
    assert 0 < int(native.sum()) < native.numel()
    W, method = weight_and_method(knobs, knob, SWAP)
    assert s._mask_path(method, W, torch.ones(3000, 3000)) == "framework"
    assert W.shape == (3000, 3000)  # deciding the path ran no property
"""


@pytest.mark.parametrize("swap", ["lambda: torch.empty(0)", "lambda: torch.zeros(3000, 3000)"])
def test_a_knob_that_swaps_the_weights_storage_gives_the_framework_paths_mask(swap):
    # A knob read after the data pointer was taken freed the memory the kernel then read
    # (a crash) or left it reading zeros the framework path never sees.
    _child_says_ok(f"SWAP = {swap}\n" + _SWAPPING_KNOB, timeout=300)


class Counted(KvqPrune):
    reads = 0

    @property
    def pruning_rate(self):
        Counted.reads += 1
        return self.__dict__["rate"]

    @pruning_rate.setter
    def pruning_rate(self, value):
        self.__dict__["rate"] = value


class Looked(KvqPrune):
    def __getattribute__(self, name):
        return object.__getattribute__(self, name)


class Plain(KvqPrune):
    mac_group = 2  # a class attribute without __get__ reads as the instance's


@pytest.mark.parametrize("cls, path", [(KvqPrune, "native"), (Plain, "native"), (Counted, "framework"),
                                       (Looked, "framework")])
@pytest.mark.parametrize("knobs", [(0.5,), (0.5, 4, 2)])
def test_knobs_are_read_natively_only_where_reading_runs_no_code(cls, path, knobs):
    w, default = torch.randn(8, 16), torch.ones(8, 16)
    Counted.reads = 0
    method = cls(*knobs)
    assert sievemask._mask_path(method, w, default) == path
    assert Counted.reads == 0
    native, framework = both_paths(method, w, default)
    assert_same_mask(native, framework)


def test_storages_swapped_by_another_thread_during_the_kernels_stay_readable():
    # The kernels run with the GIL released; another thread that gives the weight and the
    # proposed mask new storage meanwhile must not free the memory they read.
    code = (
        "import threading, torch\n"
        "from quenfold.pytorch.pruning_utils import sievemask as s\n"
        "W, D = torch.randn(2048, 2048), torch.ones(2048, 2048)\n"
        "stop = threading.Event()\n"
        "def swap():\n"
        "    while not stop.is_set():\n"
        "        W.set_(torch.randn(2048, 2048)); D.set_(torch.ones(2048, 2048))\n"
        "t = threading.Thread(target=swap); t.start()\n"
        "try:\n"
        "    for i in range(40):\n"
        "        knobs = [(0.5,), (0.5, 8, 1), (0.5, 16, 4, 'L2')][i % 3]\n"
        "        m = s.KvqPrune(*knobs).compute_mask(W, D)\n"
        "        assert m.shape == (2048, 2048) and 0 < int(m.sum()) < m.numel()\n"
        "        if len(knobs) == 1:\n"
        "            assert (m.sum(1) >= 1024).all()  # every row keeps its upper half, ties too\n"
        "finally:\n"
        "    stop.set(); t.join()\n"
    )
    _child_says_ok(code, timeout=300)


class Seen:
    """A torch mode that records every function or operation it sees, and runs it."""

    def __init__(self):
        super().__init__()
        self.seen = set()

    def see(self, func, args, kwargs):
        self.seen.add(func)
        return func(*args, **(kwargs or {}))


class SeenFunctions(Seen, torch.overrides.TorchFunctionMode):
    def __torch_function__(self, func, types, args=(), kwargs=None):
        return self.see(func, args, kwargs)


class SeenOps(Seen, torch.utils._python_dispatch.TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        return self.see(func, args, kwargs)


W8, ONES8 = torch.randn(8, 16), torch.ones(8, 16)


def _compute_mask(*knobs):
    return (lambda: KvqPrune(*knobs).compute_mask(W8, ONES8),
            lambda: sievemask._mask_path(KvqPrune(*knobs), W8, ONES8),
            {torch.abs, torch.ops.aten.abs.default})


# A call, its path reporter (get_mask_map has none), and operations only its framework
# path runs: the torch function and the aten operator under it.
USER_MODE_CALLS = {
    "element-wise mask": _compute_mask(0.5),
    "block mask": _compute_mask(0.5, 4, 2),
    "word map": (lambda: sievemask.get_mask_map(M, 4), None,
                 {torch.max, torch.ops.aten.max.dim}),
}


@pytest.mark.parametrize("mode", [SeenFunctions, SeenOps])
@pytest.mark.parametrize("call, path, framework_ops", USER_MODE_CALLS.values(), ids=USER_MODE_CALLS)
def test_a_users_torch_mode_sees_the_framework_paths_operations(capsys, mode, call, path, framework_ops):
    sievemask._native = False
    try:
        expected = call()
    finally:
        sievemask._native = True
    with mode() as m:
        reported = path and path()
        got = call()
    assert reported in (None, "framework")
    assert m.seen & framework_ops
    assert_same_mask(got, expected)
    capsys.readouterr()


# --- the process's modes -------------------------------------------------------------

@contextlib.contextmanager
def meta_default_device(how):
    if how == "set_default_device":
        torch.set_default_device("meta")
        try:
            yield
        finally:
            torch.set_default_device(None)
    else:
        with torch.device("meta"):
            yield


@pytest.mark.parametrize("how", ["set_default_device", "with torch.device"])
@pytest.mark.parametrize("knobs", [(0.5,), (0.5, 4, 1), (0.5, 4, 3, "L2"), (0.4, 2, 2, "max")])
def test_a_default_device_leaves_cpu_masks_native_and_on_the_cpu(how, knobs):
    g = torch.Generator().manual_seed(4)
    cases = [(torch.randn(8, 16, generator=g), torch.ones(8, 16)),
             (torch.randn(6, 5, 3, 3, generator=g), torch.rand(6, 5, 3, 3, generator=g) > 0.3)]
    expected = [framework_mask(KvqPrune(*knobs), w, d) for w, d in cases]
    with meta_default_device(how):
        assert torch.empty(1).device.type == "meta"
        for (w, d), want in zip(cases, expected):
            assert sievemask._mask_path(KvqPrune(*knobs), w, d) == "native"
            native, framework = both_paths(KvqPrune(*knobs), w, d)
            assert_same_mask(native, want)
            assert_same_mask(framework, want)
    assert torch.empty(1).device.type == "cpu"


@pytest.mark.parametrize("knobs", [(0.25,), (0.5, 2, 1), (0.5, 4, 2, "L2"), (0.5, 2, 1, "max")])
def test_flush_denormal_mode_gives_the_framework_paths_masks(knobs):
    # made before the mode is on, which would flush the denormals of the literal
    w = torch.tensor([[1e-40, 2e-40, 1., .5, 3e-40, 1e-39, .7, .2],
                      [4e-40, 1e-45, 5e-39, 2., 1e-38, 1e-40, 3., 6e-40]])
    default = torch.ones(2, 8)
    assert sievemask._mask_path(KvqPrune(*knobs), w, default) == "native"
    if not torch.set_flush_denormal(True):
        pytest.skip("this CPU cannot flush denormals")
    try:
        path = sievemask._mask_path(KvqPrune(*knobs), w, default)
        native, framework = both_paths(KvqPrune(*knobs), w, default)
    finally:
        torch.set_flush_denormal(False)
    assert path == "framework"
    assert_same_mask(native, framework)
    assert sievemask._mask_path(KvqPrune(*knobs), w, default) == "native"


# --- the framework path's strides ----------------------------------------------------

def _strided_layouts():
    g = torch.Generator().manual_seed(12)
    r = lambda *shape: torch.randn(*shape, generator=g)  # noqa: E731
    return {
        "standard": r(6, 8, 3, 3),
        "channels_last": r(6, 8, 3, 3).to(memory_format=torch.channels_last),
        "transposed": r(8, 6, 3, 3).transpose(0, 1),
        "sliced": r(6, 16, 3, 5)[:, ::2, :, 1:4],
        "size-1 axis, stride 0": r(4, 1, 5, 5).as_strided((4, 1, 5, 5), (25, 0, 5, 1)),
        "size-1 axes, odd strides": r(4, 2, 1, 5).as_strided((4, 2, 1, 5), (10, 5, 7, 1)),
        "channels_last, one input channel": r(8, 1, 5, 5).to(memory_format=torch.channels_last),
        "expanded": r(6, 1, 3, 3).expand(6, 4, 3, 3),
        "linear, transposed": r(16, 6).t(),
        "linear, one output channel": r(1, 12).as_strided((1, 12), (3, 1)),
        "linear, expanded": r(6, 1).expand(6, 8),
    }


@pytest.mark.parametrize("layout", list(_strided_layouts()))
@pytest.mark.parametrize("knobs", [(0.5,), (0.3,), (0.5, 4, 1), (0.5, 2, 2, "L2")])
@pytest.mark.parametrize("mask_dtype", [torch.bool, torch.float32, torch.float16, torch.int64])
@pytest.mark.parametrize("zeros", [False, True])
def test_masks_have_the_framework_paths_strides(layout, knobs, mask_dtype, zeros):
    w = _strided_layouts()[layout]
    default = torch.ones(w.shape, dtype=mask_dtype)
    if zeros:  # the framework writes its comparison into another tensor then
        default[0].view(-1)[0] = 0
    if len(knobs) == 1:
        assert sievemask._mask_path(KvqPrune(*knobs), w, default) == "native"
    native, framework = both_paths(KvqPrune(*knobs), w, default)
    assert_same_mask(native, framework)


def test_random_layouts_give_the_framework_paths_strides():
    rng = random.Random(0)
    native_calls = 0
    for _ in range(400):
        ndim = rng.choice([2, 4])
        shape = [rng.choice([1, 1, 2, 3, 5]) for _ in range(ndim)]
        step = [rng.choice([1, 2]) for _ in range(ndim)]
        order = rng.sample(range(ndim), ndim)
        base = torch.randn([shape[d] * step[d] for d in order]).permute([order.index(d) for d in range(ndim)])
        w = base[tuple(slice(None, None, s) for s in step)]
        if rng.random() < 0.3:  # size-1 axes at any stride
            w = w.as_strided(w.shape, [st if n != 1 else rng.choice([0, 1, 7]) for n, st in zip(w.shape, w.stride())])
        default = torch.ones(w.shape, dtype=rng.choice([torch.bool, torch.float32, torch.int64]))
        if rng.random() < 0.5:
            default.view(-1)[0] = 0
        method = KvqPrune(rng.choice([0.3, 0.5]))
        native_calls += sievemask._mask_path(method, w, default) == "native"
        native, framework = both_paths(method, w, default)
        assert_same_mask(native, framework)
    assert native_calls > 100


@pytest.mark.parametrize("knobs", [(0.5,), (0.5, 4, 1)])
def test_kvq_prune_installs_the_framework_paths_mask_on_a_channels_last_conv(knobs):
    def pruned(native):
        torch.manual_seed(0)
        layer = torch.nn.Conv2d(1, 8, 5).to(memory_format=torch.channels_last)
        sievemask._native = native
        try:
            sievemask.kvq_prune(layer, "weight", *knobs)
        finally:
            sievemask._native = True
        return layer

    native, framework = pruned(True), pruned(False)
    for name in ["weight_mask", "weight_orig"]:
        assert_same_mask(getattr(native, name), getattr(framework, name))
    assert_same_mask(native.weight, framework.weight)
