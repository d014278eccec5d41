from typing import Any

import torch

def maskrestore(
    model: torch.nn.Module, pruned_state_dict: dict[str, Any], strict: bool = True
) -> None: ...
