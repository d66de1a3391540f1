#include "sim/app/sd_slot.h"

#include <stdexcept>

namespace app {

SdSlot::SdSlot(const Options& options, sim::Board& board) : options_(options) {
  sim::SdConfig config;
  try {
    for (const auto& spec : options.sdFaults) config.faults.push_back(sim::parseSdFault(spec));
    if (!options.cardKind.empty()) config.kind = sim::parseSdKind(options.cardKind);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  if (options.sdImage.empty() || options.noCard) return;
  // The image model would take a directory for an empty file.
  if (std::string why = unreadable(options.sdImage); !why.empty())
    throw UsageError("cannot read SD card image '" + options.sdImage + "': " + why);
  std::shared_ptr<sim::SdImage> image;
  try {
    image = std::make_shared<sim::SdImage>(options.sdImage, options.sdSnapshot);
    card_ =
        std::make_unique<sim::SdCard>(image, std::move(config), [&board] { return board.now(); });
  } catch (const std::runtime_error& e) {
    throw UsageError(e.what());
  }
  if (image->writeProtected())
    std::fprintf(stderr, "board: SD card image %s is read-only: the card is write-protected\n",
                 options.sdImage.c_str());
}

SdSlot::~SdSlot() {
  if (card_) card_->onLog({});
}

void SdSlot::openLog() {
  if (!card_ || options_.sdLog.empty()) return;
  if (!log_.open(options_.sdLog, "card log file", 1 << 16)) throw UsageError(log_.error());
  card_->onLog([f = log_.get()](const sim::SdLogEntry& e) {
    std::string line = sim::formatSdLog(e);
    std::fputs(line.c_str(), f);
    std::fputc('\n', f);
  });
}

std::string SdSlot::close() {
  if (card_) card_->flush();
  if (card_) card_->onLog({});
  return log_.close() ? "" : log_.error();
}

}  // namespace app
