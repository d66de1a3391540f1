// Saved states on whole runs of the flash image. A run that saves states leaves what the run
// without them leaves; a run loaded from a state leaves what the uninterrupted run left from
// the state's time on (console, bus trace, card log, panel, card image, last line), wherever
// the state fell. Each time is checked against the uninterrupted run's trace and waveform, so
// that the table cannot drift away from what it claims. A file that cannot be loaded is
// refused in one line, with nothing written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fat_image.h"
#include "run_board.h"
#include "sim/core/state.h"
#include "sim/record/saved_state.h"

namespace {

constexpr int kHostLimit = 600;
// One frame on the console's wire at 115200 baud 8N1.
constexpr double kFrameMs = 10.0 / 115200 * 1000;

BoardRun run(const std::vector<std::string>& args) {
  RunSetup setup;
  setup.hostLimitSeconds = kHostLimit;
  return runBoard(args, setup);
}

std::string writeFile(const std::string& name, const std::string& bytes) {
  std::string path = tempPath(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string demoCard() {
  static const std::string card = [] {
    std::string image = tempPath("demo.img");
    std::remove(image.c_str());
    std::string make =
        std::string(SOURCE_DIR) + "/tools/sdcard/make_demo_card.sh " + image + " >/dev/null 2>&1";
    if (std::system(("timeout 120 " + make).c_str()) != 0) throw std::runtime_error(make);
    return image;
  }();
  return card;
}

// One line of --trace, or of --sd-log (time and text).
struct Line {
  double ms;
  std::string text;
};

std::vector<Line> lines(const std::string& text) {
  std::vector<Line> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back({std::strtod(text.c_str() + at, nullptr), text.substr(at, end - at)});
    at = end + 1;
  }
  return out;
}

// A trace line's access: "TIME ms 0xADDR WIDTH R|W 0xVALUE".
struct Access {
  double ms;
  uint32_t addr, value;
  bool write;
};

std::vector<Access> accessesTo(const std::string& trace, uint32_t addr) {
  char key[16];
  std::snprintf(key, sizeof key, "0x%08X", addr);
  std::vector<Access> out;
  for (size_t at = trace.find(key); at != std::string::npos; at = trace.find(key, at + 1)) {
    size_t start = trace.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    double ms = 0;
    unsigned a = 0, width = 0, value = 0;
    char rw = 0;
    if (std::sscanf(trace.c_str() + start, "%lf ms 0x%X %u %c 0x%X", &ms, &a, &width, &rw,
                    &value) == 5 &&
        a == addr)
      out.push_back({ms, a, value, rw == 'W'});
  }
  return out;
}

// The active exception at `ms` in a --vcd-lines core recording (0: thread mode).
unsigned exceptionAt(const std::string& vcd, double ms) {
  const double ps = ms * 1e9;
  std::string id;
  size_t var = vcd.find(" exception ");
  if (var != std::string::npos) {
    size_t end = vcd.rfind(' ', var - 1);
    id = vcd.substr(end + 1, var - end - 1);
  }
  unsigned value = 0;
  double now = 0;
  for (const Line& l : lines(vcd)) {
    const std::string& t = l.text;
    if (!t.empty() && t[0] == '#') {
      now = std::strtod(t.c_str() + 1, nullptr);
      if (now > ps) break;
    } else if (!t.empty() && t[0] == 'b' && t.size() > id.size() + 1 &&
               t.compare(t.size() - id.size() - 1, std::string::npos, " " + id) == 0) {
      value = unsigned(std::strtoul(t.c_str() + 1, nullptr, 2));
    }
  }
  return value;
}

// What the uninterrupted run left, for the checks of where a state fell.
struct Uninterrupted {
  std::string trace, vcd, sdLog;
};

struct Row {
  const char* what;
  const char* at;  // --save-state's MS
  // Fails unless `ms` lies inside what the row claims (from the run's trace and waveform).
  std::function<void(const Uninterrupted&, double ms)> inside;
};

// Whether `c` is the tail of `a` that begins at the state's time: the lines from `ms` on
// (those at `ms` itself on either side, as the state fell between two accesses there).
::testing::AssertionResult tailFrom(const std::string& a, const std::string& c, double ms) {
  if (c.size() > a.size() || a.compare(a.size() - c.size(), c.size(), c) != 0)
    return ::testing::AssertionFailure() << "not a tail of the uninterrupted run's";
  std::vector<Line> before = lines(a.substr(0, a.size() - c.size())), after = lines(c);
  if (!after.empty() && after.front().ms < ms - 1e-6)
    return ::testing::AssertionFailure() << "begins before the state: " << after.front().text;
  if (!before.empty() && before.back().ms > ms + 1e-6)
    return ::testing::AssertionFailure()
           << "leaves out a line after the state: " << before.back().text;
  return ::testing::AssertionSuccess();
}

struct Outputs {
  std::string dir;
  std::vector<std::string> args() const {
    return {"--console", dir + "/console", "--trace", dir + "/trace",
            "--sd-log",  dir + "/sdlog",   "--panel", dir + "/panel.png"};
  }
  std::string file(const std::string& name) const { return readFile(dir + "/" + name); }
};

Outputs outputs(const std::string& name) {
  Outputs o{tempPath(name)};
  std::filesystem::remove_all(o.dir);
  std::filesystem::create_directories(o.dir);
  return o;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A (uninterrupted), B (the same, saving a state at each row's time: it must leave what A
// left), then a C per row, loaded from its state.
void exactness(const std::string& name, const std::string& elf, const std::string& card,
               std::vector<std::string> args, const std::vector<Row>& rows) {
  args = joined({"--image", elf}, args);
  auto withCard = [&](const std::string& run) {
    if (card.empty()) return args;
    std::string copy = writeFile(name + "-" + run + ".img", readFile(card));
    return joined(args, {"--sd", copy});
  };
  Outputs a = outputs(name + "-a");
  std::vector<std::string> aArgs = joined(withCard("a"), a.args());
  aArgs = joined(aArgs, {"--vcd", a.dir + "/vcd", "--vcd-lines", "core"});
  BoardRun ra = run(aArgs);
  ASSERT_EQ(ra.status, 0) << ra.err;
  Uninterrupted un{a.file("trace"), a.file("vcd"), a.file("sdlog")};

  Outputs b = outputs(name + "-b");
  std::vector<std::string> bArgs = joined(withCard("b"), b.args());
  for (size_t i = 0; i < rows.size(); ++i)
    bArgs = joined(bArgs, {"--save-state", std::string(rows[i].at) + ":" + b.dir + "/" +
                                               std::to_string(i) + ".state"});
  BoardRun rb = run(bArgs);
  ASSERT_EQ(rb.status, 0) << rb.err;
  EXPECT_EQ(rb.lastErrLine(), ra.lastErrLine());
  for (const char* f : {"console", "trace", "sdlog", "panel.png"})
    EXPECT_TRUE(b.file(f) == a.file(f)) << "saving states changed the " << f;
  EXPECT_TRUE(readFile(tempPath(name + "-b.img")) == readFile(tempPath(name + "-a.img")));

  sim::record::StateIdentity id;
  id.image = sim::record::fileDigest(elf);
  if (!card.empty()) id.card = sim::record::fileDigest(card);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::string(row.what) + " at " + row.at + " ms");
    std::string state = b.dir + "/" + std::to_string(i) + ".state";
    std::string bytes = readFile(state);
    double at = sim::toMillis(
        sim::record::decodeState(std::vector<uint8_t>(bytes.begin(), bytes.end()), id).at);
    // Taken where the core next stood between two instructions: at once, or nearly.
    double asked = std::strtod(row.at, nullptr);
    EXPECT_GE(at, asked);
    EXPECT_LT(at, asked + 0.01);
    row.inside(un, at);

    Outputs c = outputs(name + "-c" + std::to_string(i));
    BoardRun rc = run(joined(joined(withCard("c"), c.args()), {"--load-state", state}));
    ASSERT_EQ(rc.status, 0) << rc.err;
    EXPECT_EQ(rc.lastErrLine(), ra.lastErrLine());
    EXPECT_TRUE(c.file("panel.png") == a.file("panel.png"));
    EXPECT_TRUE(readFile(tempPath(name + "-c.img")) == readFile(tempPath(name + "-a.img")))
        << "the card image";
    EXPECT_TRUE(tailFrom(un.trace, c.file("trace"), at)) << "trace";
    EXPECT_TRUE(tailFrom(un.sdLog, c.file("sdlog"), at)) << "card log";
    // The console: what the uninterrupted run printed from then on, the byte on the wire and
    // the one waiting for it included.
    std::string console = a.file("console"), tail = c.file("console");
    size_t written = 0;
    for (const Access& x : accessesTo(un.trace, 0x40011004))
      if (x.write && x.ms > at) ++written;
    EXPECT_TRUE(console.size() >= tail.size() &&
                console.compare(console.size() - tail.size(), tail.size(), tail) == 0);
    EXPECT_GE(tail.size(), written);
    EXPECT_LE(tail.size(), written + 2);
  }
}

// The last access (a write, or a read) of those at or before `ms`, if any.
std::optional<Access> lastBefore(const std::vector<Access>& all, double ms, bool write) {
  std::optional<Access> last;
  for (const Access& x : all)
    if (x.ms <= ms && x.write == write) last = x;
  return last;
}

// SDIO's stream on DMA2 (stream 3): its configuration register, EN in bit 0.
constexpr uint32_t kDma2S3cr = 0x40026458;
constexpr uint32_t kUsart1Sr = 0x40011000, kUsart1Dr = 0x40011004, kUsart1Cr1 = 0x4001100C;
constexpr uint32_t kSpi3Dr = 0x40003C0C;
constexpr unsigned kUsart1Exception = 16 + 37;

void dmaUnderWay(const Uninterrupted& u, double ms) {
  std::optional<Access> cr = lastBefore(accessesTo(u.trace, kDma2S3cr), ms, true);
  ASSERT_TRUE(cr);
  EXPECT_TRUE(cr->value & 1) << "the card's DMA stream is off";
}

void conversionUnderWay(const Uninterrupted& u, double ms) {
  // The converter's command (its start bit set), then two bytes in for its 12-bit answer.
  std::vector<Access> spi = accessesTo(u.trace, kSpi3Dr);
  const Access* command = nullptr;
  for (const Access& x : spi)
    if (x.ms <= ms && x.write && (x.value & 0x80)) command = &x;
  ASSERT_TRUE(command);
  int answered = 0;
  for (const Access& x : spi)
    if (!x.write && x.ms > command->ms && x.ms <= ms) ++answered;
  EXPECT_LT(answered, 3) << "the conversion's answer is all read";
}

void inTheHandler(const Uninterrupted& u, double ms) {
  EXPECT_EQ(exceptionAt(u.vcd, ms), kUsart1Exception);
}

// The sleep image: the core sleeps from its last store before WFI (transmission complete's
// interrupt enabled) to its first read after waking, while the last character is shifted out.
void asleep(const Uninterrupted& u, double ms) {
  std::optional<Access> dr = lastBefore(accessesTo(u.trace, kUsart1Dr), ms, true);
  ASSERT_TRUE(dr);
  EXPECT_LT(ms - dr->ms, kFrameMs) << "no byte being shifted out";
  EXPECT_GT(ms - dr->ms, kFrameMs / 4) << "the byte has barely begun";
  std::vector<Line> all = lines(u.trace);
  size_t next = 0;
  while (next < all.size() && all[next].ms <= ms) ++next;
  ASSERT_TRUE(next > 0 && next < all.size());
  unsigned addr = 0, value = 0;
  char rw = 0;
  ASSERT_EQ(std::sscanf(all[next - 1].text.c_str(), "%*f ms 0x%X %*u %c 0x%X", &addr, &rw, &value),
            3);
  EXPECT_TRUE(addr == kUsart1Cr1 && rw == 'W' && (value & 0x40)) << all[next - 1].text;
  ASSERT_EQ(std::sscanf(all[next].text.c_str(), "%*f ms 0x%X %*u %c", &addr, &rw), 2);
  EXPECT_TRUE(addr == kUsart1Sr && rw == 'R') << all[next].text;
}

// The demonstration with a typed byte and the scripted stroke: states taken while the card's
// DMA waits for a block, inside the touch converter's conversion and inside the console's
// receive interrupt (printing its answer). A state asked while the firmware polls a device
// whose answer only an event can change is taken when that event comes (as the run without
// it has no poll between); the console's bytes are written so, and one half sent is the
// sleep image's.
TEST(SavedStates, TheDemonstrationGoesOnExactlyFromEachState) {
  std::string typed = writeFile("typed.txt", "k");
  exactness(
      "demo", FIRMWARE_ELF, demoCard(),
      {"--uart-in", typed, "--touch", std::string(SOURCE_DIR) + "/tools/touch/demo_stroke.txt"},
      {
          {"in the receive interrupt's handler", "3804", inTheHandler},
          // Just after the stream is enabled: a poll of it a moment later runs the
          // clock to the block's end.
          {"inside a DMA transfer from the card", "3820.6047", dmaUnderWay},
          {"inside a touch conversion", "3918.68", conversionUnderWay},
      });
}

// Asleep in WFI: the state is taken in the sleep itself, at the time asked, and the loaded
// core goes back to sleep.
TEST(SavedStates, TheSleepingCoreGoesOnExactly) {
  std::string elf = std::string(BOARD_IMAGE_DIR) + "/sleep.elf";
  exactness("sleep", elf, "", {}, {{"asleep in WFI, a console byte half sent", "0.22", asleep}});
  std::string bytes = readFile(tempPath("sleep-b") + "/0.state");
  sim::record::StateIdentity id;
  id.image = sim::record::fileDigest(elf);
  EXPECT_EQ(sim::record::decodeState(std::vector<uint8_t>(bytes.begin(), bytes.end()), id).at,
            sim::fromMillis(0.22));
}

}  // namespace

namespace {

std::string flipped(std::string bytes, size_t at) {
  bytes.at(at) = char(bytes.at(at) ^ 0x10);
  return bytes;
}

// A state file whose header is sound but whose sections no board of this kind has.
std::string foreignSections(const std::string& elf) {
  sim::StateSections sections;
  sections.add("nonsense", 1, [](sim::StateArchive& a) {
    uint32_t x = 7;
    a(x);
  });
  sim::record::SavedState s;
  s.identity.image = sim::record::fileDigest(elf);
  s.at = sim::fromMillis(0.22);
  s.sections = sections.save();
  std::vector<uint8_t> file = sim::record::encodeState(s);
  return std::string(file.begin(), file.end());
}

// A file that cannot be loaded: one line saying why, exit status 2, and no output file made
// (console, trace, card log, panel, waveform, snapshot), the card image as it was.
TEST(SavedStates, AFileThatCannotBeLoadedIsRefusedWithNothingWritten) {
  const std::string sleep = std::string(BOARD_IMAGE_DIR) + "/sleep.elf";
  const std::string other = std::string(BOARD_IMAGE_DIR) + "/systick.elf";
  const std::string card = writeFile("states-card.img", std::string(1 << 20, '\0'));
  const std::string otherCard = writeFile("states-other.img", std::string(1 << 20, '\1'));
  const std::string good = tempPath("good.state"), carded = tempPath("carded.state");
  for (const auto& [path, extra] :
       {std::pair{good, std::vector<std::string>{}}, {carded, {"--sd", card, "--sd-snapshot"}}}) {
    BoardRun r = run(joined(
        {"--image", sleep, "--console", "/dev/null", "--save-state", "0.22:" + path}, extra));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string state = readFile(good);
  ASSERT_GT(state.size(), 200u);
  struct Case {
    const char* what;
    std::string file;  // the state file's bytes; empty: no file at all
    std::vector<std::string> args;
    std::string line;      // how standard error's one line begins ('P': the state file's path)
    std::string elf = {};  // the run's flash image, if not the sleep image
  };
  const std::string loadP = "board: cannot load state file 'P': ";
  const std::vector<Case> cases = {
      {"not a state", "a text file\n", {}, loadP + "it is not a saved board state"},
      {"cut in its header",
       state.substr(0, 60),
       {},
       loadP + "it is truncated: 60 bytes, where its header alone takes 109"},
      {"cut in its sections",
       state.substr(0, state.size() - 10),
       {},
       loadP + "it is truncated: " + std::to_string(state.size() - 10) + " of its " +
           std::to_string(state.size()) + " bytes"},
      {"a byte longer", state + "x", {}, loadP + "it is damaged: 1 bytes follow its end"},
      {"a flipped bit in its sections",
       flipped(state, state.size() - 30),
       {},
       loadP + "it is damaged: its compressed sections fail their check"},
      {"a flipped bit in its header",
       flipped(state, 30),
       {},
       loadP + "it is damaged: its header fails its check"},
      {"another format version",
       flipped(state, 8),
       {},
       loadP + "it is of format version 17; this board reads version 1"},
      {"another flash image",
       state,
       {},
       loadP + "it was taken with another flash image (SHA-256 ",
       other},
      {"a card where the state had none",
       state,
       {"--sd", card},
       loadP + "it was taken with the SD slot empty; this run has a card"},
      {"no card where the state had one",
       readFile(carded),
       {},
       loadP + "it was taken with a card in the slot (image SHA-256 "},
      {"another card",
       readFile(carded),
       {"--sd", otherCard},
       loadP + "it was taken with another card image (SHA-256 "},
      {"sections no board has",
       foreignSections(sleep),
       {},
       loadP + "the state holds 'nonsense', which this board does not have"},
      {"no file", "", {}, "board: cannot read state file 'P': No such file or directory"},
      {"a snapshot before the state",
       state,
       {"--snapshot", "0.1:early.png"},
       "board: --snapshot 'early.png' at 0.1 ms is not after the state's 0.2 ms, where the "
       "loaded run begins"},
  };
  const std::string cards = readFile(card) + readFile(otherCard);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = tempPath("bad.state");
    std::remove(path.c_str());
    if (!c.file.empty()) writeFile("bad.state", c.file);
    Outputs out = outputs("refused");
    std::vector<std::string> args = {"--image", c.elf.empty() ? sleep : c.elf};
    args = joined(joined(args, out.args()),
                  {"--vcd", out.dir + "/vcd", "--snapshot", "0.3:" + out.dir + "/snap.png"});
    BoardRun r = run(joined(joined(args, {"--load-state", path}), c.args));
    EXPECT_EQ(r.status, 2);
    std::string line = c.line;
    if (size_t p = line.find("'P'"); p != std::string::npos) line.replace(p + 1, 1, path);
    EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(out.dir)) << "an output was made";
  }
  EXPECT_EQ(readFile(card) + readFile(otherCard), cards);
}

// A state the run never got to, and one asked after the firmware halted (the formatter's limit,
// typed bytes still served), are named at the end with exit status 1, an old file at their
// path removed so that it cannot pass for this run's.
TEST(SavedStates, AStateNeverReachedOrAfterTheHaltIsNamedAtTheEnd) {
  std::string halting = tempPath("halting.img");
  makeFatImage(halting, 16, 8192, {{"A.TXT", std::string(512, 'z')}});
  std::string typed = writeFile("hi.txt", "hi");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string at, line;
  };
  const std::vector<Case> cases = {
      {"never reached",
       {},
       "9000",
       "board: state file 'P' at 9000.0 ms never taken (the run ended at 3898.3 ms); the old file "
       "is removed"},
      {"after the halt",
       {"--sd", halting, "--sd-snapshot", "--uart-in", typed, "--uart-at", "3831"},
       "3831.6",
       "board: state file 'P' at 3831.6 ms not taken: the firmware has halted; a state is taken "
       "while it runs or sleeps; the old file is removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = writeFile("old.state", "an older run's");
    BoardRun r = run(joined(
        {"--image", FIRMWARE_ELF, "--console", "/dev/null", "--save-state", c.at + ":" + path},
        c.args));
    EXPECT_EQ(r.status, 1);
    std::string line = c.line;
    line.replace(line.find("'P'") + 1, 1, path);
    EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

}  // namespace
