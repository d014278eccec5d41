"""Time the breadth-first visit count on large random layer graphs: the work must grow
with candidates plus edges, not with candidates times edges."""
import random
import time

from quenfold.tensorflow.net_analysis.layerscan import detect_only_once_visited_layer


def layered_graph(n, fan_out, rng):
    adj = {i: [] for i in range(n)}
    for i in range(n - 1):
        adj[i] = [rng.randrange(i + 1, n) for _ in range(fan_out)]
    return adj


def main():
    rng = random.Random(0)
    for n in (10_000, 100_000, 400_000):
        adj = layered_graph(n, 3, rng)
        candidates = [i for i in range(n) if i % 2 == 0]
        start = time.perf_counter()
        inputs = detect_only_once_visited_layer(candidates, adj)
        elapsed = time.perf_counter() - start
        edges = 3 * (n - 1)
        print(f"{n:>7} layers, {edges:>8} edges, {len(candidates):>7} candidates: "
              f"{elapsed * 1e3:8.1f} ms ({elapsed / (n + edges) * 1e9:.0f} ns per layer+edge), "
              f"{len(inputs)} input layers")


if __name__ == "__main__":
    main()
