# Our stand-in for the chip maker's device library, written over the register map.
set(PLATFORM_SOURCES
  platform/src/dma.cpp
  platform/src/fsmc.cpp
  platform/src/gpio.cpp
  platform/src/nvic.cpp
  platform/src/rcc.cpp
  platform/src/sdio.cpp
  platform/src/spi.cpp
  platform/src/system.cpp
  platform/src/usart.cpp
)
set(PLATFORM_HOST_SOURCES
  platform/host/halt.cpp
  platform/host/sections.cpp
)
set(PLATFORM_TARGET_SOURCES
  platform/target/halt.cpp
)
set(PLATFORM_INCLUDE_DIRS platform/include)
