import importlib.metadata
import pathlib
import pkgutil
import re
import subprocess
import sys
import textwrap
import tomllib

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

import quenfold

ROOT = pathlib.Path(__file__).resolve().parent.parent

EXTENSION_MODULES = [
    "quenfold.faultbook",
    "quenfold.sieveknobs",
    "quenfold.sievecore",
    "quenfold.pytorch.pruning_utils.sievemask",
    "quenfold.pytorch.pruning_utils.ratecurve",
    "quenfold.pytorch.pruning_utils.twinmaker",
    "quenfold.pytorch.pruning_utils.maskrestore",
    "quenfold.pytorch.net_analysis.flowwalker",
    "quenfold.tensorflow.net_analysis.layerscan",
    "quenfold.pytorch.modelgauge",
]


def test_importing_the_package_loads_no_framework():
    code = ("import sys, quenfold, quenfold.faultbook, quenfold.sieveknobs; "
            "print(quenfold.__version__); "
            "print(sorted(m for m in ('torch', 'tensorflow', 'pandas', 'numpy') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    version, frameworks = out.stdout.split()
    assert frameworks == "[]"
    assert version == importlib.metadata.version("quenfold")


def test_a_plain_install_requires_no_framework():
    requirements = [Requirement(r) for r in importlib.metadata.requires("quenfold")]
    for req in requirements:
        if req.name in ("torch", "tensorflow", "tensorflow-cpu", "pandas", "numpy", "torchstat"):
            assert req.marker is not None and "extra" in str(req.marker), req
    extras = {str(req.marker) for req in requirements if req.name == "torch"}
    assert extras == {'extra == "torch"'}


def test_the_build_requirements_are_the_pinned_ones():
    # make builds in .venv with the versions of constraints.txt, a user's pip in an isolated
    # environment with those of pyproject.toml: both must build with the same tools.
    with open(ROOT / "pyproject.toml", "rb") as f:
        requires = [Requirement(r) for r in tomllib.load(f)["build-system"]["requires"]]
    pins = {}
    for line in (ROOT / "constraints.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            pin = Requirement(line)
            pins[canonicalize_name(pin.name)] = str(pin.specifier)
    assert requires
    for req in requires:
        assert str(req.specifier).startswith("=="), req
        assert pins.get(canonicalize_name(req.name)) == str(req.specifier), req


def test_the_shared_layers_copies_of_pybind11_internals_follow_the_pinned_pybind11():
    # The shared C++ layer mirrors two of pybind11's internals, which any release may change;
    # each place names the pybind11 it follows, so that moving the pin means checking them.
    with open(ROOT / "pyproject.toml", "rb") as f:
        requires = [Requirement(r) for r in tomllib.load(f)["build-system"]["requires"]]
    pin = next(str(r.specifier).removeprefix("==") for r in requires if r.name == "pybind11")
    followed = {path.name: re.findall(r"Follows pybind11 (\S+)'s internals", path.read_text())
                for path in (ROOT / "src" / "pyglue").glob("*.hpp")}
    assert {name: versions for name, versions in followed.items() if versions} == {
        "functions.hpp": [pin], "module.hpp": [pin]}


def test_every_extension_module_is_found_and_has_its_stub():
    package = pathlib.Path(quenfold.__file__).parent
    built = sorted(
        "quenfold." + ".".join(path.relative_to(package).with_suffix("").with_suffix("").parts)
        for path in package.rglob("*.so"))
    assert built == sorted(EXTENSION_MODULES)
    for name in EXTENSION_MODULES:
        stub = package.joinpath(*name.split(".")[1:]).with_suffix(".pyi")
        assert stub.is_file(), stub
    assert (package / "py.typed").is_file()


def test_the_stubs_match_the_built_modules():
    # The whole package: the stubs of the compiled modules and the annotations of the plain
    # ones. Run from the repository root so that mypy finds its settings and keeps its
    # cache in build/.
    modules = ["quenfold"] + [
        info.name for info in pkgutil.walk_packages(quenfold.__path__, "quenfold.")]
    assert set(EXTENSION_MODULES) < set(modules)
    out = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", "pyproject.toml",
         "--allowlist", "tests/stubtest_allowlist.txt", "quenfold"],
        cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stdout + out.stderr
    assert f"Success: no issues found in {len(modules)} modules" in out.stdout


def test_the_plain_modules_are_strictly_typed():
    sources = sorted(str(path.relative_to(ROOT)) for path in (ROOT / "src").rglob("*.py"))
    assert "src/quenfold/pytorch/pruning_utils/common.py" in sources
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", "pyproject.toml",
         "--cache-dir", "build/mypy_strict_cache", *sources],
        cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stdout + out.stderr


# A user's script, checked with `mypy --strict` against the installed package: every call
# into quenfold must be typed, the plain modules' functions as the compiled ones.
USER_SCRIPT = """
import torch

import quenfold
from quenfold.pytorch.modelgauge import get_model_info
from quenfold.pytorch.pruning_utils import generate_inputs, is_parallel
from quenfold.pytorch.pruning_utils.common import (
    attach_pruning_masks, collect_pruned_module_name, is_pruned_model, is_pruned_state_dict,
    remove_pruning_masks)
from quenfold.pytorch.pruning_utils.ratecurve import PruningRateScheduler
from quenfold.pytorch.pruning_utils.sievemask import kvq_prune
from quenfold.sieveknobs import SieveKnobs
from quenfold.tensorflow.net_analysis.graph import LayerGraph, LayerPosition, model_to_graph
from quenfold.tensorflow.net_analysis.layerscan import get_input_layer_ids


def prune(model: torch.nn.Module, epoch: int) -> tuple[tuple[str, str], ...]:
    rate: float = PruningRateScheduler(0.1, 0.5, 0, 10).step(epoch)
    for module in model.modules():
        if isinstance(module, (torch.nn.Conv2d, torch.nn.Linear)):
            kvq_prune(module, "weight", rate, block_size=8)
    assert is_pruned_model(model) and not is_parallel(model)
    names = collect_pruned_module_name(model.state_dict())
    remove_pruning_masks(model)
    attach_pruning_masks(model, names)
    pruned: bool = is_pruned_state_dict(model.state_dict())
    print(pruned, get_model_info(model, input_size=[(1, 3, 8, 8)]).shape, quenfold.__version__)
    return names


def layers(model: object) -> list[str]:
    SieveKnobs.get_instance().set_sieveknobs(16, 2)
    graph: LayerGraph = model_to_graph(model)
    graph.set_layer_ids_pos(get_input_layer_ids(graph), LayerPosition.INPUT)
    position: LayerPosition | None = graph.get_layer_pos("dense")
    inputs = generate_inputs(None, [(1, 4)], "cpu")
    print(position, inputs)
    return graph.layer_ids_at(LayerPosition.HIDDEN)
"""

# Misuse that the annotations must catch, each line with the error code mypy reports.
MISUSES = [
    ("is_pruned_model(torch.nn.Linear(2, 2).state_dict())", "arg-type"),
    ("flag: str = is_pruned_state_dict({})", "assignment"),
    ("attach_pruning_masks(torch.nn.Linear(2, 2), [('', 3)])", "list-item"),
    ("LayerGraph({}, [], (int,)).set_layer_ids_pos(['a'], 'input')", "arg-type"),
    ("ids: list[int] = model_to_graph(None).layer_ids_at(LayerPosition.OUTPUT)", "assignment"),
]


def test_a_strictly_typed_user_script_type_checks(tmp_path):
    misuse = "\n".join(["import torch", "from quenfold.pytorch.pruning_utils.common import *",
                        "from quenfold.tensorflow.net_analysis.graph import *"]
                       + [line for line, _ in MISUSES])
    (tmp_path / "user.py").write_text(textwrap.dedent(USER_SCRIPT))
    (tmp_path / "misuse.py").write_text(misuse + "\n")
    # As a user runs it: none of the project's settings, a cache of its own in build/.
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", "",
         "--cache-dir", str(ROOT / "build" / "mypy_user_cache"), "user.py", "misuse.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=600)
    errors = [line for line in out.stdout.splitlines() if ": error: " in line]
    found = sorted((line.split(":")[0], int(line.split(":")[1]), line.rsplit("[", 1)[-1].rstrip("]"))
                   for line in errors)
    expected = [("misuse.py", i, code) for i, (_, code) in enumerate(MISUSES, start=4)]
    assert found == expected, out.stdout + out.stderr
