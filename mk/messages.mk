# Message extension: its benchmark against a plain-Python baseline (not a test).
.PHONY: bench-messages

bench-messages: build
	$(PY) bench/bench_messages.py

# The message tests alone against the AddressSanitizer/UBSan build (make test runs
# them there with all Python tests, through test-asan-python).
.PHONY: test-asan-messages
test-asan-messages: asan-build
	cp python/TavikClient/__init__.py $(ASAN_BUILD)/pkg/TavikClient/
	ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/pkg $(PY) -m pytest -q -p no:cacheprovider tests/python/test_messages_*.py
