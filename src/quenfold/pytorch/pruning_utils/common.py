"""Mask bookkeeping for models pruned through ``torch.nn.utils.prune``.

A pruned parameter ``<name>`` of a module is re-parametrised by PyTorch into the parameter
``<name>_orig`` (the unpruned values), the buffer ``<name>_mask`` and a forward pre-hook (a
``BasePruningMethod``) that recomputes the plain attribute ``<name>`` from the two before
every forward pass. The services below detect, take off and put back that
re-parametrisation for any parameter name, so that a pruned model can be deep-copied
without its masks and a dense model can take the masks a pruned state dictionary names.

None of them changes a dictionary it is given.
"""
import weakref

import torch
from torch.nn.utils import prune

from . import is_parallel

__all__ = [
    "is_parallel",
    "is_pruned_model",
    "is_pruned_state_dict",
    "collect_pruned_module_name",
    "remove_pruning_masks",
    "attach_pruning_masks",
]

_ORIG = "_orig"
_MASK = "_mask"

# What remove_pruning_masks took off each module, so that attach_pruning_masks can put the
# very same objects back: the parameter object (an optimizer may hold it), the mask buffer,
# the pruning hook (with its history, e.g. a PruningContainer) at its place among the
# module's other pre-hooks. Kept outside the module so that a deep copy of the dense
# model does not carry it, and weakly, so that it never keeps a model alive.
_taken_off = weakref.WeakKeyDictionary()


class _TakenOff:
    __slots__ = ("orig", "mask", "pruned", "hooks", "hook_order", "kwargs_hooks")

    def __init__(self, orig, mask, pruned, hooks, hook_order, kwargs_hooks):
        self.orig = orig
        self.mask = mask
        self.pruned = pruned
        self.hooks = hooks
        self.hook_order = hook_order
        self.kwargs_hooks = kwargs_hooks


def _pruned_names(module):
    """Names of the parameters of `module` itself that carry a pruning mask, in order."""
    names = []
    for key, value in module._parameters.items():
        if value is None or not key.endswith(_ORIG) or len(key) == len(_ORIG):
            continue
        name = key[: -len(_ORIG)]
        if module._buffers.get(name + _MASK) is not None:
            names.append(name)
    return names


def _pruning_hook_keys(module, name):
    return [
        key
        for key, hook in module._forward_pre_hooks.items()
        if isinstance(hook, prune.BasePruningMethod) and getattr(hook, "_tensor_name", None) == name
    ]


def _refresh_pruned_tensors(module, incompatible_keys):
    """After a state dictionary is loaded, recompute each pruned attribute ``<name>`` from
    the loaded ``<name>_orig`` and ``<name>_mask``, as the pruning hook would at the next
    forward pass, so that the attribute never shows values from before the load."""
    del incompatible_keys
    for hook in list(module._forward_pre_hooks.values()):
        if not isinstance(hook, prune.BasePruningMethod):
            continue
        name = getattr(hook, "_tensor_name", None)
        if isinstance(name, str) and name in _pruned_names(module):
            setattr(module, name, hook.apply_mask(module))


def is_pruned_model(model):
    """True when some module of `model` carries a pruning mask (``<name>_orig`` and
    ``<name>_mask``, e.g. ``weight_orig`` and ``weight_mask``)."""
    return any(_pruned_names(module) for module in model.modules())


def _pruned_keys(state_dict):
    """(module name, parameter name) of every ``<name>_orig``/``<name>_mask`` pair of a
    state dictionary, in the dictionary's order, without repeats."""
    found = {}
    for key in state_dict:
        if not isinstance(key, str) or not key.endswith(_ORIG):
            continue
        stem = key[: -len(_ORIG)]
        if stem + _MASK not in state_dict:
            continue
        module_name, _, name = stem.rpartition(".")
        if name:
            found[(module_name, name)] = None
    return tuple(found)


def is_pruned_state_dict(state_dict):
    """True when the dictionary holds at least one ``<name>_orig``/``<name>_mask`` pair."""
    return bool(_pruned_keys(state_dict))


def collect_pruned_module_name(state_dict):
    """The pruned modules a state dictionary names: a tuple of (module path, parameter
    name) pairs, module path "" for the model itself. A tuple, so it can be handed to
    attach_pruning_masks any number of times."""
    return _pruned_keys(state_dict)


def _take_off(module, name):
    orig = module._parameters.pop(name + _ORIG)
    mask = module._buffers.pop(name + _MASK)
    module._non_persistent_buffers_set.discard(name + _MASK)
    pruned = module.__dict__.pop(name, None)
    hook_order = list(module._forward_pre_hooks)
    hooks = {}
    kwargs_hooks = set()
    for key in _pruning_hook_keys(module, name):
        hooks[key] = module._forward_pre_hooks.pop(key)
        if module._forward_pre_hooks_with_kwargs.pop(key, None):
            kwargs_hooks.add(key)
    # The unpruned values become the dense parameter, as the same object; nothing is
    # written into any tensor, so a state dictionary taken before keeps its values.
    module.register_parameter(name, orig)
    _taken_off.setdefault(module, {})[name] = _TakenOff(
        orig, mask, pruned, hooks, hook_order, kwargs_hooks
    )


def remove_pruning_masks(model):
    """Take every pruning mask off `model` in place: each pruned ``<name>`` becomes a plain
    parameter again, holding the unpruned values of ``<name>_orig``; the ``<name>_mask``
    buffers and the pruning hooks go. A deep copy made afterwards carries no mask. No
    tensor is written to."""
    for module in list(model.modules()):
        for name in _pruned_names(module):
            _take_off(module, name)


def _put_back(module, name, taken):
    """Re-install exactly what _take_off removed; False when the module has changed since."""
    if module._parameters.get(name) is not taken.orig:
        return False
    del module._parameters[name]
    module.register_parameter(name + _ORIG, taken.orig)
    module.register_buffer(name + _MASK, taken.mask)
    if taken.pruned is not None:
        setattr(module, name, taken.pruned)
    hooks = module._forward_pre_hooks
    hooks.update(taken.hooks)
    for key in taken.kwargs_hooks:
        module._forward_pre_hooks_with_kwargs[key] = True
    for key in taken.hook_order:
        if key in hooks:
            hooks.move_to_end(key)
    return True


def _attach(module, name):
    if name in _pruned_names(module):
        return
    taken = _taken_off.get(module, {}).pop(name, None)
    if taken is not None and _put_back(module, name, taken):
        return
    if not isinstance(module._parameters.get(name), torch.nn.Parameter):
        return
    # A fresh all-ones mask through PyTorch's own re-parametrisation; the values come with
    # the state dictionary loaded next, after which the pruned attribute is recomputed.
    prune.identity(module, name)
    if _refresh_pruned_tensors not in module._load_state_dict_post_hooks.values():
        module.register_load_state_dict_post_hook(_refresh_pruned_tensors)


def attach_pruning_masks(model, pruned_module_name):
    """Put pruning masks on the modules `pruned_module_name` names (the value of
    collect_pruned_module_name), in place, so that the model's state-dictionary keys
    match those of the dictionary it came from.

    A module that remove_pruning_masks took the masks off gets its own mask, hook and
    parameter objects back; any other named parameter gets a fresh all-ones mask of its
    own (so a model and its copy share no tensor). Names already pruned, and names the
    model has no parameter for, are left alone: loading the dictionary then reports
    those keys (or skips them when not strict).
    """
    for module_name, name in pruned_module_name:
        try:
            module = model.get_submodule(module_name)
        except AttributeError:
            continue
        _attach(module, name)
