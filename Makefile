# Kerbcall: `make run` starts the service, `make test` runs every test.
# Both install what the build needs first (scripts/install-deps), then build what is missing.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build run test test-sanitize bench format clean

all: build

deps:
	@scripts/install-deps

build: deps
	@test -f build/build.ninja || cmake --preset default
	@cmake --build build -j $(JOBS)

run: build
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
