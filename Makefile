# Two commands do everything on a fresh Debian 12 machine: `make run` and `make test`.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
DATA_DIR  ?= ./data
# Debian's interpreter, which has the test packages the install script brings.
PYTHON    ?= /usr/bin/python3

.PHONY: all deps build run test unit integration tus-client asan fuzz clean web web-test e2e

all: build

deps:
	./scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The web interface: npm ci only when node_modules is missing or older than the lock file; the
# bundle is rebuilt when a source changes. The C++ build embeds frontend/dist (its glob is re-checked
# at build time, so new hashed names are picked up).
WEB_SOURCES := $(shell find frontend/src frontend/public -type f 2>/dev/null) frontend/index.html frontend/vite.config.js frontend/package.json

frontend/node_modules/.ci-stamp: frontend/package-lock.json
	cd frontend && npm ci --no-audit --no-fund
	touch $@

frontend/dist/index.html: frontend/node_modules/.ci-stamp $(WEB_SOURCES)
	cd frontend && npm run build

web: frontend/dist/index.html

build: web $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) --target uploader unit_tests

run: deps build
	mkdir -p $(DATA_DIR)
	./$(BUILD_DIR)/uploader -data $(DATA_DIR)

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j2

integration: build tus-client
	$(PYTHON) -m pytest -q tests/integration

# Unit tests of the web interface's logic (Vitest, no browser).
web-test: frontend/node_modules/.ci-stamp
	cd frontend && npm test

# The web interface in headless Chromium against the built executable.
e2e: build
	cd frontend && npm run e2e

# The real tus client that the integration tests drive, from the lock file.
tus-client: tests/tus-client/node_modules/.package-lock.json

tests/tus-client/node_modules/.package-lock.json: tests/tus-client/package-lock.json
	cd tests/tus-client && npm ci --no-audit --no-fund

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUPLOADER_SANITIZE=ON

# Unit tests and the integration suite once more against a sanitizer build.
asan: web $(ASAN_DIR)/build.ninja tus-client
	cmake --build $(ASAN_DIR) --target uploader unit_tests
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2
	UPLOADER_BINARY=$(ASAN_DIR)/uploader $(PYTHON) -m pytest -q tests/integration

# The path-cleaning fuzzer, for a bounded time.
fuzz:
	./scripts/fuzz-storage-paths

test: deps
	$(MAKE) unit
	$(MAKE) web-test
	$(MAKE) integration
	$(MAKE) e2e
	$(MAKE) asan
	$(MAKE) fuzz

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) build-fuzz
