"""Every public callable of the extension modules answers inspect.signature with its
declared parameters and shows a clean help(), like a function written in Python."""
import doctest
import importlib
import inspect
import pydoc

import pytest

# Module -> the public names it defines.
EXPORTS = {
    "quenfold.faultbook": {"QuenfoldError"},
    "quenfold.sieveknobs": {"SieveKnobs"},
    "quenfold.sievecore": {"kvq_update_mask"},
    "quenfold.pytorch.pruning_utils.sievemask": {"KvqPrune", "kvq_prune", "get_mask_map",
                                                  "align_ich_num"},
    "quenfold.pytorch.pruning_utils.ratecurve": {"PruningRateScheduler"},
    "quenfold.pytorch.pruning_utils.twinmaker": {"twinmaker"},
    "quenfold.pytorch.pruning_utils.maskrestore": {"maskrestore"},
    "quenfold.pytorch.net_analysis.flowwalker": {"FlowWalker"},
    "quenfold.tensorflow.net_analysis.layerscan": {
        "get_graph_from_model", "get_input_layer_ids", "get_output_layer_ids",
        "detect_only_once_visited_layer"},
    "quenfold.pytorch.modelgauge": {
        "get_model_info", "CModelStat", "CModelHook", "convert_leaf_modules_to_stat_tree",
        "correct_report_format", "calc_sparsity", "compute_conv2d_mac",
        "compute_convtranspose2d_mac", "compute_linear_mac", "compute_mac", "flatten"},
}

# Callables that have no docstring of their own, by design.
NO_DOC = {"QuenfoldError.__init__", "SieveKnobs.get_instance"}


def public_callables(module):
    """(qualified name, object) of the module's public functions and classes, and of
    each class's constructor and public methods, as a user reaches them."""
    found = []
    for name, obj in vars(module).items():
        if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__:
            continue
        found.append((name, obj))
        if isinstance(obj, type):
            for attr in vars(obj):
                member = getattr(obj, attr)
                if inspect.isroutine(member) and (attr == "__init__" or not attr.startswith("_")):
                    found.append((f"{name}.{attr}", member))
    return found


@pytest.mark.parametrize("module_name", sorted(EXPORTS))
def test_every_public_callable_has_a_signature_and_clean_help(module_name):
    module = importlib.import_module(module_name)
    callables = public_callables(module)
    assert {q for q, _ in callables if "." not in q} == EXPORTS[module_name]
    problems = []
    for qualname, obj in callables:
        try:
            inspect.signature(obj)
        except (ValueError, TypeError) as e:
            problems.append(f"{qualname}: no signature ({e})")
        text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
        for leak in ("pybind11", "partial(", "arg0"):
            if leak in text:
                problems.append(f"{qualname}: help shows {leak!r}")
        if (obj.__doc__ is None) != (qualname in NO_DOC):
            problems.append(f"{qualname}: docstring {'missing' if qualname not in NO_DOC else 'unexpected'}")
        # help() shows a base's docstring (torch's, Exception's) for a class without its own.
        if isinstance(obj, type) and not vars(obj).get("__doc__"):
            problems.append(f"{qualname}: help shows an inherited docstring")
        if not isinstance(obj, type):
            func = getattr(obj, "__func__", obj)
            if (func.__module__, func.__qualname__) != (module_name, qualname):
                problems.append(f"{qualname}: named {func.__module__}.{func.__qualname__}")
    module_help = pydoc.render_doc(module, renderer=pydoc.plaintext)
    assert "pybind11" not in module_help
    for name in EXPORTS[module_name]:
        obj = getattr(module, name)
        if not isinstance(obj, type):
            assert f"{name}{inspect.signature(obj)}" in module_help
    assert problems == []


SIGNATURES = [
    ("quenfold.faultbook", "QuenfoldError", "(error_code, message, *args)"),
    ("quenfold.faultbook", "QuenfoldError.__init__", "(self, error_code, message, *args)"),
    ("quenfold.sieveknobs", "SieveKnobs.get_instance", "()"),
    ("quenfold.sieveknobs", "SieveKnobs.set_sieveknobs",
     "(self, block_size, mac_group=1, peak_search='L1', dim=1)"),
    ("quenfold.sievecore", "kvq_update_mask", "(pruning_schedule, step_fn, weights)"),
    ("quenfold.pytorch.pruning_utils.sievemask", "KvqPrune",
     "(amount, block_size=0, mac_group=1, peak_search='L1', dim=-1)"),
    ("quenfold.pytorch.pruning_utils.sievemask", "KvqPrune.apply",
     "(module, name, amount, block_size, mac_group, peak_search, importance_scores=None)"),
    ("quenfold.pytorch.pruning_utils.sievemask", "KvqPrune.compute_mask",
     "(self, t, default_mask)"),
    ("quenfold.pytorch.pruning_utils.sievemask", "kvq_prune",
     "(module, name, amount, block_size=0, mac_group=1, peak_search='L1', "
     "importance_scores=None)"),
    ("quenfold.pytorch.pruning_utils.ratecurve", "PruningRateScheduler",
     "(pr_init=0.01, pr_final=0.9, epoch_start=0, nepochs=300)"),
    ("quenfold.pytorch.pruning_utils.twinmaker", "twinmaker", "(model, /)"),
    ("quenfold.pytorch.pruning_utils.maskrestore", "maskrestore",
     "(model, pruned_state_dict, strict=True)"),
    ("quenfold.pytorch.net_analysis.flowwalker", "FlowWalker", "(model, target_layer_types)"),
    ("quenfold.tensorflow.net_analysis.layerscan", "get_input_layer_ids", "(graph, /)"),
    ("quenfold.pytorch.modelgauge", "get_model_info",
     "(model: 'torch.nn.Module', input_size: 'Union[INPUT_SIZE_TYPE, None]' = None, "
     "input_data: 'Union[INPUT_DATA_TYPE, None]' = None, **kwargs) "
     "-> 'pd.core.frame.DataFrame'"),
    ("quenfold.pytorch.modelgauge", "CModelHook", "(model)"),
    ("quenfold.pytorch.modelgauge", "CModelHook._register_buffer", "(module)"),
]


@pytest.mark.parametrize("module_name, qualname, expected", SIGNATURES,
                         ids=[q for _, q, _ in SIGNATURES])
def test_signature_is_the_declared_one(module_name, qualname, expected):
    obj = importlib.import_module(module_name)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    assert str(inspect.signature(obj)) == expected


@pytest.mark.parametrize("module_name, qualname, first_line", [
    ("quenfold.pytorch.pruning_utils.twinmaker", "twinmaker", "Deep copy the model"),
    ("quenfold.pytorch.pruning_utils.ratecurve", "PruningRateScheduler.step",
     "Change a pruning rate gradually."),
    ("quenfold.pytorch.modelgauge", "flatten", "Flattens a nested array."),
    ("quenfold.tensorflow.net_analysis.layerscan", "get_graph_from_model", "Get graph from model"),
])
def test_help_shows_signature_then_docstring(module_name, qualname, first_line):
    obj = importlib.import_module(module_name)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    lines = pydoc.render_doc(obj, renderer=pydoc.plaintext).splitlines()
    name = qualname.rsplit(".", 1)[-1]
    start = next(i for i, line in enumerate(lines) if line.startswith(name + "("))
    assert lines[start] == name + str(inspect.signature(obj))
    assert lines[start + 1].strip() == first_line


def test_the_example_in_kvqprune_docstring_runs():
    from quenfold.pytorch.pruning_utils import sievemask

    runner = doctest.DocTestRunner()
    finder = doctest.DocTestFinder(recurse=False)
    for test in finder.find(sievemask.KvqPrune, globs=vars(sievemask)):
        runner.run(test)
    assert runner.summarize(verbose=False) == (0, 2)


def test_methods_bind_as_python_functions_do():
    from quenfold.pytorch.pruning_utils.ratecurve import PruningRateScheduler
    from quenfold.pytorch.pruning_utils.sievemask import KvqPrune

    step = PruningRateScheduler.__dict__["step"]
    scheduler = PruningRateScheduler(0.1, 0.5, 0, 10)
    bound = scheduler.step
    assert bound.__self__ is scheduler and bound.__func__ is step
    assert PruningRateScheduler.step is step
    assert bound(10) == step(scheduler, 10) == 0.5
    assert inspect.signature(bound) == inspect.signature(lambda epoch: None)

    # Stored on a class after its creation, it binds too.
    class Later:
        pr_init, pr_final, epoch_start, nepochs = 0.1, 0.5, 0, 10
    Later.step = step
    assert Later().step(10) == 0.5

    assert KvqPrune.apply.__self__ is KvqPrune
    assert KvqPrune.__abstractmethods__ == frozenset()
    assert repr(step).startswith("<function PruningRateScheduler.step at 0x")
