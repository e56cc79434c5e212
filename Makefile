# The two set-up commands of the README:
#   make run   installs the dependencies, builds, installs into ./stage and starts the client
#   make test  installs the dependencies, builds and runs every test through ctest
BUILD   ?= build
STAGE   ?= $(CURDIR)/stage
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build install run test bench clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(STAGE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

install: build
	cmake --install $(BUILD)

run: install
	scripts/run-client $(STAGE)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j 1

bench: build
	scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(STAGE)
