# Thin wrapper over the CMake presets.
#   make run        build everything and dump the bundled example dataset
#   make test       build from scratch and run every test
#   make asan-test  the same suite under AddressSanitizer + UBSan
#   make bench      build the benchmark datasets (once) and run the benchmarks
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

BENCH_DATA ?= build/bench/data
BENCH_RUNS ?= 5

.PHONY: all deps build run test asan-test bench clean

all: build

deps:
	@bash scripts/deps.sh run test python fuzz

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

bench: deps
	@bash scripts/deps.sh bench
	cmake --preset bench >/dev/null
	cmake --build build/bench -j $(JOBS)
	./build/bench/bench/bench_gen $(BENCH_DATA)
	./build/bench/bench/dset_bench $(BENCH_DATA) $(BENCH_RUNS)

clean:
	rm -rf build
