# Two commands do everything on a fresh Debian machine:
#   make demo   installs what is missing, builds, runs examples/quickstart.py
#   make test   installs what is missing, builds, runs every C++ and Python test
# A bare `make` lists the targets and installs nothing.

BUILD_DIR  ?= build
BUILD_TYPE ?= Release
JOBS       ?= $(shell nproc)
# Debian's interpreter: it is the one that has python3-pytest.
PYTHON     ?= /usr/bin/python3
# Where the build puts tamsorn.abi3.so; the tests and the demo import it from there.
MODULE_DIR  = $(abspath $(BUILD_DIR))/python

PACKAGES = build-essential cmake pkg-config libgtest-dev libgmock-dev \
           libbenchmark-dev libsqlite3-dev sqlite3 libtbb-dev python3-dev \
           python3-pytest python3-venv python3-pip python3-setuptools python3-wheel \
           python3-numpy mypy
# Peers of the comparison in bench/compare.py, all from Debian.
BENCH_PACKAGES = python3-numpy libopenblas0-pthread python3-faiss \
                 python3-hnswlib python3-matplotlib python3-threadpoolctl \
                 libhnswlib-dev
# Debian 12's default clang (14) lacks the C++23 <expected> that the code
# uses; clang 19 from the same release has it, and libFuzzer with it.
FUZZ_PACKAGES = clang-19 libclang-rt-19-dev
FUZZ_SECONDS ?= 60

.PHONY: help deps bench-deps fuzz-deps configure build test bench demo sanitize tsan fuzz clean

# The default target only says what the others do: they install packages.
help:
	@echo 'make demo       build the module into $(BUILD_DIR)/python, run examples/quickstart.py'
	@echo 'make test       build the module and the tests, run every C++ and Python test'
	@echo 'make build      build the module and the tests into $(BUILD_DIR)'
	@echo 'make sanitize   build into build-asan, run the tests under ASan and UBSan'
	@echo 'make tsan       build into build-tsan, run the threaded tests under ThreadSanitizer'
	@echo 'make fuzz       build into build-fuzz, run each fuzz target for FUZZ_SECONDS (default 60)'
	@echo 'make bench      build and run the benchmarks, rewrite bench/RESULTS.md and its plot'
	@echo 'make deps       install the missing Debian packages of the build (also done by'
	@echo '                every target above; bench and fuzz add their own)'
	@echo 'make clean      remove $(BUILD_DIR), build-asan, build-tsan and build-fuzz'
	@echo 'Installing needs root or sudo. JOBS=n sets the parallel build jobs.'

deps:
	@PACKAGES="$(PACKAGES)" ./scripts/install-deps

bench-deps:
	@PACKAGES="$(PACKAGES) $(BENCH_PACKAGES)" ./scripts/install-deps

fuzz-deps:
	@PACKAGES="$(PACKAGES) $(FUZZ_PACKAGES)" ./scripts/install-deps

# The default build is the module and the tests; `make bench` adds the
# benchmarks, whose peers only it installs.
configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTAMSORN_BUILD_BENCH=OFF

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	TAMSORN_MODULE_DIR=$(MODULE_DIR) $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

bench: bench-deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTAMSORN_BUILD_BENCH=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)
	@for b in $(BUILD_DIR)/bench/*_bench; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; $$b || exit 1; done
	$(PYTHON) bench/compare.py --build-dir $(BUILD_DIR)

demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tamsorn_python
	PYTHONPATH=$(MODULE_DIR) $(PYTHON) examples/quickstart.py

# Every library, test and the extension module built with AddressSanitizer
# and UBSan, then the tests run under them (scripts/run-sanitized leaves out
# two Python tests that measure what ASan changes by design).
sanitize: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug \
	  -DTAMSORN_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	./scripts/run-sanitized build-asan

# The tests of every part that runs on several threads, under
# ThreadSanitizer (it cannot share a build with AddressSanitizer): the load
# at open with its parallel decoding, sort and index, the parallel scan and
# the worker pool. The first report fails the run.
TSAN_SETTINGS = halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp
tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTAMSORN_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target parallel_tests core_tests storage_tests
	TSAN_OPTIONS="$(TSAN_SETTINGS)" build-tsan/tests/parallel_tests
	TSAN_OPTIONS="$(TSAN_SETTINGS)" build-tsan/tests/storage_tests \
	  --gtest_filter='Storage*:MovedFile*:RecordList*:IdIndex*'
	TSAN_OPTIONS="$(TSAN_SETTINGS)" build-tsan/tests/core_tests \
	  --gtest_filter='Tamsorn*:EngineIndex*:ParallelScan*:ExhaustiveScan*:WorkerPool*'

# Each fuzz target for FUZZ_SECONDS, under AddressSanitizer and UBSan.
fuzz: fuzz-deps
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DTAMSORN_FUZZ=ON -DTAMSORN_SANITIZE=fuzzer-no-link,address,undefined
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	./scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
