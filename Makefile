# Thin wrapper over the CMake presets.
#   make run        build everything and dump the bundled example dataset
#   make test       build from scratch and run every test
#   make asan-test  the same suite under AddressSanitizer + UBSan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build run test asan-test clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build build/release -j $(JOBS)

run: build
	./build/release/make_demo examples/demo.dset
	./build/release/recprint examples/demo.dset ALL

test: deps
	rm -rf build/release
	cmake --preset release
	cmake --build build/release -j $(JOBS)
	ctest --test-dir build/release --output-on-failure -j $(JOBS)

asan-test: deps
	rm -rf build/asan
	cmake --preset asan
	cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure -j $(JOBS)

clean:
	rm -rf build
