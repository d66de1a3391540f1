# The simulated board, one library per folder; dependencies point one way:
#   core <- wires <- chip <- soc (the chip: its table of peripherals)
#           wires <- parts;  soc, parts <- board (the demonstration board's wiring)
#   debug (the GDB stub over its own debug port; core's memory facts, header only) <- cpu
#   core <- cpu (the emulated core drives any board through core alone)
# The board command (app/) sits above them all and ties board and cpu together.
set(SIM_CORE_SOURCES
  sim/core/board.cpp
  sim/core/bus.cpp
  sim/core/events.cpp
  sim/core/memory.cpp
  sim/core/port.cpp
  sim/core/probe.cpp
  sim/core/register_file.cpp
  sim/core/scs.cpp
  sim/core/sha256.cpp
  sim/core/state.cpp
)
# What runs between a controller and its part: the narrow interfaces and the SD bus's CRCs.
set(SIM_WIRES_SOURCES
  sim/wires/line_edges.cpp
  sim/wires/sd_crc.cpp
)
# The chip's peripherals.
set(SIM_CHIP_SOURCES
  sim/chip/dma.cpp
  sim/chip/flash.cpp
  sim/chip/fsmc.cpp
  sim/chip/gpio.cpp
  sim/chip/pwr.cpp
  sim/chip/rcc.cpp
  sim/chip/sdio.cpp
  sim/chip/spi.cpp
  sim/chip/usart.cpp
)
# What sits on the board's wires.
set(SIM_PARTS_SOURCES
  sim/parts/ads7843.cpp
  sim/parts/ili932x.cpp
  sim/parts/sd_image.cpp
  sim/parts/sdcard.cpp
  sim/parts/ssd1963.cpp
  sim/parts/terminal.cpp
)
# The chip: its peripherals as one table, the models built, mapped and wired from it.
set(SIM_SOC_SOURCES
  sim/soc/stm32f407.cpp
)
# The board: which part hangs on which pins and buses.
set(SIM_BOARD_SOURCES
  sim/board/stm32f407.cpp
)
# The flash image on an emulated core: the engine (the emulator library: memories, registers,
# runs), the exception model, the cycle account, and the core that ties them to the board.
set(SIM_CPU_SOURCES
  sim/cpu/cortex_m4.cpp
  sim/cpu/core_debug_port.cpp
  sim/cpu/cycles.cpp
  sim/cpu/elf_image.cpp
  sim/cpu/engine.cpp
  sim/cpu/exceptions.cpp
  sim/cpu/history.cpp
  sim/cpu/idle_loops.cpp
  sim/cpu/interpreter.cpp
  sim/cpu/libraries.cpp
)
# What a run leaves for tools: the VCD writer and the recorder that feeds it from the probes;
# the coverage tracefile from the image's debug information; the saved state's file.
set(SIM_RECORD_SOURCES
  sim/record/coverage.cpp
  sim/record/dwarf_lines.cpp
  sim/record/saved_state.cpp
  sim/record/vcd_recorder.cpp
  sim/record/vcd_writer.cpp
)
# The GDB remote stub: packets, target description, the stub over a debug port.
set(SIM_DEBUG_SOURCES
  sim/debug/packet.cpp
  sim/debug/server.cpp
  sim/debug/stub.cpp
  sim/debug/target_xml.cpp
)
# The scenario control socket: JSON lines, the command table, the socket.
set(SIM_CONTROL_SOURCES
  sim/control/encoding.cpp
  sim/control/json.cpp
  sim/control/server.cpp
  sim/control/session.cpp
)
