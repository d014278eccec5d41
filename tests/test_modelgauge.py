"""quenfold.pytorch.modelgauge: per-layer statistics of a PyTorch model."""
import collections
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import torch
import torch.nn as nn
import torch.nn.utils.prune as prune
import torchstat

from quenfold.faultbook import QuenfoldError, error_codes
from quenfold.pytorch import modelgauge as mg

LEAF_CLASSES = (nn.Conv2d, nn.BatchNorm2d, nn.ReLU, nn.ConvTranspose2d, nn.Linear,
                nn.Sequential, nn.Identity, nn.LazyConv2d, nn.LazyBatchNorm2d, nn.LazyLinear)
BUFFERS = ("input_shape", "output_shape", "parameter_quantity", "BaseMac", "CurrMac",
           "sparsity")


@pytest.fixture(autouse=True)
def classes_restored():
    """Whatever a test does, the layer classes' own __call__ entries are put back."""
    saved = {cls: vars(cls).get("__call__") for cls in LEAF_CLASSES}
    yield
    for cls, call in saved.items():
        if call is None:
            if "__call__" in vars(cls):
                delattr(cls, "__call__")
        else:
            cls.__call__ = call


def class_calls():
    return {cls: cls.__call__ for cls in LEAF_CLASSES}


def code_of(excinfo):
    return excinfo.value._error_code


class DemoCNN(nn.Module):
    """Conv2d, BatchNorm2d, ReLU, a depthwise Conv2d, a ConvTranspose2d, a Linear, and a
    Linear that forward never calls."""

    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(3, 16, 3, padding=1),
            nn.BatchNorm2d(16),
            nn.ReLU(),
            nn.Conv2d(16, 16, 3, padding=1, groups=16, bias=False),
            nn.ConvTranspose2d(16, 8, 2, stride=2),
        )
        self.classifier = nn.Linear(8 * 16 * 16, 10)
        self.spare = nn.Linear(10, 4)

    def forward(self, x):
        return self.classifier(self.features(x).flatten(1))


def linear_with_mask(in_features, out_features, zeros, bias=True):
    layer = nn.Linear(in_features, out_features, bias=bias)
    mask = torch.ones(out_features, in_features)
    mask.view(-1)[:zeros] = 0
    prune.custom_from_mask(layer, "weight", mask)
    return layer


# ---------------------------------------------------------------------------------------
# Module body

def test_module_namespace_order_and_pandas_options():
    names = [k for k in vars(mg) if not k.startswith("__")]
    assert names == [
        "OrderedDict", "List", "Union", "Iterator", "Any", "torch", "torchstat", "nn",
        "ModelHook", "StatTree", "StatNode", "np", "pd", "INPUT_SIZE_TYPE", "INPUT_DATA_TYPE",
        "generate_inputs", "is_parallel", "QuenfoldError", "error_codes", "get_model_info",
        "CModelStat", "CModelHook", "convert_leaf_modules_to_stat_tree",
        "correct_report_format", "calc_sparsity", "compute_conv2d_mac",
        "compute_convtranspose2d_mac", "compute_linear_mac", "compute_mac", "flatten",
        "_validate_inputs", "_validate_model"]
    assert mg.ModelHook is torchstat.ModelHook and mg.error_codes is error_codes
    assert mg.OrderedDict is collections.OrderedDict and mg.np is np and mg.pd is pd
    assert (pd.get_option("display.width"), pd.get_option("display.max_rows"),
            pd.get_option("display.max_columns")) == (1000, 10000, 10000)


@pytest.mark.parametrize("breakage, error", [
    # torchstat sets the same three options when it is imported itself, so the check of
    # the untouched options needs a failure before that import.
    ("import sys; sys.modules['torchstat'] = None",
     "ModuleNotFoundError import of torchstat halted; None in sys.modules"),
    ("import quenfold.pytorch.pruning_utils as pu; del pu.generate_inputs",
     "ImportError cannot import name 'generate_inputs' from 'quenfold.pytorch.pruning_utils'"),
])
def test_failed_import_raises_its_own_error_before_setting_options(breakage, error):
    script = (
        "import pandas as pd\n"
        "pd.set_option('display.width', 50)\n"
        f"{breakage}\n"
        "try:\n"
        "    import quenfold.pytorch.modelgauge\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e)\n"
        "print(pd.get_option('display.width'))\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out[0] == error
    if "torchstat" in breakage:
        assert out[1] == "50"


@pytest.mark.parametrize("func, annotations", [
    (mg.get_model_info, {"model": "torch.nn.Module",
                         "input_size": "Union[INPUT_SIZE_TYPE, None]",
                         "input_data": "Union[INPUT_DATA_TYPE, None]",
                         "return": "pd.core.frame.DataFrame"}),
    (mg.CModelStat.__init__, {"model": "nn.Module", "input_size": "Union[INPUT_SIZE_TYPE, None]",
                              "input_data": "Union[INPUT_DATA_TYPE, None]", "mode": "str",
                              "return": "None"}),
    (mg.CModelStat.get_report, {"return": "pd.core.frame.DataFrame"}),
    (mg.convert_leaf_modules_to_stat_tree, {"leaf_modules": "OrderedDict"}),
    (mg.correct_report_format, {"collected_nodes": "List[torchstat.stat_tree.StatNode]",
                                "return": "pd.core.frame.DataFrame"}),
    (mg.flatten, {"nested_array": "INPUT_SIZE_TYPE", "return": "Iterator[Any]"}),
    (mg._validate_inputs, {"input_size": "Union[INPUT_SIZE_TYPE, None]",
                           "input_data": "Union[INPUT_DATA_TYPE, None]"}),
    (mg._validate_model, {}),
    (mg.compute_mac, {}),
])
def test_annotations_are_the_documented_strings(func, annotations):
    assert func.__annotations__ == annotations


def test_signatures():
    import inspect

    assert str(inspect.signature(mg.get_model_info)) == (
        "(model: 'torch.nn.Module', input_size: 'Union[INPUT_SIZE_TYPE, None]' = None, "
        "input_data: 'Union[INPUT_DATA_TYPE, None]' = None, **kwargs) "
        "-> 'pd.core.frame.DataFrame'")
    assert str(inspect.signature(mg.CModelStat)) == (
        "(model: 'nn.Module', input_size: 'Union[INPUT_SIZE_TYPE, None]' = None, "
        "input_data: 'Union[INPUT_DATA_TYPE, None]' = None, mode: 'str' = None) -> 'None'")
    assert str(inspect.signature(mg.flatten)) == "(nested_array: 'INPUT_SIZE_TYPE') -> 'Iterator[Any]'"


def test_classes_and_docstrings():
    assert issubclass(mg.CModelHook, torchstat.ModelHook)
    assert mg.CModelStat.__bases__ == (object,)
    assert mg.CModelHook.__doc__.startswith("Hook function manager")
    assert "torchstat" in mg.CModelHook.__doc__ and "torchstat" in mg.CModelStat.__doc__
    assert mg.flatten.__doc__ == "Flattens a nested array."
    assert mg._validate_model.__doc__ is None
    assert mg.get_model_info.__module__ == "quenfold.pytorch.modelgauge"
    assert mg.CModelStat.__init__.__qualname__ == "CModelStat.__init__"


def test_names_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(mg, "is_parallel", lambda model: True)
    with pytest.raises(QuenfoldError) as e:
        mg.get_model_info(None)
    assert code_of(e) == "PT_GMI_007"


# ---------------------------------------------------------------------------------------
# Entry and validation

@pytest.mark.parametrize("input_size, input_data, expected", [
    (None, None, "PT_GMI_001"),
    ([(1, 3, 8, 8)], [torch.rand(1, 3, 8, 8)], "PT_GMI_001"),
    ("bad", ("bad",), "PT_GMI_001"),                 # both given wins over any type test
    ((1, 3, 8, 8), None, "PT_GMI_003"),
    ([[1, 3, 8, 8]], None, "PT_GMI_003"),
    ([(1, 3, 0, 8)], None, "PT_GMI_004"),
    ([(1, 3, 8, -5)], None, "PT_GMI_004"),
    ([(1, 3, 8, 8), [2, (3, 0)]], None, "PT_GMI_004"),
    ([(1, 3, False, 8)], None, "PT_GMI_004"),
    ([(0, "x")], None, "PT_GMI_004"),               # the zero comes before the string
    (None, (torch.rand(1, 3, 8, 8),), "PT_GMI_005"),
    (None, torch.rand(1, 3, 8, 8), "PT_GMI_005"),
    ([], None, IndexError),
    ([(1, "x")], None, TypeError),
    ([(1, None)], None, TypeError),
])
def test_validate_inputs_errors(input_size, input_data, expected):
    if isinstance(expected, str):
        with pytest.raises(QuenfoldError) as e:
            mg._validate_inputs(input_size, input_data)
        assert code_of(e) == expected
        assert str(e.value) == f"[{expected}] {error_codes[expected]}"
        assert e.value.args == (f"[{expected}] {error_codes[expected]}",)
    else:
        with pytest.raises(expected):
            mg._validate_inputs(input_size, input_data)


@pytest.mark.parametrize("input_size, input_data", [
    ([torch.Size([1, 3, 8, 8])], None),
    ([(1, 3, 2.5, 8)], None),
    ([(1, 3, 8, 8), 7], None),
    ([()], None),
    (None, collections.OrderedDict(x=torch.rand(1))),
    (None, []),
    (None, {"x": 1}),
])
def test_validate_inputs_passes(input_size, input_data):
    assert mg._validate_inputs(input_size=input_size, input_data=input_data) is None


@pytest.mark.parametrize("model, input_size, expected", [
    (nn.DataParallel(nn.Linear(2, 2)), None, "PT_GMI_007"),   # wins over the input error
    (None, [(1, 2)], "PT_GMI_008"),
    ("model", None, "PT_GMI_008"),
])
def test_validate_model_errors(model, input_size, expected):
    with pytest.raises(QuenfoldError) as e:
        mg.get_model_info(model, input_size)
    assert code_of(e) == expected


@pytest.mark.parametrize("kwargs, mode", [
    ({}, "eval"), ({"mode": "train"}, "train"), ({"mode": None}, None),
    ({"other": 1}, "eval"), ({"mode": "x", "verbose": True}, "x"),
])
def test_get_model_info_passes_mode(monkeypatch, kwargs, mode):
    seen = []

    class Recorder:
        def __init__(self, *args):
            seen.append(args)

        def get_report(self):
            return "report"

    monkeypatch.setattr(mg, "CModelStat", Recorder)
    model, size = nn.Linear(2, 2), [(1, 2)]
    assert mg.get_model_info(model, size, **kwargs) == "report"
    assert seen == [(model, size, None, mode)]


def test_get_model_info_argument_forms():
    with pytest.raises(TypeError):
        mg.get_model_info()
    with pytest.raises(TypeError):
        mg.get_model_info(nn.Linear(2, 2), [(1, 2)], None, "eval")
    df = mg.get_model_info(input_size=[(1, 2)], model=nn.Linear(2, 3))
    assert df["Baseline MAC"].tolist() == ["6.0", "6.0"]


@pytest.mark.parametrize("nested, expected", [
    ([1, (2, [3, "ab"]), {"k": 1}], [1, 2, 3, "ab", {"k": 1}]),
    ("ab", ["a", "b"]),
    ({"a": 1, "b": 2}, ["a", "b"]),
    ([[[[]]], (), [torch.Size([4, 5])]], [4, 5]),
])
def test_flatten(nested, expected):
    assert list(mg.flatten(nested)) == expected


def test_flatten_is_lazy_and_bounded():
    walk = mg.flatten(5)                       # nothing is touched before the first step
    with pytest.raises(TypeError):
        next(walk)
    with pytest.raises(StopIteration):         # a walk that raised is over
        next(walk)
    loop = [1]
    loop.append(loop)
    with pytest.raises(RecursionError):
        list(mg.flatten(loop))
    walk = mg.flatten([1, [2, 3]])
    assert iter(walk) is walk and next(walk) == 1

    class Reentrant(list):
        def __iter__(self):
            return self

        def __next__(self):
            return next(inner)

    inner = mg.flatten([[Reentrant()]])
    with pytest.raises(ValueError):
        next(inner)


# ---------------------------------------------------------------------------------------
# Measures

def conv_case(module, inp, out_shape=None):
    out = module(inp) if out_shape is None else torch.zeros(out_shape)
    return module, inp, out


@pytest.mark.parametrize("module, inp_shape, expected", [
    (nn.Conv2d(16, 32, 3, padding=1), (8, 16, 32, 32), 4_718_592),
    (nn.Conv2d(16, 32, 3, padding=1), (1, 16, 32, 32), 4_718_592),
    (nn.Conv2d(32, 32, 3, padding=1, groups=32), (2, 32, 16, 16), 73_728),
    (nn.ConvTranspose2d(16, 8, 4, stride=2), (1, 16, 8, 8), 131_072),
    (nn.Linear(128, 10), (4, 128), 1_280),
    (nn.Linear(128, 10), (4, 7, 128), 1_280),
    (nn.Linear(128, 10), (128,), 1_280),
    (nn.ReLU(), (1, 3), 0),
])
def test_mac_counts(module, inp_shape, expected):
    inp = torch.rand(inp_shape)
    out = module(inp)
    count = mg.compute_mac(module, inp, out)
    assert count == expected and type(count) is int


def test_mac_count_is_exact_beyond_float_precision():
    conv = nn.Conv2d(1, 1, (3, 3), bias=False)
    conv.kernel_size = (2**30, 2**30)          # only sizes and settings are read
    count = mg.compute_conv2d_mac(conv, torch.zeros(1, 1, 5, 5), torch.zeros(1, 3, 7, 9))
    assert count == 2**60 * 7 * 9 * 3


@pytest.mark.parametrize("call", [
    lambda: mg.compute_mac(nn.Conv2d(3, 3, 3), torch.zeros(3, 8, 8), torch.zeros(3, 6, 6)),
    lambda: mg.compute_conv2d_mac(nn.Linear(2, 2), torch.zeros(1, 1, 1, 1), torch.zeros(1, 1, 1, 1)),
    lambda: mg.compute_linear_mac(nn.Linear(2, 2), torch.tensor(1.0), torch.zeros(2)),
    lambda: mg.calc_sparsity(nn.ConvTranspose2d(2, 2, 2)),
])
def test_measure_assertions(call):
    with pytest.raises(AssertionError) as e:
        call()
    assert e.value.args == ()


def test_assertions_are_skipped_under_optimisation():
    script = (
        "import torch, torch.nn as nn\n"
        "from quenfold.pytorch import modelgauge as mg\n"
        "print(mg.calc_sparsity(nn.ConvTranspose2d(2, 2, 1, bias=False)))\n"
        "print(mg.compute_linear_mac(nn.Conv2d(1, 1, 1), torch.zeros(3), torch.zeros(2)))\n")
    out = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True,
                         check=True).stdout.split()
    assert out == ["0.0", "6"]


def test_compute_mac_ignores_other_modules_inputs():
    assert mg.compute_mac(nn.Sequential(), None, None) == 0
    assert mg.compute_mac("anything", object(), None) == 0
    assert mg.compute_mac(nn.ConvTranspose2d(2, 2, 2), *[torch.zeros(1, 2, 3, 3)] * 2) == 144


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("make", [
    lambda w: w,                                            # Parameter, contiguous float32
    lambda w: w.detach().t().contiguous().t(),              # strided view
    lambda w: w.detach().double(),
    lambda w: w.detach().bool(),
    lambda w: w.detach()[:, ::2],
])
def test_zero_count_paths_agree(threads, make):
    layer = nn.Linear(6, 4)
    with torch.no_grad():
        layer.weight.copy_(torch.tensor([[0.0, -0.0, float("nan"), 1.0, float("inf"), 0.0],
                                         [2.0, 0.0, 0.0, 0.0, -3.0, 1e-45],
                                         [0.0] * 6, [1.0] * 6]))
    weight = make(layer.weight)
    layer.register_buffer("weight_mask", weight)
    expected = 1.0 - weight.count_nonzero().item() / weight.nelement()
    saved = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        assert mg.calc_sparsity(layer) == expected
    finally:
        torch.set_num_threads(saved)


def test_calc_sparsity():
    assert mg.calc_sparsity(linear_with_mask(4, 3, 9)) == 0.75   # the mask decides
    dense = nn.Linear(4, 3)
    with torch.no_grad():
        dense.weight.fill_(1.0)
        dense.weight.view(-1)[:3] = 0
    assert mg.calc_sparsity(module=dense) == 0.25
    assert type(mg.calc_sparsity(dense)) is float
    with pytest.warns(UserWarning):
        empty = nn.Linear(0, 3)
    with pytest.raises(ZeroDivisionError):
        mg.calc_sparsity(empty)


# ---------------------------------------------------------------------------------------
# Hook: buffers, interception, unreached layers

def test_buffers_registered_and_removed():
    model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.ReLU(), nn.Sequential())
    model[1].sparsity = "kept"                 # an existing attribute is not replaced
    model.BaseMac = 7                          # composite modules are never touched
    hook = mg.CModelHook(model)
    hook.hook_model()
    try:
        conv = model[0]
        expected = {"input_shape": (torch.int32, [0, 0, 0]), "output_shape": (torch.int32, [0, 0, 0]),
                    "parameter_quantity": (torch.int32, [0]), "BaseMac": (torch.int64, [0]),
                    "CurrMac": (torch.int64, [0]), "sparsity": (torch.float32, [0.0])}
        assert [n for n, _ in conv.named_buffers()] == list(BUFFERS)
        for name, (dtype, value) in expected.items():
            assert getattr(conv, name).dtype == dtype and getattr(conv, name).tolist() == value
        assert model[1].sparsity == "kept"
        assert {k for k in model.state_dict()} >= {f"2.{b}" for b in BUFFERS}
        assert model.BaseMac == 7
    finally:
        hook.unhook_model()
    assert not any(k.split(".")[-1] in BUFFERS for k in model.state_dict())
    assert not hasattr(model[1], "sparsity") and model.BaseMac == 7


def test_shared_leaf_gets_buffers_once():
    shared = nn.Linear(2, 2)
    model = nn.Sequential(shared, nn.Sequential(shared))
    hook = mg.CModelHook(model)
    hook.hook_model()
    assert [n for n, _ in shared.named_buffers()] == list(BUFFERS)
    hook.unhook_model()
    assert list(shared.named_buffers()) == []


def test_constructor_never_runs_the_model():
    class Exploding(nn.Module):
        def __init__(self):
            super().__init__()
            self.fc = nn.Linear(2, 2)

        def forward(self, x):
            raise RuntimeError("must not run")

    hook = mg.CModelHook(model=Exploding())
    assert hook._origin_call == {} and not hasattr(hook, "_input_size")


def test_interception_patches_classes_and_measures_only_conv_and_linear():
    model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.ReLU(),
                          nn.ConvTranspose2d(4, 2, 2))
    model.eval()
    x = torch.rand(2, 3, 6, 6)
    reference = model(x)
    before = class_calls()
    hook = mg.CModelHook(model)
    hook.hook_model()
    wrap = nn.Conv2d.__call__
    assert wrap.__qualname__ == "CModelHook._submodule_call_hook.<locals>.wrapCall"
    for cls in (nn.Conv2d, nn.BatchNorm2d, nn.ReLU, nn.ConvTranspose2d):
        assert cls.__call__ is wrap
    assert set(hook._origin_call) == {nn.Conv2d, nn.BatchNorm2d, nn.ReLU, nn.ConvTranspose2d}
    assert torch.equal(model(x), reference)
    conv, bn, _, up = model
    assert conv.input_shape.tolist() == [3, 6, 6] and conv.output_shape.tolist() == [4, 4, 4]
    assert conv.BaseMac.tolist() == [3 * 3 * 3 * 4 * 4 * 4] and conv.BaseMac.device.type == "cpu"
    assert conv.parameter_quantity.dtype == torch.int64
    assert up.BaseMac.tolist() == [0] and bn.output_shape.tolist() == [0, 0, 0]
    assert mg.CModelHook._retrieve_leaf_modules(model) == [("0", conv)]
    hook.unhook_model()
    after = class_calls()
    assert all(after[cls] is before[cls] for cls in before)


@pytest.mark.parametrize("zeros, base, current, sparsity", [
    (340, 1000, 659, 0.34),      # 1000 x (1 - 0.34) is 659.999..., truncated
    (0, 1000, 1000, 0.0),
    (1000, 1000, 0, 1.0),
    (500, 1000, 500, 0.5),
])
def test_wrap_call_current_mac(zeros, base, current, sparsity):
    layer = linear_with_mask(100, 10, zeros)
    hook = mg.CModelHook(layer)                # the model itself is the only leaf
    hook.hook_model()
    layer(torch.rand(3, 100))
    assert layer.BaseMac.tolist() == [base] and layer.CurrMac.tolist() == [current]
    assert layer.sparsity.dtype == torch.float32
    assert layer.sparsity.item() == np.float32(sparsity)
    assert layer.parameter_quantity.tolist() == [1010]        # weight_orig and bias
    assert mg.CModelHook._retrieve_leaf_modules(layer) == [("", layer)]
    hook.unhook_model()


class EmptyPlaneConv(nn.Conv2d):
    """A convolution whose first call yields an empty output plane."""

    calls = 0

    def forward(self, x):
        EmptyPlaneConv.calls += 1
        return x.new_zeros(x.shape[0], 2, 0, 4) if EmptyPlaneConv.calls == 1 else super().forward(x)


def test_wrap_call_zero_base_mac_and_second_call_wins():
    conv = EmptyPlaneConv(3, 2, 1)
    prune.l1_unstructured(conv, "weight", amount=0.5)
    model = nn.Sequential(conv)
    hook = mg.CModelHook(model)
    hook.hook_model()
    conv(torch.rand(1, 3, 5, 5))
    assert conv.BaseMac.tolist() == [0] and conv.CurrMac.tolist() == [0]
    conv(torch.rand(1, 3, 5, 5))
    assert conv.output_shape.tolist() == [2, 5, 5] and conv.BaseMac.tolist() == [150]
    hook.unhook_model()


def test_layer_called_with_keyword_input_is_measured():
    class KeywordNet(nn.Module):
        def __init__(self):
            super().__init__()
            self.fc = nn.Linear(6, 4)

        def forward(self, x):
            return self.fc(input=x)

    df = mg.get_model_info(KeywordNet(), [(2, 6)])
    assert df.iloc[0].tolist() == ["fc", "  6", "  4", 28.0, "0.000", "24.0", "24.0"]


def test_hook_twice_unhook_once_and_unhook_without_hook():
    model = nn.Sequential(nn.Linear(2, 2))
    before = nn.Linear.__call__
    hook = mg.CModelHook(model)
    hook.hook_model()
    hook.hook_model()
    hook.unhook_model()
    assert nn.Linear.__call__ is before
    with pytest.raises(KeyError):
        mg.CModelHook(model).unhook_model()


def test_container_derived_from_a_leaf_class_runs_through_its_base_record():
    class Derived(nn.Sequential):
        pass

    derived = Derived(nn.Linear(2, 2))
    model = nn.Sequential(nn.Sequential(), derived)
    hook = mg.CModelHook(model)
    hook.hook_model()
    try:
        assert "__call__" not in vars(Derived) and Derived not in hook._origin_call
        derived(torch.zeros(1, 2))
        assert derived[0].BaseMac.tolist() == [4]
        assert not hasattr(derived, "BaseMac")               # only leaves record
        with pytest.raises(AssertionError):                  # no record on any base
            nn.Sequential.__call__(nn.ReLU(), torch.zeros(1))
    finally:
        hook.unhook_model()


def test_lazy_layer_is_intercepted_before_and_after_it_changes_class():
    lazy = nn.LazyLinear(3)
    hook = mg.CModelHook(nn.Sequential(lazy))
    hook.hook_model()
    try:
        assert set(hook._origin_call) == {nn.LazyLinear, nn.Linear}
        assert nn.LazyLinear.__call__ is nn.Linear.__call__ is not nn.Module.__call__
        lazy(torch.zeros(1, 2))                        # becomes a Linear inside this call
        lazy(torch.zeros(1, 4, 2))                     # then runs as one
        assert type(lazy) is nn.Linear and lazy.input_shape.tolist() == [4, 2]
    finally:
        hook.unhook_model()
    # The class no module of the model has any more is put back too.
    assert nn.LazyLinear.__call__ is nn.Linear.__call__ is nn.Module.__call__
    assert list(lazy.named_buffers()) == []


def test_other_instances_of_patched_classes_get_nothing_written():
    outsider = nn.Linear(2, 2)
    model = nn.Sequential(nn.Linear(2, 2))
    hook = mg.CModelHook(model)
    hook.hook_model()
    try:
        before = dict(vars(outsider))
        outsider(torch.zeros(1, 2))
        assert vars(outsider) == before
    finally:
        hook.unhook_model()


def test_unreached_layers_are_marked():
    model = DemoCNN()
    spare = linear_with_mask(4, 3, 6)
    model.spare = spare
    hook = mg.CModelHook(model)
    hook.hook_model()
    model(torch.rand(1, 3, 8, 8))
    hook.process_hook_not_called()
    hook.process_hook_not_called()                       # a second call changes nothing
    assert spare.input_shape.tolist() == [-1] and spare.input_shape.dtype == torch.int32
    assert spare.output_shape.tolist() == [-1] and spare.output_shape.dtype == torch.int32
    assert spare.BaseMac.tolist() == [-1] and spare.CurrMac.dtype == torch.int64
    assert spare.parameter_quantity.tolist() == [15]
    assert spare.parameter_quantity.dtype == torch.int64
    assert spare.sparsity.tolist() == [0.5]
    assert model.classifier.output_shape.tolist() == [10]
    assert model.features[0].output_shape.tolist() == [16, 8, 8]
    assert model.features[1].output_shape.tolist() == [0, 0, 0]  # never written
    hook.unhook_model()


# ---------------------------------------------------------------------------------------
# Statistics tree

class Layer:
    """A stand-in carrying recorded statistics, as a measured layer does."""

    def __init__(self, shape=(3,), macs=5):
        self.input_shape = torch.tensor(shape, dtype=torch.int32)
        self.output_shape = torch.tensor(shape, dtype=torch.int32)
        self.parameter_quantity = torch.tensor([12])
        self.BaseMac = torch.tensor([macs])
        self.CurrMac = torch.tensor([macs])
        self.sparsity = torch.tensor([0.25])


def tree_of(node):
    return (node.name, [tree_of(child) for child in node.children])


def test_stat_tree_shape_and_values():
    layers = collections.OrderedDict(
        [("features.0", Layer()), ("features.1", Layer()), ("classifier", Layer((-1,), -1)),
         ("backbone.stage1.conv", Layer())])
    tree = mg.convert_leaf_modules_to_stat_tree(leaf_modules=layers)
    assert isinstance(tree, torchstat.StatTree)
    assert tree_of(tree.root_node) == ("root", [
        ("features", [("features.0", []), ("features.1", [])]),
        ("classifier", []),
        ("backbone", [("backbone.stage1", [("backbone.stage1.conv", [])])])])
    leaf = tree.root_node.children[1]
    assert leaf.input_shape == [-1] and leaf.output_shape == [-1]
    assert type(leaf.BaseMac) is np.int64 and leaf.CurrMac == -1
    assert type(leaf.sparsity) is np.float32 and type(leaf.parameter_quantity) is np.int64
    assert not hasattr(tree.root_node.children[0], "BaseMac")
    nodes = tree.get_collected_stat_nodes(1)
    assert [n.name for n in nodes] == ["features.0", "features.1", "classifier",
                                       "backbone.stage1.conv"]


def test_stat_tree_edges():
    assert tree_of(mg.convert_leaf_modules_to_stat_tree(collections.OrderedDict()).root_node) \
        == ("root", [])
    only = mg.convert_leaf_modules_to_stat_tree(collections.OrderedDict([("", Layer())]))
    assert tree_of(only.root_node) == ("root", [("", [])])
    with pytest.raises(AssertionError):
        mg.convert_leaf_modules_to_stat_tree({"fc": Layer()})


# ---------------------------------------------------------------------------------------
# Report table

def node(name, shape_in, shape_out, params, base, current, sparsity):
    n = torchstat.StatNode(name=name)
    n.input_shape, n.output_shape = shape_in, shape_out
    n.parameter_quantity = np.int64(params)
    n.BaseMac, n.CurrMac = np.int64(base), np.int64(current)
    n.sparsity = np.float32(sparsity)
    return n


@pytest.mark.parametrize("shape, text", [
    ([3, 32, 32], "  3  32  32"),
    ([1000], "1000"),
    ([-1], " -1"),
    ([], ""),
])
def test_report_shape_text(shape, text):
    df = mg.correct_report_format([node("a", shape, shape, 1, 1, 1, 0.0)])
    assert df.loc[0, "input shape"] == text and df.loc[0, "output shape"] == text


def test_report_cells_and_types():
    with pytest.warns(RuntimeWarning):        # the speed-up of a fully pruned layer is inf
        df = mg.correct_report_format(collected_nodes=[
            node("conv", [3, 8, 8], [16, 8, 8], 1728, 1_500_000, 750_000, 0.5),
            node("fc", [64], [10], 650, 640, 0, 1.0),
            node("spare", [-1], [-1], 15, -1, -1, 0.5),
        ])
    assert list(df.columns) == ["module name", "input shape", "output shape", "params",
                                "sparsity", "Baseline MAC", "Current MAC"]
    assert list(df.index) == [0, 1, 2, 3]
    assert df.to_dict("list") == {
        "module name": ["conv", "fc", "spare", " "],
        "input shape": ["  3   8   8", " 64", " -1", " "],
        "output shape": [" 16   8   8", " 10", " -1", " "],
        "params": [1728.0, 650.0, 15.0, 2393.0],
        "sparsity": ["0.500", "1.000", "0.500", ""],
        "Baseline MAC": ["1,500,000.0", "640.0", "-1.0", "1,500,639.0"],
        "Current MAC": ["750,000.0", "0.0", "-1.0", "749,999.0"],
    }
    assert df["params"].dtype == np.float64
    assert all(df[c].dtype == object for c in df.columns if c != "params")
    assert all(type(v) is str for c in df.columns if c != "params" for v in df[c])


@pytest.mark.parametrize("arg, got", [
    ((), "tuple"), (None, "NoneType"), (type("NodeList", (list,), {})(), "NodeList"),
])
def test_report_needs_exactly_a_list(arg, got):
    with pytest.raises(TypeError) as e:
        mg.correct_report_format(arg)
    assert str(e.value) == (f"Argument 'collected_nodes' has incorrect type "
                            f"(expected list, got {got})")


def test_report_of_no_nodes_fails_in_pandas():
    with pytest.raises(ValueError):
        mg.correct_report_format([])


# ---------------------------------------------------------------------------------------
# The statistics run, end to end

def pruned_with_torch(model):
    prune.l1_unstructured(model.features[0], "weight", amount=0.5)
    prune.random_unstructured(model.classifier, "weight", amount=0.25)
    prune.l1_unstructured(model.spare, "weight", amount=0.5)


def pruned_with_kvq(model):
    from quenfold.pytorch.pruning_utils.sievemask import kvq_prune

    prune.l1_unstructured(model.features[0], "weight", amount=0.5)
    kvq_prune(model.features[3], "weight", 0.5)            # element-wise: 4 of 9 per channel
    kvq_prune(model.classifier, "weight", 0.5, block_size=8, mac_group=2)
    prune.l1_unstructured(model.spare, "weight", amount=0.5)


HEAD = ["features.0", "  3   8   8", " 16   8   8", 448.0, "0.500", "27,648.0", "13,824.0"]
SPARE = ["spare", " -1", " -1", 44.0, "0.500", "-1.0", "-1.0"]


@pytest.mark.parametrize("pruning, expected", [
    (pruned_with_torch, [
        HEAD,
        ["features.3", " 16   8   8", " 16   8   8", 144.0, "0.000", "9,216.0", "9,216.0"],
        ["classifier", "2048", " 10", 20490.0, "0.250", "20,480.0", "15,360.0"],
        SPARE,
        [" ", " ", " ", 21126.0, "", "57,343.0", "38,399.0"]]),
    (pruned_with_kvq, [
        HEAD,
        ["features.3", " 16   8   8", " 16   8   8", 144.0, "0.444", "9,216.0", "5,124.0"],
        ["classifier", "2048", " 10", 20490.0, "0.500", "20,480.0", "10,240.0"],
        SPARE,
        [" ", " ", " ", 21126.0, "", "57,343.0", "29,187.0"]]),
])
def test_full_report_of_a_pruned_cnn(pruning, expected):
    torch.manual_seed(0)
    model = DemoCNN()
    pruning(model)
    model.features[1].eval()
    calls, keys = class_calls(), list(model.state_dict())
    flags = [m.training for m in model.modules()]
    df = mg.get_model_info(model, input_size=[(2, 3, 8, 8)])
    assert df.values.tolist() == expected
    # The process as before: the classes call as they did, no statistics buffers are
    # left, and a model that was training trains again.
    assert all(cls.__call__ is call for cls, call in class_calls().items())
    assert list(model.state_dict()) == keys
    assert [m.training for m in model.modules()] == flags
    assert [type(v) for v in df.values.tolist()[0]] == [str, str, str, float, str, str, str]
    assert df["params"].dtype == np.float64


def test_report_with_input_data_keywords_and_tuple_inputs(monkeypatch):
    class TwoInputs(nn.Module):
        def __init__(self):
            super().__init__()
            self.a = nn.Linear(3, 2)
            self.b = nn.Linear(5, 2)

        def forward(self, x, y):
            return self.a(x) + self.b(y)

    model = TwoInputs()
    by_keyword = mg.get_model_info(model, input_data={"y": torch.rand(1, 5), "x": torch.rand(1, 3)})
    by_size = mg.get_model_info(model, [(1, 3), (1, 5)])
    assert by_keyword.values.tolist() == by_size.values.tolist()
    assert by_size["Baseline MAC"].tolist() == ["6.0", "10.0", "16.0"]
    monkeypatch.setattr(mg, "generate_inputs",
                        lambda data, size, device: (torch.rand(1, 3), torch.rand(1, 5)))
    assert mg.get_model_info(model, [(1, 3)]).values.tolist() == by_size.values.tolist()


def test_model_without_measured_layers_fails_in_the_table():
    with pytest.raises(TypeError):
        mg.get_model_info(nn.Sequential(nn.BatchNorm1d(3)), [(2, 3)])
    assert nn.BatchNorm1d.__call__ is nn.Module.__call__


@pytest.mark.parametrize("mode, got", [(type("Mode", (str,), {})("eval"), "Mode"), (1, "int")])
def test_mode_must_be_exactly_str_or_none(mode, got):
    with pytest.raises(TypeError) as e:
        mg.CModelStat(nn.Linear(2, 2), [(1, 2)], None, mode)
    assert str(e.value) == f"Argument 'mode' has incorrect type (expected str, got {got})"


def test_no_parameters_is_refused_before_inputs_are_made(monkeypatch):
    def never(*args):
        raise AssertionError("generate_inputs must not be called")

    monkeypatch.setattr(mg, "generate_inputs", never)
    with pytest.raises(QuenfoldError) as e:
        mg.CModelStat(nn.Sequential(nn.ReLU(), nn.MaxPool2d(2)), None, [torch.rand(1)], "eval")
    assert code_of(e) == "PT_GMI_006"


def test_constructor_attributes_and_device_of_first_parameter(monkeypatch):
    calls = []
    monkeypatch.setattr(mg, "generate_inputs",
                        lambda *args: calls.append(args) or ["inputs"])
    model = nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 2, device="meta"))
    stat = mg.CModelStat(model, [(1, 2)], None, "train")
    assert calls == [(None, [(1, 2)], torch.device("cpu"))]
    assert (stat._model, stat._input_size, stat._input_data, stat._query_granularity,
            stat._device, stat._x, stat._mode, stat._training) == \
        (model, [(1, 2)], None, 1, torch.device("cpu"), ["inputs"], "train", True)
    flipped = nn.Sequential(nn.Linear(2, 2, device="meta"), nn.Linear(2, 2))
    assert mg.CModelStat(flipped, [(1, 2)])._device == torch.device("meta")
    assert mg.CModelStat(flipped, [(1, 2)], mode=None)._training is None


@pytest.mark.parametrize("mode, training, during, after", [
    ("train", True, True, True),
    ("train", False, True, False),        # returned to evaluation mode
    ("eval", True, False, True),
    ("eval", False, False, False),
    ("", True, True, True),
    ("other", False, False, False),
    (None, True, True, True),
    (None, False, False, False),
])
def test_mode_during_and_after_the_analysis(mode, training, during, after):
    seen = []

    class Probe(nn.Module):
        def __init__(self):
            super().__init__()
            self.fc = nn.Linear(2, 2)

        def forward(self, x):
            seen.append(self.training)
            return self.fc(x)

    model = Probe().train(training)
    mg.CModelStat(model, [(1, 2)], None, mode).get_report()
    assert seen == [during]
    assert model.training is after and model.fc.training is after


def test_get_report_twice_uses_the_same_inputs():
    stat = mg.CModelStat(nn.Linear(4, 2), [(1, 4)], None, "eval")
    x = stat._x
    first, second = stat.get_report(), stat.get_report()
    assert first is not second and first.equals(second) and stat._x is x



# ---------------------------------------------------------------------------------------
# A run borrows the model, its leaves and the layer classes, and gives them back exactly

HOOK_DICTS = ("_forward_hooks", "_forward_pre_hooks", "_forward_hooks_with_kwargs",
              "_backward_hooks", "_state_dict_hooks", "_load_state_dict_pre_hooks")


def ids(d):
    return [(k, id(v)) for k, v in d.items()]


def whole_state(model, *outsiders):
    """Everything a run may touch: the state dict by value; buffers, parameters, every
    module's __dict__, parameter and buffer dicts, persistence and hook dicts by identity
    and in order; every module's training flag; the __dict__ of every class involved."""
    modules = list(model.named_modules()) + [(f"outsider{i}", m) for i, m in enumerate(outsiders)]
    classes = {c for _, m in modules for c in type(m).__mro__ if c is not object}

    def attributes(m):
        # A pruned weight is recomputed by PyTorch's own hook at every forward pass.
        return [(k, v.tolist() if f"{k}_orig" in m._parameters else id(v))
                for k, v in vars(m).items()]

    return {
        "state_dict": [(k, v.dtype, v.tolist()) for k, v in model.state_dict().items()],
        "buffers": [(n, id(b)) for n, b in model.named_buffers()],
        "parameters": [(n, id(p)) for n, p in model.named_parameters()],
        "modules": [(n, m.training, attributes(m), ids(m._parameters), ids(m._buffers),
                     sorted(m._non_persistent_buffers_set), [ids(getattr(m, h)) for h in HOOK_DICTS])
                    for n, m in modules],
        "classes": {c: ids(vars(c)) for c in classes},
    }


class Gate(nn.Module):
    """A leaf that is no measured layer and uses an attribute named like a statistic."""

    error = None                             # set by a test to make the pass fail

    def __init__(self):
        super().__init__()
        self.seen = []

    def forward(self, x):
        self.seen.append(getattr(self, "sparsity", None))
        if self.error is not None:
            raise self.error
        return x


class TaggedLinear(nn.Linear):
    """A measured layer carrying the user's own entries under the statistics names."""


class CBR(nn.Sequential):
    def __init__(self):
        super().__init__(nn.Conv2d(4, 4, 3, padding=1), nn.ReLU())


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.body = CBR()
        self.shortcut = nn.Sequential()       # a leaf of the class CBR derives from
        self.gate = Gate()
        self.fc = TaggedLinear(4 * 4 * 4, 5)
        self.spare = nn.Linear(5, 5)          # never called
        self.outsider = [nn.Linear(5, 5)]     # no submodule: another model's layer

    def forward(self, x):
        x = self.gate(self.body(x) + self.shortcut(x))
        return self.outsider[0](self.fc(x.flatten(1)))


def give_entries(module, kind):
    """The user's own entries of one kind under all six statistics names."""
    for i, name in enumerate(BUFFERS):
        value = torch.full((2,), float(i + 1))
        if kind == "attribute":
            setattr(module, name, i + 0.5)
        elif kind == "buffer":
            module.register_buffer(name, value)
        elif kind == "non-persistent buffer":
            module.register_buffer(name, value, persistent=False)
        elif kind == "parameter":
            module.register_parameter(name, nn.Parameter(value))
        elif kind == "None":
            module.register_parameter(name, None) if i % 2 else module.register_buffer(name, None)


def borrowed_model(kind):
    torch.manual_seed(0)
    model = nn.Sequential(Block())
    prune.l1_unstructured(model[0].fc, "weight", amount=0.3)
    model[0].fc.register_forward_hook(lambda *args: None)
    model[0].fc.register_forward_pre_hook(lambda *args: None, prepend=True)
    model.train()
    model[0].body.eval()                      # mixed flags come back exactly
    if kind is not None:
        give_entries(model[0].gate, kind)
        give_entries(model[0].fc, kind)
    return model


def fail_at(monkeypatch, step, error):
    """Makes one step of the run raise `error`."""
    if step == "forward":
        monkeypatch.setattr(Gate, "error", error)
        return
    if step == "tree":
        def broken_tree(leaf_modules):
            raise error
        monkeypatch.setattr(mg, "convert_leaf_modules_to_stat_tree", broken_tree)
        return
    if step == "inputs":
        monkeypatch.setattr(mg, "generate_inputs", lambda *args: torch.rand(1, 4, 4, 4))
        return

    real = getattr(mg.CModelHook, step)

    def broken(self):
        real(self)                             # the real step first, then the failure
        raise error

    monkeypatch.setattr(mg, "CModelHook", type("Breaking", (mg.CModelHook,), {step: broken}))


KINDS = ["attribute", "buffer", "non-persistent buffer", "parameter", "None"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("step, error", [
    (None, None),
    ("inputs", None),
    ("hook_model", RuntimeError("hook")),
    ("forward", RuntimeError("forward")),
    ("forward", KeyboardInterrupt()),
    ("process_hook_not_called", RuntimeError("marks")),
    ("tree", RuntimeError("tree")),
    ("unhook_model", RuntimeError("unhook")),
    ("unhook_model", KeyboardInterrupt()),
])
def test_run_gives_back_the_whole_state(monkeypatch, kind, step, error):
    model = borrowed_model(kind)
    outsider = model[0].outsider[0]
    if step is not None:
        fail_at(monkeypatch, step, error)
    before = whole_state(model, outsider)
    user_sparsity = vars(model[0].gate).get("sparsity", model[0].gate._buffers.get(
        "sparsity", model[0].gate._parameters.get("sparsity")))
    if step is None:
        table = mg.get_model_info(model, [(1, 4, 4, 4)])
        reference = mg.get_model_info(borrowed_model(None), [(1, 4, 4, 4)])
        assert table.equals(reference)        # the user's entries change no figure
        assert table["module name"].tolist()[:3] == ["0.body.0", "0.fc", "0.spare"]
    elif isinstance(error, KeyboardInterrupt):
        with pytest.raises(KeyboardInterrupt):
            mg.get_model_info(model, [(1, 4, 4, 4)])
    else:
        with pytest.raises(QuenfoldError) as e:
            mg.get_model_info(model, [(1, 4, 4, 4)])
        assert code_of(e) == "PT_GMI_002" and e.value.__cause__ is None
        assert e.value.__context__ is error or step == "inputs"
    assert whole_state(model, outsider) == before
    # A leaf that is no measured layer kept its own value in sight during the pass.
    assert all(seen is user_sparsity for seen in model[0].gate.seen)


@pytest.mark.parametrize("mode", ["train", "eval", None, "other"])
def test_every_training_flag_is_restored(mode):
    model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.Sequential(nn.ReLU()))
    model.train()
    model[1].eval()
    model[2][0].eval()
    flags = [m.training for m in model.modules()]
    mg.get_model_info(model, input_size=[(1, 3, 8, 8)], mode=mode)
    assert [m.training for m in model.modules()] == flags


def test_container_derived_from_a_leaf_class_is_analysed():
    class Residual(nn.Module):
        def __init__(self):
            super().__init__()
            self.body = CBR()
            self.shortcut = nn.Sequential()

        def forward(self, x):
            return self.body(x) + self.shortcut(x)

    model = nn.Sequential(Residual())
    before = whole_state(model)
    table = mg.get_model_info(model, input_size=[(1, 4, 8, 8)])
    assert table.iloc[0].tolist() == ["0.body.0", "  4   8   8", "  4   8   8", 148.0, "0.000",
                                      "9,216.0", "9,216.0"]
    assert len(table) == 2
    assert whole_state(model) == before


def test_layer_with_children_of_its_own_is_no_measured_layer():
    class Adapted(nn.Linear):
        def __init__(self):
            super().__init__(6, 4)
            self.adapter = nn.Linear(6, 4, bias=False)

        def forward(self, x):
            return super().forward(x) + self.adapter(x)

    model = nn.Sequential(Adapted())
    before = whole_state(model)
    table = mg.get_model_info(model, input_size=[(2, 6)])
    assert table["module name"].tolist() == ["0.adapter", " "]
    assert whole_state(model) == before


# ---------------------------------------------------------------------------------------
# Lazy layers: the pass materialises them, as any first forward does

LAZY_CLASSES = (nn.LazyConv2d, nn.Conv2d, nn.LazyBatchNorm2d, nn.BatchNorm2d, nn.LazyLinear,
                nn.Linear, nn.ReLU, Gate)


class LazyNet(nn.Module):
    """Lazy or ordinary layers of the same sizes. `head` is called twice, the second time on
    another shape; `spare` (lazy only) is never called."""

    def __init__(self, lazy):
        super().__init__()
        if lazy:
            self.features = nn.Sequential(nn.LazyConv2d(8, 3), Gate(), nn.LazyBatchNorm2d(),
                                          nn.ReLU())
            self.fc, self.head, self.spare = nn.LazyLinear(16), nn.LazyLinear(16), nn.LazyLinear(3)
        else:
            self.features = nn.Sequential(nn.Conv2d(3, 8, 3), Gate(), nn.BatchNorm2d(8), nn.ReLU())
            self.fc, self.head = nn.Linear(8 * 6 * 6, 16), nn.Linear(16, 16)

    def forward(self, x):
        x = self.head(self.fc(self.features(x).flatten(1)))
        return self.head(torch.stack([x, x], 1))


def lazy_net():
    model = LazyNet(lazy=True)
    model.train()
    model.features[2].eval()                  # mixed flags come back exactly
    return model


def plain_state(model):
    """What two models built alike and run alike share: the state dict by value (a lazy
    parameter by its kind); every module's class, training flag, __dict__ keys in order with
    the plain values among them, parameter and buffer names and kinds, persistence and the
    number of hooks of each kind."""
    def value(v):
        if isinstance(v, nn.parameter.UninitializedTensorMixin):
            return type(v)
        if isinstance(v, torch.Tensor):
            return (type(v), v.dtype, v.tolist())
        return v if isinstance(v, (int, float, str, bool, tuple, type(None))) else type(v)

    return {
        "state_dict": [(k, value(v)) for k, v in model.state_dict().items()],
        "modules": [(n, type(m), m.training, [(k, value(v)) for k, v in vars(m).items()],
                     [(k, value(v)) for k, v in m._parameters.items()],
                     [(k, value(v)) for k, v in m._buffers.items()],
                     sorted(m._non_persistent_buffers_set), [len(getattr(m, h)) for h in HOOK_DICTS])
                    for n, m in model.named_modules()],
    }


def test_lazy_layers_are_measured_as_the_layers_they_become():
    torch.manual_seed(0)
    model = lazy_net()
    flags = [m.training for m in model.modules()]
    table = mg.get_model_info(model, [(1, 3, 8, 8)])
    assert [type(m) for m in model.modules()] == [
        LazyNet, nn.Sequential, nn.Conv2d, Gate, nn.BatchNorm2d, nn.ReLU, nn.Linear, nn.Linear,
        nn.LazyLinear]
    assert model.spare.has_uninitialized_params()       # never reached: still lazy, left out
    assert [m.training for m in model.modules()] == flags

    twin = LazyNet(lazy=False)
    twin.load_state_dict({k: v for k, v in model.state_dict().items() if not k.startswith("spare.")})
    twin.train()
    twin.features[2].eval()
    pd.testing.assert_frame_equal(table, mg.get_model_info(twin, [(1, 3, 8, 8)]))
    assert table["module name"].tolist() == ["features.0", "fc", "head", " "]
    assert table.iloc[2]["input shape"] == "  2  16"     # the second call of `head` wins


@pytest.mark.parametrize("error", [None, RuntimeError("forward")], ids=["success", "failure"])
def test_lazy_run_leaves_what_a_plain_forward_leaves(monkeypatch, error):
    """The one change a run makes to a lazy model is the materialisation its pass does, as
    far as the pass gets; both lazy classes and those they become are left as found."""
    monkeypatch.setattr(Gate, "error", error)       # a failure after the first lazy layer
    model, plain = lazy_net(), lazy_net()
    classes = {c: ids(vars(c)) for c in LAZY_CLASSES}
    torch.manual_seed(1)
    if error is None:
        mg.get_model_info(model, [(1, 3, 8, 8)])
    else:
        with pytest.raises(QuenfoldError) as e:
            mg.get_model_info(model, [(1, 3, 8, 8)])
        assert code_of(e) == "PT_GMI_002" and e.value.__context__ is error
    torch.manual_seed(1)                             # the same inputs and initial weights
    x = torch.rand(1, 3, 8, 8)
    try:
        plain(x)
    except RuntimeError as raised:
        assert raised is error
    assert plain_state(model) == plain_state(plain)
    assert {c: ids(vars(c)) for c in LAZY_CLASSES} == classes
    if error is not None:
        assert type(model.features[0]) is nn.Conv2d and type(model.fc) is nn.LazyLinear
        monkeypatch.setattr(Gate, "error", None)
        table = mg.get_model_info(model, [(1, 3, 8, 8)])   # the rest materialises now
        assert table["module name"].tolist() == ["features.0", "fc", "head", " "]


# ---------------------------------------------------------------------------------------
# Scripted and traced models: their compiled forward is out of the interception's reach

class ConvBN(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3)
        self.bn = nn.BatchNorm2d(4)

    def forward(self, x):
        return self.bn(self.conv(x))


def compiled(kind):
    torch.manual_seed(0)
    x = torch.rand(1, 3, 8, 8)
    make = {"scripted": lambda: torch.jit.script(ConvBN()),
            "traced": lambda: torch.jit.trace(ConvBN(), x)}
    if kind in make:
        return make[kind]()
    return nn.Sequential(nn.Conv2d(3, 3, 1), make[kind.split()[0]](), nn.Flatten(),
                         nn.Linear(4 * 6 * 6, 2))


def compiled_flags(model):
    """Every module's flag as Python reads it and, for a compiled one, its compiled flag."""
    return [(m.training, m._c.getattr("training") if isinstance(m, torch.jit.ScriptModule)
             else m.training) for m in model.modules()]


@pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::torch.jit.TracerWarning")
@pytest.mark.parametrize("kind, culprit", [
    ("scripted", "the model is a RecursiveScriptModule"),
    ("traced", "the model is a TopLevelTracedModule"),
    ("scripted child", "its submodule '1' is a RecursiveScriptModule"),
    ("traced child", "its submodule '1' is a TopLevelTracedModule"),
])
def test_scripted_and_traced_models_are_refused_untouched(kind, culprit):
    model = compiled(kind)
    model.train()
    before = whole_state(model)
    layer_classes = {c: ids(vars(c)) for c in (nn.Conv2d, nn.BatchNorm2d)}
    flags = compiled_flags(model)
    with pytest.raises(QuenfoldError) as e:
        mg.get_model_info(model, [(1, 3, 8, 8)], mode="eval")
    assert code_of(e) == "PT_GMI_002" and e.value.__cause__ is None
    assert isinstance(e.value.__context__, TypeError) and culprit in str(e.value.__context__)
    assert whole_state(model) == before
    assert {c: ids(vars(c)) for c in (nn.Conv2d, nn.BatchNorm2d)} == layer_classes
    assert compiled_flags(model) == flags == [(True, True)] * len(flags)
    model.eval()                                     # the flags still answer to eval()
    assert compiled_flags(model) == [(False, False)] * len(flags)


def run_in_child(script, timeout=120):
    """Runs a script that may hang in its own interpreter; its last line must be "ok"."""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "ok", done.stdout


CONCURRENT_RUNS = """
import threading
import torch, torch.nn as nn
from quenfold.pytorch.modelgauge import get_model_info

class Deep(nn.Conv2d):
    pass

def make(i):
    torch.manual_seed(i)
    layers = [nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), Deep(8, 8, 3, padding=1),
              nn.Sequential(), nn.Flatten(), nn.Linear(8 * 6 * 6, 4 + i)]
    return nn.Sequential(*layers)

models = [make(i) for i in range(6)]
expected = [get_model_info(m, [(1, 3, 6, 6)]) for m in models]
classes = (nn.Conv2d, Deep, nn.ReLU, nn.Sequential, nn.Flatten, nn.Linear, nn.Module)
before = {c: dict(vars(c)) for c in classes}
start = threading.Barrier(len(models) + 1)
failures = []

def analyse(i):
    start.wait()
    for _ in range(5):
        table = get_model_info(models[i], [(1, 3, 6, 6)])
        if not table.equals(expected[i]):
            failures.append(i)

def bystander():
    # Plain use of the same classes meanwhile: it runs and gets nothing written.
    other = make(0)
    start.wait()
    for _ in range(200):
        other(torch.rand(1, 3, 6, 6))
    if any(hasattr(m, "BaseMac") for m in other.modules()):
        failures.append("bystander")

threads = [threading.Thread(target=analyse, args=(i,)) for i in range(len(models))]
threads.append(threading.Thread(target=bystander))
for t in threads:
    t.start()
for t in threads:
    t.join()
assert failures == [], failures
assert {c: dict(vars(c)) for c in classes} == before
assert not any(hasattr(m, "BaseMac") for model in models for m in model.modules())
assert get_model_info(models[0], [(1, 3, 6, 6)]).equals(expected[0])
print("ok")
"""


REENTRANT_RUN = """
import torch, torch.nn as nn
from quenfold.faultbook import QuenfoldError
from quenfold.pytorch.modelgauge import get_model_info

inner_model = nn.Sequential(nn.Linear(3, 3))
inner_errors = []

class Outer(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(3, 3)

    def forward(self, x):
        try:
            get_model_info(inner_model, [(1, 3)])
        except QuenfoldError as e:
            inner_errors.append(e)
            raise
        return self.fc(x)

outer = Outer()
try:
    get_model_info(outer, [(1, 3)])
except QuenfoldError as e:
    assert e._error_code == "PT_GMI_002" and e.__context__ is inner_errors[0]
    assert inner_errors[0]._error_code == "PT_GMI_002"
    assert "same thread" in str(inner_errors[0].__context__)
else:
    raise AssertionError("a nested run was not refused")
assert "__call__" not in vars(nn.Linear)
assert not any(hasattr(m, "BaseMac") for m in list(outer.modules()) + list(inner_model.modules()))
get_model_info(inner_model, [(1, 3)])      # the lock was released
print("ok")
"""


@pytest.mark.parametrize("script", [CONCURRENT_RUNS, REENTRANT_RUN], ids=["threads", "nested"])
def test_runs_are_serialised_and_nested_runs_refused(script):
    run_in_child(script)
