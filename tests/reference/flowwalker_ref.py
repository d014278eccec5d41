"""Literal, recursive transcription of the autograd graph walk, used as the oracle of
the differential tests (small graphs only: it recurses once per level)."""
import torch


def _has(obj, name):
    try:
        getattr(obj, name)
    except BaseException:
        return False
    return True


class RefFlowWalker:
    def __init__(self, model, target_layer_types):
        self.target_param_owner = {}
        for name, module in model.named_modules():
            if isinstance(module, target_layer_types):
                for p in module.parameters():
                    self.target_param_owner[id(p)] = (name, module)
        self.reset_state()

    def reset_state(self):
        self.seen_param_layers = set()
        self.seen_fn = set()
        self.seen_fn_name = set()

    def trace_back(self, var):
        self.reset_state()

        def scan_fn(fn):
            assert not torch.is_tensor(fn)
            if fn in self.seen_fn:
                return
            self.seen_fn.add(fn)
            self.seen_fn_name.add(type(fn).__name__)
            if _has(fn, "variable"):
                var = fn.variable
                if id(var) in self.target_param_owner:
                    name, layer = self.target_param_owner[id(var)]
                    self.seen_param_layers.add(name)
            if not _has(fn, "next_functions"):
                return
            for u in fn.next_functions:
                if u[0] is not None:
                    scan_fn(u[0])

        def scan_base_tensor(var):
            if not var.grad_fn:
                return
            scan_fn(var.grad_fn)

        if isinstance(var, tuple):
            for v in var:
                scan_base_tensor(v)
        else:
            scan_base_tensor(var)
        return self.seen_param_layers, self.seen_fn_name
