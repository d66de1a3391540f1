/*
 * Builds the simulated SD card from the options and logs its traffic. Fault and kind options are
 * parsed even when the slot stays empty, so a bad one is still refused. openLog() is a separate
 * step, taken once the inputs are accepted, and close() flushes the card before it closes the log.
 */
#include "sim/app/sd_slot.h"

#include <stdexcept>

#include "sim/app/card_options.h"

namespace app {

SdSlot::SdSlot(const Options& options, sim::Board& board) : options_(options) {
  sim::SdConfig config;
  config.faults = parseSdFaults(options.sdFaults);
  if (!options.cardKind.empty()) config.kind = parseSdKind(options.cardKind);
  // card_ stays null here, which is why the later steps test it.
  if (options.sdImage.empty() || options.noCard) return;
  // The image model would take a directory for an empty file.
  if (std::string why = unreadable(options.sdImage); !why.empty())
    throw UsageError("cannot read SD card image '" + options.sdImage + "': " + why);
  std::shared_ptr<sim::SdImage> image;
  try {
    image = std::make_shared<sim::SdImage>(options.sdImage, options.sdSnapshot);
    // The clock callback refers to board, so the board must outlive the card.
    card_ =
        std::make_unique<sim::SdCard>(image, std::move(config), [&board] { return board.now(); });
  } catch (const std::runtime_error& e) {
    throw UsageError(e.what());
  }
  if (image->writeProtected())
    std::fprintf(stderr, "board: SD card image %s is read-only: the card is write-protected\n",
                 options.sdImage.c_str());
}

SdSlot::~SdSlot() = default;

void SdSlot::openLog() {
  if (!card_ || options_.sdLog.empty()) return;
  log_.open(options_.sdLog);
  log_.follow(card_.get());
}

std::string SdSlot::close() {
  if (card_) card_->flush();
  return log_.close();
}

}  // namespace app
