#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/time.h"
#include "sim/wires/sd_bus.h"
#include "sim/parts/sd_image.h"

namespace sim {

class StateArchive;

// sdsc-v1: ignores CMD8, CSD 1.0. sdsc-v2: answers CMD8, standard capacity, CSD 1.0.
// sdhc: answers CMD8, high capacity (block addresses), CSD 2.0.
enum class SdKind : uint8_t { SdscV1, SdscV2, Sdhc };
inline constexpr SdKind kSdKinds[] = {SdKind::SdscV1, SdKind::SdscV2, SdKind::Sdhc};
const char* sdKindName(SdKind kind);  // "sdsc-v1", "sdsc-v2", "sdhc"
// The kind a card of `bytes` gets unless told: high capacity above 2 GiB.
SdKind defaultSdKind(uint64_t bytes);

// CURRENT_STATE numbers of the card status; Ina (inactive, or no supply) has no number there.
enum class SdState : uint8_t { Idle, Ready, Ident, Stby, Tran, Data, Rcv, Prg, Dis, Ina };
const char* sdStateName(SdState s);

// A failure on purpose. `at` counts from 1: the at-th matching event fails.
struct SdFault {
  enum class Kind : uint8_t {
    CommandCrc,      // the at-th answer to command `index` has a bad CRC
    CommandTimeout,  // the at-th command `index` is not heard: no answer, no effect
    ReadCrc,         // the at-th data block the card sends has bad CRC16s
    ReadTimeout,     // the at-th data block the card should send never comes
    WriteCrc,        // the at-th data block the card receives is answered with a CRC error
    R6Error,         // the at-th CMD3 answer carries the ERROR bit
    Busy,            // the card never finishes powering up
    Locked,          // the card is locked
  };
  Kind kind;
  bool app = false;   // CommandCrc/CommandTimeout: `index` is an application command
  uint8_t index = 0;  // command index
  unsigned at = 1;
  void state(StateArchive& a);
};

struct SdConfig {
  std::optional<SdKind> kind;              // default: by the image's size
  unsigned powerUpTrials = 3;              // ACMD41 answers with the busy bit still clear
  Femtos programTime = 250 * kFsPerMicro;  // busy time per block written
  uint16_t rca = 0x1234;                   // the address CMD3 publishes
  std::vector<SdFault> faults;
};

enum class SdResponseKind : uint8_t { None, R1, R1b, R2, R3, R6, R7 };

// One line of the card's log: a command, or a data block.
struct SdLogEntry {
  enum Kind : uint8_t { Command, BlockOut, BlockIn } kind = Command;
  Femtos time = 0;
  // Command
  bool app = false;
  uint8_t index = 0;
  const char* name = "";  // "" for a command the card does not know
  uint32_t argument = 0;
  SdResponseKind responseKind = SdResponseKind::None;
  bool answered = false;
  bool badCrc = false;       // the answer's CRC was corrupted on purpose
  uint32_t payload[4] = {};  // short answer in [0]; R2 in [0..3], most significant first
  SdState before = SdState::Ina, after = SdState::Ina;
  // Data block
  unsigned length = 0;  // 0: the card sent no block
  unsigned lines = 1;
  uint16_t crc[4] = {};
  SdWriteAnswer::Status status = SdWriteAnswer::Accepted;  // BlockIn
};

class SdCard : public SdBus {
 public:
  // Card status bits (R1).
  static constexpr uint32_t OUT_OF_RANGE = 1u << 31, ADDRESS_ERROR = 1u << 30,
                            BLOCK_LEN_ERROR = 1u << 29, ERASE_SEQ_ERROR = 1u << 28,
                            ERASE_PARAM = 1u << 27, WP_VIOLATION = 1u << 26,
                            CARD_IS_LOCKED = 1u << 25, LOCK_UNLOCK_FAILED = 1u << 24,
                            COM_CRC_ERROR = 1u << 23, ILLEGAL_COMMAND = 1u << 22,
                            CARD_ECC_FAILED = 1u << 21, CC_ERROR = 1u << 20, ERROR = 1u << 19,
                            UNDERRUN = 1u << 18, OVERRUN = 1u << 17,  // never set by this card
      CSD_OVERWRITE = 1u << 16, WP_ERASE_SKIP = 1u << 15, CARD_ECC_DISABLED = 1u << 14,
                            ERASE_RESET = 1u << 13, READY_FOR_DATA = 1u << 8, APP_CMD = 1u << 5,
                            AKE_SEQ_ERROR = 1u << 3;
  static constexpr uint32_t kOcrVoltages = 0x00FF8000;  // 2.7-3.6 V
  static constexpr uint32_t OCR_BUSY = 1u << 31, OCR_CCS = 1u << 30;

  // Throws std::runtime_error when the image's size does not fit the kind.
  SdCard(std::shared_ptr<SdImage> image, SdConfig config, std::function<Femtos()> clock);
  ~SdCard() override;

  // SdBus
  void power(bool on) override;
  SdResponse command(uint8_t index, uint32_t argument) override;
  unsigned sendBlock(uint8_t* data, unsigned capacity, uint16_t crc[4]) override;
  SdWriteAnswer receiveBlock(const uint8_t* data, unsigned length, const uint16_t crc[4]) override;
  unsigned dataLines() const override { return lines_; }
  bool busy() const override;

  SdKind kind() const { return kind_; }
  SdState state() const { return state_; }
  uint16_t rca() const { return rca_; }
  const std::array<uint8_t, 16>& cid() const { return cid_; }
  const std::array<uint8_t, 16>& csd() const { return csd_; }
  const std::array<uint8_t, 8>& scr() const { return scr_; }
  SdImage& image() { return *image_; }
  void addFault(const SdFault& f) { config_.faults.push_back(f); }
  // Like addFault, with `at` counted from now: the at-th matching event from here on.
  void armFault(SdFault f);
  // Whether the fault config.faults[i] has had its effect at least once.
  bool faultFired(size_t i) const { return i < fired_.size() && fired_[i]; }
  void onLog(std::function<void(const SdLogEntry&)> fn) { log_ = std::move(fn); }
  // Finishes the programming under way (the run ends with the card still powered).
  void flush();

  // Its section "card": the protocol's state, the transfer and the programming under way, the
  // faults armed and their counts, and the image's journal (its identity and the blocks written
  // since the run began). Loading puts the image back as it stood then; a state of another
  // image is refused (StateError) before anything changes.
  void state(StateArchive& a);

 private:
  // What a command handler decides.
  enum class Outcome : uint8_t { Answer, Silent, Illegal };
  using Handler = Outcome (SdCard::*)(uint32_t arg);
  struct Command {
    uint8_t index;
    const char* name;
    SdResponseKind response;
    uint16_t states;  // bit per SdState where the command is legal
    uint8_t cls;      // command class: 2, 4, 5 and 6 are refused by a locked card
    bool addressed;   // the argument's top half must be the card's RCA
    Handler handler;
  };
  static const Command kCommands[];
  static const Command kAppCommands[];
  static const Command* find(const Command* table, uint8_t index);
  // Whether the card hears command `c` (nullptr: one it does not know) in its state and takes
  // it to its handler; an illegal one leaves ILLEGAL_COMMAND for the next answer.
  bool takes(const Command* c, uint8_t index, uint32_t argument, bool app, bool wasApp);
  // The response to a command its handler has answered, from the state `before` it.
  SdResponse answer(const Command& c, uint8_t index, bool app, SdState before, SdLogEntry& e);

  Outcome goIdle(uint32_t);
  Outcome allSendCid(uint32_t);
  Outcome sendRelativeAddr(uint32_t);
  Outcome selectCard(uint32_t);
  Outcome sendIfCond(uint32_t);
  Outcome sendCsd(uint32_t);
  Outcome sendCid(uint32_t);
  Outcome stopTransmission(uint32_t);
  Outcome sendStatus(uint32_t);
  Outcome goInactive(uint32_t);
  Outcome setBlockLen(uint32_t);
  Outcome readSingle(uint32_t);
  Outcome readMultiple(uint32_t);
  Outcome writeSingle(uint32_t);
  Outcome writeMultiple(uint32_t);
  Outcome eraseStart(uint32_t);
  Outcome eraseEnd(uint32_t);
  Outcome erase(uint32_t);
  Outcome appCmd(uint32_t);
  Outcome setBusWidth(uint32_t);
  Outcome sdStatus(uint32_t);
  Outcome sendNumWrBlocks(uint32_t);
  Outcome setWrBlkEraseCount(uint32_t);
  Outcome sendOpCond(uint32_t);
  Outcome setClrCardDetect(uint32_t);
  Outcome sendScr(uint32_t);

  Femtos now() const { return clock_(); }
  void reset();   // what CMD0 and a power-up set
  void settle();  // programming that has finished: commit blocks, leave prg
  // The first byte of the data block at `arg`, or nullopt with the error bit set.
  std::optional<uint64_t> dataAddress(uint32_t arg, bool write);
  void startRegisterBlock(const uint8_t* bytes, unsigned n);
  bool faultHits(SdFault::Kind kind, unsigned count, bool app = false, uint8_t index = 0);
  bool hasFault(SdFault::Kind kind) const;
  uint32_t status(SdState current) const;
  void buildRegisters();
  void buildCsd();  // the smallest capacity the CSD can state that holds the image
  void buildCid();
  void buildScr();  // the SD version and bus widths the card's kind has
  void log(const SdLogEntry& e) const {
    if (log_) log_(e);
  }

  std::shared_ptr<SdImage> image_;
  SdConfig config_;
  std::function<Femtos()> clock_;
  std::function<void(const SdLogEntry&)> log_;
  SdKind kind_;
  bool powered_ = false;
  std::array<uint8_t, 16> cid_{}, csd_{};
  std::array<uint8_t, 8> scr_{};

  SdState state_ = SdState::Ina;
  uint16_t rca_ = 0;
  uint32_t errors_ = 0;      // error bits waiting to be reported
  uint32_t answerBits_ = 0;  // bits of the answer being built (APP_CMD)
  uint32_t payload_ = 0;     // R3/R7 answer of the command being handled
  const std::array<uint8_t, 16>* r2_ = nullptr;
  bool appNext_ = false;  // CMD55 was accepted: the next command is an application command
  bool cmd8Seen_ = false;
  bool highCapacity_ = false;  // CCS after power-up
  unsigned opCondTrials_ = 0;
  unsigned blockLen_ = 512;
  unsigned lines_ = 1;
  uint32_t preErase_ = 0;

  // Data phase
  enum class Source : uint8_t { Image, Register } source_ = Source::Image;
  bool multi_ = false;
  bool dataStopped_ = false;  // a multi-block write that failed: further blocks are ignored
  uint64_t dataAddr_ = 0;     // next byte of the image to read or write
  std::array<uint8_t, 64> regBlock_{};
  unsigned regLen_ = 0;
  uint32_t wellWritten_ = 0;
  std::optional<uint64_t> eraseFrom_, eraseTo_;

  // Programming: blocks the card has taken but not yet written, and when it is done.
  struct Pending {
    uint64_t block;
    Femtos done;
    std::array<uint8_t, SdImage::kBlock> bytes;
    void state(StateArchive& a);
  };
  std::deque<Pending> pending_;
  Femtos busyUntil_ = 0;
  struct Erase {
    uint64_t first, count;
    Femtos done;
    void state(StateArchive& a);
  };
  std::optional<Erase> pendingErase_;

  // Counters for the faults.
  std::array<std::array<unsigned, 64>, 2> heard_{}, answered_{};
  unsigned blocksOut_ = 0, blocksIn_ = 0, r6Answers_ = 0;
  mutable std::vector<bool> fired_;  // by fault
};

}  // namespace sim
