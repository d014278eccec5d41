"""Time FlowWalker.trace_back on deep and wide autograd graphs, against the same steps
written in Python with an explicit stack (a recursive walk cannot go this deep)."""
import time

import torch
from torch import nn

from quenfold.pytorch.net_analysis.flowwalker import FlowWalker


def python_walk(var, owners):
    """The same steps as trace_back (every attribute test and read), in Python."""
    seen, names, layers = set(), set(), set()

    def enter(fn):
        assert not torch.is_tensor(fn)
        if fn in seen:
            return None
        seen.add(fn)
        names.add(type(fn).__name__)
        if hasattr(fn, "variable") and id(fn.variable) in owners:
            layers.add(owners[id(fn.variable)][0])
        return iter(fn.next_functions) if hasattr(fn, "next_functions") else None

    stack = [enter(var.grad_fn)]
    while stack:
        u = next(stack[-1], None)
        if u is None:
            stack.pop()
        elif u[0] is not None:
            children = enter(u[0])
            if children is not None:
                stack.append(children)
    return len(seen)


def best_of(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def deep_chain(depth, links):
    lin = nn.Linear(4, 4)
    y = lin(torch.ones(4))
    links.append(y)
    for _ in range(depth):
        y = y + 1
        links.append(y)
    return nn.Sequential(lin), y


def wide_model(width):
    layers = nn.ModuleList(nn.Linear(4, 4) for _ in range(width))
    x = torch.ones(4)
    return layers, sum(layer(x) for layer in layers)


def main():
    for depth in (50_000, 200_000):
        links = []
        model, y = deep_chain(depth, links)
        walker = FlowWalker(model, nn.Linear)
        t_ours = best_of(lambda: walker.trace_back(y))
        nodes = len(walker.seen_fn)
        owners = walker.target_param_owner
        walker.reset_state()  # the same live objects for both (the collector walks them)
        t_py = best_of(lambda: python_walk(y, owners))
        print(f"chain of {nodes:>7} nodes: trace_back {t_ours * 1e3:7.1f} ms "
              f"({t_ours / nodes * 1e6:.2f} us/node), Python stack walk {t_py * 1e3:7.1f} ms")
        walker.reset_state()
        del y
        while links:  # release head first (torch frees a touched deep chain recursively)
            links.pop()
    for width in (1_000, 10_000):
        model, y = wide_model(width)
        walker = FlowWalker(model, nn.Linear)
        t_ours = best_of(lambda: walker.trace_back(y))
        print(f"{width:>6} parallel Linear layers ({len(walker.seen_fn)} nodes): trace_back "
              f"{t_ours * 1e3:7.1f} ms, {len(walker.seen_param_layers)} layers reached")


if __name__ == "__main__":
    main()
