# Client module: the Python tests against the AddressSanitizer/UBSan build (the
# client and the bridge hold Python references in coroutine frames), and the
# status-poll benchmark (not a test).
.PHONY: test-asan-python bench-client

CLIENT_ASAN_DIR = $(CURDIR)/$(or $(ASAN_BUILD),build-asan)
# libasan first; libstdc++ too, which the interpreter does not link and ASan's
# exception interceptors need at start-up.
CLIENT_ASAN_ENV = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so) $$(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=$(CLIENT_ASAN_DIR)/pkg

test-asan-python: asan-build
	cp python/TavikClient/*.py $(CLIENT_ASAN_DIR)/pkg/TavikClient/
	$(CLIENT_ASAN_ENV) $(PY) -m pytest -q -p no:cacheprovider tests/python

bench-client: build
	$(PY) bench/bench_client.py

TEST_TARGETS += test-asan-python
