# asyncio bridge and host services: their Python tests against the sanitizer
# build (the bridge manages coroutine frames and references by hand), and the
# per-await micro-benchmark (not a test).
.PHONY: test-aio-asan bench-aio

AIO_ASAN_DIR = $(CURDIR)/$(or $(ASAN_BUILD),build-asan)
# libstdc++ must be preloaded with libasan: the interpreter does not link it,
# and ASan's __cxa_throw interceptor needs it at start-up.
AIO_ASAN_ENV = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=$(AIO_ASAN_DIR)/pkg:$(CURDIR)/python

test-aio-asan: asan-build
	$(AIO_ASAN_ENV) $(PY) -m pytest -q -p no:cacheprovider tests/python/test_aio.py tests/python/test_host.py

bench-aio: build
	$(PY) tests/python/aio_testmod/bench_await.py

TEST_TARGETS += test-aio-asan
