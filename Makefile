# Thin wrapper over the CMake presets. `make test` is what CI runs.
.PHONY: all build test test-asan test-tsan demo clean format

JOBS ?= $(shell nproc)

all: build

build:
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

test: build
	ctest --preset dev

test-asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

test-tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

demo: build
	./build/dev/bin/vhfhost demo

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
