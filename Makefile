# Two commands set everything up on a fresh Debian 12 machine:
#   make run    install what is missing, build, run the shell on the reference runtime
#   make test   install what is missing, build, run every test
PRESET ?= dev
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)

.PHONY: all bootstrap build run test test-unit test-asan bench package fuzz clean

all: build

bootstrap:
	@scripts/bootstrap build test

$(BUILD)/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset $(PRESET) >/dev/null

build: bootstrap $(BUILD)/build.ninja
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	scripts/run-shell $(BUILD)

test: bootstrap
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset dev
	ctest --preset asan -L unit

bench: build
	@scripts/bootstrap bench
	bench/run $(BUILD)

fuzz:
	@scripts/bootstrap fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

clean:
	rm -rf build
