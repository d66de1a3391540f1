#pragma once
// The test images' console: USART1 on PA9, 115200 baud at the reset clock, transmit only,
// polled. Nothing here uses an interrupt, so the images' own handlers stay the only ones.
#include <cstdint>

void console_init();
void console_put(char c);
void console_puts(const char* s);  // as it is, no newline added
void console_hex(uint32_t v);      // 0x%08X
void console_dec(uint32_t v);
