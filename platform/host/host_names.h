// Forced into every firmware source on the PC build: the firmware's own `main` and its
// stand-ins for C library functions get names of their own, so they live beside the host's.
#pragma once
#define main firmware_main
