# make run: install what is missing, build, start the program.
# make test: install, build, run the linters and every suite.
# make lint: the linters, format checks and source checks, changing nothing; make format: rewrites what the formatters own.
# make fuzz: every fuzz target for FUZZ_SECONDS (default 300) under libFuzzer; make soak: the crash test's long run.
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 300
SOAK_CYCLES ?= 200

.PHONY: deps configure build run test lint format bench fuzz soak clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/spindlecrest

test: build lint
	@bash scripts/run-tests.sh $(BUILD)

lint: deps
	@cd frontend && npm run --silent lint
	@bash scripts/format-cpp.sh --check
	@git ls-files -z -- '*.cpp' '*.hpp' '*.h' | xargs -0 -r perl scripts/check-co-await.pl

format: deps
	@cd frontend && npm run --silent format
	@bash scripts/format-cpp.sh

bench: deps
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-release -j $(JOBS)
	@bash scripts/run-bench.sh build-release

fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash scripts/fuzz.sh

soak: build
	@SC_BINARY_DIR=$(abspath $(BUILD)) SC_SOURCE_DIR=$(CURDIR) SC_CRASH_CYCLES=$(SOAK_CYCLES) \
	  ./$(BUILD)/tests/crash/test_crash

clean:
	rm -rf $(BUILD) build-release build-fuzz build-fuzz-cov
