#include "sim/devices/pwr.h"

namespace sim {

Pwr::Pwr(Board& board)
    : RegisterFile("PWR", 0x400,
                   {
                       {"CR", CR, 0x00004000, 0x000043FF},
                       // VOSRDY follows VOS at once: the regulator settles well within a poll.
                       {"CSR", CSR, 0, 0x00000300,
                        [this](uint32_t v) { return (v & ~VOS) | (at(CR) & VOS); }},
                   }) {
  board.bus().map(kBase, 0x400, *this, BusKind::Apb1, "PWR");
}

FlashInterface::FlashInterface(Board& board)
    : RegisterFile("FLASH", 0x400,
                   {
                       // ICRST and DCRST are write-only triggers.
                       {"ACR", ACR, 0, 0x00000707},
                       {"KEYR", KEYR, 0, 0},
                       {"OPTKEYR", OPTKEYR, 0, 0},
                       {"SR", SR, 0, 0, nullptr,
                        [this](uint32_t, uint32_t w, uint32_t) { at(SR) &= ~(w & 0xF3); }},
                       {"CR", CR, 0x80000000, 0},
                       {"OPTCR", OPTCR, 0x0FFFAAED, 0},
                   }) {
  board.bus().map(kBase, 0x400, *this, BusKind::Ahb, "FLASH");
}

}  // namespace sim
