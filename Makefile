# The two commands of the README: `make run` and `make test`. Everything else is a helper.
.PHONY: package package-test deps-package bench soak cache-tests cache-conformance deps-cache-tests all run test layers deps deps-test release asan tsan unit e2e browser tsan-test fuzz fuzz-smoke fuzz-long clean

JOBS ?= $(shell nproc)
PYTHON := /usr/bin/python3
RELEASE_DIR := build/release
ASAN_DIR := build/asan
TSAN_DIR := build/tsan
FUZZ_DIR := build/fuzz
FUZZ_TARGETS := header url chunked decode config auth rewrite cookie icp socks dnsmx ftp htmlstream form spnego
FUZZ_SECONDS ?= 5

all: release

deps:
	scripts/install-deps.sh

deps-test:
	scripts/install-deps.sh --test

deps-package:
	scripts/install-deps.sh --package

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=address

$(FUZZ_DIR)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DKORVANE_SANITIZE=address -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=thread

release: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

asan: deps-test $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

tsan: deps-test $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)

# The Debian package, into dist/. Built from a copy of the tracked and new files under build/, so
# that dpkg-buildpackage leaves its results there rather than beside the checkout.
PKG_DIR := build/package-source
package: deps-package
	rm -rf $(PKG_DIR) && mkdir -p $(PKG_DIR)/korvane dist
	git ls-files -z --cached --others --exclude-standard | \
		grep -zv '^tests/browser/node_modules/' | xargs -0 cp --parents -t $(PKG_DIR)/korvane
	cd $(PKG_DIR)/korvane && dpkg-buildpackage -b -us -uc -j$(JOBS)
	cp $(PKG_DIR)/korvane_*.deb dist/

# Installs the package on this machine, runs it as its unit would, then purges it: for a machine
# that is thrown away after (CI), as `make test` is.
package-test: package
	$(PYTHON) -m pytest -q -p no:cacheprovider tests/package

# Runs the proxy in the foreground with the shipped configuration; logs go to var/. It works on a
# copy of the shipped values, so that a save from the interface never rewrites the tracked file.
run: release
	mkdir -p var
	test -e var/config.xml || install -m 600 etc/config.xml var/config.xml
	exec $(RELEASE_DIR)/korvane -f -c var/config.xml -s etc/section.xml \
		-l var/korvane.log -a var/access.log -e var/extended.log -r var/performance.log

export ASAN_OPTIONS := detect_leaks=1:abort_on_error=0:allow_user_segv_handler=1
export UBSAN_OPTIONS := print_stacktrace=1:halt_on_error=1

unit: asan
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)

e2e: asan
	KORVANE_BIN=$(CURDIR)/$(ASAN_DIR)/korvane $(PYTHON) -m pytest -q tests/e2e

# npm leaves its own copy of the lock file in node_modules: older than the committed one means stale.
BROWSER_MODULES := tests/browser/node_modules/.package-lock.json

$(BROWSER_MODULES): tests/browser/package.json tests/browser/package-lock.json | deps-test
	cd tests/browser && npm ci --no-audit --no-fund
	touch $@

# The proxy's own pages in headless Chromium (Debian's, not a downloaded one).
browser: asan $(BROWSER_MODULES)
	KORVANE_BIN=$(CURDIR)/$(ASAN_DIR)/korvane node --test tests/browser/

# The HTTP caching test suite through Korvane and through Squid: writes tests/cache-tests/results.md
# and fails when a required test Squid passes fails through Korvane (tests/cache-tests/README.md).
KORVANE_BIN ?= $(RELEASE_DIR)/korvane
CACHE_TESTS_MODULES := tests/cache-tests/node_modules/.package-lock.json

deps-cache-tests:
	scripts/install-deps.sh --cache-tests

$(CACHE_TESTS_MODULES): tests/cache-tests/package.json tests/cache-tests/package-lock.json | deps-cache-tests
	cd tests/cache-tests && npm ci --no-audit --no-fund
	touch $@

# KORVANE_BIN=... names another binary (then nothing is built).
cache-tests: $(if $(filter $(RELEASE_DIR)/korvane,$(KORVANE_BIN)),release) deps-cache-tests $(CACHE_TESTS_MODULES)
	KORVANE_BIN=$(abspath $(KORVANE_BIN)) $(PYTHON) tests/cache-tests/run.py

# make test's run of the caching suite, with the binary the other suites test.
cache-conformance: asan deps-cache-tests $(CACHE_TESTS_MODULES)
	KORVANE_BIN=$(CURDIR)/$(ASAN_DIR)/korvane $(PYTHON) tests/cache-tests/run.py

fuzz: deps-test $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS)

# Each fuzz target for a few seconds on its committed corpus (new finds go to a scratch folder, so
# the corpus only changes by hand). `make fuzz-long FUZZ_SECONDS=600` for a real run.
fuzz-smoke: fuzz
	@for t in $(FUZZ_TARGETS); do \
		scratch=$$(mktemp -d); \
		echo "fuzz $$t: $(FUZZ_SECONDS) s"; \
		$(FUZZ_DIR)/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -print_final_stats=0 \
			$$scratch fuzz/corpus/$$t > $$scratch.log 2>&1 || { tail -40 $$scratch.log; rm -rf $$scratch $$scratch.log; exit 1; }; \
		rm -rf $$scratch $$scratch.log; \
	done

fuzz-long: FUZZ_SECONDS = 600
fuzz-long: fuzz-smoke

# Every test: the include layers, unit tests, end-to-end and browser tests (AddressSanitizer/UBSan
# build), the threading, socket, pool, log and statistics tests under ThreadSanitizer, the fuzz
# smoke runs, and the Debian package installed, run and purged on this (throwaway) machine.
test: layers unit e2e cache-conformance browser tsan-test fuzz-smoke package-test

# Includes only point down the layers of ARCHITECTURE.md, without cycles inside a folder, and
# ARCHITECTURE.md names only files and symbols that exist, every module among them.
layers:
	$(PYTHON) scripts/check-layers.py
	$(PYTHON) scripts/check-architecture.py

# The threading tests under ThreadSanitizer.
tsan-test: tsan
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R 'Threads|Timers|Log|Socket|ClientPool|ServerPool|Stats|Access|Cache|Ldap'

# Mixed traffic for SOAK_MINUTES (default 10); fails when memory or threads keep growing.
SOAK_MINUTES ?= 10
soak: release deps-test
	$(PYTHON) bench/soak.py $(SOAK_MINUTES)

# Korvane against nginx direct, Squid, tinyproxy, Traffic Server and Privoxy (and BENCH_BASELINE, an
# earlier build, beside it); writes bench/results/<date>.md and .csv.
bench: release deps-test
	$(PYTHON) bench/bench.py

clean:
	rm -rf build
