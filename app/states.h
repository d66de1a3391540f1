#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"
#include "sim/core/board.h"
#include "sim/record/saved_state.h"

namespace sim::cpu {
class CortexM4;
}

namespace app {

class SdSlot;

// The flash image's SHA-256, read before the firmware's first instruction (a UsageError when
// the file cannot be read).
sim::Sha256::Digest imageDigest(const std::string& path);

// A state file read and checked against `run` (sim::record::decodeState): a UsageError with
// one line saying what is wrong with it.
sim::record::SavedState readStateFile(const std::string& path,
                                      const sim::record::StateIdentity& run);

// The board's states as this run takes them: --save-state at its board times, and any other
// ask (the control socket's), each at the core's next clean point, written whole. A path that
// cannot take the file fails at once, as a UsageError.
class StateSaves {
 public:
  // `image`: the flash image's SHA-256; the card's identity is the image as the run found it,
  // worked out when first needed. `known`: the identity of the run this one replaces.
  StateSaves(const std::vector<TimedFile>& specs, sim::Board& board, sim::cpu::CortexM4* cpu,
             SdSlot& slot, sim::Sha256::Digest image,
             std::optional<sim::record::StateIdentity> known = std::nullopt);
  ~StateSaves();
  StateSaves(const StateSaves&) = delete;
  StateSaves& operator=(const StateSaves&) = delete;

  // `fn` runs at the core's next clean point; asks made before it runs there in order.
  void atCleanPoint(std::function<void()> fn);
  // At a clean point: the state now as a file's bytes; sim::StateError when the core refuses.
  std::vector<uint8_t> take();
  // Writes the state now to `path` (through a temporary file): the message, else empty.
  std::string save(const std::string& path);
  // What the run's states belong to.
  const sim::record::StateIdentity& identity();
  // After the run: a message for each --save-state that could not be written or was refused,
  // and for each the run never got to (its old file removed, as for a snapshot).
  std::vector<std::string> finish(sim::Femtos end);

 private:
  struct Shot {
    TimedFile spec;
    bool asked = false;  // its time came
    bool taken = false;
  };
  void cleanPoint();

  sim::Board& board_;
  sim::cpu::CortexM4* cpu_;
  SdSlot& slot_;
  sim::Sha256::Digest image_;
  std::optional<sim::record::StateIdentity> identity_;
  std::vector<Shot> shots_;
  std::vector<std::function<void()>> asked_;
  std::vector<std::string> failed_;
};

}  // namespace app
