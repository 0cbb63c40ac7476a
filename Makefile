# The two commands of a fresh machine: `make demo` and `make test`.
VENV   ?= .venv
PY     := $(VENV)/bin/python
BUILD  ?= build
JOBS   ?= $(shell nproc)
# The compiler cache lives outside the clone, so a fresh clone (as in CI) reuses what was
# compiled before it on the same machine.
XDG_CACHE_HOME ?= $(HOME)/.cache
export CCACHE_DIR ?= $(XDG_CACHE_HOME)/knotwright/ccache
# The precompiled header is only cacheable with these sloppiness flags; the base directory makes
# hits independent of where the tree is checked out.
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
CMAKE_FLAGS ?=

.PHONY: setup configure build package test test-steps test-cpp test-python demo wheel bench clean

# `make test` closes with the wall time of each of its steps; the steps time themselves only
# when it runs them.
STEP_TIMES := $(abspath $(BUILD))/step-times
timed = $(if $(KW_STEP_TIMES),scripts/timed $(KW_STEP_TIMES) '$(1)')

setup:
	@$(call timed,set-up) scripts/setup

$(BUILD)/build.ninja: CMakeLists.txt | setup
	$(call timed,configure) $(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) $(CMAKE_FLAGS)

configure: setup $(BUILD)/build.ninja

build: configure
	$(call timed,build) $(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

# The tests run in temporary directories of their own, which must be empty when they end. They
# run with the fork-safe locks' checks on (a lock made on first use, two leaf locks held at once).
export KNOTWRIGHT_CHECK_FORK_LOCKS = 1

test-cpp: build
	$(call timed,C++ tests) scripts/leaves-no-scratch $(VENV)/bin/ctest --test-dir $(BUILD) \
	  --output-on-failure -j $(JOBS) --timeout 600

# The module just built, packaged as a wheel without a second compile: the Python tests install
# it into a fresh environment.
package: build
	$(call timed,wheel) $(PY) scripts/package-wheel $(BUILD) dist

test-python: package
	$(call timed,Python tests) scripts/leaves-no-scratch env PYTHONPATH=python $(PY) -m pytest -q \
	  tests/python

test-steps: test-cpp test-python

test:
	@rm -f $(STEP_TIMES)
	@$(MAKE) --no-print-directory test-steps KW_STEP_TIMES=$(STEP_TIMES); status=$$?; \
	  scripts/timed --report $(STEP_TIMES); exit $$status

# The demo needs only the Python module (and the core library it links), not the test binary.
demo: configure
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS) --target _knotwright_rs
	PYTHONPATH=python $(PY) examples/quickstart.py

# A wheel for other machines, in dist/ (auditwheel bundles the native libraries but Arrow's),
# from the module of the build tree that `make build` and `make demo` use, so nothing up to date
# there is compiled again; `make test` installs such a wheel into a fresh environment and runs
# the README's example from it.
wheel: configure
	BUILD=$(BUILD) JOBS=$(JOBS) scripts/build-wheel

# The benchmarks build in a tree of their own, so the benchmark option never lingers in the test
# build; the peers they compare against are installed here and nowhere else.
BENCH_BUILD ?= build-bench
bench: setup
	$(MAKE) build BUILD=$(BENCH_BUILD) CMAKE_FLAGS="-DKW_BUILD_BENCH=ON -DKW_BUILD_TESTS=OFF"
	scripts/bench-peers
	$(PY) bench/run.py --build $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) dist
