# asyncio bridge: the per-await micro-benchmark (not a test).
.PHONY: bench-aio
bench-aio: build
	$(PY) tests/python/aio_testmod/bench_await.py
