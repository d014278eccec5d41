"""The README's quick start runs as written and its installs name the source tree, so that
it cannot drift from the package."""
import ast
import pathlib
import re
import shlex
import tomllib

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
# pip options that take a value, which is then no package to install.
PIP_VALUE_OPTIONS = {"-c", "--constraint", "-r", "--requirement", "-i", "--index-url",
                     "--extra-index-url", "-f", "--find-links", "-C", "--config-settings"}


def quick_start():
    """The quick-start section's text and the number of its last line in the README."""
    text = README.read_text()
    start = text.index("\n## Quick start\n") + 1
    end = text.index("\n## ", start) + 1
    return text[start:end], text.count("\n", 0, end)


def snippet(calling):
    """The quick start's code block that calls `calling`."""
    blocks = [b for b in re.findall(r"```python\n(.*?)```", quick_start()[0], re.S)
              if f"{calling}(" in b]
    assert len(blocks) == 1
    return blocks[0]


def pip_installs(text):
    """What each `pip install` command in the text installs, as a list per command."""
    commands = []
    for command in re.findall(r"pip install ([^`#\n]*)", text):
        words, targets = iter(shlex.split(command)), []
        for word in words:
            if word in PIP_VALUE_OPTIONS:
                next(words)
            elif not word.startswith("-"):
                targets.append(word)
        commands.append(targets)
    return commands


def test_the_quick_start_opens_the_readme():
    section, last = quick_start()
    assert last <= 80, "the quick start must fit in the README's first screens"
    assert [".[torch]"] in pip_installs(section)
    assert len(re.findall(r"```python\n", section)) == 2


def test_every_pip_install_in_the_readme_installs_the_source_tree_with_existing_extras():
    # quenfold is on no package index: only the checkout it is run in can be installed.
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    extras = project["optional-dependencies"]
    commands = pip_installs(README.read_text())
    assert len(commands) >= 5  # the quick start's and the Installing section's
    for targets in commands:
        assert targets, "a pip install that installs nothing"
        for target in targets:
            path, chosen = re.fullmatch(r"([^\[]+)(?:\[(.*)\])?", target).groups()
            assert (ROOT / path).resolve() == ROOT, f"{target} is not the repository's root"
            assert set(filter(None, (chosen or "").split(","))) <= extras.keys(), target


def test_the_pytorch_snippet_prunes_every_layer_at_the_scheduled_rate(capsys):
    import torch
    namespace = {"__name__": "__main__"}
    exec(compile(snippet("kvq_prune"), "README.md", "exec"), namespace)
    layers = [m for m in namespace["model"].modules()
              if isinstance(m, (torch.nn.Conv2d, torch.nn.Linear))]
    assert len(layers) == 3
    for layer in layers:
        # The last scheduled rate, 0.75, in whole words: every layer fills whole groups.
        assert float((layer.weight_mask == 0).float().mean()) == 0.75
        assert torch.equal(layer.weight, layer.weight_orig * layer.weight_mask)
    table = capsys.readouterr().out
    assert "Current MAC" in table and "0.750" in table


def test_the_few_channels_caveat_gives_what_the_snippet_does_to_such_a_layer():
    import torch
    section, _ = quick_start()
    layer, percent, rate = re.search(
        r"a `(Conv2d\([\d, ]+\))` pruned as here: ([\d.]+) % zeros at the last rate, ([\d.]+)",
        section).groups()
    # The snippet as written, with that layer for its model and without the final table
    # (whose input fits the snippet's own model).
    tree = ast.parse(snippet("kvq_prune"))
    models = [s for s in tree.body
              if isinstance(s, ast.Assign) and ast.unparse(s.targets[0]) == "model"]
    assert len(models) == 1
    models[0].value = ast.parse(f"nn.Sequential(nn.{layer})", mode="eval").body
    tree.body = [s for s in tree.body if not ast.unparse(s).startswith("print(")]
    namespace = {"__name__": "__main__"}
    exec(compile(tree, "README.md", "exec"), namespace)
    assert namespace["rate"] == float(rate)
    (stem,) = namespace["model"]
    assert f"{100 * float((stem.weight_mask == 0).float().mean()):.1f}" == percent


def test_the_tensorflow_snippet_applies_its_masks_and_prints_each_kernel_s_sparsity(capsys):
    import tensorflow as tf
    from quenfold.sieveknobs import SieveKnobs

    namespace = {"__name__": "__main__"}
    knobs = SieveKnobs.get_instance()
    before = dict(vars(knobs))
    try:
        exec(compile(snippet("kvq_update_mask"), "README.md", "exec"), namespace)
    finally:
        vars(knobs).clear()
        vars(knobs).update(before)
    assert int(namespace["optimizer"].iterations) == 10
    lines = capsys.readouterr().out.splitlines()
    kernels = namespace["kernels"]
    assert len(lines) == len(kernels)
    for kernel, line in zip(kernels, lines):
        zeros = float(tf.reduce_mean(tf.cast(kernel == 0, tf.float32)))
        # Target 0.7 at step 10; the count of folded norms is truncated, so a little less.
        assert 0.65 < zeros <= 0.7
        layer = kernel.path.split("/")[-2]
        assert layer in line, "each line names the layer of its kernel"
        printed = float(re.search(r"(\d+(?:\.\d+)?) ?%", line).group(1)) / 100
        assert abs(printed - zeros) < 0.0006, line
