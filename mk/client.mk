# Client module: the status-poll benchmark against a bare asyncio-streams floor (not a test).
.PHONY: bench-client
bench-client: build
	$(PY) bench/bench_client.py
