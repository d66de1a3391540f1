# The two everyday commands: `make demo` runs the firmware on the simulated board,
# `make check` builds everything (board image included) and runs every test.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEMO_ARGS ?=

.PHONY: all demo window check firmware board bench bootstrap clean

all: firmware board

bootstrap:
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

demo: board build/sdcard.img
	build/bin/board --sd build/sdcard.img --panel build/panel.png $(DEMO_ARGS)

# The same run, watched in a window as it draws.
window: board build/sdcard.img
	build/bin/board --window --sd build/sdcard.img --panel build/panel.png $(DEMO_ARGS)

check: firmware
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)
	cmake --preset host-asan >/dev/null
	cmake --build --preset host-asan -j $(JOBS)
	ctest --preset host-asan -j $(JOBS)

bench: board
	cmake --build --preset host -j $(JOBS)
	@for b in build/host/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
