# Client module: the status-poll benchmark against a bare asyncio-streams floor (not a test;
# BENCH_LOOP=uvloop runs it on uvloop), and its short run on both loops in make test.
BENCH_LOOP ?= asyncio

.PHONY: bench-client test-bench-client
bench-client: build
	$(PY) bench/bench_client.py --loop $(BENCH_LOOP)

test-bench-client: build
	$(PY) bench/bench_client.py --quick --loop asyncio
	$(PY) bench/bench_client.py --quick --loop uvloop

TEST_TARGETS += test-bench-client
