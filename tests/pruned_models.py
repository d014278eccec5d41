"""Small real models pruned in the ways a user prunes them, and comparisons of models."""
import contextlib
import inspect
import sys

import torch
from torch import nn
from torch.nn.utils import prune

from quenfold.faultbook import QuenfoldError, error_codes
from quenfold.pytorch.pruning_utils.sievemask import kvq_prune


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(), nn.Conv2d(8, 16, 3, padding=1)
        )
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(16, 10)

    def forward(self, x):
        return self.fc(torch.flatten(self.pool(self.features(x)), 1))


def net_input():
    return torch.randn(2, 3, 8, 8, generator=torch.Generator().manual_seed(7))


def dense_net():
    torch.manual_seed(0)
    model = Net()
    # Non-trivial running statistics, so that buffers are compared too.
    with torch.no_grad():
        model.features[1].running_mean.uniform_(-1, 1)
        model.features[1].running_var.uniform_(0.5, 2)
    return model


def _l1_unstructured(model):
    prune.l1_unstructured(model.features[0], "weight", amount=0.5)


def _structured_and_random(model):
    prune.ln_structured(model.features[3], "weight", amount=0.25, n=2, dim=0)
    prune.random_unstructured(model.fc, "weight", amount=0.4)


def _weight_and_bias(model):
    prune.l1_unstructured(model.fc, "weight", amount=0.3)
    prune.l1_unstructured(model.fc, "bias", amount=0.5)
    prune.l1_unstructured(model.features[1], "weight", amount=0.5)  # a BatchNorm scale


def _iterative(model):
    # The second call turns the hook into a PruningContainer holding both methods.
    prune.l1_unstructured(model.features[3], "weight", amount=0.3)
    prune.random_structured(model.features[3], "weight", amount=0.25, dim=1)


def _global(model):
    parameters = [(model.features[0], "weight"), (model.features[3], "weight"), (model.fc, "weight")]
    prune.global_unstructured(parameters, pruning_method=prune.L1Unstructured, amount=0.6)


def _custom_mask(model):
    mask = (torch.arange(model.fc.weight.numel()) % 3 != 0).reshape(model.fc.weight.shape)
    prune.custom_from_mask(model.fc, "weight", mask)


def _kvq_blocks(model):
    kvq_prune(model.features[3], "weight", 0.5, 4, 2)
    kvq_prune(model.fc, "weight", 0.5, 8, 1, "L2")


def _kvq_elementwise_then_l1(model):
    kvq_prune(model.features[0], "weight", 0.3, 0)
    prune.l1_unstructured(model.features[0], "weight", amount=0.2)


PRUNINGS = {
    "l1_unstructured": _l1_unstructured,
    "ln_structured+random": _structured_and_random,
    "weight+bias+batchnorm": _weight_and_bias,
    "iterative_container": _iterative,
    "global_unstructured": _global,
    "custom_from_mask": _custom_mask,
    "kvq_blocks": _kvq_blocks,
    "kvq_elementwise_then_l1": _kvq_elementwise_then_l1,
}


def pruned_net(how):
    model = dense_net()
    torch.manual_seed(1)
    PRUNINGS[how](model)
    return model


def pruned_linear():
    """A model that is itself the pruned module: its keys are "weight_orig", "weight_mask"."""
    torch.manual_seed(0)
    model = nn.Linear(8, 4)
    prune.random_unstructured(model, "weight", amount=0.5)
    return model


def snapshot(model):
    """The state dictionary with every tensor cloned."""
    return {key: value.detach().clone() for key, value in model.state_dict().items()}


def assert_same_state(actual, expected):
    assert list(actual) == list(expected)
    for key in expected:
        assert torch.equal(actual[key], expected[key]), key


def pruned_attributes(model):
    """{(module path, name): tensor} of the attributes the pruning hooks compute."""
    found = {}
    for path, module in model.named_modules():
        for hook in module._forward_pre_hooks.values():
            if isinstance(hook, prune.BasePruningMethod):
                found[(path, hook._tensor_name)] = getattr(module, hook._tensor_name)
    return found


def all_tensors(model):
    tensors = list(model.state_dict(keep_vars=True).values())
    return tensors + list(pruned_attributes(model).values())


def share_a_tensor(a, b):
    pointers = {t.untyped_storage().data_ptr() for t in all_tensors(a) if t.numel()}
    return any(t.untyped_storage().data_ptr() in pointers for t in all_tensors(b) if t.numel())


def sample_input(model):
    return torch.randn(3, 8) if isinstance(model, nn.Linear) else net_input()


def assert_coded(error, code):
    """`error` is exactly QuenfoldError(code, error_codes[code]), raised without a cause."""
    assert type(error) is QuenfoldError
    assert str(error) == f"[{code}] {error_codes[code]}"
    assert (error._error_code, error._message, error._args) == (code, error_codes[code], [])
    assert error.__cause__ is None


def whole_state(model):
    """Everything a call may change on a model, to compare before and after with
    assert_whole_state: per module the identity of every attribute, parameter, buffer and
    hook (in order), the non-persistent buffer names and the training flag, and the values
    of the state dictionary and of every buffer. The objects are held, so no id is reused."""
    held = []

    def ids(mapping):
        held.extend(mapping.values())
        return [(key, id(value)) for key, value in mapping.items()]

    modules = {
        path: {
            "training": module.training,
            "attributes": dict(ids(vars(module))),  # their order means nothing
            "parameters": ids(module._parameters),
            "buffers": ids(module._buffers),
            "non_persistent": sorted(module._non_persistent_buffers_set),
            "forward_pre_hooks": ids(module._forward_pre_hooks),
            "with_kwargs": ids(module._forward_pre_hooks_with_kwargs),
            "load_pre_hooks": ids(module._load_state_dict_pre_hooks),
            "load_post_hooks": ids(module._load_state_dict_post_hooks),
        }
        for path, module in model.named_modules()
    }
    values = snapshot(model)
    values.update({"buffer " + name: b.detach().clone() for name, b in model.named_buffers()})
    return modules, values, held


def assert_whole_state(model, before):
    modules, values, _ = whole_state(model)
    assert modules == before[0]
    assert_same_state(values, before[1])


def versions(model):
    """The version counter of every tensor of the model: a write into one moves it."""
    tensors = list(model.state_dict(keep_vars=True).values()) + list(pruned_attributes(model).values())
    return [t._version for t in tensors]


@contextlib.contextmanager
def raise_inside(function, text, exc, call=1):
    """Raise `exc` in the `call`-th run of the Python `function`, just before its first line
    containing `text` runs: a Ctrl-C (or a failure) arriving at exactly that moment."""
    code = function.__code__
    lines, first = inspect.getsourcelines(function)
    target = first + next(i for i, line in enumerate(lines) if text in line)
    calls = 0
    reached = []

    def local(frame, event, arg):
        if event == "line" and frame.f_lineno == target:
            reached.append(True)
            raise exc
        return local

    def tracer(frame, event, arg):
        nonlocal calls
        if frame.f_code is code:
            calls += 1
            return local if calls == call else None
        return None

    sys.settrace(tracer)
    try:
        yield
    finally:
        sys.settrace(None)
        assert reached, f"{function.__name__} never reached {text!r}"


def hooked_net():
    """A pruned Net with user pre-hooks before and among its pruning hooks (one taking
    keyword arguments), two pruned parameters in one layer, and a layer in a mode of its own."""
    model = dense_net()
    torch.manual_seed(1)
    prune.l1_unstructured(model.fc, "weight", amount=0.3)
    model.fc.register_forward_pre_hook(lambda module, args: None)
    prune.l1_unstructured(model.fc, "bias", amount=0.5)
    model.fc.register_forward_pre_hook(lambda module, args, kwargs: None, prepend=True, with_kwargs=True)
    prune.ln_structured(model.features[3], "weight", amount=0.25, n=2, dim=0)
    model.features[1].eval()
    return model
