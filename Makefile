# The one entry point for building, testing and the demo.
JOBS ?= $(shell nproc)
PY := /usr/bin/python3
# Debian's clang-format 14: another version formats some constructs differently.
CLANG_FORMAT := /usr/bin/clang-format
# Every tracked C++ source and header (-z: safe for any file name).
FORMAT_FILES := git ls-files -z -- '*.cpp' '*.hpp'

.PHONY: all build asan windows clang unit unit-asan e2e wine-smoke test demo bench bench-brief \
        stress bootstrap clean format format-check layers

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

# The same tree with clang-16: it must compile there too.
clang:
	cmake --preset clang >/dev/null
	cmake --build build/clang -j $(JOBS)

unit: build
	cd build/linux && ctest --output-on-failure -j $(JOBS)

unit-asan: asan
	cd build/linux-asan && ASAN_OPTIONS=detect_stack_use_after_return=1 ctest --output-on-failure -j $(JOBS)

# The streaming benchmark's test runs the reference program too (built only on demand).
e2e: build
	cmake --build build/linux -j $(JOBS) --target zarn-stream-reference
	$(PY) -m pytest -q tests/e2e

wine-smoke: windows
	$(PY) -m pytest -q tests/wine

# Every include line points down the layers (the arrows are CMakeLists.txt's links); the
# self-test plants wrong includes in a copy of the tree and expects each one refused.
layers:
	$(PY) scripts/check_layers
	$(PY) scripts/check_layers --self-test

format-check:
	$(FORMAT_FILES) | xargs -0r $(CLANG_FORMAT) --dry-run --Werror

format:
	$(FORMAT_FILES) | xargs -0r $(CLANG_FORMAT) -i

test: bootstrap
	$(MAKE) format-check layers
	$(MAKE) build asan windows clang
	$(MAKE) unit unit-asan e2e wine-smoke fuzz-smoke bench-brief

# Works as the first command on a fresh machine: installs what is missing, builds, runs.
demo: bootstrap
	$(MAKE) build
	bash tools/demo.sh

# Every benchmark program (scripts/bench names them): the microbenchmarks (capture
# conversion, playout, the idle routing monitor's CPU against its budget), the send path of
# the server connection against Boost.Beast over 101 interleaved rounds (tools/socket-bench:
# median CPU per frame ours / Beast at most 1.00), the support ZIP writer beside Python's
# zipfile on one 50 MiB log over 16 rounds (tools/zip_bench.py: writer time / zipfile time
# at most 1.10), then a host streaming a capture's two channels beside the reference
# program that makes only the wake-ups such a capture needs, both at once over 16 rounds
# of 20 s, which starts first alternating (tools/bench_capture.py: CPU per second of audio
# host / reference at most 1.15, the median over pairs of rounds, peak resident memory
# under 20 MiB; a round fails when either program drops audio or sends, per channel, more
# than one frame fewer than its 20 s hold), a capture's pauses over an MTU 1500 link
# delayed by 40, 120 and 300 ms round trips (tools/bench_pause_link.py: the host's own
# part of every pause acknowledgement, the line's measured delay for the barrier's Ping and
# Pong apart, at most 20 ms), and an idle host's CPU time against its budget
# (tools/bench_idle.py). A Release build of its own.
bench: bootstrap
	cmake --preset bench >/dev/null
	cmake --build build/bench -j $(JOBS) --target zarn_benchmarks
	bash scripts/bench full build/bench

# The same programs for a few seconds each, built in the linux build: part of `make test`,
# so that a benchmark that no longer builds or runs fails it.
bench-brief: build
	cmake --build build/linux -j $(JOBS) --target zarn_benchmarks
	bash scripts/bench brief build/linux

# Starts and ends the host STRESS_COUNT times, input closed at random moments: the Linux
# build under AddressSanitizer, then the .exe under Wine (half of the runs open the
# microphone). STRESS_SEED= replays a series; `make test` runs a short one of each.
STRESS_COUNT ?= 200
STRESS_SEED ?=

stress: asan windows
	ZARN_STRESS_COUNT=$(STRESS_COUNT) ZARN_STRESS_SEED=$(STRESS_SEED) \
	    ZARN_STRESS_BINARY=$(CURDIR)/build/linux-asan/zarn-tavrel-cli \
	    ASAN_OPTIONS=detect_stack_use_after_return=1 \
	    $(PY) -m pytest -q -s tests/e2e/test_start_stop.py
	ZARN_STRESS_COUNT=$(STRESS_COUNT) ZARN_STRESS_SEED=$(STRESS_SEED) \
	    $(PY) -m pytest -q -s tests/wine/test_start_stop.py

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
