#include "app/states.h"

#include "app/files.h"
#include "app/sd_slot.h"
#include "app/snapshots.h"
#include "sim/core/state.h"
#include "sim/cpu/cortex_m4.h"

namespace app {

sim::record::StateIdentity runIdentity(const Options& options, SdSlot& slot) {
  sim::record::StateIdentity id;
  try {
    id.image = sim::record::fileDigest(options.image);
  } catch (const sim::record::StateFileError& e) {
    throw UsageError("cannot read flash image '" + options.image + "': " + e.what());
  }
  // The card's identity is the image file as this run found it, before its first write.
  if (slot.card()) {
    try {
      id.card = sim::record::fileDigest(options.sdImage);
    } catch (const sim::record::StateFileError& e) {
      throw UsageError("cannot read SD card image '" + options.sdImage + "': " + e.what());
    }
  }
  return id;
}

sim::record::SavedState readStateFile(const std::string& path,
                                      const sim::record::StateIdentity& run) {
  std::string bytes, why;
  if (!readInput(path, bytes, why))
    throw UsageError("cannot read state file '" + path + "': " + why);
  try {
    return sim::record::decodeState(std::vector<uint8_t>(bytes.begin(), bytes.end()), run);
  } catch (const sim::record::StateFileError& e) {
    throw UsageError("cannot load state file '" + path + "': " + e.what());
  }
}

StateSaves::StateSaves(const std::vector<TimedFile>& specs, sim::Board& board,
                       sim::cpu::CortexM4* cpu, sim::record::StateIdentity identity)
    : board_(board), cpu_(cpu), identity_(std::move(identity)) {
  shots_.reserve(specs.size());  // the events keep their shot's index
  for (const TimedFile& spec : specs) {
    if (std::string error = checkWritable(spec.path, "state file"); !error.empty())
      throw UsageError(error);
    size_t i = shots_.size();
    shots_.push_back({spec});
    board.events().schedule(spec.at, [this, i] {
      atCleanPoint([this, i] {
        Shot& shot = shots_[i];
        shot.taken = true;
        if (std::string error = save(shot.spec.path); !error.empty()) failed_.push_back(error);
      });
    });
  }
}

StateSaves::~StateSaves() = default;

void StateSaves::atCleanPoint(std::function<void()> fn) {
  asked_.push_back(std::move(fn));
  cpu_->atCleanPoint([this] { cleanPoint(); });
}

void StateSaves::cleanPoint() {
  std::vector<std::function<void()>> asked = std::move(asked_);
  asked_.clear();
  for (auto& fn : asked) fn();
}

std::vector<uint8_t> StateSaves::take() const {
  sim::record::SavedState state;
  state.identity = identity_;
  state.sections = board_.state().save();
  state.at = board_.now();
  return sim::record::encodeState(state);
}

std::string StateSaves::save(const std::string& path) const {
  std::vector<uint8_t> bytes;
  try {
    bytes = take();
  } catch (const sim::StateError& e) {
    char at[48];
    std::snprintf(at, sizeof at, " at %.1f ms not taken: ", sim::toMillis(board_.now()));
    return "state file '" + path + "'" + at + e.what();
  }
  return writeWhole(path, "state file", [&bytes](std::FILE* f) {
    return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  });
}

std::vector<std::string> StateSaves::finish(sim::Femtos end) {
  std::vector<std::string> errors = failed_;
  for (const Shot& shot : shots_)
    if (!shot.taken) errors.push_back(neverTaken("state file", shot.spec, end));
  return errors;
}

}  // namespace app
