# Drives CMake so that nobody needs to know it. Every configuration is a
# preset in CMakePresets.json with a build directory of its own.
#   make demo           kvd under load from kvload, a scripted session, a clean stop (build-demo/; needs no GoogleTest)
#   make test           native suite, -O0 (build/)
#   make test-release   native suite, -O2 (build-release/)
#   make test-cross     MIPS o32 little- and big-endian, AArch64, ARM and
#                       RISC-V 64 under qemu-user; i686 on this machine
#   make cross-<cpu>-O<n>  one cross configuration (see CROSS_PRESETS)
#   make test-sanitize  native suite with AddressSanitizer and UBSan
#   make test-tsan      the threads' side of the notifier and the offload pool under ThreadSanitizer (build-tsan/)
#   make test-memcheck  native suite, -O2, every test under valgrind memcheck (build-memcheck/)
#   make test-clang     native suite built by clang, -O0 (build-clang/)
#   make test-consumer  a user's project built on fiberloop three ways (build-consumer/)
#   make test-consumer-cross  the same found installed in a MIPS staging area, under qemu
#   make bench          build and run the benchmarks (build-bench/), after the commit they measure
#   make bench-build    build them only: CI keeps them compiling
#   make format         lay the C++ sources out as .clang-format says
#   make format-check   fail, naming the place, where one is not laid out so
#   make clean          remove every build directory

JOBS ?= $(shell nproc)
# The tests wait about as much as they compute (timers, peers, sockets),
# so ctest runs twice as many at once as there are jobs.
TEST_JOBS ?= $(shell expr 2 \* $(JOBS))
# test-cross runs every cross configuration but MIPS64 n64, left out for time.
CROSS_SUITE := cross-mipsel-O0 cross-mipsel-O2 cross-mips-O0 cross-mips-O2 cross-aarch64-O2 \
  cross-arm-O2 cross-riscv64-O2 cross-i686-O2
CROSS_PRESETS := $(CROSS_SUITE) cross-mips64el-O2
# i686 programs run on this machine only if its kernel runs 32-bit x86 ones.
I686_LOADER := /usr/i686-linux-gnu/lib/ld-linux.so.2

# CI treats warnings as errors; elsewhere a newer compiler's new warning
# should not stop a build.
ifeq ($(CI),true)
WERROR ?= ON
else
WERROR ?= OFF
endif

configure = cmake --preset $(1) -DFIBERLOOP_WERROR=$(WERROR)
build = $(call configure,$(1)) && cmake --build --preset $(1) -j $(JOBS)
suite = $(call build,$(1)) && ctest --preset $(1) -j $(TEST_JOBS)

# One configuration at a time: each already uses every core.
.NOTPARALLEL:
.PHONY: all demo test test-release test-cross cross-suite test-sanitize test-tsan test-memcheck test-clang test-consumer test-consumer-cross bench-build bench format format-check clean $(CROSS_PRESETS)

all: test

demo:
	@$(call configure,demo)
	@cmake --build --preset demo -j $(JOBS) --target fiberloop_kvd fiberloop_kvload fiberloop_kvprobe || \
	  { echo "make demo: kvd or kvload does not build (see examples/kvd/)" >&2; exit 1; }
	@bash examples/kvd/run.sh demo build-demo/examples/kvd/kvd build-demo/examples/kvd/kvload

test:
	$(call suite,debug)

test-release:
	$(call suite,release)

test-cross: $(CROSS_SUITE)

$(filter-out cross-i686-O2,$(CROSS_PRESETS)):
	$(call suite,$@)

cross-i686-O2:
	$(call build,$@)
	@if $(I686_LOADER) --version >/dev/null 2>&1; then ctest --preset $@ -j $(TEST_JOBS); \
	else echo "make $@: built, tests skipped: this kernel cannot run 32-bit x86 programs"; fi

test-sanitize:
	$(call suite,sanitize)

test-tsan:
	$(call suite,tsan)

# Any memcheck error fails the test that made it (valgrind's exit status).
test-memcheck:
	$(call suite,memcheck)

test-clang:
	$(call suite,clang)

test-consumer:
	WERROR=$(WERROR) JOBS=$(JOBS) tests/consumer/check.sh build-consumer

test-consumer-cross:
	WERROR=$(WERROR) JOBS=$(JOBS) tests/consumer/check.sh build-consumer-mipsel cmake/toolchains/mipsel-linux-gnu.cmake

# .ci/run schedules the cross configurations one by one.
cross-suite:
	@echo $(CROSS_SUITE)

bench-build:
	$(call build,bench)

# The commit first, so that every figure taken from the output names it.
bench: bench-build
	@echo "== commit $$(git rev-parse --short HEAD 2>/dev/null || echo unknown)$$(git diff-index --quiet HEAD -- 2>/dev/null || echo ' with uncommitted changes')"
	@set -e; found=0; \
	for b in build-bench/bench/*_bench; do \
	  [ -x "$$b" ] || continue; found=1; \
	  echo "== $$b"; "$$b"; \
	done; \
	[ $$found = 1 ] || { echo "make bench: no *_bench programs in build-bench/bench/" >&2; exit 1; }

# The C++ files git tracks; build trees and generated files are left alone.
format_sources = git ls-files -z '*.h' '*.cpp'

format:
	$(format_sources) | xargs -0 clang-format -i

format-check:
	$(format_sources) | xargs -0 clang-format --dry-run -Werror

clean:
	rm -rf build build-release build-sanitize build-tsan build-memcheck build-clang build-demo build-bench build-consumer build-consumer-mipsel $(addprefix build-,$(CROSS_PRESETS))
