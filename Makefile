# Thin wrapper over the CMake presets. Each target first makes sure the
# Debian packages it needs are there (scripts/deps.sh, by group).
#   make run        build the library, recprint and make_demo only, write
#                   examples/demo.dset and dump it
#   make build      build everything a user runs, without the tests: the
#                   library, recprint, dset, the Python module, the examples
#                   (the `build` preset, in build/build)
#   make install    the same build for PREFIX (/usr/local), installed there
#                   (under DESTDIR when it is set)
#   make test       build from scratch and run every test
#   make asan-test  the same suite under AddressSanitizer + UBSan
#   make fuzz       run each fuzz target (FUZZ_SECONDS each)
#   make bench      build the benchmark datasets (once) and run the benchmarks
#   make package    build the Debian packages into build/package
#   make plot       draw doc/demo_plot.png, the README's picture, again
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

BENCH_DATA ?= build/bench/data
BENCH_RUNS ?= 5
# The write benchmarks' directory: disk-backed (a sync on tmpfs costs nothing).
BENCH_DISK ?= build/bench/disk
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all run build install test asan-test fuzz bench package plot clean

all: run

run:
	@bash scripts/deps.sh run
	cmake --preset run >/dev/null
	cmake --build build/run -j $(JOBS) --target recprint make_demo
	./build/run/make_demo examples/demo.dset
	./build/run/recprint examples/demo.dset ALL

build:
	@bash scripts/deps.sh run tools python
	cmake --preset build -DCMAKE_INSTALL_PREFIX="$(PREFIX)" >/dev/null
	cmake --build build/build -j $(JOBS)

install: build
	DESTDIR="$(DESTDIR)" cmake --install build/build --prefix "$(PREFIX)"

test:
	@bash scripts/deps.sh run test tools python
	rm -rf build/release
	cmake --preset release
	cmake --build build/release -j $(JOBS)
	ctest --test-dir build/release --output-on-failure -j $(JOBS)

asan-test:
	@bash scripts/deps.sh run test tools python
	rm -rf build/asan
	cmake --preset asan
	cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure -j $(JOBS)

fuzz:
	@bash scripts/deps.sh run fuzz
	fuzz/run.sh $(FUZZ_SECONDS)

bench:
	@bash scripts/deps.sh run bench tools
	cmake --preset bench >/dev/null
	cmake --build build/bench -j $(JOBS)
	./build/bench/bench/bench_gen $(BENCH_DATA)
	./build/bench/bench/dset_bench $(BENCH_DATA) $(BENCH_RUNS)
	./build/bench/bench/bulk_bench $(BENCH_DATA) $(BENCH_DISK) $(BENCH_RUNS)

package:
	@bash scripts/deps.sh run tools package
	cmake --preset package >/dev/null
	cmake --build build/package -j $(JOBS)
	cd build/package && cpack
	@ls build/package/*.deb

# The README's picture is drawn only when asked for: the example itself
# writes where it is told (the current directory by default).
plot: build
	./build/build/make_demo build/build/demo.dset
	PYTHONPATH=build/build/python MPLBACKEND=Agg /usr/bin/python3 \
	  python/examples/plot_demo.py build/build/demo.dset doc/demo_plot.png

clean:
	rm -rf build
