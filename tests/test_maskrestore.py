import contextlib
import types
from collections import OrderedDict

import pytest
import torch
from torch import nn
from torch.nn.utils import prune

import quenfold.pytorch.pruning_utils.maskrestore as maskrestore_module
from pruned_models import (
    PRUNINGS,
    Net,
    assert_coded,
    assert_same_state,
    assert_whole_state,
    dense_net,
    hooked_net,
    net_input,
    pruned_attributes,
    pruned_linear,
    pruned_net,
    sample_input,
    share_a_tensor,
    raise_inside,
    snapshot,
    whole_state,
)
from quenfold.faultbook import QuenfoldError, error_codes
from quenfold.pytorch.pruning_utils import common
from quenfold.pytorch.pruning_utils.common import is_pruned_model
from quenfold.pytorch.pruning_utils.maskrestore import maskrestore

CASES = [pytest.param(lambda how=how: pruned_net(how), dense_net, id=how) for how in PRUNINGS]
CASES.append(pytest.param(pruned_linear, lambda: nn.Linear(8, 4), id="model_itself_pruned"))


def test_module_namespace_in_binding_order():
    names = [name for name in vars(maskrestore_module) if not name.startswith("__")]
    assert names == [
        "torch", "is_parallel", "is_pruned_state_dict", "is_pruned_model",
        "collect_pruned_module_name", "attach_pruning_masks", "QuenfoldError", "error_codes",
        "_validate_model", "_validate_pruned_state_dict", "maskrestore",
    ]
    assert maskrestore.__doc__.startswith("Load the pruned state dictionary into the model.\n")


PRUNED_SD = pruned_net("l1_unstructured").state_dict()


@pytest.mark.parametrize(
    "make_model, state_dict, code",
    [
        # The model is judged before the dictionary.
        (lambda: nn.DataParallel(dense_net()), types.MappingProxyType({}), "PT_LPSD_001"),
        (lambda: None, None, "PT_LPSD_002"),
        (lambda: {"fc.weight": 1}, PRUNED_SD, "PT_LPSD_002"),
        (lambda: pruned_net("l1_unstructured"), types.MappingProxyType(PRUNED_SD), "PT_LPSD_003"),
        (dense_net, list(PRUNED_SD.items()), "PT_LPSD_003"),
        (dense_net, dense_net().state_dict(), "PT_LPSD_004"),
        (lambda: pruned_net("l1_unstructured"), dense_net().state_dict(), "PT_LPSD_004"),
    ],
    ids=["parallel", "none", "dict_model", "mapping_proxy", "list", "dense_dense", "pruned_dense"],
)
def test_validation_changes_nothing(make_model, state_dict, code):
    model = make_model()
    expected = snapshot(model) if isinstance(model, nn.Module) else None
    with pytest.raises(QuenfoldError) as info:
        maskrestore(model, state_dict)
    assert_coded(info.value, code)
    assert info.value.__context__ is None
    if expected is not None:
        assert_same_state(model.state_dict(), expected)


@pytest.mark.parametrize("as_dict", [False, True], ids=["ordered_state_dict", "plain_dict"])
@pytest.mark.parametrize("make_pruned, make_dense", CASES)
def test_dense_model_loads_a_pruned_dictionary_and_ends_pruned(make_pruned, make_dense, as_dict):
    source = make_pruned()
    x = sample_input(source)
    state_dict = dict(source.state_dict()) if as_dict else source.state_dict()
    expected = snapshot(source)
    model = make_dense()
    with torch.no_grad():
        for tensor in model.state_dict().values():
            tensor.fill_(0.5)

    assert maskrestore(model, state_dict) is None

    assert is_pruned_model(model)
    assert_same_state(model.state_dict(), expected)
    assert_same_state(state_dict, expected)  # read, never changed
    for key, tensor in pruned_attributes(source).items():
        assert torch.equal(pruned_attributes(model)[key], tensor), key
    assert not share_a_tensor(model, source)
    assert torch.equal(model(x), source(x))


def test_pruned_model_loads_a_pruned_dictionary_without_attaching(monkeypatch):
    monkeypatch.setattr(maskrestore_module, "collect_pruned_module_name", lambda sd: pytest.fail())
    monkeypatch.setattr(maskrestore_module, "attach_pruning_masks", lambda m, n: pytest.fail())
    source = pruned_net("global_unstructured")
    model = pruned_net("global_unstructured")
    with torch.no_grad():
        for tensor in model.state_dict().values():
            tensor.zero_()
    assert maskrestore(model, source.state_dict()) is None
    assert_same_state(model.state_dict(), snapshot(source))


def test_different_pruned_layers_with_strict_loading_give_lpsd_005():
    model = pruned_net("l1_unstructured")  # features.0 pruned
    source = pruned_net("custom_from_mask")  # fc pruned
    with pytest.raises(QuenfoldError) as info:
        maskrestore(model, source.state_dict())
    assert_coded(info.value, "PT_LPSD_005")
    assert isinstance(info.value.__context__, RuntimeError)
    assert "Missing key(s)" in str(info.value.__context__)


@pytest.mark.parametrize(
    "call",
    [
        lambda m, sd: maskrestore(m, sd, False),
        lambda m, sd: maskrestore(m, sd, strict=False),
        lambda m, sd: maskrestore(strict=False, pruned_state_dict=sd, model=m),
    ],
    ids=["positional", "keyword", "all_keywords"],
)
def test_non_strict_load_skips_keys_the_model_lacks(call):
    source = pruned_net("custom_from_mask")
    model = pruned_net("l1_unstructured")
    expected = snapshot(model)
    assert call(model, source.state_dict()) is None
    loaded = model.state_dict()
    assert list(loaded) == list(expected)  # nothing attached: the model was pruned
    for key, value in loaded.items():
        if key in source.state_dict():
            assert torch.equal(value, source.state_dict()[key]), key
        else:
            assert torch.equal(value, expected[key]), key


def test_dense_model_and_a_dictionary_naming_a_missing_module():
    source = pruned_net("l1_unstructured")
    state_dict = dict(source.state_dict())
    state_dict["extra.weight_orig"] = torch.ones(2)
    state_dict["extra.weight_mask"] = torch.ones(2)
    model = dense_net()
    assert maskrestore(model, state_dict, False) is None
    assert_same_state(model.state_dict(), snapshot(source))


def wrong_mask_shape():
    # A Linear loading a pruned Linear's dictionary with a mask of the wrong shape.
    source = pruned_linear()
    return nn.Linear(8, 4), {**source.state_dict(), "weight_mask": torch.ones(3)}


def unknown_module():
    state_dict = dict(pruned_net("l1_unstructured").state_dict())
    state_dict["extra.weight_orig"] = state_dict["extra.weight_mask"] = torch.ones(2)
    return dense_net(), state_dict


def other_pruned_layers():
    return hooked_net(), pruned_net("custom_from_mask").state_dict()


def hooked_pair():
    return hooked_net(), hooked_net().state_dict()


def interrupted_by_a_load_hook():
    model, state_dict = hooked_pair()

    def interrupt(*args):
        raise KeyboardInterrupt

    model.fc.register_load_state_dict_pre_hook(interrupt)  # after the features are loaded
    return model, state_dict


NO_TRAP = contextlib.nullcontext
# The first layer's post-load hook runs once that layer is loaded, before the others are.
LOADED = (common._refresh_pruned_tensors, "setattr(module, name, hook.apply_mask(module))")
ATTACHING = (common._attach, "prune.identity(module, name)")


@pytest.mark.parametrize(
    "make, trap, raised, context",
    [
        (wrong_mask_shape, NO_TRAP, QuenfoldError, RuntimeError),
        (unknown_module, NO_TRAP, QuenfoldError, RuntimeError),
        (other_pruned_layers, NO_TRAP, QuenfoldError, RuntimeError),
        (interrupted_by_a_load_hook, NO_TRAP, KeyboardInterrupt, None),
        (lambda: (dense_net(), pruned_net("global_unstructured").state_dict()),
         lambda: raise_inside(*LOADED, KeyboardInterrupt), KeyboardInterrupt, None),
        (lambda: (dense_net(), pruned_net("global_unstructured").state_dict()),
         lambda: raise_inside(*LOADED, ValueError("x")), QuenfoldError, ValueError),
        (lambda: (dense_net(), pruned_net("global_unstructured").state_dict()),
         lambda: raise_inside(*ATTACHING, KeyboardInterrupt, call=2), KeyboardInterrupt, None),
    ],
    ids=[
        "wrong_mask_shape", "unknown_module", "other_pruned_layers", "interrupting_load_hook",
        "interrupted_load", "failing_load", "interrupted_attach",
    ],
)
def test_every_failure_leaves_the_model_as_it_was(make, trap, raised, context):
    model, state_dict = make()
    with torch.no_grad():
        for tensor in model.state_dict().values():
            tensor.add_(1)  # values of its own, unlike the dictionary's
    (model.features[0] if isinstance(model, Net) else model).eval()  # a flag of its own
    expected = snapshot(model)
    given = {key: value.clone() for key, value in state_dict.items()}
    before = whole_state(model)
    with pytest.raises(raised) as info:
        with trap():
            maskrestore(model, state_dict)
    assert_whole_state(model, before)
    if raised is QuenfoldError:
        assert_coded(info.value, "PT_LPSD_005")
        assert isinstance(info.value.__context__, context)
    assert_same_state(model.state_dict(), expected)
    assert_same_state(state_dict, given)  # the dictionary was only read


class Recording(Net):
    """A model that records what its load_state_dict is given."""

    def __init__(self, raises=None):
        super().__init__()
        self.calls = []
        self.raises = raises

    def load_state_dict(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.raises is not None:
            raise self.raises
        return super().load_state_dict(*args, **kwargs)


@pytest.mark.parametrize("strict", [True, False, 0, None, "yes"])
def test_strict_is_handed_on_unchanged(strict):
    model = Recording()
    state_dict = pruned_net("l1_unstructured").state_dict()
    assert maskrestore(model, state_dict, strict) is None
    (args, kwargs), = model.calls
    assert args[0] is state_dict and len(args) == 1
    assert kwargs.keys() == {"strict"} and kwargs["strict"] is strict


def test_default_strict_is_true():
    model = Recording()
    maskrestore(model, pruned_net("l1_unstructured").state_dict())
    assert model.calls[0][1] == {"strict": True}


def test_keyboard_interrupt_in_the_load_passes_unchanged():
    model = Recording(raises=KeyboardInterrupt())
    before = whole_state(model)
    with pytest.raises(KeyboardInterrupt):
        maskrestore(model, pruned_net("l1_unstructured").state_dict())
    assert_whole_state(model, before)


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1,), {}), ((1, 2, 3, 4), {}), ((1, 2), {"model": 1}), ((1, 2), {"other": 1})],
)
def test_argument_forms_refused(args, kwargs, monkeypatch):
    monkeypatch.setattr(maskrestore_module, "_validate_model", lambda m: pytest.fail("validated"))
    with pytest.raises(TypeError):
        maskrestore(*args, **kwargs)


def test_a_failing_service_passes_unchanged(monkeypatch):
    monkeypatch.setattr(maskrestore_module, "is_pruned_state_dict", lambda sd: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        maskrestore(dense_net(), OrderedDict())


def test_a_failure_building_the_coded_error_still_shows_the_load_failure(monkeypatch):
    monkeypatch.setattr(maskrestore_module, "error_codes", {})
    model = pruned_net("l1_unstructured")
    with pytest.raises(KeyError) as info:
        maskrestore(model, pruned_net("custom_from_mask").state_dict())
    assert isinstance(info.value.__context__, RuntimeError)


def test_a_lazy_layer_takes_its_values_from_the_dictionary():
    source = nn.Sequential(nn.Linear(4, 4), nn.Linear(4, 2))
    prune.l1_unstructured(source[0], "weight", amount=0.5)
    model = nn.Sequential(nn.Linear(4, 4), nn.LazyLinear(2))  # parameters not yet shaped
    assert maskrestore(model, source.state_dict()) is None
    assert_same_state(model.state_dict(), snapshot(source))
