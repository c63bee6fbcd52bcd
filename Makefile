# One command does it all from a fresh clone: `make test`.
PY      := /usr/bin/python3
BUILD   := build
JOBS    := $(shell nproc)
export PYTHONPATH := $(CURDIR)/python

.PHONY: all deps build test test-cpp test-python clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	$(PY) -m pytest -q tests/python

test: test-cpp test-python

clean:
	rm -rf $(BUILD) build-*
