# board_image(NAME SOURCES...): a small flash image for the board with the firmware's reset path
# (its startup file and vector table), the platform's halt and the polled console; built as
# the firmware is (same flags, same linker script), to ${BOARD_BIN_DIR}/images/NAME.elf + .map.
include_guard(GLOBAL)

function(board_image name)
  set(common ${CMAKE_SOURCE_DIR}/tests/target/images/common)
  set(dir ${BOARD_BIN_DIR}/images)
  add_executable(image_${name} ${ARGN}
    ${CMAKE_SOURCE_DIR}/firmware/cmsis_boot/startup/startup_stm32f4xx.cpp
    ${CMAKE_SOURCE_DIR}/platform/target/halt.cpp
    ${common}/console.cpp)
  set_target_properties(image_${name} PROPERTIES OUTPUT_NAME ${name} SUFFIX ".elf"
    RUNTIME_OUTPUT_DIRECTORY ${dir})
  target_include_directories(image_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/target/images
    ${CMAKE_SOURCE_DIR}/firmware ${CMAKE_SOURCE_DIR}/platform/include)
  target_compile_options(image_${name} PRIVATE -Wall -Wextra -O2 -g)
  set(script ${CMAKE_SOURCE_DIR}/platform/target/stm32f407.ld)
  target_link_options(image_${name} PRIVATE -T${script} -Wl,-Map=${dir}/${name}.map)
  set_property(TARGET image_${name} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
