# The simulated board, the firmware compiled for the PC, tests and benchmarks.
set(WARNINGS -Wall -Wextra)
option(BOARD_SANITIZE "build with AddressSanitizer and UndefinedBehaviorSanitizer (float casts out of range included)" OFF)
if(BOARD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
# ThreadSanitizer, for what runs beside the board's thread (the stub's watcher of its client).
option(BOARD_TSAN "build with ThreadSanitizer" OFF)
if(BOARD_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

include(sim/sources.cmake)

add_library(sim_core STATIC ${SIM_CORE_SOURCES})
target_include_directories(sim_core PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(sim_core PRIVATE ${WARNINGS})

function(sim_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE ${WARNINGS})
endfunction()
sim_library(sim_wires ${SIM_WIRES_SOURCES})
target_link_libraries(sim_wires PUBLIC sim_core)
sim_library(sim_chip ${SIM_CHIP_SOURCES})
target_link_libraries(sim_chip PUBLIC sim_wires)
sim_library(sim_parts ${SIM_PARTS_SOURCES})
target_link_libraries(sim_parts PUBLIC sim_wires)
sim_library(sim_soc ${SIM_SOC_SOURCES})
target_link_libraries(sim_soc PUBLIC sim_chip)
sim_library(sim_board ${SIM_BOARD_SOURCES})
target_link_libraries(sim_board PUBLIC sim_soc sim_parts)

# The GDB stub: no board inside, so its packet layer stands alone (and under the fuzzer).
sim_library(sim_debug ${SIM_DEBUG_SOURCES})
target_include_directories(sim_debug PUBLIC ${CMAKE_SOURCE_DIR})

# The control socket's protocol: no board inside, so it is tested without a process.
sim_library(sim_control ${SIM_CONTROL_SOURCES})
target_include_directories(sim_control PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(sim_control PUBLIC sim_core)  # the hash its panel digest shares

# The flash image run in a CPU emulator (the unicorn library) against the same models; its idle
# loops decoded with the capstone disassembler.
include(cmake/unicorn.cmake)
find_library(CAPSTONE_LIBRARY capstone REQUIRED)
find_path(CAPSTONE_INCLUDE_DIR capstone/capstone.h REQUIRED)
sim_library(sim_cpu ${SIM_CPU_SOURCES})
find_package(Threads REQUIRED)
target_link_libraries(sim_cpu PUBLIC sim_core sim_debug PRIVATE ${UNICORN_LIBRARY} ${CAPSTONE_LIBRARY} Threads::Threads)
target_include_directories(sim_cpu PRIVATE ${UNICORN_INCLUDE_DIR} ${CAPSTONE_INCLUDE_DIR})
# Before 2.1 the emulator allocates and frees twice on every store the core makes to RAM (its
# check for code the store overwrites): a faster allocator than the C library's, where there is
# one, takes a tenth off a store-heavy run. With 2.1 it measures no gain.
# The sanitizers bring their own.
if(NOT BOARD_SANITIZE AND NOT BOARD_TSAN AND UNICORN_VERSION VERSION_LESS 2.1)
  find_library(MIMALLOC_LIBRARY mimalloc)
  if(MIMALLOC_LIBRARY)
    target_link_libraries(sim_cpu PUBLIC ${MIMALLOC_LIBRARY})
    target_compile_definitions(sim_cpu PUBLIC BOARD_MIMALLOC)
  endif()
endif()

# The records of a run: coverage reads the image's DWARF with libdw (elfutils) and decodes its
# instructions with capstone.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw libelf)
sim_library(sim_record ${SIM_RECORD_SOURCES})
target_link_libraries(sim_record PUBLIC sim_cpu PRIVATE PkgConfig::LIBDW ${CAPSTONE_LIBRARY})
target_include_directories(sim_record PRIVATE ${CAPSTONE_INCLUDE_DIR})

# Firmware and platform as object files: every weak handler a module overrides must be in the
# link, which an archive would not guarantee.
add_library(firmware_host OBJECT ${FIRMWARE_SOURCES} ${PLATFORM_SOURCES} ${PLATFORM_HOST_SOURCES})
target_include_directories(firmware_host PUBLIC ${FIRMWARE_INCLUDE_DIRS} ${PLATFORM_INCLUDE_DIRS})
target_compile_definitions(firmware_host PUBLIC PLATFORM_HOST)
target_compile_options(firmware_host PRIVATE ${WARNINGS}
  -include ${CMAKE_SOURCE_DIR}/platform/host/host_names.h)
target_link_libraries(firmware_host PUBLIC sim_core)

# Links the firmware's object files themselves into an executable. An archive would let the
# weak aliases of the vector table win over handlers its members define.
function(link_firmware target)
  target_link_libraries(${target} PRIVATE firmware_host)
endfunction()

add_subdirectory(app)

include(CTest)
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  add_subdirectory(tests)
  find_package(benchmark QUIET)
  if(benchmark_FOUND)
    add_subdirectory(bench)
  endif()
endif()
