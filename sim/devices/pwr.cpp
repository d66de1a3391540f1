#include "sim/devices/pwr.h"

namespace sim {

namespace {
Register flashStatusRow() {
  // EOP and the error flags clear by writing one; BSY is the controller's.
  Register r = readOnlyRow("SR", FlashInterface::SR);
  r.clearOnOne = 0xF3;
  return r;
}
}  // namespace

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
                       writeOnlyRow("KEYR", KEYR, 0),
                       writeOnlyRow("OPTKEYR", OPTKEYR, 0),
                       flashStatusRow(),
                       {"CR", CR, 0x80000000, 0},
                       {"OPTCR", OPTCR, 0x0FFFAAED, 0},
                   }) {
  board.bus().map(kBase, 0x400, *this, BusKind::Ahb, "FLASH");
}

}  // namespace sim
