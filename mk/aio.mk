# asyncio bridge: the per-await micro-benchmark (not a test), and its short run in make test.
.PHONY: bench-aio test-bench-aio
bench-aio: build
	$(PY) tests/python/aio_testmod/bench_await.py

test-bench-aio: build
	$(PY) tests/python/aio_testmod/bench_await.py --quick

TEST_TARGETS += test-bench-aio
