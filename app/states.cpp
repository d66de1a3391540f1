/*
 * Saves board states to files and reads them back, turning failures to read into usage errors. A
 * timed save takes two steps: its board event marks the shot as asked and queues a function, then
 * the core calls cleanPoint(), which runs the queue and so save() and take(). After the run,
 * finish() uses the two flags of each shot to tell a time never reached from a core that never got
 * to a clean point. The events hold this object's address, so it must last while the board may run
 * them.
 */
#include "app/states.h"

#include "app/files.h"
#include "app/sd_slot.h"
#include "app/snapshots.h"
#include "sim/core/state.h"
#include "sim/cpu/cortex_m4.h"

namespace app {

sim::Sha256::Digest imageDigest(const std::string& path) {
  try {
    return sim::record::fileDigest(path);
  } catch (const sim::record::StateFileError& e) {
    throw UsageError("cannot read flash image '" + path + "': " + e.what());
  }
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

namespace {

// The core's words for a state asked after the halt seam.
constexpr const char* kHalted = "the firmware has halted; a state is taken while it runs or sleeps";

std::string refused(const std::string& path, sim::Femtos at, const std::string& why) {
  char text[48];
  std::snprintf(text, sizeof text, " at %.1f ms not taken: ", sim::toMillis(at));
  // Removes an older file at the path as well, so that a refused save does not leave one that
  // looks like its result.
  return "state file '" + path + "'" + text + why + removeStale(path);
}

}  // namespace

StateSaves::StateSaves(const std::vector<TimedFile>& specs, sim::Board& board,
                       sim::cpu::CortexM4* cpu, SdSlot& slot, sim::Sha256::Digest image,
                       std::optional<sim::record::StateIdentity> known)
    : board_(board), cpu_(cpu), slot_(slot), image_(image), identity_(std::move(known)) {
  shots_.reserve(specs.size());  // the events keep their shot's index
  for (const TimedFile& spec : specs) {
    if (std::string error = checkWritable(spec.path, "state file"); !error.empty())
      throw UsageError(error);
    // The index is read before the push, so it is the new shot's own position.
    size_t i = shots_.size();
    shots_.push_back({spec});
    // Aside: a device's polling advance passes over it, as over nothing in the run without it.
    board.events().scheduleAside(spec.at, [this, i] {
      shots_[i].asked = true;
      atCleanPoint([this, i] {
        Shot& shot = shots_[i];
        // Set whether or not the save succeeds; the failure message goes to failed_ instead.
        shot.taken = true;
        if (std::string error = save(shot.spec.path); !error.empty()) failed_.push_back(error);
      });
    });
  }
}

StateSaves::~StateSaves() = default;

void StateSaves::atCleanPoint(std::function<void()> fn) {
  asked_.push_back(std::move(fn));
  // Each ask calls the core, though the first cleanPoint() runs the whole queue; a later call with
  // nothing queued does nothing.
  cpu_->atCleanPoint([this] { cleanPoint(); });
}

void StateSaves::cleanPoint() {
  // The queue is moved out before it runs, because a function may call atCleanPoint() itself. Its
  // ask then lands in the emptied asked_ and waits for another call, instead of growing the vector
  // being looped over.
  std::vector<std::function<void()>> asked = std::move(asked_);
  asked_.clear();
  for (auto& fn : asked) fn();
}

const sim::record::StateIdentity& StateSaves::identity() {
  // Worked out once and kept, so that the run's states all carry the same identity; one passed to
  // the constructor is used as it is. Without a card, the card part keeps its default.
  if (!identity_) {
    identity_.emplace();
    identity_->image = image_;
    if (sim::SdCard* card = slot_.card()) identity_->card = card->image().identity();
  }
  return *identity_;
}

std::vector<uint8_t> StateSaves::take() {
  sim::record::SavedState state;
  state.identity = identity();
  state.sections = board_.state().save();
  state.at = board_.now();
  return sim::record::encodeState(state);
}

std::string StateSaves::save(const std::string& path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = take();
  } catch (const sim::StateError& e) {
    // A refusal becomes a message and the run goes on. The time given is the board's present one,
    // which can be later than the time asked for.
    return refused(path, board_.now(), e.what());
  }
  return writeWhole(path, "state file", [&bytes](std::FILE* f) {
    return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  });
}

std::vector<std::string> StateSaves::finish(sim::Femtos end) {
  std::vector<std::string> errors = failed_;
  for (const Shot& shot : shots_) {
    // A shot whose write failed counts as taken: its message is already in errors.
    if (shot.taken) continue;
    // Asked, but the core never stood between two instructions again: it had halted.
    errors.push_back(shot.asked ? refused(shot.spec.path, shot.spec.at, kHalted)
                                : neverTaken("state file", shot.spec, end));
  }
  return errors;
}

}  // namespace app
