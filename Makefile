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

.PHONY: setup configure build package test test-steps test-cpp test-python demo wheel bench asan clean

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

# Everything built under AddressSanitizer in a tree of its own, then both suites run against it:
# the C++ binary directly, the Python suite in an interpreter with the runtime preloaded (CPython
# is not built with it), from a copy of the package whose modules are the sanitized ones. Leaks
# are not reported: the interpreter and pyarrow keep their allocations at exit by design. Not
# part of `make test`: a cold build takes the better part of an hour.
ASAN_BUILD ?= build-asan
ASAN_PACKAGE := $(abspath $(ASAN_BUILD))/python
ASAN_OPTIONS_RUN := detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:print_summary=1
ASAN_ENV = ASAN_OPTIONS=$(ASAN_OPTIONS_RUN)
# The C++ runtime goes in with the sanitizer's: loaded later (by the module), the sanitizer's
# exception interceptor would find no `__cxa_throw` to forward to.
ASAN_PRELOAD = $(shell gcc -print-file-name=libasan.so) $(shell gcc -print-file-name=libstdc++.so)
# Tests that cannot hold under the sanitizer, by what they rely on: the engine's depth bounds on
# a small thread stack (instrumented frames are several times larger); an allocation refused by
# a throwing `new` (the sanitizer's `new` ends the process instead of throwing); an address-space
# cap or a kill loop's timing; a child forked beside busy threads (the sanitizer's own locks).
ASAN_CPP_EXCLUDED := ^(CypherNesting|LowerDepthTest|LabelledAllocationTest)\.|$\
  ^(GomoryHuTest\.WorkingArraysAreReservedOrRefusedByLabel|$\
  Sha256Test\.ADigestRefusedItsMemoryEndsWithBadAlloc)$$|$\
  ^GenerationReclaimTest\.WritersKilledAtRandomMomentsLoseNoAcknowledgedWrite$$|$\
  ^(ForkBesideThreadsTest\.|FlushPoolTest\.AForkedChild|PortableEnvelopesTest\.KilledImports|$\
  StackCacheFork\.)
ASAN_CMAKE_FLAGS := -DKW_ASAN=ON -DKW_MODULE_DIR=$(ASAN_PACKAGE)/knotwright
# The plain module is built first: the Python tests that start a child interpreter on the
# checkout's package (python/) load it there, beside the sanitized one of the copy.
asan: build
	$(VENV)/bin/cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  $(ASAN_CMAKE_FLAGS)
	$(VENV)/bin/cmake --build $(ASAN_BUILD) -j $(JOBS)
	cp python/knotwright/*.py python/knotwright/*.pyi python/knotwright/py.typed \
	  $(ASAN_PACKAGE)/knotwright/
	env $(ASAN_ENV) scripts/leaves-no-scratch $(VENV)/bin/ctest --test-dir $(ASAN_BUILD) \
	  --output-on-failure -j $(JOBS) --timeout 1800 -E '$(ASAN_CPP_EXCLUDED)'
	env $(ASAN_ENV) LD_PRELOAD="$(ASAN_PRELOAD)" PYTHONPATH=$(ASAN_PACKAGE) \
	  scripts/leaves-no-scratch $(PY) -m pytest -q -p no:cacheprovider tests/python

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(ASAN_BUILD) dist
