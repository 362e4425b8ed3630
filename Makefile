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

# Linux packages (deb, rpm, AppImage) of the release build, into build/packages.
# Packaging settings are make variables: NODE= FFMPEG= WHISPER= AUDIO_CAPTURE=
# SERVER= name the programs of the resource directory, STRICT=1 fails when one
# of them is not available, KINDS="deb rpm appimage", ARCH= (Debian word).
.PHONY: test-packages
package:
	@scripts/bootstrap build package
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target quorvel quorvel-package-kind quorvel-appimage-runtime
	tools/package/make-packages

# The packages installed and started the way a user would (dpkg -i as root).
test-packages: package
	@scripts/bootstrap test
	QUORVEL_BUILD_DIR=build/release QUORVEL_PACKAGES_DIR=build/packages QUORVEL_SOURCE_DIR=$(CURDIR) \
	  QUORVEL_ARTIFACTS=$(CURDIR)/test-artifacts node --test --test-reporter=spec tests/e2e/packages.test.mjs
