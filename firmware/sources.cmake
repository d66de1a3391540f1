# The firmware's sources: the same files build for the chip and for the PC.
set(FIRMWARE_SOURCES
  firmware/cmsis_boot/startup/startup_stm32f4xx.cpp
  firmware/Libraries/FatFS/cc936.cpp
  firmware/Libraries/FatFS/diskio.cpp
  firmware/Libraries/FatFS/ff.cpp
  firmware/TouchPanel/TouchPanel.cpp
  firmware/TouchPanel/glyphs.cpp
  firmware/User/main.cpp
  firmware/User/sdcard.cpp
  firmware/User/stm32f4xx_it.cpp
  firmware/User/usart.cpp
  firmware/common/fonts.cpp
  firmware/lcd/lcd.cpp
  firmware/stdio/printf.cpp
)
set(FIRMWARE_INCLUDE_DIRS firmware)
