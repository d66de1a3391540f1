// Forced into every firmware source on the PC build: the firmware's own `main` and its
// stand-ins for C library functions get names of their own, so they live beside the host's.
#pragma once
#define main firmware_main

// The link layout's bounds: the host linker has symbols of its own called _edata and _end.
#define _sidata firmware_sidata
#define _sdata firmware_sdata
#define _edata firmware_edata
#define _sbss firmware_sbss
#define _ebss firmware_ebss
