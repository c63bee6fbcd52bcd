# Client module: the status-poll benchmark against a bare asyncio-streams floor (not a test;
# BENCH_LOOP=uvloop runs it on uvloop) and the event-channel benchmark, and their short runs
# (the poll on both loops) in make test.
BENCH_LOOP ?= asyncio

.PHONY: bench-client bench-events test-bench-client test-bench-events
bench-client: build
	$(PY) bench/bench_client.py --loop $(BENCH_LOOP)

bench-events: build
	$(PY) bench/bench_events.py

test-bench-client: build
	$(PY) bench/bench_client.py --quick --loop asyncio
	$(PY) bench/bench_client.py --quick --loop uvloop

test-bench-events: build
	$(PY) bench/bench_events.py --quick

TEST_TARGETS += test-bench-client test-bench-events
