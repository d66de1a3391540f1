// The host's loader has already placed initialised and zeroed data, so the reset handler's
// copy and clear ranges are empty here: all five bounds are one address. (host_names.h gives
// them names apart from the host linker's own _edata.)
#include <cstdint>

extern "C" {
alignas(4) uint32_t firmware_sidata[1];
extern uint32_t firmware_sdata[1] __attribute__((alias("firmware_sidata")));
extern uint32_t firmware_edata[1] __attribute__((alias("firmware_sidata")));
extern uint32_t firmware_sbss[1] __attribute__((alias("firmware_sidata")));
extern uint32_t firmware_ebss[1] __attribute__((alias("firmware_sidata")));
}
