# The flash image for the board.
include(${CMAKE_SOURCE_DIR}/cmake/chip.cmake)
set(WARNINGS -Wall -Wextra)

add_executable(firmware ${FIRMWARE_SOURCES} ${PLATFORM_SOURCES} ${PLATFORM_TARGET_SOURCES})
set_target_properties(firmware PROPERTIES SUFFIX ".elf" RUNTIME_OUTPUT_DIRECTORY "${BOARD_BIN_DIR}")
target_include_directories(firmware PRIVATE ${FIRMWARE_INCLUDE_DIRS} ${PLATFORM_INCLUDE_DIRS})
target_compile_options(firmware PRIVATE ${WARNINGS} -O2 -g)
# printf, fputs and fputc are the firmware's own: the compiler must not turn calls of them into
# calls of other C library functions (puts, putchar, fwrite) that would bypass them.
target_compile_options(firmware PRIVATE -fno-builtin-printf -fno-builtin-vprintf -fno-builtin-fputs
  -fno-builtin-fputc -fno-builtin-vfprintf)
set(LINKER_SCRIPT "${CMAKE_SOURCE_DIR}/platform/target/stm32f407.ld")
target_link_options(firmware PRIVATE -T${LINKER_SCRIPT} -Wl,-Map=${BOARD_BIN_DIR}/firmware.map)
set_property(TARGET firmware APPEND PROPERTY LINK_DEPENDS ${LINKER_SCRIPT})

add_custom_command(TARGET firmware POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:firmware> ${BOARD_BIN_DIR}/firmware.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:firmware> ${BOARD_BIN_DIR}/firmware.hex
  VERBATIM)

# Flash and RAM use on every build; the build fails when the image does not fit the chip.
add_custom_target(firmware_size ALL
  COMMAND ${CMAKE_COMMAND} -DSIZE=${CMAKE_SIZE} -DELF=$<TARGET_FILE:firmware>
          -DFLASH_LIMIT=${CHIP_FLASH_BYTES} -DRAM_LIMIT=${CHIP_RAM_BYTES} -P ${CMAKE_SOURCE_DIR}/cmake/size_check.cmake
  DEPENDS firmware
  VERBATIM)

# Small test images for the emulated board and the emulator benchmark's image.
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/target/images ${CMAKE_BINARY_DIR}/images)
add_subdirectory(${CMAKE_SOURCE_DIR}/bench/image ${CMAKE_BINARY_DIR}/bench_image)
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/record/images ${CMAKE_BINARY_DIR}/record_images)
