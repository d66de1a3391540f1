# The chip's memories as the size check counts them (the linker script's FLASH and RAM regions:
# 1024K of flash, the 128K of main SRAM).
set(CHIP_FLASH_BYTES 1048576)
set(CHIP_RAM_BYTES 131072)
