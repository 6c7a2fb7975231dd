# Two entry points do all the set-up on a fresh Debian 12 machine:
#   make run   install packages, build Release, run the proxy with ./state as its state directory
#   make test  install packages, build Release, run every test
# Sanitizer suites: make test-asan, make test-tsan. Benchmarks: make bench. The other checks CI
# runs: make check-includes, make build-asan-o2, make build-tsa, make fuzz-run (CONTRIBUTING.md).

JOBS    ?= $(shell nproc)
RELEASE := build/release
ASAN    := build/asan
TSAN    := build/tsan
ASAN_O2 := build/asan-o2
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
# The clang of the fuzz targets and of the thread-safety build: libstdc++ 12 declares
# std::expected (used by base/ and upstream/) only to a compiler that announces C++20 concepts in
# full, which clang 19 does and Debian 12's default clang 14 does not.
CLANG_CXX ?= clang++-19

.PHONY: deps deps-test build run test test-asan test-tsan build-asan-o2 build-tsa bench package \
        fuzz fuzz-run clean format format-check check-includes

# deps: what building and running need; deps-test: that and the test and benchmark tools.
deps:
	@./scripts/install-deps.sh

deps-test:
	@./scripts/install-deps.sh --test

$(RELEASE)/build.ninja:
	cmake -S . -B $(RELEASE) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release

build: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

run: build
	@mkdir -p state
	@echo "quarry_lane_relay: state directory ./state; the port is in ./state/quarry-lane-relay.port"
	@echo "try:  curl -s http://127.0.0.1:\$$(cat state/quarry-lane-relay.port)/healthz"
	@echo "stop: Ctrl-C (SIGINT); a second Ctrl-C closes connections still draining"
	exec $(RELEASE)/src/quarry_lane_relay run-foreground --state-dir ./state

# Configured again after deps-test, so that a build directory made by `make run` (without the test
# frameworks) picks them up.
test: deps-test
	cmake -S . -B $(RELEASE) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE) -j $(JOBS)
	ctest --test-dir $(RELEASE) --output-on-failure -j $(JOBS)

test-asan: deps-test
	cmake -S . -B $(ASAN) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
	  -DQLR_SANITIZE=address,undefined -DQLR_BUILD_BENCH=OFF
	cmake --build $(ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS)

test-tsan: deps-test
	cmake -S . -B $(TSAN) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DQLR_SANITIZE=thread -DQLR_BUILD_BENCH=OFF
	cmake --build $(TSAN) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN) --output-on-failure -j $(JOBS)

# ASan+UBSan at -O2 (RelWithDebInfo) with the warnings as errors, built and not run (CI): g++'s
# warnings that need the optimiser (uninitialised reads, mismatched frees) see the sanitizers'
# code too. The suite runs under the sanitizers in test-asan and test-tsan.
build-asan-o2: deps-test
	cmake -S . -B $(ASAN_O2) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQLR_SANITIZE=address,undefined -DQLR_WERROR=ON -DQLR_BUILD_BENCH=OFF
	cmake --build $(ASAN_O2) -j $(JOBS)

# Clang's thread-safety analysis of the lock annotations (base/thread_annotations.hpp), in
# build/clang-tsa: the sources and the tests compiled with clang at -O0, nothing run (CI). Only
# the analysis' findings are errors here; g++ builds hold the code to the other warnings.
build-tsa: deps-test
	cmake -S . -B build/clang-tsa $(CMAKE_COMMON) -DCMAKE_CXX_COMPILER=$(CLANG_CXX) \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DQLR_THREAD_SAFETY=ON \
	  -DQLR_WERROR=OFF -DQLR_BUILD_BENCH=OFF
	cmake --build build/clang-tsa -j $(JOBS)

# The libFuzzer targets (clang), in build/fuzz; run e.g. build/fuzz/fuzz/url/url_fuzz.
fuzz: deps-test
	cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_CXX_COMPILER=$(CLANG_CXX) -DQLR_BUILD_FUZZ=ON \
	  -DQLR_BUILD_TESTS=OFF -DQLR_BUILD_BENCH=OFF -DQLR_WERROR=OFF
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets

# Every fuzz target for FUZZ_SECONDS (default 25) each, from its seeds; fails on any finding (CI).
fuzz-run: fuzz
	./scripts/run-fuzz.sh build/fuzz

# The include rules of CONTRIBUTING.md's folder table, checked on src/ (CI).
check-includes:
	./scripts/check-includes.py --self-test
	./scripts/check-includes.py

# Formatting (.clang-format) of every tracked C++ file: `format` applies it, `format-check` (run by
# CI) fails on any difference.
format: deps-test
	git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format -i

format-check: deps-test
	git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format --dry-run --Werror

# A Debian package of the binary in build/release (quarry-lane-relay_VERSION_ARCH.deb).
package: build
	cd $(RELEASE) && cpack -G DEB

bench: deps-test build
	./bench/run.sh

clean:
	rm -rf build
