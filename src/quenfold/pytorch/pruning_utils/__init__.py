"""PyTorch pruning utilities and the services they share.

This package module imports torch; ``import quenfold`` alone does not.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, List, Tuple, Union, cast

import torch

if TYPE_CHECKING:
    from torch.types import Device

# The forms that the statistics entry accepts for its forward inputs.
INPUT_SIZE_TYPE = List[Tuple[int, ...]]
INPUT_DATA_TYPE = Union[List[torch.Tensor], Dict[str, torch.Tensor]]

_PARALLEL_WRAPPERS = (torch.nn.parallel.DataParallel, torch.nn.parallel.DistributedDataParallel)


def is_parallel(model: object) -> bool:
    """True for a DataParallel or DistributedDataParallel wrapper."""
    return isinstance(model, _PARALLEL_WRAPPERS)


def _to_device(value: Any, device: Device) -> Any:
    return value.to(device) if torch.is_tensor(value) else value


def generate_inputs(
    input_data: INPUT_DATA_TYPE | None, input_size: INPUT_SIZE_TYPE | None, device: Device
) -> INPUT_DATA_TYPE:
    """The forward arguments of a model, on `device`.

    With `input_size` (a list of shapes): one random tensor per shape, as a list of
    positional arguments. Otherwise `input_data` (a list of positional arguments or a
    dict of keyword arguments) with its tensors moved to `device`; the given container
    is not changed.
    """
    if input_size is not None:
        return [torch.rand(*size, device=device) for size in input_size]
    if isinstance(input_data, dict):
        return {key: _to_device(value, device) for key, value in input_data.items()}
    # Without `input_size` the caller gives `input_data` (None fails here, as iteration).
    return [_to_device(value, device) for value in cast(List[Any], input_data)]
