import collections
import random
import subprocess
import sys

import pytest
import torch
from torch import nn

from quenfold.pytorch.net_analysis.flowwalker import FlowWalker
from reference.flowwalker_ref import RefFlowWalker


# ---------------------------------------------------------------- real models


class Block(nn.Module):
    """A target container: a parameter of its own and a Linear inside."""

    def __init__(self):
        super().__init__()
        self.scale = nn.Parameter(torch.ones(4))
        self.lin = nn.Linear(4, 4)

    def forward(self, x):
        return self.lin(x) * self.scale


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.frozen = nn.Linear(3, 4).requires_grad_(False)
        self.block = Block()
        self.head = nn.Linear(4, 2)
        self.offset = nn.Parameter(torch.zeros(2))

    def forward(self, x):
        return self.head(self.block(self.frozen(x))) + self.offset


@pytest.fixture
def net():
    torch.manual_seed(0)
    return Net()


@pytest.mark.parametrize(
    "targets, expected",
    [
        (nn.Linear, {"block.lin", "head"}),  # the frozen Linear has no gradient node
        ((Block, nn.Linear), {"block", "block.lin", "head"}),
        (Block, {"block"}),  # the inner Linear's parameters belong to its only target
        (Net, {""}),  # the model itself, under the empty name
        ((Net, nn.Linear), {"", "block.lin", "head"}),  # scale and offset stay with the model
        (nn.Conv2d, set()),
    ],
)
def test_reached_target_layers_follow_the_innermost_owner(net, targets, expected):
    walker = FlowWalker(net, targets)
    out = net(torch.randn(2, 3))
    layers, names = walker.trace_back(out)
    assert layers == expected
    assert (layers, names) == RefFlowWalker(net, targets).trace_back(out)
    assert "AccumulateGrad" in names


def test_owner_map_keys_parameter_ids(net):
    walker = FlowWalker(net, (Block, nn.Linear))
    owners = walker.target_param_owner
    assert owners[id(net.block.lin.weight)] == ("block.lin", net.block.lin)
    assert owners[id(net.block.scale)] == ("block", net.block)
    assert id(net.offset) not in owners
    assert len(owners) == 2 + 2 + 1 + 2  # frozen, block.lin, scale, head


def test_shared_parameter_belongs_to_the_later_module():
    first, second = nn.Linear(3, 3, bias=False), nn.Linear(3, 3, bias=False)
    second.weight = first.weight
    model = nn.Sequential(first, nn.ReLU(), second)
    walker = FlowWalker(model, nn.Linear)
    assert walker.target_param_owner[id(first.weight)] == ("2", second)
    # Only the first layer runs, yet its (shared) weight is reported under the later name.
    assert walker.trace_back(first(torch.randn(1, 3)))[0] == {"2"}


class TwoHeads(nn.Module):
    def __init__(self):
        super().__init__()
        self.trunk = nn.Linear(3, 4)
        self.left = nn.Linear(4, 2)
        self.right = nn.Linear(4, 2)

    def forward(self, x):
        h = torch.relu(self.trunk(x))
        return self.left(h), self.right(h)


Pair = collections.namedtuple("Pair", "a b")


@pytest.mark.parametrize("wrap", [tuple, lambda outs: Pair(*outs)], ids=["tuple", "namedtuple"])
def test_tuple_of_outputs_sharing_nodes_is_walked_as_one(wrap):
    model = TwoHeads()
    left, right = model(torch.randn(2, 3))
    walker = FlowWalker(model, nn.Linear)
    single = []
    for t in (left, right):
        walker.trace_back(t)
        single.append(walker.seen_fn)
    layers, names = walker.trace_back(wrap((left, right)))
    assert layers == {"trunk", "left", "right"}
    assert walker.seen_fn == single[0] | single[1]  # shared trunk nodes visited once
    assert len(walker.seen_fn) < len(single[0]) + len(single[1])
    assert (layers, names) == RefFlowWalker(model, nn.Linear).trace_back((left, right))


@pytest.mark.parametrize(
    "var",
    [torch.ones(2), nn.Parameter(torch.ones(2)), (), (torch.ones(2), torch.zeros(1))],
    ids=["plain tensor", "leaf parameter", "empty tuple", "tuple of leaves"],
)
def test_nothing_to_walk_gives_two_empty_sets(var):
    walker = FlowWalker(nn.Linear(2, 2), nn.Linear)
    assert walker.trace_back(var) == (set(), set())


def test_a_list_is_not_unpacked():
    model = nn.Linear(2, 2)
    walker = FlowWalker(model, nn.Linear)
    with pytest.raises(AttributeError, match="grad_fn"):
        walker.trace_back([model(torch.ones(2))])


def test_returned_pair_holds_the_instance_sets_and_never_changes_afterwards():
    model = TwoHeads()
    left, right = model(torch.randn(1, 3))
    walker = FlowWalker(model, nn.Linear)
    first = walker.trace_back(left)
    assert first[0] is walker.seen_param_layers and first[1] is walker.seen_fn_name
    kept = (set(first[0]), set(first[1]))
    second = walker.trace_back(right)
    assert first == kept and first[0] is not second[0]
    assert second[0] == {"trunk", "right"}
    walker.reset_state()
    assert second[0] == {"trunk", "right"} and walker.seen_param_layers == set()
    assert walker.seen_fn == set() and walker.seen_fn_name == set()


def test_trace_back_and_constructor_call_reset_state_on_the_instance():
    calls = []

    class Counting(FlowWalker):
        def reset_state(self):
            calls.append("reset")
            super().reset_state()

    model = nn.Linear(2, 2)
    walker = Counting(model, nn.Linear)
    walker.trace_back(var=model(torch.ones(2)))
    assert calls == ["reset", "reset"]
    assert FlowWalker(model=model, target_layer_types=nn.Linear).seen_fn == set()


class Pairs:
    def __init__(self, items):
        self.items = items

    def named_modules(self):
        return iter(self.items)


@pytest.mark.parametrize(
    "model, targets, error, text",
    [
        (object(), nn.Linear, AttributeError, "named_modules"),
        (nn.Linear(2, 2), 5, TypeError, "isinstance"),
        (Pairs([("a", nn.Linear(1, 1), 0)]), nn.Linear, ValueError, "too many values"),
        (Pairs([("a",)]), nn.Linear, ValueError, "not enough values"),
        (Pairs([7]), nn.Linear, TypeError, "cannot unpack non-iterable int"),
    ],
)
def test_constructor_failures(model, targets, error, text):
    with pytest.raises(error, match=text):
        FlowWalker(model, targets)


def test_200000_deep_chain_walks_without_exhausting_any_stack():
    lin = nn.Linear(1, 1)
    y = lin(torch.ones(1))
    walker = FlowWalker(nn.Sequential(lin), nn.Linear)
    walker.trace_back(y)
    base = len(walker.seen_fn)
    # Every link is kept so that the chain can be released one link at a time, head
    # first: once Python has touched the nodes of a chain this deep, torch frees it
    # recursively, which would overflow the C stack if the head went first alone.
    links = [y]
    try:
        for _ in range(200_000):
            y = y + 1
            links.append(y)
        layers, names = walker.trace_back(y)
        assert layers == {"0"}  # the parameters sit at the very bottom of the chain
        assert len(walker.seen_fn) == base + 200_000
        assert {"AddBackward0", "AccumulateGrad"} <= names
    finally:
        walker.reset_state()
        del y
        while links:
            links.pop()


# ---------------------------------------------------------------- fake graphs
# Plain Python nodes that log every read of `next_functions`, so the visit order and
# the point of failure are visible and can be compared with the recursive walk.


class Raw:
    """An element of next_functions put there as is (not as a (node, index) pair)."""

    def __init__(self, value):
        self.value = value


class Node:
    def __init__(self, log, label, children=(), variable=None):
        self.log, self.label, self.children = log, label, list(children)
        if variable is not None:
            self.variable = variable

    @property
    def next_functions(self):
        self.log.append(self.label)
        return tuple(c.value if isinstance(c, Raw) else (c, 0) for c in self.children)


class Leaf:  # a node without children; a class name of its own
    def __init__(self, variable):
        self.variable = variable


class Exploding:
    """Attribute reads fail with exceptions of any class: they count as absent."""

    class Boom(BaseException):
        pass

    @property
    def variable(self):
        raise Exploding.Boom()

    @property
    def next_functions(self):
        raise RuntimeError("no children here")


class Holder:
    def __init__(self, grad_fn):
        self.grad_fn = grad_fn


def _walk_both(model, targets, var):
    """The walk of both implementations: (result or exception type, sets) of each."""
    outcomes = []
    for cls in (FlowWalker, RefFlowWalker):
        walker = cls(model, targets)
        log = var.log if hasattr(var, "log") else None
        if log is not None:
            log.clear()
        try:
            result = walker.trace_back(var)
        except Exception as exc:  # the same failure is expected of both
            result = type(exc)
        outcomes.append((result, walker.seen_param_layers, walker.seen_fn_name,
                         len(walker.seen_fn), list(log) if log is not None else None))
    return outcomes


class FakeModel(nn.Module):
    def __init__(self):
        super().__init__()
        self.a = nn.Linear(1, 1)
        self.b = nn.Linear(1, 1)


def _random_graph(rng, model, size, faults):
    log = []
    params = [model.a.weight, model.a.bias, model.b.weight, torch.ones(1)]
    nodes = [Leaf(rng.choice(params)) for _ in range(3)]
    for label in range(size):
        children = [rng.choice(nodes) if rng.random() < 0.85 else None
                    for _ in range(rng.randrange(4))]
        nodes.append(Node(log, label, children,
                          rng.choice(params) if rng.random() < 0.2 else None))
    # Back edges make cycles: the visited test must stop them.
    nodes[3].children.append(nodes[-1])
    root = Node(log, "root", [nodes[-1], Exploding(), nodes[len(nodes) // 2]])
    reached, todo = [], [root]
    while todo:
        node = todo.pop()
        if isinstance(node, Node) and node not in reached:
            reached.append(node)
            todo.extend(node.children)
    for fault in faults:  # a bad element in a node that the walk reaches
        victim = rng.choice(reached[1:])
        victim.children.insert(rng.randrange(len(victim.children) + 1), fault)
    holder = Holder(root)
    holder.log = log
    return holder


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize(
    "faults, outcome",
    [((), tuple), ((Raw(5),), TypeError), ((torch.ones(1),), AssertionError)],
    ids=["sound", "unindexable", "tensor"],
)
def test_visit_order_and_failure_point_match_the_recursive_walk(seed, faults, outcome):
    model = FakeModel()
    var = _random_graph(random.Random(seed), model, 60, faults)
    ours, ref = _walk_both(model, (nn.Linear,), var)
    assert ours == ref
    assert (type(ours[0]) if outcome is tuple else ours[0]) is outcome


def test_failures_carry_the_interpreter_errors():
    model = FakeModel()
    log = []
    tensor_node = Holder(Node(log, "r", [torch.ones(1)]))
    with pytest.raises(AssertionError) as info:
        FlowWalker(model, nn.Linear).trace_back(tensor_node)
    assert info.value.args == ()
    with pytest.raises(TypeError, match="not subscriptable"):
        FlowWalker(model, nn.Linear).trace_back(Holder(Node(log, "r", [Raw(5)])))


def test_walk_sets_after_a_failure_hold_what_was_gathered():
    model = FakeModel()
    log = []
    good = Node(log, "good", [Leaf(model.b.weight)])
    root = Node(log, "root", [good, Raw(5), Leaf(model.a.weight)])
    walker = FlowWalker(model, nn.Linear)
    with pytest.raises(TypeError):
        walker.trace_back(Holder(root))
    assert walker.seen_param_layers == {"b"}  # "a" lies after the failing element
    assert walker.seen_fn_name == {"Node", "Leaf"} and len(walker.seen_fn) == 3


def test_assertion_is_skipped_under_optimisation():
    code = (
        "import torch\n"
        "from quenfold.pytorch.net_analysis.flowwalker import FlowWalker\n"
        "class H: pass\n"
        "h = H(); h.grad_fn = torch.ones(1)\n"
        "print(sorted(FlowWalker(torch.nn.Linear(1, 1), torch.nn.Linear).trace_back(h)[1]))\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         check=True)
    assert out.stdout.strip() == "['Tensor']"
