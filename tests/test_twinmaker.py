import contextlib
import copy
import threading

import pytest
import torch
from torch import nn
from torch.nn.utils import prune

import quenfold.pytorch.pruning_utils.twinmaker as twinmaker_module
from pruned_models import (
    PRUNINGS,
    assert_coded,
    assert_same_state,
    assert_whole_state,
    dense_net,
    hooked_net,
    net_input,
    pruned_attributes,
    pruned_linear,
    pruned_net,
    raise_inside,
    sample_input,
    share_a_tensor,
    snapshot,
    versions,
    whole_state,
)
from quenfold.pytorch.pruning_utils import common
from quenfold.faultbook import QuenfoldError, error_codes
from quenfold.pytorch.pruning_utils.common import is_pruned_model
from quenfold.pytorch.pruning_utils.twinmaker import twinmaker

CASES = [pytest.param(lambda how=how: pruned_net(how), id=how) for how in PRUNINGS]
CASES.append(pytest.param(pruned_linear, id="model_itself_pruned"))
CASES.append(pytest.param(hooked_net, id="user_hooks_among_pruning_hooks"))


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
    before = whole_state(model)

    copied = twinmaker(model)

    # The input: the same objects (hooks in their order), values and flags.
    assert_whole_state(model, before)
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


@pytest.mark.parametrize("make", CASES)
def test_a_pending_backward_pass_still_runs(make):
    model = make()
    x = sample_input(model)
    model(x).square().sum().backward()
    expected = [p.grad.clone() for p in model.parameters()]
    model.zero_grad()

    loss = model(x).square().sum()
    written = versions(model)
    twinmaker(model)
    assert versions(model) == written  # no tensor of the input was written into
    loss.backward()
    for parameter, grad in zip(model.parameters(), expected):
        assert torch.equal(parameter.grad, grad)


class InterruptedUnpickling(nn.Linear):
    """A layer whose copy is interrupted while it is being rebuilt."""

    def __setstate__(self, state):
        raise KeyboardInterrupt


def non_persistent_mask(model):
    # A mask kept out of the state dictionary cannot reach the copy through it.
    mask = model.fc._buffers.pop("weight_mask")
    model.fc.register_buffer("weight_mask", mask, persistent=False)
    return contextlib.nullcontext()


def uncopyable(model):
    model.lock = threading.Lock()
    return contextlib.nullcontext()


def interrupted_copy(model):
    model.stop = Interrupting()
    return contextlib.nullcontext()


def interrupted_unpickling(model):
    model.extra = InterruptedUnpickling(2, 2)
    return contextlib.nullcontext()


TAKING_OFF = (common._take_off, "module._parameters[name] = taken.orig")
PUTTING_BACK = (common._reinstall, "_reorder(module._forward_pre_hooks, hooks)")
COPY_LOADED = (common._refresh_pruned_tensors, "setattr(module, name, hook.apply_mask(module))")


@pytest.mark.parametrize(
    "break_it, raised, code, context",
    [
        (non_persistent_mask, QuenfoldError, "PT_DCM_004", RuntimeError),
        (uncopyable, QuenfoldError, "PT_DCM_004", TypeError),
        (interrupted_copy, KeyboardInterrupt, None, None),
        (interrupted_unpickling, KeyboardInterrupt, None, None),
        # while the masks are being taken off (third of four), or put back (second)
        (lambda m: raise_inside(*TAKING_OFF, KeyboardInterrupt, call=3), KeyboardInterrupt, None, None),
        (lambda m: raise_inside(*TAKING_OFF, RuntimeError("stop"), call=3), RuntimeError, None, None),
        (lambda m: raise_inside(*PUTTING_BACK, KeyboardInterrupt, call=2), KeyboardInterrupt, None, None),
        # while the copy takes the masks (the input is whole again by then)
        (lambda m: raise_inside(*COPY_LOADED, KeyboardInterrupt), KeyboardInterrupt, None, None),
        (lambda m: raise_inside(*COPY_LOADED, ValueError("x")), QuenfoldError, "PT_DCM_004", ValueError),
    ],
    ids=[
        "non_persistent_mask", "uncopyable", "interrupted_copy", "interrupted_unpickling",
        "interrupted_taking_off", "failing_taking_off", "interrupted_putting_back",
        "interrupted_copy_load", "failing_copy_load",
    ],
)
def test_every_failure_leaves_the_input_as_it_was(break_it, raised, code, context):
    model = hooked_net()
    prune.l1_unstructured(model.features[0], "weight", amount=0.5)  # four masks in all
    trap = break_it(model)
    x = net_input()
    expected_output = model(x)
    loss = model(x).sum()
    before = whole_state(model)
    written = versions(model)
    with pytest.raises(raised) as info:
        with trap:
            twinmaker(model)
    assert_whole_state(model, before)
    assert versions(model) == written
    loss.backward()
    assert torch.equal(model(x), expected_output)
    if code is not None:
        assert_coded(info.value, code)
        assert isinstance(info.value.__context__, context)
        assert not info.value.__suppress_context__
        assert info.value.__context__.__traceback__ is not None


def test_failed_dense_copy_gives_dcm_003():
    model = dense_net()
    model.lock = threading.Lock()
    expected = snapshot(model)
    with pytest.raises(QuenfoldError) as info:
        twinmaker(model)
    assert_coded(info.value, "PT_DCM_003")
    assert isinstance(info.value.__context__, TypeError)
    assert_same_state(model.state_dict(), expected)


def test_keyboard_interrupt_during_a_dense_copy_passes_unchanged():
    model = dense_net()
    model.stop = Interrupting()
    before = whole_state(model)
    with pytest.raises(KeyboardInterrupt) as info:
        twinmaker(model)
    assert info.value.__context__ is None
    assert_whole_state(model, before)


def test_failing_restore_reports_the_copy_failure_as_its_context(monkeypatch):
    def broken_attach(model, names):
        raise ValueError("restore failed")

    model = pruned_net("l1_unstructured")
    model.lock = threading.Lock()
    monkeypatch.setattr(twinmaker_module, "attach_pruning_masks", broken_attach)
    before = whole_state(model)
    with pytest.raises(ValueError, match="restore failed") as info:
        twinmaker(model)
    assert isinstance(info.value.__context__, TypeError)
    assert_whole_state(model, before)  # given back all the same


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
