# One AddressSanitizer/UBSan build of everything, and every C++ and Python test run against it
# (the bridge and the client hold Python references in coroutine frames by hand).
ASAN_BUILD := build-asan
ASAN_PKG   := $(CURDIR)/$(ASAN_BUILD)/pkg
# The interpreter links neither libasan nor libstdc++; ASan's exception interceptors need both.
# PYTHONMALLOC=malloc: Python's own allocator would hide freed Python memory from ASan.
ASAN_PY_ENV = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so) $$(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc PYTHONPATH=$(ASAN_PKG)
# A subset for a quicker run: make test-asan-python ASAN_PY_TESTS=tests/python/test_aio.py
ASAN_PY_TESTS ?= tests/python
# The client against the simulator killed and restarted under it (empty: skipped).
ASAN_SIM_TESTS ?= tests/simulator/test_restart.py

.PHONY: asan-build test-asan-cpp test-asan-python

asan-build: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTAVIK_SANITIZE=ON \
	  -DTAVIK_PACKAGE_DIR=$(ASAN_PKG)/TavikClient >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan-cpp: asan-build
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test-asan-python: asan-build
	cp python/TavikClient/*.py $(ASAN_PKG)/TavikClient/
	$(ASAN_PY_ENV) $(PY) -m pytest -q -p no:cacheprovider $(ASAN_PY_TESTS)
	$(if $(ASAN_SIM_TESTS),TAVIK_SIM=$(CURDIR)/$(ASAN_BUILD)/bin/tavik-sim $(ASAN_PY_ENV) \
	  $(PY) -m pytest -q -p no:cacheprovider $(ASAN_SIM_TESTS))

TEST_TARGETS += test-asan-cpp test-asan-python
