# The two everyday commands: `make demo` runs the firmware on the simulated board,
# `make check` builds everything (board image included) and runs every test.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEMO_ARGS ?=
# IMAGE=1: the demonstration runs the flash image itself (build/bin/firmware.elf) in the
# board's emulated Cortex-M4 instead of the firmware built for the PC.
IMAGE ?=
ifeq ($(IMAGE),1)
DEMO_NEEDS = firmware
DEMO_BOARD = build/bin/board --image build/bin/firmware.elf
TOUCHED_AT = 4019.5
else
DEMO_BOARD = build/bin/board
TOUCHED_AT = 4529.5
endif

.PHONY: all demo window check firmware board bench bootstrap clean format coverage

all: firmware board

# A build folder copied with the checkout (cp -r) holds a CMake cache for the old path, which
# CMake refuses; such a cache is dropped so that the folder is configured afresh.
bootstrap:
	@for cache in build/*/CMakeCache.txt; do \
	  [ -f "$$cache" ] || continue; \
	  home=$$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$$cache"); \
	  if [ "$$(cd "$$home" 2>/dev/null && pwd -P)" != "$$(pwd -P)" ]; then \
	    echo "make: $${cache%/CMakeCache.txt} was configured in $$home; configuring it afresh"; \
	    rm -rf "$$cache" "$${cache%CMakeCache.txt}CMakeFiles"; \
	  fi; \
	done
	@tools/bootstrap.sh

firmware: bootstrap
	cmake --preset target >/dev/null
	cmake --build --preset target -j $(JOBS)

board: bootstrap
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS) --target board

# The demonstration's card: a small FAT16 volume made with mkfs.fat and mcopy.
build/sdcard.img: tools/sdcard/make_demo_card.sh | bootstrap
	@mkdir -p build
	tools/sdcard/make_demo_card.sh $@

# The whole demonstration on the demo card, its console in the terminal; then the same run
# with a scripted stroke on the touch panel, pictured while the marks are on the screen (the
# emulated core counts its own board time: the same moment of the stroke comes earlier).
demo: board build/sdcard.img $(DEMO_NEEDS)
	$(DEMO_BOARD) --sd build/sdcard.img --panel build/panel.png --snapshot 3000:build/testscreen.png $(DEMO_ARGS)
	@$(DEMO_BOARD) --sd build/sdcard.img --touch tools/touch/demo_stroke.txt \
	  --snapshot $(TOUCHED_AT):build/touched.png --console /dev/null 2>/dev/null
	@echo "make demo: build/panel.png (the end), build/testscreen.png (the test screen, during the pause),"
	@echo "           build/touched.png (the canvas with a scripted stroke: tools/touch/demo_stroke.txt)"

# The same run, watched in a window as it draws.
window: board build/sdcard.img $(DEMO_NEEDS)
	$(DEMO_BOARD) --window --sd build/sdcard.img --panel build/panel.png $(DEMO_ARGS)

check: firmware
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)
	cmake --preset host-asan >/dev/null
	cmake --build --preset host-asan -j $(JOBS)
	ctest --preset host-asan -j $(JOBS)
	@# ThreadSanitizer over the debugger's sessions; it holds a signal back to its own time, so
	@# the two sessions that end by a signal run under the ASan build alone.
	cmake --preset host-tsan >/dev/null
	cmake --build --preset host-tsan -j $(JOBS) --target board test_gdb_sessions
	ctest --preset host-tsan -j 2

# The tree's own coverage: the host tests built with gcc's coverage (build/host-coverage), over
# firmware/, platform/, sim/ and app/, in build/coverage/index.html. Not part of make check.
coverage: firmware
	tools/coverage/tree_coverage.sh $(JOBS)

bench: board
	cmake --build --preset host -j $(JOBS)
	@for b in build/host/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# The project's style (.clang-format) on every C++ source; make check fails on one not in it.
format: bootstrap
	tools/format.sh

clean:
	rm -rf build
