# make demo: set up .venv, build and install quenfold, run the examples.
# make test: set up .venv, build and install quenfold, run the whole test suite.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip

.PHONY: demo test install bench clean

# Dependencies come from pyproject.toml (the one place they are pinned); the stamp
# re-runs the install only when that file changes.
$(VENV)/.deps: pyproject.toml
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip
	$(PIP) install --quiet ".[test]"
	touch $@

# The package itself is rebuilt every time (incrementally, in build/).
install: $(VENV)/.deps
	$(PIP) install --quiet --no-deps --force-reinstall .

demo: install
	@set -e; for script in examples/*.py; do \
	  echo "== $$script"; $(PY) $$script; \
	done

test: install
	$(PY) -m pytest $(PYTEST_ARGS)

bench: install
	$(PIP) install --quiet ".[test,bench]"
	$(PIP) install --quiet --no-deps --force-reinstall .
	@set -e; for script in benchmarks/*.py; do \
	  echo "== $$script"; $(PY) $$script; \
	done

clean:
	rm -rf build $(VENV)
