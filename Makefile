# Two commands do everything on a fresh Debian 12 machine: `make run` and `make test`.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
TSAN_DIR  ?= build-tsan
DATA_DIR  ?= ./data
# ccache keys on paths relative to the checkout, so every clone of the project shares its cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# Debian's interpreter, which has the test packages the install script brings.
PYTHON    ?= /usr/bin/python3
# The integration tests mostly wait for the service, so a few run side by side.
PYTEST_WORKERS ?= 3

.PHONY: all deps executable build run test unit integration integration-pg faults package deb tus-client asan fuzz tsan clean web web-test e2e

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

# The service alone, for `make run` and the tests that drive the executable.
executable: web $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) --target uploader

build: executable
	cmake --build $(BUILD_DIR) --target unit_tests

run: deps executable
	mkdir -p $(DATA_DIR)
	./$(BUILD_DIR)/uploader -data $(DATA_DIR)

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j2

integration: executable tus-client
	$(PYTHON) -m pytest -q -n $(PYTEST_WORKERS) tests/integration

# The same suite with the service on PostgreSQL: each worker starts a server of its own (initdb in a
# temporary directory), and each data directory of a test gets a fresh database on it.
integration-pg: executable tus-client
	UPLOADER_TEST_DATABASE=postgres $(PYTHON) -m pytest -q -n $(PYTEST_WORKERS) tests/integration

# Unit tests of the web interface's logic (Vitest, no browser).
web-test: frontend/node_modules/.ci-stamp
	cd frontend && npm test

# The web interface in headless Chromium against the built executable.
e2e: executable
	cd frontend && npm run e2e

# Crashes, full disks and misbehaving clients against the real executable, with a hard time limit.
faults: executable tus-client
	timeout --kill-after=30 600 $(PYTHON) -m pytest -q tests/faults

# The Debian package uploader_<version>-<revision>_amd64.deb, here, from the executable of the build.
deb: executable
	./packaging/deb/build-deb $(BUILD_DIR)/uploader .

# Builds the package, checks it with lintian, then installs, upgrades, removes and purges it on this
# machine (as root); the machine is left as it was.
package: executable
	timeout --kill-after=30 300 $(PYTHON) -m pytest -q tests/package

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
	UPLOADER_BINARY=$(ASAN_DIR)/uploader $(PYTHON) -m pytest -q -n $(PYTEST_WORKERS) tests/integration

# Every fuzz target, each for a bounded time (FUZZ_SECONDS, default 20).
fuzz:
	./scripts/fuzz

# The tests that run code on several threads at once (the list is in CMakeLists.txt), against a
# ThreadSanitizer build, one at a time so that the sanitizer's slowdown does not pile up.
$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPLOADER_TSAN=ON

tsan: $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) --target unit_tests -j2
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure

test: deps
	$(MAKE) unit
	$(MAKE) web-test
	$(MAKE) integration
	$(MAKE) integration-pg
	$(MAKE) faults
	$(MAKE) package
	$(MAKE) e2e
	$(MAKE) asan
	$(MAKE) fuzz
	$(MAKE) tsan

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) build-fuzz
