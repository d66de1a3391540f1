/*
 * Models the clock tree as a register table whose hooks feed a small state machine. A CR write
 * starts or stops the crystal and the PLL through timed events; when one becomes ready, or CR or
 * CFGR is written, switchClock picks the running source. It then calls clocksChanged, which
 * derives the frequencies from the stored registers, passes them to the board and runs the
 * listener's hook. The ready flags and `sws_` live outside the registers and are merged in on
 * reads.
 */
#include "sim/chip/rcc.h"

namespace sim {

namespace {
constexpr uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSEON = 1u << 16, HSERDY = 1u << 17;
constexpr uint32_t HSEBYP = 1u << 18, PLLON = 1u << 24, PLLRDY = 1u << 25;
constexpr uint32_t PLLI2SON = 1u << 26, PLLI2SRDY = 1u << 27;
}  // namespace

// Runs while the base class is being constructed, before the members exist, so the hooks may only
// capture `s` here and not use it yet.
std::vector<Register> Rcc::rows(Rcc& s) {
  auto reset = [&s](uint32_t offset) {
    return [&s, offset](uint32_t old, uint32_t, uint32_t) {
      // Only bits going from 0 to 1 are reported: with old 0x1 and new 0x3, the hook gets 0x2.
      uint32_t set = s.at(offset) & ~old;
      if (set && s.resetHook_) s.resetHook_(offset, set);
    };
  };
  return {
      {"CR", CR, 0x00000083, 0x050D00F9, [&s](uint32_t v) { return s.crRead(v); },
       [&s](uint32_t old, uint32_t, uint32_t) { s.crWritten(old); }},
      {"PLLCFGR", PLLCFGR, 0x24003010, 0x2F437FFF},
      {"CFGR", CFGR, 0x00000000, 0xFFFFFCF3,
       [&s](uint32_t v) { return (v & ~SWS.mask()) | SWS.value(s.sws_); },
       [&s](uint32_t, uint32_t, uint32_t) { s.switchClock(); }},
      {"CIR", CIR, 0, 0x00003F00, nullptr,
       [&s](uint32_t, uint32_t w, uint32_t) {
         s.at(CIR) &= ~((w >> 16) & 0xBF);  // clear bits acknowledge ready interrupts
       }},
      {"AHB1RSTR", AHB1RSTR, 0, 0x22E017FF, nullptr, reset(AHB1RSTR)},
      {"AHB2RSTR", AHB2RSTR, 0, 0xF1, nullptr, reset(AHB2RSTR)},
      {"AHB3RSTR", AHB3RSTR, 0, 0x1, nullptr, reset(AHB3RSTR)},
      {"APB1RSTR", APB1RSTR, 0, 0x36FEC9FF, nullptr, reset(APB1RSTR)},
      {"APB2RSTR", APB2RSTR, 0, 0x00075933, nullptr, reset(APB2RSTR)},
      {"AHB1ENR", AHB1ENR, 0x00100000, 0x7E7411FF},
      {"AHB2ENR", AHB2ENR, 0, 0xF1},
      {"AHB3ENR", AHB3ENR, 0, 0x1},
      {"APB1ENR", APB1ENR, 0, 0x36FEC9FF},
      {"APB2ENR", APB2ENR, 0, 0x00075F33},
      {"AHB1LPENR", AHB1LPENR, 0x7E6791FF},
      {"AHB2LPENR", AHB2LPENR, 0xF1},
      {"AHB3LPENR", AHB3LPENR, 0x1},
      {"APB1LPENR", APB1LPENR, 0x36FEC9FF},
      {"APB2LPENR", APB2LPENR, 0x00075F33},
      {"BDCR", BDCR, 0, 0x00018305},
      {"CSR", CSR, 0x0E000000, 0x01000001},
      {"SSCGR", SSCGR, 0, 0xCFFFFFFF},
      {"PLLI2SCFGR", PLLI2SCFGR, 0x20003000, 0x70007FC0},
  };
}

Rcc::Rcc(Board& board, bool crystal)
    : RegisterFile("RCC", 0x400, rows(*this)), board_(board), crystal_(crystal) {
  hse_.started = board.events().kind("rcc.hse", [this](uint64_t) { started(hse_, true); });
  // The PLL only locks on a running source.
  pll_.started = board.events().kind(
      "rcc.pll", [this](uint64_t) { started(pll_, !PLLSRC.of(at(PLLCFGR)) || hse_.ready); });
  // Gives the board its starting clock before any register write; no hook is set yet, so only the
  // board hears of it.
  clocksChanged();
}

void Rcc::state(StateArchive& a) {
  RegisterFile::state(a);
  a(hse_, pll_, sws_);
}

uint32_t Rcc::crRead(uint32_t v) {
  // The stored ready bits are dropped first, since the reset value already holds HSIRDY.
  v &= ~(HSERDY | PLLRDY | PLLI2SRDY | HSIRDY);
  if (v & HSION) v |= HSIRDY;  // the internal oscillator is running from reset
  if (hse_.ready) v |= HSERDY;
  if (pll_.ready) v |= PLLRDY;
  if (v & PLLI2SON) v |= PLLI2SRDY;
  return v;
}

void Rcc::crWritten(uint32_t old) {
  uint32_t v = at(CR);
  // The oscillator that drives the system cannot be switched off.
  if (sws_ == Hsi && !(v & HSION)) v = at(CR) |= HSION;
  // Only a fitted crystal oscillates; the bypass wants an external clock the board lacks.
  follow(hse_, old & HSEON, v & HSEON, crystal_ && !(v & HSEBYP));
  // The PLL's source is checked when the lock time ends, not here, so software may set PLLON
  // before the source is ready.
  follow(pll_, old & PLLON, v & PLLON, true);
  switchClock();
}

void Rcc::follow(Starter& s, bool wasOn, bool on, bool starts) {
  // Only a rising enable bit schedules the start-up, so rewriting CR with the bit still set does
  // not restart the wait.
  if (on && !wasOn && starts)
    s.event = board_.events().schedule(board_.now() + s.startup, s.started);
  if (!on) {
    if (s.event) board_.events().cancel(s.event);
    s.event = 0;
    s.ready = false;
  }
}

void Rcc::started(Starter& s, bool runs) {
  // The event has fired, so its id is forgotten; otherwise a later switch-off would cancel a stale
  // id.
  s.event = 0;
  if (!runs) return;
  s.ready = true;
  switchClock();
}

// The switch happens once the selected source is ready; until then the old one stays.
void Rcc::switchClock() {
  uint32_t sw = SW.of(at(CFGR));
  Source next = sws_;
  if (sw == Hsi)
    next = Hsi;
  else if (sw == Hse && hse_.ready)
    next = Hse;
  else if (sw == Pll && pll_.ready)
    next = Pll;
  // Losing the running source falls back to the internal oscillator.
  if ((next == Hse && !hse_.ready) || (next == Pll && !pll_.ready)) next = Hsi;
  // Must be stored before clocksChanged, because sysclk reads it. That call is unconditional,
  // since a CFGR write may change only a prescaler.
  sws_ = next;
  clocksChanged();
}

unsigned Rcc::ahbShift() const {
  // Codes below 8 do not divide; code 12 picks shifts[4] = 6, which is /64.
  uint32_t hpre = HPRE.of(at(CFGR));
  static constexpr unsigned shifts[8] = {1, 2, 3, 4, 6, 7, 8, 9};  // /2 ... /512, no /32
  return hpre < 8 ? 0 : shifts[hpre - 8];
}

uint32_t Rcc::apbDivider(Field ppre) const {
  uint32_t code = ppre.of(at(CFGR));
  // Codes 0 to 3 do not divide; 4 gives /2, 5 gives /4 and 7 gives /16.
  return code < 4 ? 1 : 1u << (code - 3);
}

uint64_t Rcc::vco() const {
  uint32_t cfg = at(PLLCFGR);
  uint64_t in = PLLSRC.of(cfg) ? kHseHz : kHsiHz;
  uint32_t m = PLLM.of(cfg);
  // Divides before multiplying, so a remainder is lost: 8 MHz with M = 8 and N = 336 gives exactly
  // 336 MHz.
  return m ? in / m * PLLN.of(cfg) : 0;
}

uint64_t Rcc::sysclk() const {
  switch (sws_) {
    case Hse:
      return kHseHz;
    case Pll:
      return vco() / (2 * (PLLP.of(at(PLLCFGR)) + 1));  // P = 2, 4, 6, 8
    default:
      return kHsiHz;
  }
}

uint64_t Rcc::pll48() const {
  uint32_t q = PLLQ.of(at(PLLCFGR));
  // The limit on Q also keeps the division below from dividing by zero.
  if (!pll_.ready || q < 2) return 0;
  return vco() / q;
}

void Rcc::clocksChanged() {
  board_.setCpuHz(hclk());
  // An APB access waits for the bridge: a few bus clocks of the peripheral side.
  board_.setBusCycles(BusKind::Apb1, 2 + 2 * apbDivider(PPRE1));
  board_.setBusCycles(BusKind::Apb2, 2 + 2 * apbDivider(PPRE2));
  // Comes last, so that a listener asking for clocks or bus costs finds the board already updated.
  if (clocksHook_) clocksHook_();
}

}  // namespace sim
