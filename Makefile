# Two commands do everything on a fresh Debian machine:
#   make demo   installs what is missing, builds, runs examples/quickstart.py
#   make test   installs what is missing, builds, runs every C++ and Python test

BUILD_DIR  ?= build
BUILD_TYPE ?= Release
JOBS       ?= $(shell nproc)
# Debian's interpreter: it is the one that has python3-pytest.
PYTHON     ?= /usr/bin/python3
# Where the build puts tamsorn.abi3.so; the tests and the demo import it from there.
MODULE_DIR  = $(abspath $(BUILD_DIR))/python

PACKAGES = build-essential cmake pkg-config libgtest-dev libgmock-dev \
           libbenchmark-dev libsqlite3-dev sqlite3 libtbb-dev python3-dev \
           python3-pytest python3-venv python3-pip python3-setuptools python3-wheel
BENCH_PACKAGES = python3-numpy libhnswlib-dev

.PHONY: deps bench-deps build test bench demo clean

deps:
	@PACKAGES="$(PACKAGES)" ./scripts/install-deps

bench-deps:
	@PACKAGES="$(PACKAGES) $(BENCH_PACKAGES)" ./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	TAMSORN_MODULE_DIR=$(MODULE_DIR) $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

bench: bench-deps build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

demo: build
	PYTHONPATH=$(MODULE_DIR) $(PYTHON) examples/quickstart.py

clean:
	rm -rf $(BUILD_DIR)
