/*
 * Turns card log entries into lines of text and writes them from a callback that the card holds.
 * open() has to come before follow(), which does nothing while there is no open file. The callback
 * carries the raw file pointer, so it is taken off the card before the file closes; the card must
 * therefore outlive this writer unless close() has run first.
 */
#include "app/sd_log.h"

#include <cinttypes>
#include <cstdio>

#include "app/options.h"

namespace app {

std::string formatSdLog(const sim::SdLogEntry& e) {
  using sim::kFsPerMilli;
  using sim::SdLogEntry;
  using sim::SdResponseKind;
  char buf[200];
  // Femtoseconds left over from the millisecond, divided by 10^6, are nanoseconds, at most six
  // digits: 12,345,678 ns prints as 12.345678 ms.
  int n = std::snprintf(buf, sizeof buf, "%" PRIu64 ".%06" PRIu64 " ms ", e.time / kFsPerMilli,
                        (e.time % kFsPerMilli) / 1'000'000);
  std::string s(buf, size_t(n));
  auto crcs = [&] {
    for (unsigned i = 0; i < e.lines; ++i) {
      // buf can be reused, as the time is already copied into s.
      std::snprintf(buf, sizeof buf, "%s0x%04X", i ? " " : "", e.crc[i]);
      s += buf;
    }
  };
  if (e.kind == SdLogEntry::BlockOut) {
    if (e.length == 0) return s + "data block out: none sent";
    s += "data block out " + std::to_string(e.length) + " bytes crc ";
    crcs();
    return s;
  }
  if (e.kind == SdLogEntry::BlockIn) {
    s += "data block in " + std::to_string(e.length) + " bytes crc ";
    crcs();
    // Indexed by the entry's status, so the order of the texts must follow its values.
    static const char* const status[] = {" accepted", " crc error", " write error", " ignored"};
    return s + status[e.status];
  }
  std::snprintf(buf, sizeof buf, "%s%u%s%s arg 0x%08X -> ", e.app ? "ACMD" : "CMD", e.index,
                *e.name ? " " : "", e.name, e.argument);
  s += buf;
  if (!e.answered) {
    s += "no response";
  } else {
    // Indexed by the response kind, in the order of its values; R2 is handled apart because its
    // answer fills four words.
    static const char* const kinds[] = {"", "R1", "R1b", "R2", "R3", "R6", "R7"};
    if (e.responseKind == SdResponseKind::R2)
      std::snprintf(buf, sizeof buf, "R2 0x%08X%08X%08X%08X", e.payload[0], e.payload[1],
                    e.payload[2], e.payload[3]);
    else
      std::snprintf(buf, sizeof buf, "%s 0x%08X", kinds[unsigned(e.responseKind)], e.payload[0]);
    s += buf;
    if (e.badCrc) s += " (bad crc)";
  }
  return s + " " + sim::sdStateName(e.before) + " -> " + sim::sdStateName(e.after);
}

SdLogWriter::~SdLogWriter() {
  // Covers a writer destroyed without close(), whose callback would otherwise point at a closed
  // file.
  if (card_) card_->onLog({});
}

void SdLogWriter::open(const std::string& path) {
  if (!file_.open(path, "card log file", 1 << 16)) throw UsageError(file_.error());
}

void SdLogWriter::follow(sim::SdCard* card) {
  std::FILE* f = file_.get();
  if (!card || !f) return;
  card_ = card;
  card->onLog([f](const sim::SdLogEntry& e) {
    std::string line = formatSdLog(e);
    std::fputs(line.c_str(), f);
    std::fputc('\n', f);
  });
}

std::string SdLogWriter::close() {
  if (card_) card_->onLog({});
  card_ = nullptr;
  return file_.close() ? "" : file_.error();
}

}  // namespace app
