# Scenario suite against the simulator, its stand-ins and harness, and the two examples.
SCENARIO_HARNESS := $(PY) tests/scenarios/scenario_harness.py --simulator $(BUILD)/bin/tavik-sim

.PHONY: test-scenario-support test-scenarios test-demo demo test-typed-host

# The stand-ins' numbers and the harness's own behaviour (fake simulator, fake pytest).
test-scenario-support: build
	$(PY) -m pytest -q -p no:cacheprovider tests/scenarios

# All 23 scenarios, in module order, against a simulator on the default ports.
test-scenarios: build test-scenario-support
	$(SCENARIO_HARNESS) --log $(BUILD)/scenarios-simulator.log suite

# The example session against a simulator on free ports.
test-demo: build
	$(SCENARIO_HARNESS) --log $(BUILD)/demo-simulator.log demo

demo: test-demo

# The typed host example against a simulator on free ports.
test-typed-host: build
	$(SCENARIO_HARNESS) --log $(BUILD)/typed-host-simulator.log --example examples/typed_host.py demo

TEST_TARGETS += test-scenario-support test-scenarios test-demo test-typed-host
