"""get_model_info on a ResNet-50-sized network (built here, nothing downloaded), input
1x3x224x224, against one plain forward pass of the same model (the floor) and against a
MAC counter users pick instead (ptflops). Goal: within 1.5x of the plain forward pass.

Run with `make bench` (installs the `bench` extra)."""
import statistics
import time

import torch
import torch.nn as nn

from quenfold.pytorch.modelgauge import get_model_info


class Bottleneck(nn.Module):
    def __init__(self, in_c, mid_c, stride):
        super().__init__()
        out_c = mid_c * 4
        self.conv1 = nn.Conv2d(in_c, mid_c, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(mid_c)
        self.conv2 = nn.Conv2d(mid_c, mid_c, 3, stride=stride, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(mid_c)
        self.conv3 = nn.Conv2d(mid_c, out_c, 1, bias=False)
        self.bn3 = nn.BatchNorm2d(out_c)
        self.relu = nn.ReLU(inplace=True)
        self.downsample = None
        if stride != 1 or in_c != out_c:
            self.downsample = nn.Sequential(nn.Conv2d(in_c, out_c, 1, stride=stride, bias=False),
                                            nn.BatchNorm2d(out_c))

    def forward(self, x):
        identity = x if self.downsample is None else self.downsample(x)
        out = self.relu(self.bn1(self.conv1(x)))
        out = self.relu(self.bn2(self.conv2(out)))
        out = self.bn3(self.conv3(out))
        return self.relu(out + identity)


def resnet50(num_classes=1000):
    layers, in_c = [], 64
    for mid_c, blocks, stride in ((64, 3, 1), (128, 4, 2), (256, 6, 2), (512, 3, 2)):
        for i in range(blocks):
            layers.append(Bottleneck(in_c, mid_c, stride if i == 0 else 1))
            in_c = mid_c * 4
    return nn.Sequential(
        nn.Conv2d(3, 64, 7, stride=2, padding=3, bias=False), nn.BatchNorm2d(64),
        nn.ReLU(inplace=True), nn.MaxPool2d(3, stride=2, padding=1),
        *layers, nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(2048, num_classes))


def best_and_median(fn, repeat):
    fn()                                                   # warm-up
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def measure(model, x, repeat):
    with torch.no_grad():
        floor = best_and_median(lambda: model(x), repeat)
        gauge = best_and_median(lambda: get_model_info(model, input_data=[x]), repeat)
        sized = best_and_median(lambda: get_model_info(model, [(1, 3, 224, 224)]), repeat)
        try:
            from ptflops import get_model_complexity_info
        except ImportError:
            other = None
        else:
            other = best_and_median(lambda: get_model_complexity_info(
                model, (3, 224, 224), as_strings=False, print_per_layer_stat=False,
                verbose=False, backend="pytorch"), repeat)
    rows = [("plain forward pass (floor)", floor),
            ("get_model_info, input_data", gauge),
            ("get_model_info, input_size", sized)]
    if other is not None:
        rows.append(("ptflops get_model_complexity_info", other))
    for name, (best, median) in rows:
        print(f"  {name:36s} {best * 1e3:8.1f} ms {median * 1e3:8.1f} ms   "
              f"x{best / floor[0]:.2f} / x{median / floor[1]:.2f} of the floor")
    ratio = gauge[0] / floor[0]
    print(f"  get_model_info / plain forward (best): {ratio:.2f}x (goal 1.5x): "
          f"{'met' if ratio <= 1.5 else 'NOT met'}")


def main():
    torch.manual_seed(0)
    model = resnet50().eval()
    x = torch.rand(1, 3, 224, 224)
    repeat = 15
    params = sum(p.numel() for p in model.parameters())
    table = get_model_info(model, [(1, 3, 224, 224)])
    print(f"ResNet-50-sized model: {params:,} parameters, {len(table) - 1} measured layers, "
          f"{table['Baseline MAC'].iloc[-1]} MACs; input 1x3x224x224, no_grad; "
          f"best / median of {repeat} runs")
    default_threads = torch.get_num_threads()
    for threads in sorted({1, default_threads}):
        torch.set_num_threads(threads)
        print(f"{threads} intra-op thread(s):")
        measure(model, x, repeat)
    torch.set_num_threads(default_threads)


if __name__ == "__main__":
    main()
