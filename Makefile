# Brightwave: top-level entry points.
#   make deps   install what a fresh Debian 12 machine lacks (as root)
#   make test   deps, then configure, build and test every preset, lint, then the demo
#   make lint   clang-format (dry run), clang-tidy (the native and, once built,
#               the win64 compile database) and shellcheck over the project's
#               own sources and scripts
#   make format clang-format -i on exactly the files make lint checks
#   make demo   the effect on a built-in sample (or INPUT=file) through the DLL
#   make dist   the release package in build/dist (installer, zip, SHA256SUMS)
#               and the Linux package brightwave_<version>_amd64.deb
#   make bench  build, then measure the signal path natively, whole-stream and
#               under Wine, and print one table of medians with the goals
#   make fuzz   every fuzz target for FUZZ_SECONDS (default 60) each, with
#               executions per second and coverage
# The native presets come first: the Windows presets' tests compare the DLL
# under Wine with the native renderer built there.
# native-fuzz runs each fuzz target for a few seconds, native-tsan the
# threaded streams under ThreadSanitizer.
PRESETS ?= native native-asan native-fuzz native-tsan win32 win64
FUZZ_SECONDS ?= 60
INPUT ?=

# Debian packages the build and the tests need; wine32 is the i386 one;
# libfftw3-dev only for the benchmark's reference path (never the product);
# the LV2 hosts, the schema check, PipeWire (tmux shows pw-top to its test)
# and the Debian package tools for the Linux plugin and its package.
DEB_PACKAGES := cmake ninja-build g++ googletest \
  libbenchmark-dev mingw-w64 mingw-w64-tools g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix \
  wine wine32:i386 wine64 libwine-dev \
  clang libclang-rt-14-dev \
  pkg-config libsndfile1-dev libebur128-dev libsoxr-dev libfftw3-dev \
  espeak-ng sox libsox-fmt-base ffmpeg python3 python3-numpy python3-matplotlib \
  nsis zip unzip git xvfb imagemagick \
  clang-format clang-tidy shellcheck \
  lv2-dev lilv-utils lv2file sordi pipewire pipewire-bin wireplumber tmux \
  help2man lintian dpkg-dev

.PHONY: deps test build demo demo-run dist dist-run bench fuzz lint lint-run format quality

deps:
	@tools/install-deps.sh $(DEB_PACKAGES)

# Every preset and the lint are tried even when an earlier one fails; the
# exit code says whether all of them passed. The lint reads the compile
# databases of the native and win64 presets built just before it.
test: deps
	@failed=""; \
	for p in $(PRESETS); do \
	  echo "=== preset $$p ==="; \
	  if cmake --preset $$p && cmake --build --preset $$p && ctest --preset $$p; then :; \
	  else failed="$$failed $$p"; fi; \
	done; \
	echo "=== lint ==="; \
	if $(MAKE) --no-print-directory lint-run; then :; else failed="$$failed lint"; fi; \
	if [ -n "$$failed" ]; then echo "FAILED:$$failed"; exit 1; fi; \
	echo "all presets and the lint passed: $(PRESETS)"
	@$(MAKE) --no-print-directory demo-run
	@echo "make test: $(words $(PRESETS) lint demo) passed, 0 failed"

# LINT_JOBS (default 6) clang-tidy processes at once.
lint: deps lint-run

lint-run:
	@tools/lint.sh check

# The lead runs this after merging branches that each touched many files.
format:
	@tools/lint.sh format

demo: deps demo-run

# INPUT reaches the script through the environment, so that a name with
# spaces or quotes arrives as it is.
export INPUT
demo-run:
	@tools/demo.sh

dist: deps dist-run

# The Windows release, then the Linux package beside it from the native
# preset (brightwave_<version>_amd64.deb).
dist-run:
	@tools/dist.sh
	@cmake --preset native >/dev/null && \
	  cmake --build --preset native --target brightwave_lv2 brightwave-render brightwave-params
	@tools/installer/deb/make-deb.sh build/native build/dist
	@cd build/dist && sha256sum brightwave_*_amd64.deb >> SHA256SUMS

build: deps
	@for p in $(PRESETS); do cmake --preset $$p && cmake --build --preset $$p || exit 1; done

# Not part of `make test`: timing is never a test. FFTW (libfftw3-dev) is the
# benchmark's reference path only.
BENCH_PRESETS := native win32 win64
bench: deps
	@for p in $(BENCH_PRESETS); do \
	  cmake --preset $$p >/dev/null && cmake --build --preset $$p || exit 1; \
	done
	@python3 tools/bench.py $(BENCH_ARGS)

# What the effect does to what a listener hears, beside other levellers: one
# table measured in one run and its picture in build/quality (not part of
# `make test`).
quality: deps
	@cmake --preset native >/dev/null && cmake --build --preset native --target brightwave-render
	@/usr/bin/python3 tools/quality/quality.py build/native build/quality

fuzz: deps
	@cmake --preset native-fuzz && cmake --build --preset native-fuzz
	@tools/run-fuzzers.sh $(FUZZ_SECONDS)
