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

.PHONY: demo test install bench clean

# The test environment: both frameworks, TensorFlow as its CPU-only distribution. The
# stamp re-runs the install only when the requirements or the constraints change.
$(VENV)/.deps: pyproject.toml $(CONSTRAINTS)
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip
	$(PIP) install --quiet -c $(CONSTRAINTS) ".[torch,test]" tensorflow-cpu
	touch $@

# The package itself is rebuilt every time (incrementally, in build/).
install: $(VENV)/.deps
	$(PIP) install --quiet --no-deps --force-reinstall $(BUILD_FLAGS) .

demo: install
	@set -e; for script in examples/*.py; do \
	  echo "== $$script"; $(PY) $$script; \
	done

test: install
	$(PY) -m pytest $(PYTEST_ARGS)

bench: install
	$(PIP) install --quiet -c $(CONSTRAINTS) ".[torch,test,bench]" tensorflow-cpu
	$(PIP) install --quiet --no-deps --force-reinstall $(BUILD_FLAGS) .
	@set -e; for script in benchmarks/*.py; do \
	  echo "== $$script"; $(PY) $$script; \
	done

clean:
	rm -rf build $(VENV)
