# The two entry points of a fresh machine: `make run` and `make test`.
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
JOBS ?= $(shell nproc)

BENCH_BUILD_DIR ?= build-bench
FUZZ_BUILD_DIR ?= build-fuzz

.PHONY: run test bench fuzz deps deps-test build build-test build-bench install clean

# What building and running the daemon needs, and nothing more: a node that runs
# `make run` gets no test service.
deps:
	./scripts/install-deps run

# The tests' and benchmarks' own tools and services besides; their services are
# installed neither started nor enabled (scripts/run-tests starts its own).
deps-test:
	./scripts/install-deps test

# GPUZ_UPDATE_PUBKEY=<the release key> builds in the key that signed releases are
# checked against (without one the daemon offers no self-update); once given it
# stays in the build folder's cache.
build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DGPUZ_BUILD_TESTS=OFF \
	  $(if $(GPUZ_UPDATE_PUBKEY),-DGPUZ_UPDATE_PUBKEY=$(GPUZ_UPDATE_PUBKEY))
	cmake --build $(BUILD_DIR) -j $(JOBS) --target gpu-zorvane-worker

run: build
	exec $(BUILD_DIR)/gpu-zorvane-worker run

# The executable in /usr/local/bin and its service unit in
# /usr/local/lib/systemd/system (PREFIX moves both; DESTDIR=/some/folder stages the
# install there, for a package, and leaves the running system alone); then, under
# systemd:
#   systemctl enable --now gpu-zorvane-worker
PREFIX ?= /usr/local
install: build
	cmake -S . -B $(BUILD_DIR) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)
	if [ -z "$(DESTDIR)" ] && [ -d /run/systemd/system ]; then systemctl daemon-reload; fi

# The test and bench builds embed a release key made for their own tree (its secret
# half in the build folder, for the tests to sign releases with); `build` embeds
# only a key given as GPUZ_UPDATE_PUBKEY.
# The tests run unoptimised with line tables, and with AddressSanitizer (with its leak
# check) and UndefinedBehaviorSanitizer in every program of the build, the daemons the
# end-to-end tests start included, so a memory fault, a leak or undefined behaviour
# fails the test that caused it.
build-test: deps-test
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O0 -g1" \
	  -DGPUZ_SANITIZE=ON -DGPUZ_TEST_RELEASE_KEY=ON
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

test: build-test
	./scripts/run-tests $(TEST_BUILD_DIR)

build-bench: deps-test
	cmake -S . -B $(BENCH_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DGPUZ_TEST_RELEASE_KEY=ON
	cmake --build $(BENCH_BUILD_DIR) -j $(JOBS)

# Every benchmark reports its ratio against the standard tool measured in the same run.
bench: build-bench
	./scripts/run-benches $(BENCH_BUILD_DIR)

# The libFuzzer targets of fuzz/, built with clang; run one with its corpus, e.g.
#   build-fuzz/fuzz/fuzz_envelope -max_len=400000 /tmp/envelope-scratch fuzz/corpus/envelope
# (new inputs land in the first folder) and keep every reproducer it finds in the corpus folder.
fuzz:
	./scripts/install-deps fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DGPUZ_BUILD_TESTS=OFF -DGPUZ_FUZZ=ON
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(BENCH_BUILD_DIR) $(FUZZ_BUILD_DIR)
