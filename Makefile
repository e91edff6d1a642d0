# Entry points: make build, make test, make bench, make demo.
# Every build treats warnings as errors: the sanitized debug build of CI
# (make test) and the optimised one of make bench and make demo.
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
JOBS ?= $(shell nproc)
# The sanitized build compiles each directory's files in groups
# (cmake/Unity.cmake), a fraction of the work of compiling them one by one;
# UNITY=OFF compiles them one by one, as an edit-compile loop wants (an edit
# recompiles its file, not its group). The optimised builds of the benches
# and the demo compile file by file, as they always did.
UNITY ?= ON

.PHONY: deps build test bench demo fuzz clean

deps:
	scripts/install-deps

# Line tables (-g1) are all the sanitizers' reports need; full debug
# information would triple the tree's size and its link times. The bench
# programs are compiled here too (not linked, not run), so that none breaks
# unseen.
build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DKYV_SANITIZE=ON -DKYV_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DKYV_UNITY=$(UNITY) -DKYV_BUILD_BENCH=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DKYV_SANITIZE=OFF -DKYV_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DKYV_BUILD_BENCH=ON -DKYV_BUILD_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS)
	scripts/run-bench $(BENCH_DIR)

demo: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DKYV_SANITIZE=OFF -DKYV_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DKYV_BUILD_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS)
	scripts/demo $(BENCH_DIR)

# Every fuzz target for FUZZ_SECONDS each (a minute by default), built with
# clang in $(BUILD_DIR)/fuzz; the inputs that reach new coverage are kept in
# tests/fuzz/corpus, and a crash's input is kept there as a regression case.
FUZZ_SECONDS ?= 60
fuzz: deps
	scripts/fuzz-record $(BUILD_DIR)/fuzz $(FUZZ_SECONDS) --keep

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR)
