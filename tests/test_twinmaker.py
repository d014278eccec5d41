import copy
import threading

import pytest
import torch
from torch import nn

import quenfold.pytorch.pruning_utils.twinmaker as twinmaker_module
from pruned_models import (
    PRUNINGS,
    assert_coded,
    assert_same_state,
    dense_net,
    net_input,
    pruned_attributes,
    pruned_linear,
    pruned_net,
    sample_input,
    share_a_tensor,
    snapshot,
)
from quenfold.faultbook import QuenfoldError, error_codes
from quenfold.pytorch.pruning_utils.common import is_pruned_model
from quenfold.pytorch.pruning_utils.twinmaker import twinmaker

CASES = [pytest.param(lambda how=how: pruned_net(how), id=how) for how in PRUNINGS]
CASES.append(pytest.param(pruned_linear, id="model_itself_pruned"))


class Interrupting:
    """An attribute whose deep copy is interrupted by the user."""

    def __deepcopy__(self, memo):
        raise KeyboardInterrupt


def test_module_namespace_in_binding_order():
    names = [name for name in vars(twinmaker_module) if not name.startswith("__")]
    assert names == [
        "copy", "torch", "is_parallel", "is_pruned_model", "remove_pruning_masks",
        "collect_pruned_module_name", "attach_pruning_masks", "QuenfoldError", "error_codes",
        "_validate_model", "twinmaker",
    ]
    assert twinmaker_module.copy is copy and twinmaker_module.torch is torch
    assert twinmaker.__doc__.startswith("Deep copy the model\n")


@pytest.mark.parametrize(
    "model, code",
    [
        (nn.DataParallel(dense_net()), "PT_DCM_001"),
        (None, "PT_DCM_002"),
        ({"weight_orig": torch.ones(1), "weight_mask": torch.ones(1)}, "PT_DCM_002"),
        (nn.Module, "PT_DCM_002"),  # the class, not an instance
    ],
)
def test_validation(model, code, monkeypatch):
    seen = []
    real = twinmaker_module.is_parallel
    monkeypatch.setattr(twinmaker_module, "is_parallel", lambda m: seen.append(m) or real(m))
    with pytest.raises(QuenfoldError) as info:
        twinmaker(model)
    assert_coded(info.value, code)
    assert info.value.__context__ is None
    assert seen == [model]  # is_parallel is asked first, with whatever came in


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {"model": nn.Linear(2, 2)}), ((), {}), ((nn.Linear(2, 2), nn.Linear(2, 2)), {})],
    ids=["keyword", "none", "two"],
)
def test_argument_forms_refused_before_validation(args, kwargs, monkeypatch):
    monkeypatch.setattr(twinmaker_module, "_validate_model", lambda m: pytest.fail("validated"))
    with pytest.raises(TypeError):
        twinmaker(*args, **kwargs)


def test_dense_copy_is_equal_and_independent(monkeypatch):
    for service in ("remove_pruning_masks", "collect_pruned_module_name", "attach_pruning_masks"):
        monkeypatch.setattr(twinmaker_module, service, lambda *a: pytest.fail("mask service called"))
    model = dense_net()
    expected = snapshot(model)
    copied = twinmaker(model)
    assert type(copied) is type(model) and copied is not model
    assert_same_state(copied.state_dict(), expected)
    assert not share_a_tensor(model, copied)
    with torch.no_grad():
        copied.fc.weight.add_(1)
    assert_same_state(model.state_dict(), expected)


@pytest.mark.parametrize("make", CASES)
def test_pruned_copy_is_equal_and_independent_and_the_input_unchanged(make):
    model = make()
    x = sample_input(model)
    expected_output = model(x)
    expected = snapshot(model)
    parameters = [id(p) for p in model.parameters()]
    hooks = {path: list(m._forward_pre_hooks.items()) for path, m in model.named_modules()}

    copied = twinmaker(model)

    # The input: same objects, same values, same hooks.
    assert_same_state(model.state_dict(), expected)
    assert [id(p) for p in model.parameters()] == parameters
    assert {path: list(m._forward_pre_hooks.items()) for path, m in model.named_modules()} == hooks
    # The copy: pruned alike, with tensors of its own.
    assert type(copied) is type(model) and is_pruned_model(copied)
    assert_same_state(copied.state_dict(), expected)
    assert pruned_attributes(copied).keys() == pruned_attributes(model).keys()
    for key, tensor in pruned_attributes(model).items():
        assert torch.equal(pruned_attributes(copied)[key], tensor), key
    assert not share_a_tensor(model, copied)
    assert torch.equal(copied(x), expected_output)
    # Changing the copy leaves the input alone.
    with torch.no_grad():
        for tensor in copied.state_dict().values():
            tensor.add_(1)
    assert_same_state(model.state_dict(), expected)
    assert torch.equal(model(x), expected_output)


def test_copy_of_a_copy_and_training_the_copy():
    model = pruned_net("global_unstructured")
    expected = snapshot(model)
    second = twinmaker(twinmaker(model))
    assert_same_state(second.state_dict(), expected)
    optimizer = torch.optim.SGD(second.parameters(), lr=0.1)
    second(net_input()).sum().backward()
    optimizer.step()
    assert not torch.equal(second.fc.weight_orig, model.fc.weight_orig)
    # Pruned weights stay zero in the trained copy, and the input is untouched.
    assert torch.all(second(net_input()).isfinite())
    assert torch.all(second.fc.weight[second.fc.weight_mask == 0] == 0)
    assert_same_state(model.state_dict(), expected)


def assert_restored(model, expected, hooks, attributes):
    assert is_pruned_model(model)
    assert_same_state(model.state_dict(), expected)
    assert {path: list(m._forward_pre_hooks.items()) for path, m in model.named_modules()} == hooks
    assert {k: id(t) for k, t in pruned_attributes(model).items()} == attributes


def state_of(model):
    hooks = {path: list(m._forward_pre_hooks.items()) for path, m in model.named_modules()}
    attributes = {k: id(t) for k, t in pruned_attributes(model).items()}
    return snapshot(model), hooks, attributes


@pytest.mark.parametrize("make", CASES)
def test_failed_pruned_copy_gives_dcm_004_with_the_input_restored(make):
    model = make()
    model.lock = threading.Lock()  # cannot be deep-copied
    before = state_of(model)
    with pytest.raises(QuenfoldError) as info:
        twinmaker(model)
    assert_coded(info.value, "PT_DCM_004")
    assert isinstance(info.value.__context__, TypeError)
    assert not info.value.__suppress_context__
    assert info.value.__context__.__traceback__ is not None
    assert_restored(model, *before)


def test_failed_dense_copy_gives_dcm_003():
    model = dense_net()
    model.lock = threading.Lock()
    expected = snapshot(model)
    with pytest.raises(QuenfoldError) as info:
        twinmaker(model)
    assert_coded(info.value, "PT_DCM_003")
    assert isinstance(info.value.__context__, TypeError)
    assert_same_state(model.state_dict(), expected)


@pytest.mark.parametrize("make", [dense_net, lambda: pruned_net("iterative_container")],
                         ids=["dense", "pruned"])
def test_keyboard_interrupt_during_the_copy_passes_unchanged(make):
    model = make()
    model.stop = Interrupting()
    before = state_of(model)
    with pytest.raises(KeyboardInterrupt) as info:
        twinmaker(model)
    assert info.value.__context__ is None
    assert_same_state(model.state_dict(), before[0])
    assert is_pruned_model(model) == bool(before[2])


def test_failing_restore_reports_the_copy_failure_as_its_context(monkeypatch):
    def broken_attach(model, names):
        raise ValueError("restore failed")

    model = pruned_net("l1_unstructured")
    model.lock = threading.Lock()
    monkeypatch.setattr(twinmaker_module, "attach_pruning_masks", broken_attach)
    with pytest.raises(ValueError, match="restore failed") as info:
        twinmaker(model)
    assert isinstance(info.value.__context__, TypeError)


def test_a_failing_service_passes_unchanged_and_names_are_looked_up_at_each_call(monkeypatch):
    model = pruned_net("l1_unstructured")
    expected = snapshot(model)
    monkeypatch.setattr(twinmaker_module, "collect_pruned_module_name", lambda sd: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        twinmaker(model)
    assert_same_state(model.state_dict(), expected)
    monkeypatch.undo()
    monkeypatch.delattr(twinmaker_module, "copy")
    with pytest.raises(QuenfoldError) as info:  # the lookup of `copy` is part of the copy
        twinmaker(model)
    assert_coded(info.value, "PT_DCM_004")
    assert isinstance(info.value.__context__, NameError)
    assert_same_state(model.state_dict(), expected)
