# The two commands a newcomer needs: `make demo` and `make test`.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
RELEASE := build/release
TESTBUILD := build/test

.PHONY: all deps build demo test bench fuzz clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQC_TESTS=OFF -DQC_INSTALLED_DEFAULTS=OFF >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

demo: build
	@scripts/demo.sh $(RELEASE)

test: deps
	@cmake -S . -B $(TESTBUILD) -DCMAKE_BUILD_TYPE=Debug -DQC_SANITIZE=ON >/dev/null
	@cmake --build $(TESTBUILD) -j $(JOBS)
	@cd $(TESTBUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@scripts/bench.sh $(RELEASE)

# The libFuzzer targets of fuzz/, built with clang in a tree of their own, each run for
# FUZZ_SECONDS; FUZZ_TARGETS picks some of them.
FUZZBUILD := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: deps
	@cmake -S . -B $(FUZZBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DQC_FUZZ=ON -DQC_TESTS=OFF >/dev/null
	@cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzz_targets
	@fuzz/run_fuzz.sh $(FUZZBUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build

# A long shift: 1000 units (SOAK_UNITS) through the station and qcsim built as for
# release, with both programs' RSS and descriptors every 100 units (scripts/soak.sh).
.PHONY: soak
soak: deps
	@JOBS=$(JOBS) scripts/soak.sh $(CURDIR)/build/soak
# ==== the Debian package (packaging/): build/release/qcstation_VERSION_ARCH.deb ====
# The release tree with the package's defaults (a station given no store refuses to
# start); `make build` sets them back for a source build.
.PHONY: package
package: deps
	@cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQC_TESTS=OFF -DQC_INSTALLED_DEFAULTS=ON >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)
	@cd $(RELEASE) && cpack -G DEB

# The package in a clean root of this machine's Debian release, booted under systemd-nspawn:
# the 2.20.0 package and its stores upgraded, a line from nothing as the README has it, the
# shipper feeding a database, the purge (tests/package/clean_root.sh; root only). The root
# tarball and the 2.20.0 package are made once into build/package-check/.
.PHONY: package-check
package-check: deps
	@JOBS=$(JOBS) tests/package/clean_root.sh $(CURDIR)
