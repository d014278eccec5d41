from typing import TypeVar

import torch

_M = TypeVar("_M", bound=torch.nn.Module)

def twinmaker(model: _M, /) -> _M: ...
