class PruningRateScheduler:
    pr_init: float
    pr_final: float
    epoch_start: int
    nepochs: int
    is_finished: bool
    def __init__(
        self,
        pr_init: float = 0.01,
        pr_final: float = 0.9,
        epoch_start: int = 0,
        nepochs: int = 300,
    ) -> None: ...
    def step(self, epoch: float) -> float: ...
