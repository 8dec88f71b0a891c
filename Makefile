# The commands of the README:
#   make demo   builds the CLI alone, makes a sample FAT32 image with deleted files, scans and recovers it
#   make app    installs what is needed, builds the desktop program and starts it
#   make test   installs what is needed, then builds and runs every test suite
JOBS ?= $(shell nproc)

.PHONY: demo app test deps test-linux test-asan test-windows fuzz bench

demo:
	./scripts/install-deps.sh --demo
	cmake --preset demo >/dev/null
	cmake --build --preset demo
	./scripts/demo.sh build/demo/apps/recovery-cli/kestrel-recovery-cli

app:
	./scripts/install-deps.sh
	cmake --preset dev >/dev/null
	cmake --build --preset dev --target kestrel_recovery
	./build/dev/apps/recovery-app/kestrel_recovery

deps:
	./scripts/install-deps.sh

test: deps fuzz test-windows test-asan test-linux

test-linux:
	cmake --preset ci >/dev/null
	cmake --build --preset ci -j $(JOBS)
	ctest --preset ci -j $(JOBS) --timeout 900

test-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) --timeout 900

test-windows:
	./scripts/test-windows.sh

# Each target fuzzes for FUZZ_SECONDS on a core of its own, JOBS of them at once.
FUZZ_TARGETS ?= partition scan preview session
FUZZ_SECONDS ?= 60
fuzz:
	FUZZ_JOBS=$(JOBS) ./fuzz/run.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

bench:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	./bench/run_all.sh
