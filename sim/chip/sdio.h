#pragma once
#include <array>
#include <memory>
#include <cstdint>
#include <vector>

#include "sim/core/board.h"
#include "sim/core/probe.h"
#include "sim/core/register_file.h"
#include "sim/chip/dma.h"
#include "sim/chip/rcc.h"
#include "sim/wires/line_edges.h"
#include "sim/wires/sd_bus.h"
#include "sim/chip/irq_line.h"
#include "sim/chip/status_poll.h"

namespace sim {

// The SDIO host controller with the SD bus on its pins. Board time follows the card clock
// (SDIOCLK / (CLKDIV + 2), or SDIOCLK with BYPASS): a command takes its 48 bits, the card's
// NCR and its response bits; a data block its start bit, data, CRC16 and end bit on 1 or 4
// lines. Without SDIOCLK, with the card supply off or with CLKEN clear there is no card
// clock and nothing on the bus moves.
//
// The FIFO is filled and emptied lazily: the words of a block on the wire are computed from
// board time when a register is read or written, and an event is kept only at the next
// moment a status flag changes or a block ends. The DMA stream on its request line takes the
// FIFO's words whenever it is enabled, so a DMA transfer costs a few events per block.
class Sdio : public RegisterFile {
 public:
  static constexpr unsigned kFifoWords = 32;
  static constexpr unsigned kResponseTimeout = 64;  // card clocks

  enum : uint32_t {
    POWER = 0x00,
    CLKCR = 0x04,
    ARG = 0x08,
    CMD = 0x0C,
    RESPCMD = 0x10,
    RESP1 = 0x14,
    RESP2 = 0x18,
    RESP3 = 0x1C,
    RESP4 = 0x20,
    DTIMER = 0x24,
    DLEN = 0x28,
    DCTRL = 0x2C,
    DCOUNT = 0x30,
    STA = 0x34,
    ICR = 0x38,
    MASK = 0x3C,
    FIFOCNT = 0x48,
    FIFO = 0x80,
  };
  // CLKCR
  static constexpr uint32_t CLKEN = 1u << 8, PWRSAV = 1u << 9, BYPASS = 1u << 10, WIDBUS_SHIFT = 11;
  static constexpr uint32_t NEGEDGE = 1u << 13, HWFC_EN = 1u << 14;
  // CMD
  static constexpr uint32_t WAITRESP_SHIFT = 6, WAITINT = 1u << 8, WAITPEND = 1u << 9,
                            CPSMEN = 1u << 10;
  // DCTRL
  static constexpr uint32_t DTEN = 1u << 0, DTDIR = 1u << 1, DTMODE = 1u << 2, DMAEN = 1u << 3;
  static constexpr uint32_t DBLOCKSIZE_SHIFT = 4;
  // STA, ICR, MASK
  static constexpr uint32_t CCRCFAIL = 1u << 0, DCRCFAIL = 1u << 1, CTIMEOUT = 1u << 2,
                            DTIMEOUT = 1u << 3;
  static constexpr uint32_t TXUNDERR = 1u << 4, RXOVERR = 1u << 5, CMDREND = 1u << 6,
                            CMDSENT = 1u << 7;
  static constexpr uint32_t DATAEND = 1u << 8, STBITERR = 1u << 9, DBCKEND = 1u << 10,
                            CMDACT = 1u << 11;
  static constexpr uint32_t TXACT = 1u << 12, RXACT = 1u << 13, TXFIFOHE = 1u << 14,
                            RXFIFOHF = 1u << 15;
  static constexpr uint32_t TXFIFOF = 1u << 16, RXFIFOF = 1u << 17, TXFIFOE = 1u << 18,
                            RXFIFOE = 1u << 19;
  static constexpr uint32_t TXDAVL = 1u << 20, RXDAVL = 1u << 21, SDIOIT = 1u << 22,
                            CEATAEND = 1u << 23;
  static constexpr uint32_t kStaticFlags = 0x00C007FF;

  // `clock`: its bits in RCC; `irq`: its interrupt line; its DMA requests go to `stream` of
  // `dma`, whose CHSEL must name `channel`.
  Sdio(Board& board, const Rcc& rcc, const RccBits& clock, int irq, Dma& dma, unsigned stream,
       unsigned channel);

  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, unsigned size, uint32_t value) override;
  std::optional<uint32_t> peek(uint32_t offset, unsigned size) override;

  // The card in the slot; nullptr: the slot is empty (commands time out).
  void attach(SdBus* card);
  // RCC's SDIORST.
  void peripheralReset();
  // The card clock now, 0 when it is stopped.
  uint64_t cardClockHz() const;
  // Raises static flags at once, for tests of flag combinations no card produces.
  void raiseFlags(uint32_t flags) {
    at(STA) |= flags & kStaticFlags;
    updateLine();
    board_.service();
  }

  // Registers, the command path (a response on its way in included), the data path with its
  // FIFO and the block on the wire, the card's supply, the line, the poll and the bus's lines.
  // The card keeps its own state.
  void state(StateArchive& a);

 private:
  // Card clock periods from a start time, exact over long runs.
  struct Clock {
    uint64_t hz = 0;
    void state(StateArchive& a) { a(hz); }
    Femtos at(Femtos t0, uint64_t clocks) const;  // when `clocks` periods have passed
    uint64_t since(Femtos t0, Femtos t) const;    // whole periods passed by t
  };
  enum class Cmd : uint8_t { Idle, WaitClock, Sending, Response };
  enum class Dpsm : uint8_t { Idle, WaitR, Receive, RxDrain, WaitS, Send, Busy };
  enum class Fifo : uint8_t { None, Rx, Tx };

  // What moves the data path's state machine (see dataPath).
  enum class DataEvent : uint8_t {
    Enabled,       // DCTRL written with DTEN
    Disabled,      // DCTRL written without DTEN
    ClockChanged,  // the card clock may have started or stopped
    CommandEnded,  // the command path is done: a read's block may follow
    Changed,       // anything else: a word in the FIFO, the DMA stream enabled
    PhaseEnded,    // the moment the state waits for has come (block, CRC status, busy, timer)
    Overrun,       // a word came in with the FIFO full
    Underrun,      // a word was due on the wire with the FIFO empty
    Emptied,       // a FIFO read took the last word
    EmptiedByDma,  // the DMA stream took the last word
  };

  static std::vector<Register> rows(Sdio& s);
  // Every access, event and DMA hand-over runs between these two: the FIFO and the data
  // counter caught up with board time before, everything derived from them brought in line
  // after (a pending send started, the DMA stream ended, the next event, the line).
  void sync();
  void settle();
  template <class F>
  void around(F&& change) {
    sync();
    change();
    settle();
  }

  uint32_t status() const;
  void staRead(uint32_t shown);
  void cmdWritten(uint32_t written);
  void clockChanged();
  void powerWritten();
  void dctrlWritten(uint32_t written);
  void fifoRead();
  void fifoWrite(uint32_t word);

  // command path
  void startCommand();
  void commandOut();
  void responseIn(const SdResponse& r);
  void commandEnded();

  // data path
  void dataPath(DataEvent e);
  void begin();  // DTEN set while idle
  void pullWords(Femtos t);
  void pushWords(Femtos t);
  void serveDma();
  void checkDmaEnd();
  void requestBlock();
  void startSend();
  void startDataTimer();
  void blockReceived();
  void blockSent();
  void busyEnded();
  void fail(uint32_t flag);
  void toIdle();
  void reschedule();
  Femtos nextFlagChange() const;
  Femtos wordDone(uint32_t k) const;    // rx: word k of the block complete in the FIFO
  Femtos wordNeeded(uint32_t k) const;  // tx: word k of the block starts on the wire
  uint32_t dcount() const;
  bool dmaServes(Dma::Direction dir) const;
  unsigned lines() const;
  Femtos timeoutFrom(Femtos start) const;
  void push(uint32_t w) { d_.ring[(d_.head + d_.level++) % kFifoWords] = w; }
  uint32_t pop() {
    uint32_t w = d_.ring[d_.head];
    d_.head = (d_.head + 1) % kFifoWords;
    --d_.level;
    return w;
  }
  void flush() { d_.head = d_.level = 0; }
  void updateLine();

  Board& board_;
  const Rcc& rcc_;
  RccBits clock_;
  Dma& dma_;
  unsigned stream_, channel_;  // the request line
  SdBus* card_ = nullptr;
  IrqLine line_;
  bool powered_ = false;

  // command path
  Cmd cmd_ = Cmd::Idle;
  EventQueue::Id cmdEvent_ = 0;
  Femtos cmdStart_ = 0;
  Clock cmdClock_;
  uint8_t cmdIndex_ = 0;
  uint32_t cmdArg_ = 0, waitResp_ = 0;
  SdResponse response_;  // the card's answer, on the wire until its event
  // The command's events: sent (the card answers), no response in time, the response in.
  EventQueue::Kind sentKind_, timeoutKind_, responseKind_;

  // The data path: everything a catch-up with board time (sync) may change, besides the
  // registers, so that a peek can run one and put it all back.
  struct DataPath {
    Dpsm dpsm = Dpsm::Idle;
    Fifo fifo = Fifo::None;
    std::array<uint32_t, kFifoWords> ring{};
    unsigned head = 0, level = 0;
    uint32_t fifoCount = 0;   // words the host (CPU or DMA) has still to move
    uint32_t dcountBase = 0;  // data counter before the block under way
    uint32_t blockSize = 0;
    bool dmaUsed = false, dmaDone = false;
    // the block on the wire
    Femtos t0 = 0;
    Clock clock;
    unsigned lines = 1;
    uint32_t blockLen = 0, blockWords = 0, taken = 0, cardBytes = 0;
    std::vector<uint8_t> buf;
    uint16_t crc[4] = {};
    // phase end: block end, CRC status, busy end or data time-out
    Femtos phaseEnd = EventQueue::kNever;
    Femtos busyEnd = EventQueue::kNever;
    void state(StateArchive& a) {
      a(dpsm, fifo, ring, head, level, fifoCount, dcountBase, blockSize, dmaUsed, dmaDone, t0,
        clock, lines, blockLen, blockWords, taken, cardBytes, buf, crc, phaseEnd, busyEnd);
    }
  };
  DataPath d_;
  bool inDma_ = false;  // a request to the stream is under way
  EventQueue::Id dataEvent_ = 0;
  Femtos dataEventAt_ = EventQueue::kNever;
  EventQueue::Kind dataKind_;

  StatusPoll poll_;  // on STA

  // The SD bus's lines (sdio.ck, cmd, d0..d3). Commands, responses and received blocks are
  // drawn when they start, as they are known then; a sent block when it has ended (its words
  // come lazily), the lines held from its start meanwhile. Never from inside a catch-up, so a
  // peek draws nothing.
  bool probed() const;
  void report(const Edges& edges);
  void drawCommand();
  void drawResponse(const SdResponse& r);
  void drawReceived();
  void drawSent(const uint16_t crc[4], const SdWriteAnswer& answer);
  std::array<std::unique_ptr<Probe>, 6> wires_;
  bool sendHeld_ = false;
  bool afterSilence_ = false;  // the last command expected no response
};

}  // namespace sim
