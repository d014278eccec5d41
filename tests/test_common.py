import copy

import pytest
import torch
from torch import nn
from torch.nn.utils import prune

import quenfold.pytorch.pruning_utils as pruning_utils
from pruned_models import (
    PRUNINGS,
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
from quenfold.pytorch.pruning_utils import common
from quenfold.pytorch.pruning_utils.common import (
    attach_pruning_masks,
    collect_pruned_module_name,
    is_parallel,
    is_pruned_model,
    is_pruned_state_dict,
    remove_pruning_masks,
)

CASES = [pytest.param(lambda how=how: pruned_net(how), id=how) for how in PRUNINGS]
CASES.append(pytest.param(pruned_linear, id="model_itself_pruned"))
CASES.append(pytest.param(hooked_net, id="user_hooks_among_pruning_hooks"))


def pruned_keys(state_dict):
    return [key for key in state_dict if key.endswith(("_orig", "_mask"))]


def test_is_parallel_is_the_package_function_and_knows_both_wrappers():
    assert is_parallel is pruning_utils.is_parallel
    ddp = nn.parallel.DistributedDataParallel.__new__(nn.parallel.DistributedDataParallel)
    for wrapper in (nn.DataParallel(dense_net()), ddp):
        assert is_parallel(wrapper)
    for other in (dense_net(), None, {"weight": 1}, nn.Sequential):
        assert not is_parallel(other)


@pytest.mark.parametrize("make", CASES)
def test_detection_of_pruned_models_and_dictionaries(make):
    model = make()
    state_dict = model.state_dict()
    assert is_pruned_model(model) and is_pruned_state_dict(state_dict)
    assert not is_pruned_model(dense_net()) and not is_pruned_state_dict(dense_net().state_dict())


@pytest.mark.parametrize(
    "state_dict, pruned",
    [
        ({}, False),
        ({"weight_orig": 1}, False),  # an orig without its mask
        ({"a.weight_mask": 1, "b.weight_orig": 1}, False),  # of different modules
        ({"_orig": 1, "_mask": 1}, False),  # no parameter name
        ({1: 2, "fc.kernel_orig": 0, "fc.kernel_mask": 0}, True),  # any parameter name
    ],
)
def test_state_dict_detection_edges(state_dict, pruned):
    before = dict(state_dict)
    assert is_pruned_state_dict(state_dict) is pruned
    assert state_dict == before


def test_collected_names_cover_every_pruned_parameter():
    names = collect_pruned_module_name(pruned_net("weight+bias+batchnorm").state_dict())
    assert sorted(names) == [("fc", "bias"), ("fc", "weight"), ("features.1", "weight")]
    assert collect_pruned_module_name(pruned_linear().state_dict()) == (("", "weight"),)


@pytest.mark.parametrize("make", CASES)
def test_remove_takes_the_masks_off_without_writing_any_tensor(make):
    model = make()
    state_dict = model.state_dict()  # aliases the model's tensors
    expected = snapshot(model)
    parameters = {id(p) for p in model.parameters()}

    remove_pruning_masks(model)

    assert_same_state(state_dict, expected)
    assert not is_pruned_model(model)
    assert not pruned_keys(model.state_dict()) and not pruned_attributes(model)
    # The unpruned values are the dense parameters, as the same objects (an optimizer's).
    assert {id(p) for p in model.parameters()} == parameters
    for key, value in model.state_dict().items():
        source = key + "_orig" if key + "_orig" in expected else key
        assert torch.equal(value, expected[source]), key
    copied = copy.deepcopy(model)
    assert not is_pruned_model(copied) and not pruned_attributes(copied)


@pytest.mark.parametrize("make", CASES)
def test_remove_then_attach_puts_back_the_same_objects(make):
    model = make()
    x = sample_input(model)
    expected_output = model(x)
    before = whole_state(model)
    names = collect_pruned_module_name(model.state_dict())

    remove_pruning_masks(model)
    attach_pruning_masks(model, names)

    # The same objects in the same order: parameters, buffers, hooks among the user's own.
    assert_whole_state(model, before)
    assert torch.equal(model(x), expected_output)


def test_a_non_persistent_mask_comes_back_non_persistent():
    model = pruned_net("l1_unstructured")
    conv = model.features[0]
    conv.register_buffer("weight_mask", conv._buffers.pop("weight_mask"), persistent=False)
    before = whole_state(model)
    remove_pruning_masks(model)
    attach_pruning_masks(model, (("features.0", "weight"),))
    assert_whole_state(model, before)


@pytest.mark.parametrize("raised", [KeyboardInterrupt, RuntimeError("stop")], ids=["interrupt", "error"])
@pytest.mark.parametrize("call", [1, 3], ids=["first", "third"])
def test_removal_is_all_or_nothing(raised, call):
    model = hooked_net()  # three masks
    before = whole_state(model)
    with pytest.raises(type(raised) if isinstance(raised, Exception) else raised):
        with raise_inside(common._take_off, "_taken_off.setdefault(module, {})[name] = taken", raised, call):
            remove_pruning_masks(model)
    assert_whole_state(model, before)


@pytest.mark.parametrize("make", CASES[:-1])  # dense targets have no user hooks and modes
def test_names_attach_to_two_dense_models_that_then_load_the_dictionary(make):
    source = make()
    x = sample_input(source)
    state_dict = source.state_dict()
    expected = snapshot(source)
    names = collect_pruned_module_name(state_dict)
    targets = []
    for _ in range(2):
        target = nn.Linear(8, 4) if isinstance(source, nn.Linear) else dense_net()
        with torch.no_grad():
            for tensor in target.state_dict().values():
                tensor.zero_()
        attach_pruning_masks(target, names)
        assert list(target.state_dict()) == list(state_dict)
        target.load_state_dict(state_dict)
        targets.append(target)

    assert_same_state(state_dict, expected)  # the dictionary was only read
    for target in targets:
        assert is_pruned_model(target)
        assert_same_state(target.state_dict(), expected)
        # The pruned attributes are right at once, not only after a forward pass.
        for key, tensor in pruned_attributes(source).items():
            assert torch.equal(pruned_attributes(target)[key], tensor), key
        assert torch.equal(target(x), source(x))
        assert not share_a_tensor(target, source)
    assert not share_a_tensor(*targets)


def test_attach_leaves_unknown_and_already_pruned_names_alone():
    model = pruned_net("l1_unstructured")
    expected = snapshot(model)
    hooks = list(model.features[0]._forward_pre_hooks.values())
    attach_pruning_masks(model, (("features.0", "weight"), ("nowhere", "weight"), ("fc", "kernel")))
    assert_same_state(model.state_dict(), expected)
    assert list(model.features[0]._forward_pre_hooks.values()) == hooks


def test_attach_after_the_module_changed_gives_a_fresh_mask():
    model = pruned_net("l1_unstructured")
    names = collect_pruned_module_name(model.state_dict())
    remove_pruning_masks(model)
    model.features[0].weight = nn.Parameter(torch.ones_like(model.features[0].weight))
    attach_pruning_masks(model, names)
    assert torch.equal(model.features[0].weight_mask, torch.ones_like(model.features[0].weight))
    assert torch.equal(model.features[0].weight_orig, torch.ones_like(model.features[0].weight))


def test_other_pre_hooks_keep_their_order():
    model = pruned_net("l1_unstructured")
    conv = model.features[0]
    calls = []
    conv.register_forward_pre_hook(lambda module, args: calls.append("after"))
    conv.register_forward_pre_hook(lambda module, args: calls.append("first"), prepend=True)
    order = list(conv._forward_pre_hooks)
    names = collect_pruned_module_name(model.state_dict())
    remove_pruning_masks(model)
    attach_pruning_masks(model, names)
    assert list(conv._forward_pre_hooks) == order
    model(net_input())
    assert calls == ["first", "after"]


def test_pruning_again_after_a_round_trip_combines_with_the_old_mask():
    model = pruned_net("l1_unstructured")
    kept = int(model.features[0].weight_mask.sum())
    names = collect_pruned_module_name(model.state_dict())
    remove_pruning_masks(model)
    attach_pruning_masks(model, names)
    prune.l1_unstructured(model.features[0], "weight", amount=0.5)
    assert int(model.features[0].weight_mask.sum()) == kept - round(kept * 0.5)
