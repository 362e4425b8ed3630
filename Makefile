# Two commands set everything up on a fresh Debian 12 machine:
#   make run    install what is missing, build, run the shell on the reference runtime
#   make test   install what is missing, build, run every test
PRESET ?= dev
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)

.PHONY: all bootstrap build run test bench package fuzz fuzz-run clean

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
	ctest --preset asan

bench: build
	@scripts/bootstrap bench
	bench/run $(BUILD)

fuzz:
	@scripts/bootstrap fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS on a copy of its seeds in build/fuzz/corpus
# (the tracked corpus is never written to); FUZZ_TARGETS="chunk_index ..."
# picks some.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz-run: fuzz
	scripts/fuzz-run build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build

# Linux packages (deb, rpm, AppImage) of the release build, into build/packages.
# Packaging settings are make variables: NODE= FFMPEG= WHISPER= AUDIO_CAPTURE=
# SERVER= name the programs of the resource directory, STRICT=1 fails when one
# of them is not available, KINDS="deb rpm appimage", ARCH= (Debian word).
# Packages that are current are kept (see PACKAGE_STAMP below).
.PHONY: test-packages
package:
	@scripts/bootstrap build package
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target quorvel quorvel-package-kind quorvel-appimage-runtime
	@[ ! -f $(PACKAGE_STAMP) ] || sha256sum --check --status $(PACKAGE_STAMP) 2>/dev/null || rm -f $(PACKAGE_STAMP)
	@before=$$(stat -c %y $(PACKAGE_STAMP) 2>/dev/null); $(MAKE) --no-print-directory $(PACKAGE_STAMP) || exit 1; \
	  [ "$$before" != "$$(stat -c %y $(PACKAGE_STAMP))" ] || echo "package: $(PACKAGE_OUT) is current: nothing its packages are made of changed"

# The packages are made again only when something they are made of changed:
# the release programs, the packaging files, the server module, the carried
# programs, the packages installed in the root the libraries and licences
# come from, the packaging settings and the commit (whose time every packaged
# file has); or when a package was changed or removed since (the stamp holds
# their checksums). The job count changes no byte of them.
PACKAGE_OUT := $(or $(OUT),build/packages)
PACKAGE_BUILD := $(or $(BUILD_DIR),build/release)
PACKAGE_ARCH := $(or $(ARCH),$(shell dpkg --print-architecture))
PACKAGE_UNAME_ARCH := $(patsubst amd64,x86_64,$(patsubst arm64,aarch64,$(PACKAGE_ARCH)))
PACKAGE_STAMP := $(PACKAGE_BUILD)/packages-$(PACKAGE_ARCH).made
PACKAGE_SETTINGS := $(PACKAGE_BUILD)/packages-$(PACKAGE_ARCH).settings
package_program = $(realpath $(if $(findstring /,$(1)),$(1),$(shell command -v '$(1)' 2>/dev/null)))
PACKAGE_INPUTS = $(addprefix $(PACKAGE_BUILD)/,bin/quorvel bin/quorvel-shell bin/quorvel-package-kind \
    bin/quorvel-appimage-runtime lib/Quorvel/update-helper CMakeCache.txt) \
  $(wildcard tools/package/* config/packaging/* config/icons/* config/icons/*/* cmake/install*.cmake) \
  $(or $(SERVER),runtime/dist/server.mjs) $(SHELL_BIN) scripts/fetch-node \
  $(if $(NODE),$(call package_program,$(NODE))) $(call package_program,$(or $(FFMPEG),ffmpeg)) \
  $(call package_program,$(or $(WHISPER),whisper-cli)) $(call package_program,$(or $(AUDIO_CAPTURE),audio-capture))
PACKAGE_VARIABLES := NODE FFMPEG WHISPER AUDIO_CAPTURE SERVER STRICT KINDS ARCH VERSION SYSROOT BUNDLE_LIBS DEPENDS \
  STRIP EMULATOR MAINTAINER SHELL_BIN BUILD_DIR OUT PACKAGE_KIND SOURCE_DATE_EPOCH \
  NODE_COPYRIGHT FFMPEG_COPYRIGHT WHISPER_COPYRIGHT AUDIO_CAPTURE_COPYRIGHT
.PHONY: FORCE
# Rewritten only when it changes, so that its time says when it last did.
$(PACKAGE_SETTINGS): FORCE
	@mkdir -p $(@D)
	@{ $(foreach v,$(PACKAGE_VARIABLES),printf '%s=%s\n' $(v) '$(subst ','\'',$($(v)))';) \
	   git log -1 --format='commit %H %ct' 2>/dev/null; \
	   dpkg-query --admindir=$(or $(SYSROOT),/)/var/lib/dpkg -W -f '$${Package}:$${Architecture} $${Version}\n' | \
	     grep -v '^quorvel:' | sort | sha256sum | sed 's/^/installed /'; } >$@.new
	@if cmp -s $@.new $@; then rm -f $@.new; else mv $@.new $@; fi

$(PACKAGE_STAMP): $(PACKAGE_INPUTS) $(PACKAGE_SETTINGS)
	@rm -f $@
	tools/package/make-packages
	@for f in $(PACKAGE_OUT)/Quorvel-*-$(PACKAGE_UNAME_ARCH).AppImage $(PACKAGE_OUT)/quorvel_*_$(PACKAGE_ARCH).deb \
	    $(PACKAGE_OUT)/quorvel-*.$(PACKAGE_UNAME_ARCH).rpm; do [ ! -f "$$f" ] || sha256sum "$$f"; done >$@.new
	@mv $@.new $@

# lintian, rpmlint and appstreamcli on the built packages: no errors but the
# ones config/packaging/lint-expected lists with their reasons.
.PHONY: lint-packages check-reproducible
lint-packages: package
	tools/package/lint-packages build/packages

# Two builds of the checked-out commit (HEAD) in different folders give the
# same bytes of deb, rpm and AppImage.
check-reproducible:
	@scripts/bootstrap build package
	JOBS=$(JOBS) tools/package/check-reproducible

# The packages installed and started the way a user would (dpkg -i as root).
test-packages: package
	@scripts/bootstrap test
	QUORVEL_BUILD_DIR=build/release QUORVEL_PACKAGES_DIR=build/packages QUORVEL_SOURCE_DIR=$(CURDIR) \
	  QUORVEL_ARTIFACTS=$(CURDIR)/build/release/test-artifacts node --test --test-reporter=spec tests/e2e/packages.test.mjs

# The packages on minimal Debian hosts (debootstrap minbase plus GTK 3 and
# WebKitGTK 4.1, build/minimal-host-SUITE, made once by
# scripts/minimal-host-root, as root), one for each of MINIMAL_SUITES: the
# AppImage shows the page, every ELF file in it finds its libraries and every
# carried program starts; the deb installs with apt, starts and is purged
# clean. Not part of make test: each root takes a minute or more of
# downloads once, and the test mounts into them as root.
MINIMAL_SUITES ?= bookworm trixie
.PHONY: test-minimal-host
test-minimal-host: package
	@scripts/bootstrap test
	for suite in $(MINIMAL_SUITES); do scripts/minimal-host-root $$suite build/packages/quorvel_*_$$(dpkg --print-architecture).deb || exit 1; done
	QUORVEL_MINIMAL_ROOTS="$(foreach s,$(MINIMAL_SUITES),$(CURDIR)/build/minimal-host-$(s))" QUORVEL_PACKAGES_DIR=build/packages \
	  QUORVEL_SOURCE_DIR=$(CURDIR) QUORVEL_ARTIFACTS=$(CURDIR)/build/release/test-artifacts node --test --test-reporter=spec tests/e2e/minimal_host.test.mjs

# 64-bit Arm, the architecture the product ships for: a cross build over an
# arm64 Debian 12 root (build/aarch64-root, made once by scripts/aarch64-sysroot)
# whose programs run under qemu-user. Not part of make test: making the root
# takes about ten minutes of downloads and installation under qemu.
AARCH64_ROOT := $(CURDIR)/build/aarch64-root
AARCH64_QEMU := QEMU_LD_PREFIX=$(AARCH64_ROOT) qemu-aarch64-static -L $(AARCH64_ROOT)
.PHONY: test-aarch64 package-aarch64

# The unit tests under qemu-user, then the arm64 programs' own architecture
# word, read from the request URL of an update check that reaches nothing.
test-aarch64:
	@scripts/bootstrap build aarch64
	scripts/aarch64-sysroot build
	cmake --preset aarch64 >/dev/null
	cmake --build --preset aarch64 -j $(JOBS)
	ctest --preset aarch64
	@out=$$($(AARCH64_QEMU) build/aarch64/bin/quorvel-update check --endpoint 'https://127.0.0.1:9/{{target}}-{{arch}}/latest.json' 2>&1); \
	  case "$$out" in *"/linux-aarch64/latest.json "*) echo "arm64 build: architecture word aarch64" ;; \
	  *) echo "arm64 build: expected the architecture word aarch64 in: $$out" >&2; exit 1 ;; esac

# The deb, rpm and AppImage for arm64 from the aarch64-release build, into
# build/packages. Node.js is the pinned arm64 build (scripts/fetch-node), as
# for x86_64; the other carried programs default to the root's arm64 ones.
AARCH64_PACKAGING = ARCH=arm64 SYSROOT=$(AARCH64_ROOT) STRIP=aarch64-linux-gnu-strip \
  EMULATOR="qemu-aarch64-static -L $(AARCH64_ROOT)" QEMU_LD_PREFIX=$(AARCH64_ROOT) \
  $(if $(NODE),NODE="$(NODE)") FFMPEG="$(or $(FFMPEG),$(AARCH64_ROOT)/usr/bin/ffmpeg)" \
  WHISPER="$(or $(WHISPER),$(AARCH64_ROOT)/usr/bin/whisper-cli)" \
  AUDIO_CAPTURE="$(or $(AUDIO_CAPTURE),$(AARCH64_ROOT)/usr/bin/audio-capture)"
AARCH64_PACKAGE_STAMP := build/aarch64-release/packages-arm64.made
package-aarch64:
	@scripts/bootstrap build package aarch64
	scripts/aarch64-sysroot build package
	cmake --preset aarch64-release >/dev/null
	cmake --build --preset aarch64-release -j $(JOBS) --target quorvel quorvel-package-kind quorvel-appimage-runtime
	@[ ! -f $(AARCH64_PACKAGE_STAMP) ] || sha256sum --check --status $(AARCH64_PACKAGE_STAMP) 2>/dev/null || rm -f $(AARCH64_PACKAGE_STAMP)
	@before=$$(stat -c %y $(AARCH64_PACKAGE_STAMP) 2>/dev/null); \
	  BUILD_DIR=build/aarch64-release $(AARCH64_PACKAGING) $(MAKE) --no-print-directory $(AARCH64_PACKAGE_STAMP) || exit 1; \
	  [ "$$before" != "$$(stat -c %y $(AARCH64_PACKAGE_STAMP))" ] || echo "package-aarch64: $(PACKAGE_OUT) is current: nothing its arm64 packages are made of changed"

# The arm64 packages on minimal arm64 Debian roots (scripts/minimal-host-root
# with ARCH=arm64: build/minimal-host-SUITE-arm64, made once under qemu-user,
# as root), one for each of MINIMAL_SUITES_AARCH64, by
# tests/e2e/minimal_host.test.mjs, everything in the root run by qemu-user
# through binfmt_misc: the AppImage shows the page, every ELF file of it and
# of the installed deb finds its libraries, the carried programs answer, the
# deb installs with the root's apt, starts from PATH and is purged clean. Not
# part of make test: the root takes about ten minutes once, and everything in
# it runs emulated.
MINIMAL_SUITES_AARCH64 ?= bookworm trixie
.PHONY: test-minimal-host-aarch64
test-minimal-host-aarch64: package-aarch64
	@scripts/bootstrap test
	for suite in $(MINIMAL_SUITES_AARCH64); do ARCH=arm64 scripts/minimal-host-root $$suite build/packages/quorvel_*_arm64.deb || exit 1; done
	QUORVEL_MINIMAL_ARCH=arm64 QUORVEL_MINIMAL_ROOTS="$(foreach s,$(MINIMAL_SUITES_AARCH64),$(CURDIR)/build/minimal-host-$(s)-arm64)" \
	  QUORVEL_PACKAGES_DIR=build/packages QUORVEL_SOURCE_DIR=$(CURDIR) QUORVEL_ARTIFACTS=$(CURDIR)/build/aarch64-release/test-artifacts \
	  node --test --test-reporter=spec tests/e2e/minimal_host.test.mjs

# The update client in real packages: two test releases of the shell (0.2.5
# and 0.3.0, one loopback endpoint, one test key) packaged by make-packages,
# 0.2.5 as deb and AppImage, 0.3.0 as AppImage; the test shows the kind each
# package's shell asks for and takes, and an update from the old AppImage to
# the new one. Not part of make test: packaging takes a minute or two.
PACKAGE_UPDATE_BUILD ?= build/dev
PACKAGE_UPDATE_OUT := $(PACKAGE_UPDATE_BUILD)/package-update
.PHONY: test-package-update
test-package-update:
	@scripts/bootstrap build test package
	cmake --preset dev -B $(PACKAGE_UPDATE_BUILD) >/dev/null
	cmake --build $(PACKAGE_UPDATE_BUILD) -j $(JOBS) --target quorvel quorvel-package-update-old quorvel-package-update-new \
	  quorvel-package-kind quorvel-appimage-runtime
	BUILD_DIR=$(PACKAGE_UPDATE_BUILD) SHELL_BIN=$(PACKAGE_UPDATE_BUILD)/bin/quorvel-package-update-old \
	  OUT=$(PACKAGE_UPDATE_OUT)/old KINDS="deb appimage" tools/package/make-packages
	BUILD_DIR=$(PACKAGE_UPDATE_BUILD) SHELL_BIN=$(PACKAGE_UPDATE_BUILD)/bin/quorvel-package-update-new VERSION=0.3.0 \
	  OUT=$(PACKAGE_UPDATE_OUT)/new KINDS=appimage tools/package/make-packages
	QUORVEL_BUILD_DIR=$(PACKAGE_UPDATE_BUILD) QUORVEL_PACKAGE_UPDATE_DIR=$(PACKAGE_UPDATE_OUT) QUORVEL_SOURCE_DIR=$(CURDIR) \
	  QUORVEL_ARTIFACTS=$(PACKAGE_UPDATE_BUILD)/test-artifacts node --test --test-reporter=spec tests/e2e/package_update.test.mjs \
	  tests/e2e/release_server.test.mjs

# The shipped target end to end: the arm64 test releases (0.2.5 and 0.3.0 of
# the package update test, cross-built in build/aarch64) as AppImages on an
# arm64 Debian 12 machine booted in qemu-system-aarch64 (virt, Cortex-A72,
# TCG) from build/aarch64-system/disk.img, made once from the arm64 root by
# scripts/aarch64-system-image. In the guest: 0.2.5 shows the server's page,
# updates itself to the signed 0.3.0 over HTTPS on the guest's loopback, and
# leaves nothing running when closed (tests/e2e/aarch64_system.guest.mjs).
# The AppImages are made again only when what they are made of changed. Not
# part of make test: the first run makes the root and the machine, and every
# run boots an emulated machine.
AARCH64_SYSTEM := build/aarch64-system
AARCH64_SYSTEM_OLD := $(AARCH64_SYSTEM)/packages/old/Quorvel-0.2.5-aarch64.AppImage
AARCH64_SYSTEM_NEW := $(AARCH64_SYSTEM)/packages/new/Quorvel-0.3.0-aarch64.AppImage
AARCH64_SYSTEM_INPUTS = build/aarch64/bin/quorvel-package-kind build/aarch64/bin/quorvel-appimage-runtime \
  $(wildcard tools/package/* config/packaging/* config/icons/*) runtime/dist/server.mjs
.PHONY: test-aarch64-system aarch64-system-build
aarch64-system-build:
	@scripts/bootstrap build test package aarch64 aarch64-system
	scripts/aarch64-sysroot build package
	scripts/aarch64-system-image
	cmake --preset aarch64 >/dev/null
	cmake --build --preset aarch64 -j $(JOBS) --target quorvel quorvel-package-update-old quorvel-package-update-new \
	  quorvel-package-kind quorvel-appimage-runtime

# A stamp beside each AppImage: the AppImage's own time is the commit's.
$(AARCH64_SYSTEM)/packages/old.made: build/aarch64/bin/quorvel-package-update-old $(AARCH64_SYSTEM_INPUTS)
	BUILD_DIR=build/aarch64 SHELL_BIN=$< OUT=$(AARCH64_SYSTEM)/packages/old KINDS=appimage $(AARCH64_PACKAGING) tools/package/make-packages
	touch $@

$(AARCH64_SYSTEM)/packages/new.made: build/aarch64/bin/quorvel-package-update-new $(AARCH64_SYSTEM_INPUTS)
	BUILD_DIR=build/aarch64 SHELL_BIN=$< OUT=$(AARCH64_SYSTEM)/packages/new VERSION=0.3.0 KINDS=appimage $(AARCH64_PACKAGING) tools/package/make-packages
	touch $@

test-aarch64-system: aarch64-system-build
	$(MAKE) --no-print-directory $(AARCH64_SYSTEM)/packages/old.made $(AARCH64_SYSTEM)/packages/new.made
	scripts/aarch64-system-test $(AARCH64_SYSTEM_OLD) $(AARCH64_SYSTEM_NEW) build/aarch64/e2e-update-key/update.key
