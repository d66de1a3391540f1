/*
 * Builds the card from the options, registers its state with the board and ties its log to the
 * run. With no image, or with --no-card, the constructor returns early and card_ stays null, which
 * the other methods allow for. Callbacks keep references to the board and to this object, and the
 * options are held by reference too, so the board and the options must outlive the slot, and the
 * slot must stay at its address while the board can save or load state.
 */
#include "app/sd_slot.h"

#include <sys/stat.h>

#include <stdexcept>

#include "app/card_options.h"

namespace app {

SdSlot::SdSlot(const Options& options, sim::Board& board) : options_(options) {
  sim::SdConfig config;
  // Parsed before the early return below, so that a malformed fault or kind is an error even when
  // the slot stays empty.
  config.faults = parseSdFaults(options.sdFaults);
  if (!options.cardKind.empty()) config.kind = parseSdKind(options.cardKind);
  if (options.noCard && (!options.sdFaults.empty() || !options.cardKind.empty()))
    std::fprintf(stderr,
                 "board: the SD slot is empty (--no-card): --sd-fault and --card need a "
                 "card\n");
  if (options.sdImage.empty() || options.noCard) return;
  const std::string& path = options.sdImage;
  // Told before anything opens it: a FIFO would wait for a writer, and the image model would
  // take a directory for an empty file.
  struct stat st {};
  // A path that stat() cannot find, or a directory, goes on to the unreadable() check.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) &&
      !S_ISDIR(st.st_mode))
    throw UsageError("cannot read SD card image '" + path + "': not a regular file");
  if (std::string why = unreadable(path); !why.empty())
    throw UsageError("cannot read SD card image '" + path + "': " + why);
  std::shared_ptr<sim::SdImage> image;
  try {
    // The card gets a copy of the shared pointer, so image can still be asked about its size and
    // write protection below.
    image = std::make_shared<sim::SdImage>(path, options.sdSnapshot);
    card_ =
        std::make_unique<sim::SdCard>(image, std::move(config), [&board] { return board.now(); });
  } catch (const std::runtime_error& e) {
    throw UsageError(e.what());
  }
  // Registered only once the card exists, since the callback uses card_ without a check.
  board.state().add("card", 1, [this](sim::StateArchive& a) { card_->state(a); });
  if (image->writeProtected())
    std::fprintf(stderr, "board: SD card image %s is read-only: the card is write-protected\n",
                 path.c_str());
  if (image->blocks() != image->fileBlocks())
    std::fprintf(stderr,
                 "board: SD card image %s: card of %llu blocks; the image's %llu blocks "
                 "are at its start\n",
                 path.c_str(), static_cast<unsigned long long>(image->blocks()),
                 static_cast<unsigned long long>(image->fileBlocks()));
}

SdSlot::~SdSlot() = default;

void SdSlot::openLog() {
  // Without a card the log is written empty, not left with an older run's lines.
  if (options_.sdLog.empty()) return;
  log_.open(options_.sdLog);
  log_.follow(card_.get());
}

std::string SdSlot::close() {
  if (card_) card_->flush();
  return log_.close();
}

std::vector<std::string> SdSlot::faultsNeverFired() const {
  std::vector<std::string> specs;
  if (!card_) return specs;
  // Faults are known to the card by position: this relies on parseSdFaults keeping one fault per
  // text, in the order given.
  for (size_t i = 0; i < options_.sdFaults.size(); ++i)
    if (!card_->faultFired(i)) specs.push_back(options_.sdFaults[i]);
  return specs;
}

}  // namespace app
