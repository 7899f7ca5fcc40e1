# xtalk: `make demo` analyses the example recording, `make test` runs all tests.
# Both install what they need on first use (scripts/setup.sh).

ROOTBIN = $$(cat build/root-bindir)
CMAKE_BUILD = build/cmake
JOBS ?= $(shell nproc)

.PHONY: all setup demo test example clean

all: demo

setup:
	@scripts/setup.sh

$(CMAKE_BUILD)/CMakeCache.txt: CMakeLists.txt | setup
	cmake -S . -B $(CMAKE_BUILD) -DXTALK_ROOT_BINDIR="$(ROOTBIN)" >/dev/null

build-tools: setup $(CMAKE_BUILD)/CMakeCache.txt
	cmake -S . -B $(CMAKE_BUILD) -DXTALK_ROOT_BINDIR="$(ROOTBIN)" >/dev/null
	cmake --build $(CMAKE_BUILD) -j $(JOBS)

demo: setup
	"$(ROOTBIN)/root" -l -b -q -e '.L ana/xtalk.C+' 'macros/demo.C("data/example.txt", "out")'

test: build-tools
	cd $(CMAKE_BUILD) && ctest --output-on-failure -j $(JOBS)

# The example recording shipped in data/, made by the project's generator.
example: build-tools
	$(CMAKE_BUILD)/make_recording --seed 7 --trains 20 -o data/example.txt

clean:
	rm -rf build out ana/*_C.so ana/*_C.d ana/*_C_ACLiC_dict_rdict.pcm
