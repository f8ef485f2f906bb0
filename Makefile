# Thin wrapper over the CMake presets. `make test` is what CI runs.
.PHONY: all deps build test test-asan test-tsan demo clean format lint fuzz fuzz-smoke fuzz-build bench package

JOBS ?= $(shell nproc)

all: build

# Checks (and, as root, installs) the Debian packages listed in tools/packages.txt.
deps:
	@tools/deps.sh

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

test: build
	ctest --preset dev

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

# libFuzzer targets under the address and undefined-behaviour sanitizers, every piece of
# code instrumented for coverage. FUZZ_SECONDS per target, all targets at once.
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build/fuzz
FUZZ_FLAGS = -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all \
             -fno-omit-frame-pointer -gline-tables-only

fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	    -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" \
	    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
	    -DVZ_BUILD_FUZZ=ON -DVZ_BUILD_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The short run of CI: replays, then 30 seconds per target.
fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=30

# Benchmarks on the release build: BENCH_REPS repetitions of at least BENCH_SECONDS each,
# in random order so that a slow spell of a shared machine spreads over all of them;
# every result in bench.json and the console's in bench.txt, in BENCH_DIR (a new
# temporary folder unless given: nothing is written into the tree), then the table of
# medians against the goals. The end-to-end runs work in that folder too.
BENCH_REPS ?= 7
BENCH_SECONDS ?= 0.2
BENCH_DIR ?=

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target vzbench
	@dir="$(BENCH_DIR)"; [ -n "$$dir" ] || dir=$$(mktemp -d -t vzbench.XXXXXX); \
	echo "Running the benchmarks (four to five minutes) in $$dir..."; \
	(cd "$$dir" && $(CURDIR)/build/release/bin/vzbench --benchmark_repetitions=$(BENCH_REPS) \
	    --benchmark_min_time=$(BENCH_SECONDS) --benchmark_enable_random_interleaving=true \
	    --benchmark_display_aggregates_only=true \
	    --benchmark_out="$$dir/bench.json" --benchmark_out_format=json > "$$dir/bench.txt") && \
	python3 bench/table.py "$$dir/bench.json" && \
	echo "The results: $$dir/bench.json, $$dir/bench.txt"

# The Debian packages of a release build installed under /usr: build/package/vazara_*.deb
# (the program, module, libraries and service) and vazara-dev_*.deb, checked by lintian.
package: deps
	cmake --preset package
	cmake --build --preset package -j $(JOBS)
	rm -f build/package/*.deb
	cpack --preset package
	tools/check-package.sh

# The demo keeps what it decodes in a store under build/ and ends with a summary read back
# from it.
DEMO_STORE ?= build/demo.db

demo: build
	./build/dev/bin/vhfhost demo --store $(DEMO_STORE)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Include arrows between the layers, clang-format and clang-tidy (over the dev build's
# compilation database), JOBS at a time.
lint: deps
	cmake --preset dev
	tools/lint.sh build/dev $(JOBS)

clean:
	rm -rf build
