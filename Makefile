# xtalk: `make demo` analyses the example recording, `make test` runs the test
# suite but for its slow tests, `make test-slow` those. They install what they
# need on first use (scripts/setup.sh): `make setup` what running the analysis
# needs, `make setup-develop` also what building and testing it needs.

ROOTBIN = $$(cat build/root-bindir)
ROOTPYTHON = $$(cat build/root-python 2>/dev/null)
CMAKE_BUILD = build/cmake
JOBS ?= $(shell nproc)

.PHONY: all setup setup-develop tools demo campaign-demo test test-slow test-roots bench fuzz example root clean install

all: demo

setup:
	@scripts/setup.sh --install

setup-develop:
	@scripts/setup.sh --install --develop

# The recording generator, the compiled tests and the fuzzers; TOOLS_TARGETS:
# only these (test-roots builds the two generators alone). The build's own
# lines go to build/cmake/build.log: shown are its warnings, or on a failure
# its end.
TOOLS_TARGETS ?=
tools: setup-develop
	@cmake -S . -B $(CMAKE_BUILD) -DXTALK_ROOT_BINDIR="$(ROOTBIN)" -DXTALK_ROOT_PYTHON="$(ROOTPYTHON)" >/dev/null
	@log=$(CMAKE_BUILD)/build.log; \
	if cmake --build $(CMAKE_BUILD) -j $(JOBS) $(if $(TOOLS_TARGETS),--target $(TOOLS_TARGETS)) >"$$log" 2>&1; then \
	   grep -E -A3 'warning:' "$$log" >&2 || true; \
	else \
	   tail -n 60 "$$log" >&2; echo "make tools: the build failed; all of its output is in $$log" >&2; exit 1; \
	fi

demo: setup
	@bin/xtalk-report data/example.txt -o out

# A campaign of 20 generated recordings (scripts/campaign_demo.sh): ten bias
# voltages, the even and the odd channels pulsed at each, paired; into
# out-campaign/, beside out/, which holds the demo's report alone.
campaign-demo: tools
	@scripts/campaign_demo.sh $(CMAKE_BUILD)/make_recording build/campaign-demo out-campaign

# The tests labelled slow (ctest -L slow lists them) take minutes or depend on
# chance: the 4 GiB input, the timed fuzzer runs, the report under faults and
# the parallel builds. `make test` runs all the others, `make test-slow` those.
# CTEST_FLAGS: more options for ctest (test-roots asks for a JUnit file).
test: setup-develop tools
	cd $(CMAKE_BUILD) && ctest --output-on-failure -j $(JOBS) -LE slow $(CTEST_FLAGS)

test-slow: setup-develop tools
	cd $(CMAKE_BUILD) && ctest --output-on-failure -j $(JOBS) -L slow $(CTEST_FLAGS)

# The tests of `make test` that run a ROOT (ctest's label root: all but the
# ROOT-free core's) once with each ROOT from PyPI that installs here
# (ROOT_VERSIONS), each in a copy of this work tree with its own venv and build
# folder under build/roots/; prints a table of the results.
ROOT_VERSIONS ?= 0.1a8 0.1a9 0.1a10 0.1a12
test-roots: setup-develop
	@scripts/test_roots.sh $(ROOT_VERSIONS)

# Reading speed and memory against std::ifstream >> int, Python's readers and cat.
bench: setup-develop tools
	@scripts/setup.sh --bench
	@.venv/bin/python bench/bench.py "$(ROOTBIN)" $(CMAKE_BUILD)

# Both fuzzers at once, FUZZ_SECONDS each, on a copy of the committed corpus.
# An input that fails is left in build/fuzz/<target>/; keep it as a regression
# case in tests/fuzz/regressions/<target>/. Fails when either fuzzer fails, and
# when the fuzzers could not be built (no clang: CMake says why).
FUZZ_SECONDS ?= 600
fuzz: setup-develop tools
	@if [ -e $(CMAKE_BUILD)/fuzz_unavailable ]; then \
	   echo "fuzz: no fuzzers built: $$(cat $(CMAKE_BUILD)/fuzz_unavailable)" >&2; exit 1; \
	fi; \
	pids=""; for f in reader analysis; do \
	   rm -rf build/fuzz/$$f && mkdir -p build/fuzz/$$f/corpus && \
	   cp tests/fuzz/corpus/$$f/* build/fuzz/$$f/corpus/ && \
	   ( $(CMAKE_BUILD)/fuzz/fuzz_$$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	       -artifact_prefix=build/fuzz/$$f/ build/fuzz/$$f/corpus >build/fuzz/$$f/log 2>&1; status=$$?; \
	     echo "fuzz $$f: exit $$status, $$(grep -o 'stat::number_of_executed_units: *[0-9]*' build/fuzz/$$f/log)"; \
	     exit $$status ) & pids="$$pids $$!"; \
	done; failed=0; for p in $$pids; do wait $$p || failed=1; done; exit $$failed

# The package under PREFIX: headers, libxtalk (gSystem->Load("libxtalk")) and
# the CMake package for find_package(xtalk) (scripts/install.sh).
PREFIX ?= /usr/local
install: setup
	@scripts/install.sh "$(PREFIX)"

# Removes what `make install PREFIX=...` installed there, and nothing else.
uninstall:
	@scripts/uninstall.sh "$(PREFIX)"

# A ROOT prompt with the ROOT that the project uses (in a shell: source scripts/env.sh, then root).
root: setup
	@"$(ROOTBIN)/root" -l

# Remakes the example recording shipped in data/.
example: tools
	$(CMAKE_BUILD)/make_recording --seed 7 --trains 20 -o data/example.txt

# Build products live in build/; older versions also left ACLiC's files beside the sources.
clean:
	rm -rf build out out-campaign
	rm -f ana/*_C.so ana/*_C.d ana/*_ACLiC_* macros/*_C.so macros/*_C.d macros/*_ACLiC_*
