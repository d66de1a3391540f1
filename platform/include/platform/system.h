#pragma once
// Clock set-up run first thing by main.
constexpr unsigned HSE_STARTUP_TIMEOUT = 1280;  // polls of HSERDY before giving up on the crystal

extern "C" void SystemInit(void);
