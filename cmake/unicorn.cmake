# The CPU emulator (the unicorn library): the project's own prefix first (tools/unicorn_prefix.sh
# unpacks Debian 13's there when the system's is older than 2.1), else the system's. Executables
# find the prefix's library through their run path: no environment needed.
set(UNICORN_PREFIX ${CMAKE_SOURCE_DIR}/build/prefix/usr)
file(GLOB UNICORN_PREFIX_LIBRARY ${UNICORN_PREFIX}/lib/*/libunicorn.so)
if(UNICORN_PREFIX_LIBRARY AND EXISTS ${UNICORN_PREFIX}/include/unicorn/unicorn.h)
  # Plain variables over whatever an earlier configure found and cached.
  list(GET UNICORN_PREFIX_LIBRARY 0 UNICORN_LIBRARY)
  set(UNICORN_INCLUDE_DIR ${UNICORN_PREFIX}/include)
else()
  find_library(UNICORN_LIBRARY unicorn REQUIRED)
  find_path(UNICORN_INCLUDE_DIR unicorn/unicorn.h REQUIRED)
endif()
file(STRINGS ${UNICORN_INCLUDE_DIR}/unicorn/unicorn.h UNICORN_API_LINES
  REGEX "^#define UC_API_(MAJOR|MINOR|PATCH) ")
set(UNICORN_VERSION "")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "UC_API_${part} ([0-9]+)" _ "${UNICORN_API_LINES}")
  list(APPEND UNICORN_VERSION ${CMAKE_MATCH_1})
endforeach()
list(JOIN UNICORN_VERSION . UNICORN_VERSION)
if(UNICORN_VERSION VERSION_LESS 2.1)
  message(WARNING "unicorn ${UNICORN_VERSION} (${UNICORN_LIBRARY}): every store the emulated core "
    "makes to RAM takes the library's check for translated code, so the flash image runs at "
    "about a third of the speed it has with 2.1 or later (tools/bootstrap.sh fetches one where "
    "it can). Everything works all the same.")
else()
  message(STATUS "unicorn ${UNICORN_VERSION}: ${UNICORN_LIBRARY}")
endif()
