# The one entry point for building, testing and the demo.
JOBS ?= $(shell nproc)
PY := /usr/bin/python3

.PHONY: all build asan windows unit unit-asan e2e wine-smoke test demo bench bootstrap clean

all: build

bootstrap:
	bash scripts/bootstrap

build:
	cmake --preset linux >/dev/null
	cmake --build build/linux -j $(JOBS)

asan:
	cmake --preset linux-asan >/dev/null
	cmake --build build/linux-asan -j $(JOBS)

windows:
	cmake --preset windows >/dev/null
	cmake --build build/windows -j $(JOBS)

unit: build
	cd build/linux && ctest --output-on-failure -j $(JOBS)

unit-asan: asan
	cd build/linux-asan && ASAN_OPTIONS=detect_stack_use_after_return=1 ctest --output-on-failure -j $(JOBS)

e2e: build
	$(PY) -m pytest -q tests/e2e

wine-smoke: windows
	$(PY) -m pytest -q tests/wine

test: bootstrap
	$(MAKE) build asan windows
	$(MAKE) unit unit-asan e2e wine-smoke fuzz-smoke

demo: build
	bash tools/demo.sh

bench:
	cmake --preset bench >/dev/null
	cmake --build build/bench -j $(JOBS) --target zarn_bench
	build/bench/zarn_bench

# libFuzzer targets (clang-16, preset "fuzz"), all run at once by scripts/fuzz, which
# fails when any finds a fault. `make fuzz` runs each for FUZZ_SECONDS; `make
# fuzz-smoke` runs each for 20 s and is part of `make test`.
FUZZ_SECONDS ?= 300

.PHONY: fuzz-build fuzz fuzz-smoke

fuzz-build:
	cmake --preset fuzz >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target zarn_fuzz

fuzz: fuzz-build
	bash scripts/fuzz $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	bash scripts/fuzz 20

clean:
	rm -rf build
