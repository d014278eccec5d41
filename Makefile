# make demo: set up .venv, build and install quenfold, run the examples.
# make test: set up .venv, build and install quenfold, run the whole test suite
#            (the type stubs are checked against the built modules there too).
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
# The exact versions the project is tested with; pyproject.toml holds the ranges.
CONSTRAINTS := constraints.txt
# Development and CI builds treat compiler warnings as errors; a user's pip install does not.
BUILD_FLAGS := -C cmake.define.QUENFOLD_WERROR=ON
# The package is built in .venv itself, without pip's isolated build environment: the
# build tools' paths then stay the same from one build to the next, so that CMake's
# cache holds and a build recompiles only the sources that changed. That cache has a
# folder of its own, build/make/<wheel tag>/: a plain `pip install .` or `pip wheel .`
# of the checkout builds in pyproject.toml's build/<wheel tag>/ with the tools of its
# isolated environment, whose other paths would make the next build here start over.
BUILD_DIR := -C build-dir=build/make/{wheel_tag}
# CMake and Ninja come from constraints.txt too, whatever the machine has.
BUILD_TOOLS := cmake ninja
# pyproject.toml's requirements, one a line: the build system's, the package's own and
# those of the extras named after it. pip installs them from this list, so that setting
# up the environment never builds the package (only `make install` does).
REQUIREMENTS = $(PY) -c 'import sys, tomllib; \
  p = tomllib.load(open("pyproject.toml", "rb")); \
  extras = [r for e in sys.argv[1:] for r in p["project"]["optional-dependencies"][e]]; \
  print(*p["build-system"]["requires"], *p["project"]["dependencies"], *extras, sep="\n")'

.PHONY: demo test install bench clean

# The test environment: both frameworks, TensorFlow as its CPU-only distribution. The
# stamp re-runs the install only when the requirements or the constraints change.
$(VENV)/.deps: pyproject.toml $(CONSTRAINTS)
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip
	$(REQUIREMENTS) torch test > $(VENV)/requirements.txt
	$(PIP) install --quiet -c $(CONSTRAINTS) -r $(VENV)/requirements.txt $(BUILD_TOOLS) tensorflow-cpu
	touch $@

# The package itself is rebuilt every time, incrementally in build/make/<wheel tag>/,
# and installed as a regular (not editable) package: the tests import the installed one.
install: $(VENV)/.deps
	$(PIP) install --quiet --no-deps --no-build-isolation --force-reinstall $(BUILD_FLAGS) $(BUILD_DIR) .

demo: install
	@set -e; for script in examples/*.py; do \
	  echo "== $$script"; $(PY) $$script; \
	done

test: install
	$(PY) -m pytest $(PYTEST_ARGS)

# tensorflow-model-optimization declares absl-py~=1.2, which the tested TensorFlow
# environment has outgrown; it runs with absl-py 2, so it goes in without its
# declared requirements, the ones it uses installed beside it.
BENCH_NO_DEPS := tensorflow-model-optimization
bench: install
	$(REQUIREMENTS) torch test bench | grep -v '^$(BENCH_NO_DEPS)' > $(VENV)/requirements-bench.txt
	$(PIP) install --quiet -c $(CONSTRAINTS) -r $(VENV)/requirements-bench.txt tensorflow-cpu dm-tree scipy
	$(REQUIREMENTS) bench | grep '^$(BENCH_NO_DEPS)' | xargs $(PIP) install --quiet --no-deps
	@set -e; for script in benchmarks/*.py; do \
	  echo "== $$script"; $(PY) $$script; \
	done

clean:
	rm -rf build $(VENV)
