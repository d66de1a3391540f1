#include "sim/chip/pwr.h"

namespace sim {

Pwr::Pwr()
    : RegisterFile("PWR", 0x400,
                   {
                       {"CR", CR, 0x00004000, 0x000043FF},
                       // VOSRDY follows VOS at once: the regulator settles well within a poll.
                       {"CSR", CSR, 0, 0x00000300,
                        [this](uint32_t v) { return (v & ~VOS) | (at(CR) & VOS); }},
                   }) {}

}  // namespace sim
