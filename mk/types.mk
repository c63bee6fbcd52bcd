# Declared kinds: the stubs of the compiled modules checked against the built modules,
# and a small typed host program and the declared kinds' own checks with mypy --strict
# (the host program is also run, by test-typed-host).
TYPED_MODULES    := TavikClient._TavikClient TavikClient.TavikClient TavikClient.Messages
STUBTEST_ALLOW   := $(foreach f,$(wildcard src/python/*/stubtest-allowlist.txt),--allowlist $(f))

.PHONY: test-types
test-types: build
	$(PY) -m mypy.stubtest --ignore-unused-allowlist $(STUBTEST_ALLOW) $(TYPED_MODULES)
	MYPYPATH=$(CURDIR)/python $(PY) -m mypy --strict examples/typed_host.py tests/types

TEST_TARGETS += test-types
