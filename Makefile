# Top-level entry points. Each target first makes sure the Debian packages
# the project needs are installed (scripts/install-deps, idempotent).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run bench fuzz sanitize tsan clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS); \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target plaxon plaxond
	@scripts/run $(BUILD_DIR)

bench: build
	@scripts/bench $(BUILD_DIR)

# Every fuzz target for FUZZ_SECONDS each (default 60), two at a time
# (scripts/fuzz; AFL++ in build-fuzz, then what it kept replayed through
# build-asan when that build exists).
fuzz: deps
	@JOBS=$(JOBS) scripts/fuzz

# The tests under AddressSanitizer and UBSan (build-asan), and the daemon's
# concurrency tests under ThreadSanitizer (build-tsan); scripts/sanitize.
sanitize: deps
	@JOBS=$(JOBS) scripts/sanitize asan

tsan: deps
	@JOBS=$(JOBS) scripts/sanitize tsan

clean:
	rm -rf $(BUILD_DIR)
