# Brightwave: top-level entry points.
#   make deps   install what a fresh Debian 12 machine lacks (as root)
#   make test   deps, then configure, build and test every preset
PRESETS ?= native native-asan win32 win64

# Debian packages the build and the tests need; wine32 is the i386 one.
DEB_PACKAGES := cmake ninja-build g++ googletest \
  libbenchmark-dev mingw-w64 mingw-w64-tools g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix \
  wine wine32:i386 wine64 libwine-dev

.PHONY: deps test build $(addprefix test-,$(PRESETS))

deps:
	@tools/install-deps.sh $(DEB_PACKAGES)

# Every preset is tried even when an earlier one fails; the exit code says
# whether all of them passed.
test: deps
	@failed=""; \
	for p in $(PRESETS); do \
	  echo "=== preset $$p ==="; \
	  if cmake --preset $$p && cmake --build --preset $$p && ctest --preset $$p; then :; \
	  else failed="$$failed $$p"; fi; \
	done; \
	if [ -n "$$failed" ]; then echo "FAILED presets:$$failed"; exit 1; fi; \
	echo "all presets passed: $(PRESETS)"

build: deps
	@for p in $(PRESETS); do cmake --preset $$p && cmake --build --preset $$p || exit 1; done
