from typing import Any

import torch

class FlowWalker:
    target_param_owner: dict[int, tuple[str, torch.nn.Module]]
    seen_param_layers: set[str]
    seen_fn: set[Any]
    seen_fn_name: set[str]
    def __init__(
        self, model: torch.nn.Module, target_layer_types: type | tuple[type, ...]
    ) -> None: ...
    def reset_state(self) -> None: ...
    def trace_back(
        self, var: torch.Tensor | tuple[torch.Tensor, ...]
    ) -> tuple[set[str], set[str]]: ...
