// The host's loader has already placed initialised and zeroed data, so the reset handler's
// copy and clear ranges are empty here: all five bounds are one address.
#include <cstdint>

extern "C" {
alignas(4) uint32_t _sidata[1];
extern uint32_t _sdata[1] __attribute__((alias("_sidata")));
extern uint32_t _edata[1] __attribute__((alias("_sidata")));
extern uint32_t _sbss[1] __attribute__((alias("_sidata")));
extern uint32_t _ebss[1] __attribute__((alias("_sidata")));
}
