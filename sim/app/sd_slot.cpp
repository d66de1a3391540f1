#include "sim/app/sd_slot.h"

#include <stdexcept>

namespace app {

SdSlot::SdSlot(const Options& options, sim::Board& board) {
  sim::SdConfig config;
  try {
    for (const auto& spec : options.sdFaults) config.faults.push_back(sim::parseSdFault(spec));
    if (!options.cardKind.empty()) config.kind = sim::parseSdKind(options.cardKind);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  if (options.sdImage.empty() || options.noCard) return;
  std::shared_ptr<sim::SdImage> image;
  try {
    image = std::make_shared<sim::SdImage>(options.sdImage, options.sdSnapshot);
    card_ = std::make_unique<sim::SdCard>(image, std::move(config), [&board] { return board.now(); });
  } catch (const std::runtime_error& e) {
    throw UsageError(e.what());
  }
  if (image->writeProtected())
    std::fprintf(stderr, "board: SD card image %s is read-only: the card is write-protected\n",
                 options.sdImage.c_str());
  if (!options.sdLog.empty()) {
    log_ = std::fopen(options.sdLog.c_str(), "w");
    if (!log_) throw UsageError("cannot write card log file '" + options.sdLog + "'");
    std::setvbuf(log_, nullptr, _IOFBF, 1 << 16);
    card_->onLog([f = log_](const sim::SdLogEntry& e) {
      std::string line = sim::formatSdLog(e);
      std::fputs(line.c_str(), f);
      std::fputc('\n', f);
    });
  }
}

SdSlot::~SdSlot() {
  if (card_) card_->onLog({});
  if (log_) std::fclose(log_);
}

void SdSlot::flush() {
  if (card_) card_->flush();
  if (log_) std::fflush(log_);
}

}  // namespace app
