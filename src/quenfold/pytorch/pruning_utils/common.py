"""Mask bookkeeping for models pruned through ``torch.nn.utils.prune``.

A pruned parameter ``<name>`` of a module is re-parametrised by PyTorch into the parameter
``<name>_orig`` (the unpruned values), the buffer ``<name>_mask`` and a forward pre-hook (a
``BasePruningMethod``) that recomputes the plain attribute ``<name>`` from the two before
every forward pass. The services below detect, take off and put back that
re-parametrisation for any parameter name, so that a pruned model can be deep-copied
without its masks and a dense model can take the masks a pruned state dictionary names.

None of them changes a dictionary it is given.
"""
from __future__ import annotations

import weakref
from collections.abc import Iterable, Mapping
from typing import Any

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
# very same objects back: the parameter object (an optimizer may hold it), the mask buffer
# (persistent or not), the pruning hook (with its history, e.g. a PruningContainer), and
# where each sat among the module's parameters, buffers and pre-hooks. Kept outside the
# module so that a deep copy of the dense model does not carry it, and weakly, so that it
# never keeps a model alive.
_taken_off: weakref.WeakKeyDictionary[torch.nn.Module, dict[str, _TakenOff]] = (
    weakref.WeakKeyDictionary()
)

# A module's parameters, buffers and pre-hooks, each as the keys in their order.
_KeyOrder = tuple[list[str], list[str], list[int]]


class _TakenOff:
    __slots__ = ("orig", "mask", "persistent", "pruned", "hooks", "kwargs_hooks", "order")

    def __init__(
        self,
        orig: torch.nn.Parameter | None,
        mask: torch.Tensor | None,
        persistent: bool,
        pruned: Any,
        hooks: dict[int, Any],
        kwargs_hooks: set[int],
        order: _KeyOrder,
    ) -> None:
        self.orig = orig
        self.mask = mask
        self.persistent = persistent
        self.pruned = pruned
        self.hooks = hooks
        self.kwargs_hooks = kwargs_hooks
        self.order = order


def _key_order(module: torch.nn.Module) -> _KeyOrder:
    """The order of the module's parameters, buffers and pre-hooks before any mask of it
    is taken off: each put-back restores it, whichever masks come back first."""
    return (list(module._parameters), list(module._buffers), list(module._forward_pre_hooks))


def _reorder(mapping: dict[Any, Any], order: list[Any]) -> None:
    """Reorder `mapping` in place: keys of `order` in that order, any others after them."""
    rank = {key: i for i, key in enumerate(order)}
    items = sorted(mapping.items(), key=lambda item: rank.get(item[0], len(rank)))
    mapping.clear()
    mapping.update(items)


def _pruned_names(module: torch.nn.Module) -> list[str]:
    """Names of the parameters of `module` itself that carry a pruning mask, in order."""
    names = []
    for key, value in module._parameters.items():
        if value is None or not key.endswith(_ORIG) or len(key) == len(_ORIG):
            continue
        name = key[: -len(_ORIG)]
        if module._buffers.get(name + _MASK) is not None:
            names.append(name)
    return names


def _pruning_hook_keys(module: torch.nn.Module, name: str) -> list[int]:
    return [
        key
        for key, hook in module._forward_pre_hooks.items()
        if isinstance(hook, prune.BasePruningMethod) and getattr(hook, "_tensor_name", None) == name
    ]


def _refresh_pruned_tensors(module: torch.nn.Module, incompatible_keys: Any) -> None:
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


def is_pruned_model(model: torch.nn.Module) -> bool:
    """True when some module of `model` carries a pruning mask (``<name>_orig`` and
    ``<name>_mask``, e.g. ``weight_orig`` and ``weight_mask``)."""
    return any(_pruned_names(module) for module in model.modules())


def _pruned_keys(state_dict: Mapping[str, Any]) -> tuple[tuple[str, str], ...]:
    """(module name, parameter name) of every ``<name>_orig``/``<name>_mask`` pair of a
    state dictionary, in the dictionary's order, without repeats."""
    found: dict[tuple[str, str], None] = {}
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


def is_pruned_state_dict(state_dict: Mapping[str, Any]) -> bool:
    """True when the dictionary holds at least one ``<name>_orig``/``<name>_mask`` pair."""
    return bool(_pruned_keys(state_dict))


def collect_pruned_module_name(state_dict: Mapping[str, Any]) -> tuple[tuple[str, str], ...]:
    """The pruned modules a state dictionary names: a tuple of (module path, parameter
    name) pairs, module path "" for the model itself. A tuple, so it can be handed to
    attach_pruning_masks any number of times."""
    return _pruned_keys(state_dict)


def _take_off(module: torch.nn.Module, name: str, order: _KeyOrder) -> _TakenOff:
    hook_keys = _pruning_hook_keys(module, name)
    taken = _TakenOff(
        orig=module._parameters[name + _ORIG],
        mask=module._buffers[name + _MASK],
        persistent=name + _MASK not in module._non_persistent_buffers_set,
        pruned=module.__dict__.get(name),
        hooks={key: module._forward_pre_hooks[key] for key in hook_keys},
        kwargs_hooks={key for key in hook_keys if module._forward_pre_hooks_with_kwargs.get(key)},
        order=order,
    )
    try:
        del module._parameters[name + _ORIG]
        del module._buffers[name + _MASK]
        module._non_persistent_buffers_set.discard(name + _MASK)
        module.__dict__.pop(name, None)
        for key in hook_keys:
            del module._forward_pre_hooks[key]
            module._forward_pre_hooks_with_kwargs.pop(key, None)
        # The unpruned values become the dense parameter, as the same object; nothing is
        # written into any tensor, so a state dictionary taken before keeps its values.
        module._parameters[name] = taken.orig
        _taken_off.setdefault(module, {})[name] = taken
    except BaseException:
        _reinstall(module, name, taken)
        raise
    return taken


def remove_pruning_masks(model: torch.nn.Module) -> None:
    """Take every pruning mask off `model` in place: each pruned ``<name>`` becomes a plain
    parameter again, holding the unpruned values of ``<name>_orig``; the ``<name>_mask``
    buffers and the pruning hooks go. A deep copy made afterwards carries no mask. No
    tensor is written to. All or nothing: when it fails, what it took off is put back."""
    done = []
    try:
        for module in list(model.modules()):
            order = _key_order(module)
            for name in _pruned_names(module):
                done.append((module, name, _take_off(module, name, order)))
    except BaseException:
        for module, name, taken in reversed(done):
            _reinstall(module, name, taken)
            _taken_off.get(module, {}).pop(name, None)
        raise


def _reinstall(module: torch.nn.Module, name: str, taken: _TakenOff) -> None:
    """Put the module's pruning of `name` back as _take_off found it, from any point of
    the taking off (plain dictionary writes, which nothing can intercept)."""
    if module._parameters.get(name) is taken.orig:
        del module._parameters[name]
    module._parameters[name + _ORIG] = taken.orig
    module._buffers[name + _MASK] = taken.mask
    if not taken.persistent:
        module._non_persistent_buffers_set.add(name + _MASK)
    if taken.pruned is not None:
        module.__dict__[name] = taken.pruned
    module._forward_pre_hooks.update(taken.hooks)
    for key in taken.kwargs_hooks:
        module._forward_pre_hooks_with_kwargs[key] = True
    parameters, buffers, hooks = taken.order
    _reorder(module._parameters, parameters)
    _reorder(module._buffers, buffers)
    _reorder(module._forward_pre_hooks, hooks)


def _put_back(module: torch.nn.Module, name: str, taken: _TakenOff) -> bool:
    """Re-install exactly what _take_off removed; False when the module has changed since."""
    if module._parameters.get(name) is not taken.orig:
        return False
    _reinstall(module, name, taken)
    return True


def _attach(module: torch.nn.Module, name: str) -> None:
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


def attach_pruning_masks(
    model: torch.nn.Module, pruned_module_name: Iterable[tuple[str, str]]
) -> None:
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
