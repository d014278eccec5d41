"""The README's quick start runs as written, so that it cannot drift from the package."""
import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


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


def test_the_quick_start_opens_the_readme():
    section, last = quick_start()
    assert last <= 80, "the quick start must fit in the README's first screens"
    assert 'pip install "quenfold[torch]"' in section
    assert len(re.findall(r"```python\n", section)) == 2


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


def test_the_tensorflow_snippet_applies_its_masks_in_the_training_step():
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
    for kernel in namespace["kernels"]:
        # Target 0.7 at step 10; the count of folded norms is truncated, so a little less.
        assert 0.65 < float(tf.reduce_mean(tf.cast(kernel == 0, tf.float32))) <= 0.7
