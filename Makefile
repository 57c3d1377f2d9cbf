# Thin wrapper over CMake: `make run` starts the monitor, `make test` builds and runs every test.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake
RUN_DIR := build/run
TEST_DIR := build/test

.PHONY: run test build-run build-test clean

build-run:
	$(CMAKE) -S . -B $(RUN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREK_TESTS=OFF >/dev/null
	$(CMAKE) --build $(RUN_DIR) -j $(JOBS)

# The monitor on an emulated SDHC card; the sparse 128 MiB image stays in the build tree between runs.
run: build-run
	$(RUN_DIR)/emulator/tavrek-sim --image $(RUN_DIR)/card.img --size 128M --type sdhc -- $(RUN_DIR)/monitor/tavrek $(ARGS)

build-test:
	$(CMAKE) -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DTAVREK_SANITIZE=ON >/dev/null
	$(CMAKE) --build $(TEST_DIR) -j $(JOBS)

# The libFuzzer targets alone, under clang (TAVREK_FUZZ_SECONDS sets the length of their runs).
.PHONY: build-fuzz
build-fuzz:
	CC=clang CXX=clang++ $(CMAKE) -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREK_FUZZ=ON -DTAVREK_SANITIZE=ON >/dev/null
	$(CMAKE) --build build/fuzz -j $(JOBS) --target fuzz_mount fuzz_card_replies fuzz_monitor

test: build-test build-fuzz
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600
	cd build/fuzz && ctest -L fuzz -V

clean:
	rm -rf build
