"""`make` and a plain pip build of the checkout keep their CMake build folders apart.

A CMake build folder remembers the paths of the tools that configured it. `make` builds
with the tools in .venv, a plain `pip install .` or `pip wheel .` with those of pip's
isolated environment, so a build in a folder the other one used starts over.
"""
import pathlib
import shlex
import shutil
import subprocess

import pytest
from scikit_build_core.format import format_template, pyproject_format
from scikit_build_core.settings.skbuild_read_settings import SettingsReader

ROOT = pathlib.Path(__file__).resolve().parent.parent
WHEEL_TAG = "cp311-cp311-linux_x86_64"  # any tag: both builds on one machine get the same


def dry_run(target):
    """The commands `make <target>` would run, split into words; nothing is run."""
    if shutil.which("make") is None:
        pytest.skip("make is not installed")
    out = subprocess.run(["make", "-n", target], cwd=ROOT, capture_output=True, text=True,
                         check=True).stdout
    return [shlex.split(line) for line in out.splitlines() if line.strip()]


def config_settings(words):
    """The -C/--config-settings of a pip command line, as pip hands them to the backend."""
    settings = {}
    words = iter(words)
    for word in words:
        if word in ("-C", "--config-settings"):
            value = next(words)
        elif word.startswith("--config-settings="):
            value = word.removeprefix("--config-settings=")
        elif word.startswith("-C"):
            value = word.removeprefix("-C")
        else:
            continue
        key, _, val = value.partition("=")
        settings.setdefault(key, []).append(val)
    return {key: vals[0] if len(vals) == 1 else vals for key, vals in settings.items()}


def build_folder(settings):
    """The folder scikit-build-core builds in for these config settings (None: a temporary one)."""
    resolved = SettingsReader.from_file(ROOT / "pyproject.toml", settings, state="wheel",
                                        env={}).settings
    if not resolved.build_dir:
        return None
    values = {**pyproject_format(settings=resolved, state="wheel", name="quenfold"),
              "wheel_tag": WHEEL_TAG}
    return (ROOT / format_template(resolved.build_dir, values, key="build-dir")).resolve()


def test_make_builds_in_a_folder_of_its_own_that_make_clean_removes():
    builds = [words for words in dry_run("install")
              if "install" in words and words[-1] == "."]
    assert len(builds) == 1, builds
    make_folder = build_folder(config_settings(builds[0]))
    # A lasting folder, or every `make` would compile all ten modules again.
    assert make_folder is not None
    assert make_folder != build_folder({}), "a plain pip build of the checkout uses it too"
    removed = [ROOT / path for words in dry_run("clean") if words[:2] == ["rm", "-rf"]
               for path in words[2:]]
    assert any(make_folder.is_relative_to(path.resolve()) for path in removed), \
        "make clean leaves it"
