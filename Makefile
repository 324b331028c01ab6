# Two commands do everything on a fresh Debian 12 machine: `make run` and `make test`.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
DATA_DIR  ?= ./data
# Debian's interpreter, which has the test packages the install script brings.
PYTHON    ?= /usr/bin/python3

.PHONY: all deps build run test unit integration faults tus-client asan fuzz clean

all: build

deps:
	./scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) --target uploader unit_tests

run: deps build
	mkdir -p $(DATA_DIR)
	./$(BUILD_DIR)/uploader -data $(DATA_DIR)

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j2

integration: build tus-client
	$(PYTHON) -m pytest -q tests/integration

# Crashes, full disks and misbehaving clients against the real executable, with a hard time limit.
faults: build tus-client
	timeout --kill-after=30 600 $(PYTHON) -m pytest -q tests/faults

# The real tus client that the integration tests drive, from the lock file.
tus-client: tests/tus-client/node_modules/.package-lock.json

tests/tus-client/node_modules/.package-lock.json: tests/tus-client/package-lock.json
	cd tests/tus-client && npm ci --no-audit --no-fund

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUPLOADER_SANITIZE=ON

# Unit tests and the integration suite once more against a sanitizer build.
asan: $(ASAN_DIR)/build.ninja tus-client
	cmake --build $(ASAN_DIR) --target uploader unit_tests
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2
	UPLOADER_BINARY=$(ASAN_DIR)/uploader $(PYTHON) -m pytest -q tests/integration

# The path-cleaning fuzzer, for a bounded time.
fuzz:
	./scripts/fuzz-storage-paths

test: deps
	$(MAKE) unit
	$(MAKE) integration
	$(MAKE) faults
	$(MAKE) asan
	$(MAKE) fuzz

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) build-fuzz
