/*
 * Turns the text of --card and --sd-fault into the card model's values and throws UsageError for
 * text it cannot use. A fault loses its optional @K first, then is read as one word or as two
 * words around a colon. The functions keep no state between calls. Clashes are looked for only
 * across a whole list, so a caller that parses a single fault, as Control::armFault does, gets no
 * such check here.
 */
#include "app/card_options.h"

#include "app/options.h"
#include "sim/parts/sdcard.h"

namespace app {

std::string sdKindChoices() {
  std::string text;
  for (size_t i = 0; i < std::size(sim::kSdKinds); ++i) {
    // The separator goes in front of a name, so the first gets none. With three kinds, i = 1 adds
    // ", " and i = 2, the last, adds " or ".
    if (i) text += i + 1 == std::size(sim::kSdKinds) ? " or " : ", ";
    text += sim::sdKindName(sim::kSdKinds[i]);
  }
  return text;
}

sim::SdKind parseSdKind(const std::string& name) {
  for (sim::SdKind kind : sim::kSdKinds)
    if (name == sim::sdKindName(kind)) return kind;
  throw UsageError("--card takes " + sdKindChoices() + ", not '" + name + "'");
}

const char* const kSdFaultHelp =
    "SD card faults (--sd-fault FAULT, repeatable; @K: the K-th time, counted from 1; default 1):\n"
    "  cmdN:crc@K       the K-th answer to CMDN has a bad CRC\n"
    "  cmdN:timeout@K   the K-th CMDN is not heard: no answer\n"
    "  acmdN:crc@K      the same for application command N (sent after CMD55)\n"
    "  acmdN:timeout@K\n"
    "  read:crc@K       the K-th data block the card sends has a bad CRC16\n"
    "  read:timeout@K   the K-th data block the card should send never comes\n"
    "  write:crc@K      the K-th data block the card receives is answered with a CRC error\n"
    "  r6:error@K       the K-th CMD3 answer carries the ERROR bit\n"
    "  busy             the card never finishes powering up (ACMD41 busy bit stays clear)\n"
    "  locked           the card is locked (CARD_IS_LOCKED in every R1)\n";

sim::SdFault parseSdFault(const std::string& spec) {
  using Kind = sim::SdFault::Kind;
  // Returns the error instead of throwing it, so the `throw` stays visible at the place that
  // refuses. The message quotes the whole spec, not the piece being read.
  auto bad = [&](const std::string& why) {
    return UsageError("bad SD card fault '" + spec + "': " + why);
  };
  // Decimal digits only, at most `max`; the card counts events in 32 bits.
  auto number = [&](const std::string& s, const char* what, unsigned max,
                    const std::string& tooLarge) {
    // The empty string must be refused here: the loop below would make it 0, and "cmd:crc" would
    // pass as command 0.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
      throw bad(std::string("expected a number for ") + what);
    // The limit is tested after each digit, so v is at most ten times a 32-bit limit plus nine and
    // cannot wrap, however long the text. With max 63, "64" gives 6, then 64, and throws.
    uint64_t v = 0;
    for (char c : s)
      if ((v = v * 10 + unsigned(c - '0')) > max) throw bad(tooLarge);
    return unsigned(v);
  };
  std::string body = spec;
  unsigned at = 1;
  // Kept apart from `at`, because "busy@1" gives the same count as the default and must still be
  // refused.
  bool counted = false;
  // Splits at the first @, so "read:crc@2@3" leaves "2@3", which is refused as not a number.
  if (auto pos = spec.find('@'); pos != std::string::npos) {
    body = spec.substr(0, pos);
    at = number(spec.substr(pos + 1), "K after @", UINT32_MAX,
                "K is too large (at most " + std::to_string(UINT32_MAX) + ")");
    if (at == 0) throw bad("K counts from 1");
    counted = true;
  }
  // Fields a branch leaves alone hold the same initial value in each fault, which lets sameEvent
  // compare app and index even for kinds without a command.
  sim::SdFault f{};
  f.at = at;
  if (body == "busy" || body == "locked") {
    if (counted) throw bad("'" + body + "' takes no @K");
    f.kind = body == "busy" ? Kind::Busy : Kind::Locked;
    return f;
  }
  auto colon = body.find(':');
  if (colon == std::string::npos) throw bad("expected WHERE:WHAT, busy or locked");
  std::string where = body.substr(0, colon), what = body.substr(colon + 1);
  if (where == "read" || where == "write") {
    if (what == "crc")
      f.kind = where == "read" ? Kind::ReadCrc : Kind::WriteCrc;
    else if (what == "timeout" && where == "read")
      f.kind = Kind::ReadTimeout;
    else
      throw bad(where == "read" ? "read takes crc or timeout" : "write takes crc");
    return f;
  }
  if (where == "r6") {
    if (what != "error") throw bad("r6 takes error");
    f.kind = Kind::R6Error;
    return f;
  }
  std::string digits;
  // rfind from position 0 matches only at the start, so "acmd41" is not taken for a "cmd". The
  // "41" left over must be digits throughout.
  if (where.rfind("acmd", 0) == 0) {
    f.app = true;
    digits = where.substr(4);
  } else if (where.rfind("cmd", 0) == 0) {
    digits = where.substr(3);
  } else {
    throw bad("unknown place '" + where + "' (cmdN, acmdN, read, write, r6)");
  }
  // The limit of 63 is checked before the cast, so narrowing to 8 bits loses nothing.
  f.index = uint8_t(number(digits, "the command index", 63, "command index above 63"));
  if (what == "crc")
    f.kind = Kind::CommandCrc;
  else if (what == "timeout")
    f.kind = Kind::CommandTimeout;
  else
    throw bad("a command takes crc or timeout");
  return f;
}

namespace {

// The event a fault changes: two faults on one event would have one undo the other.
bool sameEvent(const sim::SdFault& a, const sim::SdFault& b) {
  using Kind = sim::SdFault::Kind;
  // Kinds that hit the same event share a group, so "cmd17:crc" clashes with "cmd17:timeout" but
  // not with "cmd17:crc@2". Other kinds get a group of their own, moved up by 2 past the shared
  // ones.
  auto group = [](Kind k) {
    switch (k) {
      case Kind::CommandCrc:
      case Kind::CommandTimeout:
        return 0;
      case Kind::ReadCrc:
      case Kind::ReadTimeout:
        return 1;
      default:
        return 2 + int(k);
    }
  };
  return group(a.kind) == group(b.kind) && a.app == b.app && a.index == b.index && a.at == b.at;
}

}  // namespace

std::vector<sim::SdFault> parseSdFaults(const std::vector<std::string>& specs) {
  std::vector<sim::SdFault> faults;
  for (size_t i = 0; i < specs.size(); ++i) {
    faults.push_back(parseSdFault(specs[i]));
    // Comparing only with earlier faults checks each pair once, and the message names the two in
    // the order given.
    for (size_t j = 0; j < i; ++j)
      if (sameEvent(faults[j], faults[i]))
        throw UsageError("SD card faults '" + specs[j] + "' and '" + specs[i] +
                         "' aim at the same event; give one");
  }
  return faults;
}

}  // namespace app
