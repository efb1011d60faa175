# Kerbcall: `make run` builds the executable and starts it, `make test` builds everything and
# runs every test. Both install what the build needs first (scripts/install-deps).

JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build run test test-sanitize bench format clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@test -f build/build.ninja || cmake --preset default

# Everything: the executable, the tests and the benchmarks.
build: configure
	@cmake --build build -j $(JOBS)

# Only the executable, so the service starts without waiting for the tests to build.
run: configure
	@cmake --build build -j $(JOBS) --target kerbcall
	./build/kerbcall

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer (build-debug/).
test-sanitize: deps
	@test -f build-debug/build.ninja || cmake --preset debug
	@cmake --build build-debug -j $(JOBS)
	ctest --test-dir build-debug --output-on-failure -j $(JOBS)

bench: build
	@for b in build/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-debug
