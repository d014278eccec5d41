"""Small real models pruned in the ways a user prunes them, and comparisons of models."""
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
