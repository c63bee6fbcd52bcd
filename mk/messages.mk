# Message extension: its benchmark against a plain-Python baseline (not a test), and its
# short run in make test.
.PHONY: bench-messages test-bench-messages
bench-messages: build
	$(PY) bench/bench_messages.py

test-bench-messages: build
	$(PY) bench/bench_messages.py --quick

TEST_TARGETS += test-bench-messages
