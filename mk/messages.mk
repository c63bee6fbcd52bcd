# Message extension: its benchmark against a plain-Python baseline (not a test).
.PHONY: bench-messages
bench-messages: build
	$(PY) bench/bench_messages.py
