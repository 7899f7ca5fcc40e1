# xtalk: `make demo` analyses the example recording, `make test` runs every test.
# Both install what they need on first use (scripts/setup.sh).

ROOTBIN = $$(cat build/root-bindir)
CMAKE_BUILD = build/cmake
JOBS ?= $(shell nproc)

.PHONY: all setup tools demo test example root clean

all: demo

setup:
	@scripts/setup.sh

# The recording generator and the compiled tests.
tools: setup
	@cmake -S . -B $(CMAKE_BUILD) -DXTALK_ROOT_BINDIR="$(ROOTBIN)" >/dev/null
	@cmake --build $(CMAKE_BUILD) -j $(JOBS)

demo: setup
	@"$(ROOTBIN)/root" -l -b -q -e '.L ana/xtalk.C+' 'macros/demo.C("data/example.txt", "out")'

test: tools
	cd $(CMAKE_BUILD) && ctest --output-on-failure -j $(JOBS)

# A ROOT prompt with the ROOT that the project uses.
root: setup
	@"$(ROOTBIN)/root" -l

# Remakes the example recording shipped in data/.
example: tools
	$(CMAKE_BUILD)/make_recording --seed 7 --trains 20 -o data/example.txt

clean:
	rm -rf build out ana/*_C.so ana/*_C.d ana/*_C_ACLiC_dict_rdict.pcm
