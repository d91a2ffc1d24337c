# The one entry point for building, testing and the demo.
JOBS ?= $(shell nproc)
PY := /usr/bin/python3
# Debian's clang-format 14: another version formats some constructs differently.
CLANG_FORMAT := /usr/bin/clang-format
# Every tracked C++ source and header (-z: safe for any file name).
FORMAT_FILES := git ls-files -z -- '*.cpp' '*.hpp'

.PHONY: all build asan windows unit unit-asan e2e wine-smoke test demo bench bootstrap clean \
        format format-check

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

format-check:
	$(FORMAT_FILES) | xargs -0r $(CLANG_FORMAT) --dry-run --Werror

format:
	$(FORMAT_FILES) | xargs -0r $(CLANG_FORMAT) -i

test: bootstrap
	$(MAKE) format-check
	$(MAKE) build asan windows
	$(MAKE) unit unit-asan e2e wine-smoke

demo: build
	bash tools/demo.sh

bench:
	cmake --preset bench >/dev/null
	cmake --build build/bench -j $(JOBS) --target zarn_bench
	build/bench/zarn_bench

clean:
	rm -rf build
