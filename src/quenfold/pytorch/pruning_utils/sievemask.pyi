from typing import TypeVar

import torch
from torch.nn.utils import prune

_M = TypeVar("_M", bound=torch.nn.Module)

class KvqPrune(prune.BasePruningMethod):
    PRUNING_TYPE: str
    pruning_rate: float
    block_size: int
    mac_group: int
    peak_search: str
    is_och_wise: bool
    dim: int
    def __init__(
        self,
        amount: float,
        block_size: int = 0,
        mac_group: int = 1,
        peak_search: str = "L1",
        dim: int = -1,
    ) -> None: ...
    def compute_mask(self, t: torch.Tensor, default_mask: torch.Tensor) -> torch.Tensor: ...
    # Its own parameters in place of the base method's *args/**kwargs.
    @classmethod
    def apply(  # type: ignore[override]
        cls,
        module: torch.nn.Module,
        name: str,
        amount: float,
        block_size: int,
        mac_group: int,
        peak_search: str,
        importance_scores: torch.Tensor | None = None,
    ) -> KvqPrune: ...

def kvq_prune(
    module: _M,
    name: str,
    amount: float,
    block_size: int = 0,
    mac_group: int = 1,
    peak_search: str = "L1",
    importance_scores: torch.Tensor | None = None,
) -> _M: ...
def get_mask_map(mask: torch.Tensor, block_size: int) -> torch.Tensor: ...
def align_ich_num(mask: torch.Tensor, block_size: int, pad_num: int) -> torch.Tensor: ...
