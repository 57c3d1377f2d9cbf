# Thin wrapper over CMake: `make run` starts the monitor, `make test` builds and runs every test,
# `make run-win32` runs tavrek.exe under wine.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake
RUN_DIR := build/run
TEST_DIR := build/test

.PHONY: run test build-run build-test bench build-bench clean

build-run:
	$(CMAKE) -S . -B $(RUN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREK_TESTS=OFF >/dev/null
	$(CMAKE) --build $(RUN_DIR) -j $(JOBS)

# The monitor on an emulated SDHC card; the sparse 128 MiB image stays in the build tree between runs.
# SIM_ARGS go to tavrek-sim after these (a later option wins), ARGS to the monitor.
run: build-run
	$(RUN_DIR)/emulator/tavrek-sim --image $(RUN_DIR)/card.img --size 128M --type sdhc $(SIM_ARGS) -- $(RUN_DIR)/monitor/tavrek $(ARGS)

# tavrek.exe under wine against tavrek-sim, on the card image of make run. The wine prefix, made on
# the first run, lives in build/run-win32; its COM ports lead only to tavrek-sim's terminal.
# SIM_ARGS and ARGS as for make run.
RUN_WIN32_DIR := build/run-win32
.PHONY: run-win32
run-win32: build-run win32
	tests/wine/run_win32.sh $(RUN_WIN32_DIR) $(RUN_DIR)/emulator/tavrek-sim $(WIN32_DIR)/monitor/tavrek.exe --image $(RUN_DIR)/card.img --size 128M --type sdhc $(SIM_ARGS) -- $(ARGS)

build-test:
	$(CMAKE) -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DTAVREK_SANITIZE=ON >/dev/null
	$(CMAKE) --build $(TEST_DIR) -j $(JOBS)

# The libFuzzer targets alone, under clang (TAVREK_FUZZ_SECONDS, set here, sets the length of their
# runs and their time-outs).
.PHONY: build-fuzz
build-fuzz:
	CC=clang CXX=clang++ $(CMAKE) -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREK_FUZZ=ON -DTAVREK_SANITIZE=ON >/dev/null
	$(CMAKE) --build build/fuzz -j $(JOBS) --target fuzz_mount fuzz_card_replies fuzz_monitor

# tavrek.exe, the Windows console program, cross-built by mingw-w64 (static), with the link probe of
# the wine tests.
WIN32_DIR := build/win32
.PHONY: win32 build-win32-if-possible
win32:
	$(CMAKE) -S . -B $(WIN32_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
	$(CMAKE) --build $(WIN32_DIR) -j $(JOBS)

# Without mingw-w64 there is no tavrek.exe, and the wine tests report themselves skipped.
build-win32-if-possible:
	@if command -v x86_64-w64-mingw32-g++ >/dev/null; then $(MAKE) --no-print-directory win32; \
	else echo "x86_64-w64-mingw32-g++ not found: tavrek.exe is not built"; fi

# The run ends with the tests that were skipped, each with its reason (from ctest's JUnit reports).
test: build-test build-fuzz build-win32-if-possible
	@rm -f $(TEST_DIR)/junit.xml build/fuzz/junit.xml; status=0; \
	echo "cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600"; \
	(cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600 --output-junit junit.xml) || status=$$?; \
	if [ $$status = 0 ]; then \
	  echo "cd build/fuzz && ctest -L fuzz -V -j 3 --timeout 600"; \
	  (cd build/fuzz && ctest -L fuzz -V -j 3 --timeout 600 --output-junit junit.xml) || status=$$?; \
	fi; \
	tests/skipped_tests.sh $(TEST_DIR)/junit.xml build/fuzz/junit.xml; \
	exit $$status

# The optimized tree with everything in it (.ci/run builds it so that no -O3 warning goes unseen).
BENCH_DIR := build/bench
build-bench:
	$(CMAKE) -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	$(CMAKE) --build $(BENCH_DIR) -j $(JOBS)

# Every benchmark under bench/, optimized, each printing its table.
bench:
	$(CMAKE) -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	$(CMAKE) --build $(BENCH_DIR) -j $(JOBS) --target bench

# Line and branch coverage of filesystem/ and card/ under the native suite, for engineers reading
# which paths the tests leave out (docs/coverage.md). Its own unsanitized tree; counts start at
# zero on every run (cleared before the build, whose test discovery runs the binaries, and after).
COVERAGE_DIR := build/coverage
COVERAGE_FILTER := --filter '$(CURDIR)/filesystem/' --filter '$(CURDIR)/card/'
.PHONY: coverage
coverage:
	if [ -d $(COVERAGE_DIR) ]; then find $(COVERAGE_DIR) -name '*.gcda' -delete; fi
	$(CMAKE) -S . -B $(COVERAGE_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS=--coverage \
		-DCMAKE_CXX_FLAGS=--coverage -DCMAKE_EXE_LINKER_FLAGS=--coverage >/dev/null
	$(CMAKE) --build $(COVERAGE_DIR) -j $(JOBS)
	find $(COVERAGE_DIR) -name '*.gcda' -delete
	cd $(COVERAGE_DIR) && ctest -j $(JOBS) --timeout 600 -LE wine >ctest.log 2>&1; \
		tail -n 3 ctest.log
	gcovr -r . $(COVERAGE_FILTER) --exclude-unreachable-branches --exclude-throw-branches \
		--json $(COVERAGE_DIR)/coverage.json $(COVERAGE_DIR)
	@echo "== lines =="
	@gcovr -r . --add-tracefile $(COVERAGE_DIR)/coverage.json
	@echo "== branches =="
	@gcovr -r . --add-tracefile $(COVERAGE_DIR)/coverage.json --branches

clean:
	rm -rf build
