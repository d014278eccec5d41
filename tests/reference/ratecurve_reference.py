"""Plain-Python transcription of the cubic pruning-rate schedule, the oracle of the tests."""


class PruningRateSchedulerReference:
    def __init__(self, pr_init=0.01, pr_final=0.9, epoch_start=0, nepochs=300):
        self.pr_init = pr_init
        self.pr_final = pr_final
        self.epoch_start = epoch_start
        self.nepochs = nepochs
        self.is_finished = False

    def step(self, epoch):
        delta = epoch - self.epoch_start
        if delta < 0:
            return 0
        if delta >= self.nepochs:
            self.is_finished = True
            delta = self.nepochs
        pr_target = self.pr_final + (self.pr_init - self.pr_final) * (1 - delta / self.nepochs) ** 3
        pr = self.pr_init if self.pr_init > pr_target else pr_target
        return self.pr_final if self.pr_final < pr else pr
