// The card's options as the command spells them (--card, --sd-fault) and the --sd-log lines.
#include <gtest/gtest.h>

#include "run_board.h"
#include "app/card_options.h"
#include "app/options.h"
#include "app/sd_log.h"
#include "sim/parts/sdcard.h"

namespace {

using sim::SdFault;
using Kind = sim::SdFault::Kind;

// Gives the text of the UsageError that parseSdFaults throws, or an empty string when it takes the
// list. An empty expected message in a case table therefore means accepted. An exception of
// another type is not caught here and fails the test.
std::string refusal(const std::vector<std::string>& specs) {
  try {
    app::parseSdFaults(specs);
    return "";
  } catch (const app::UsageError& e) {
    return e.what();
  }
}

// All four fields are compared for every spec, so the ones a spec does not mention are pinned too:
// index 0 and app false for places that are not commands. cmd0:timeout and read:timeout thus
// differ in their kind alone.
TEST(CardOptions, FaultsAccepted) {
  struct Case {
    const char* spec;
    Kind kind;
    // True for the acmdN spelling, which shares its kinds with cmdN: only this flag tells the two
    // command sets apart.
    bool app;
    uint8_t index;
    // The K after @, or 1 when the spec has none, so read:crc and read:crc@1 mean the same.
    unsigned at;
  } cases[] = {
      {"cmd17:crc@2", Kind::CommandCrc, false, 17, 2},
      {"cmd8:timeout", Kind::CommandTimeout, false, 8, 1},
      {"cmd0:timeout", Kind::CommandTimeout, false, 0, 1},
      {"cmd63:crc", Kind::CommandCrc, false, 63, 1},
      {"acmd41:timeout@3", Kind::CommandTimeout, true, 41, 3},
      {"acmd51:crc", Kind::CommandCrc, true, 51, 1},
      {"read:crc@4", Kind::ReadCrc, false, 0, 4},
      {"read:timeout", Kind::ReadTimeout, false, 0, 1},
      {"write:crc@10", Kind::WriteCrc, false, 0, 10},
      {"r6:error", Kind::R6Error, false, 0, 1},
      {"busy", Kind::Busy, false, 0, 1},
      {"locked", Kind::Locked, false, 0, 1},
      {"read:crc@1", Kind::ReadCrc, false, 0, 1},
      {"read:crc@4294967295", Kind::ReadCrc, false, 0, 4294967295u},  // the counter's last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    SdFault f = app::parseSdFault(c.spec);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.app, c.app);
    EXPECT_EQ(f.index, c.index);
    EXPECT_EQ(f.at, c.at);
  }
}

// Messages are compared whole, so a change of wording in the parser has to be made here too. The
// long numbers check that overflow keeps its own reason: a command index of eleven digits is still
// reported as above 63, not as a missing number.
TEST(CardOptions, FaultsRefusedWithTheReason) {
  struct Case {
    // Must hold at least one spec, since a failure prints the first.
    std::vector<std::string> specs;
    std::string message;  // the whole message
  } cases[] = {
      {{""}, "bad SD card fault '': expected WHERE:WHAT, busy or locked"},
      {{"cmd17"}, "bad SD card fault 'cmd17': expected WHERE:WHAT, busy or locked"},
      {{"cmd64:crc"}, "bad SD card fault 'cmd64:crc': command index above 63"},
      {{"cmd:crc"}, "bad SD card fault 'cmd:crc': expected a number for the command index"},
      {{"cmdx:crc"}, "bad SD card fault 'cmdx:crc': expected a number for the command index"},
      {{"cmd17:slow"}, "bad SD card fault 'cmd17:slow': a command takes crc or timeout"},
      {{"acmd41:busy"}, "bad SD card fault 'acmd41:busy': a command takes crc or timeout"},
      {{"cmd17:crc@0"}, "bad SD card fault 'cmd17:crc@0': K counts from 1"},
      {{"cmd17:crc@"}, "bad SD card fault 'cmd17:crc@': expected a number for K after @"},
      {{"cmd17:crc@x"}, "bad SD card fault 'cmd17:crc@x': expected a number for K after @"},
      {{"cmd17:crc@-1"}, "bad SD card fault 'cmd17:crc@-1': expected a number for K after @"},
      {{"cmd17:crc@0x10"}, "bad SD card fault 'cmd17:crc@0x10': expected a number for K after @"},
      {{"read:crc@4294967296"},
       "bad SD card fault 'read:crc@4294967296': K is too large (at most 4294967295)"},
      {{"read:crc@00000000000000000001"}, ""},  // leading zeros are no overflow
      {{"cmd99999999999:crc"}, "bad SD card fault 'cmd99999999999:crc': command index above 63"},
      {{"write:timeout"}, "bad SD card fault 'write:timeout': write takes crc"},
      {{"read:error"}, "bad SD card fault 'read:error': read takes crc or timeout"},
      {{"r6:crc"}, "bad SD card fault 'r6:crc': r6 takes error"},
      {{"busy@2"}, "bad SD card fault 'busy@2': 'busy' takes no @K"},
      {{"locked@1"}, "bad SD card fault 'locked@1': 'locked' takes no @K"},
      {{"dat:crc"},
       "bad SD card fault 'dat:crc': unknown place 'dat' (cmdN, acmdN, read, write, r6)"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.specs), c.message) << c.specs[0];
}

TEST(CardOptions, KindsAsTheCardNamesThem) {
  EXPECT_EQ(app::sdKindChoices(), "sdsc-v1, sdsc-v2 or sdhc");
  // Round trip: each name the card model gives a kind must parse back to that same kind.
  for (sim::SdKind kind : sim::kSdKinds) EXPECT_EQ(app::parseSdKind(sim::sdKindName(kind)), kind);
  // Kind names are case-sensitive.
  EXPECT_THROW(app::parseSdKind("SDHC"), app::UsageError);
  EXPECT_NE(app::helpText().find("the card's kind: sdsc-v1, sdsc-v2 or sdhc ("), std::string::npos);
  EXPECT_NE(app::helpText().find(app::kSdFaultHelp), std::string::npos);
  // README.md names the same kinds.
  std::string here = __FILE__;  // .../tests/app/test_card_options.cpp
  // Cuts the source path at its last /tests/ to get the project root, so a directory of that name
  // higher up does no harm. The path the compiler was given must have a directory before tests.
  std::string readme = readFile(here.substr(0, here.rfind("/tests/")) + "/README.md");
  // Grows into the option as README.md spells it, with the kinds joined by bars in the order of
  // kSdKinds.
  std::string spelled = "`--card ";
  for (sim::SdKind kind : sim::kSdKinds)
    spelled += std::string(kind == sim::kSdKinds[0] ? "" : "|") + sim::sdKindName(kind);
  // The closing backquote makes the match end there, so a further kind listed only in README.md
  // fails as well.
  EXPECT_NE(readme.find(spelled + "`"), std::string::npos) << spelled;
}

// Every shape of line, with the fields at their widths.
TEST(CardLog, LineFormat) {
  using sim::SdLogEntry;
  using sim::SdState;
  // Base entry for the command lines; the cases below alter copies of it. The states before and
  // after differ, so swapping them in the output would show.
  auto command = [](bool app, uint8_t index, const char* name, sim::SdResponseKind kind) {
    SdLogEntry e;
    // A millisecond is 10^12 fs, so this is 12.345678999999 ms and must print as 12.345678;
    // rounding would give 12.345679.
    e.time = 12'345'678'999'999;  // femtoseconds below the nanosecond are cut, not rounded
    e.app = app;
    e.index = index;
    e.name = name;
    e.argument = 0x200;
    e.responseKind = kind;
    e.answered = kind != sim::SdResponseKind::None;
    e.payload[0] = 0x900;
    e.before = SdState::Tran;
    e.after = SdState::Data;
    return e;
  };
  // An empty name must leave no double space after CMD60, and the payload, though set, must not
  // appear without a response.
  SdLogEntry silent = command(false, 60, "", sim::SdResponseKind::None);
  silent.after = SdState::Tran;
  SdLogEntry badCrc = command(true, 13, "SD_STATUS", sim::SdResponseKind::R1);
  badCrc.badCrc = true;
  SdLogEntry r2 = command(false, 9, "SEND_CSD", sim::SdResponseKind::R2);
  // The four words print as one hex number, each padded to eight digits: 0xFF becomes 000000FF.
  r2.payload[1] = 0x12345678, r2.payload[2] = 0xABCDEF01, r2.payload[3] = 0xFF;
  // Only the kind is set, so this also pins the defaults: time zero and a block that counts as not
  // sent.
  SdLogEntry none;
  none.kind = SdLogEntry::BlockOut;
  SdLogEntry out4 = none;
  out4.time = 1'000'000'000'000;
  out4.length = 512, out4.lines = 4;
  // Values of different widths show the padding to four digits, such as 0x1 as 0x0001.
  out4.crc[0] = 0x1, out4.crc[1] = 0xABCD, out4.crc[2] = 0x10, out4.crc[3] = 0xFFFF;
  SdLogEntry in = out4;
  // The copy keeps all four checksums, but with one line in use only crc[0] may be printed.
  in.kind = SdLogEntry::BlockIn, in.lines = 1, in.length = 100;
  in.status = sim::SdWriteAnswer::WriteError;
  SdLogEntry ignored = in;
  ignored.status = sim::SdWriteAnswer::NoAnswer;
  const std::pair<SdLogEntry, std::string> cases[] = {
      {command(false, 17, "READ_SINGLE_BLOCK", sim::SdResponseKind::R1),
       "12.345678 ms CMD17 READ_SINGLE_BLOCK arg 0x00000200 -> R1 0x00000900 tran -> data"},
      {silent, "12.345678 ms CMD60 arg 0x00000200 -> no response tran -> tran"},
      {badCrc,
       "12.345678 ms ACMD13 SD_STATUS arg 0x00000200 -> R1 0x00000900 (bad crc) tran -> data"},
      {r2,
       "12.345678 ms CMD9 SEND_CSD arg 0x00000200 -> R2 0x0000090012345678ABCDEF01000000FF "
       "tran -> data"},
      {none, "0.000000 ms data block out: none sent"},
      {out4, "1.000000 ms data block out 512 bytes crc 0x0001 0xABCD 0x0010 0xFFFF"},
      {in, "1.000000 ms data block in 100 bytes crc 0x0001 write error"},
      {ignored, "1.000000 ms data block in 100 bytes crc 0x0001 ignored"},
  };
  for (const auto& [entry, line] : cases) EXPECT_EQ(app::formatSdLog(entry), line);
}

}  // namespace
