# The two set-up commands of the README:
#   make run   installs the dependencies, builds, installs into ./stage and starts the client
#   make test  installs the dependencies, builds and runs every test through ctest
# and for users:
#   make package  builds the Debian package (build/package/quorvane_VERSION_ARCH.deb)
BUILD   ?= build
STAGE   ?= $(CURDIR)/stage
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?=
# Tests, fuzzers and benchmarks are built for test and bench only: make run
# builds the client and the helper alone, in the same build directory.
TESTING ?= ON
# The TUN router, built from its Go module by scripts/install-deps and kept
# in the build tree (scripts/build-sing-box).
SING_BOX_VERSION := $(shell cat scripts/sing-box.version)
SING_BOX_DIR = $(abspath $(BUILD))/sing-box

.PHONY: all deps configure build install run test bench package clean

all: build

deps:
	scripts/install-deps --sing-box-dir $(SING_BOX_DIR)

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(STAGE) -DBUILD_TESTING=$(TESTING) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

install: build
	cmake --install $(BUILD)

run: TESTING = OFF
run: install
	scripts/run-client $(STAGE)

# The package needs only its build tools, not the test tools of make test.
package:
	scripts/install-deps --build --sing-box-dir $(SING_BOX_DIR)
	scripts/build-package $(BUILD)/package -DQUORVANE_SING_BOX=$(SING_BOX_DIR)/$(SING_BOX_VERSION)/sing-box $(CMAKE_FLAGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j 1

bench: build
	scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(STAGE)
