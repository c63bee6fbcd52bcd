# One command does it all from a fresh clone: `make test`.
PY      := /usr/bin/python3
BUILD   := build
JOBS    := $(shell nproc)
export PYTHONPATH := $(CURDIR)/python

# Each area adds its own targets and test steps in mk/<area>.mk (TEST_TARGETS += ...).
TEST_TARGETS :=

.PHONY: all deps configure build test test-cpp test-python clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	$(PY) -m pytest -q tests/python

-include mk/*.mk

test: test-cpp test-python $(TEST_TARGETS)

clean:
	rm -rf $(BUILD) build-*
