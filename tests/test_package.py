import importlib.metadata
import pathlib
import subprocess
import sys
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
    # Run from the repository root so that mypy finds its settings and keeps its cache in build/.
    out = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", "pyproject.toml",
         "--allowlist", "tests/stubtest_allowlist.txt", *EXTENSION_MODULES],
        cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stdout + out.stderr
