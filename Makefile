# The two commands of the README: `make run` and `make test`. Everything else is a helper.
.PHONY: all run test deps deps-test release asan tsan unit e2e tsan-test clean

JOBS ?= $(shell nproc)
PYTHON := /usr/bin/python3
RELEASE_DIR := build/release
ASAN_DIR := build/asan
TSAN_DIR := build/tsan

all: release

deps:
	scripts/install-deps.sh

deps-test:
	scripts/install-deps.sh --test

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=address

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=thread

release: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

asan: deps-test $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

tsan: deps-test $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)

# Runs the proxy in the foreground with the shipped configuration; logs go to var/.
run: release
	mkdir -p var
	exec $(RELEASE_DIR)/korvane -f -c etc/config.xml -s etc/section.xml \
		-l var/korvane.log -a var/access.log -e var/extended.log -r var/performance.log

export ASAN_OPTIONS := detect_leaks=1:abort_on_error=0:allow_user_segv_handler=1
export UBSAN_OPTIONS := print_stacktrace=1:halt_on_error=1

unit: asan
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)

e2e: asan
	KORVANE_BIN=$(CURDIR)/$(ASAN_DIR)/korvane $(PYTHON) -m pytest -q tests/e2e

# Every test: unit tests and end-to-end tests, against the AddressSanitizer/UBSan build.
test: unit e2e

# The threading tests under ThreadSanitizer.
tsan-test: tsan
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R 'Threads|Timers|Log|Socket|ClientPool|Stats'

clean:
	rm -rf build
