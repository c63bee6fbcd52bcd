# Protocol core: fuzzing and the sanitizer build of the C++ tests.
FUZZ_BUILD   := build-fuzz
ASAN_BUILD   := build-asan
FUZZ_SECONDS ?= 20

.PHONY: test-fuzz asan-build test-asan-cpp

test-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target protocol_fuzz
	mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/artifacts
	$(FUZZ_BUILD)/bin/protocol_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=5 -rss_limit_mb=2048 \
	  -max_len=70000 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/artifacts/ \
	  $(FUZZ_BUILD)/corpus fuzz/corpus

asan-build: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTAVIK_SANITIZE=ON \
	  -DTAVIK_PACKAGE_DIR=$(CURDIR)/$(ASAN_BUILD)/pkg/TavikClient >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan-cpp: asan-build
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

TEST_TARGETS += test-fuzz test-asan-cpp
