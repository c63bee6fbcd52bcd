# The simulator's own tests: pytest against the built program over real sockets.
SIM_BIN ?= $(BUILD)/bin/tavik-sim

.PHONY: test-sim
test-sim: build
	TAVIK_SIM=$(abspath $(SIM_BIN)) $(PY) -m pytest -q -p no:cacheprovider tests/simulator

TEST_TARGETS += test-sim
