// Coverage of the flash image (--coverage): exact counts on the fixture image
// (tests/record/images/coverage.cpp) at -O0 and -O2, the same counts whatever the idle-loop
// advance, interrupts or a debugger do, and the tracefile as lcov and genhtml read it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "run_board.h"
#include "sim/board/stm32f407.h"
#include "sim/cpu/cortex_m4.h"
#include "sim/record/coverage.h"

namespace {

const std::string kImages = BOARD_IMAGE_DIR;
const std::string kFixtureSource = std::string(SOURCE_DIR) + "/tests/record/images/coverage.cpp";

std::string image(const std::string& name) { return kImages + "/" + name + ".elf"; }

// The fixture's lines by their "// @name" marks.
std::map<std::string, uint32_t> marks() {
  std::map<std::string, uint32_t> found;
  std::ifstream in(kFixtureSource);
  std::string text;
  for (uint32_t n = 1; std::getline(in, text); ++n)
    if (auto at = text.find("// @"); at != std::string::npos) found[text.substr(at + 4)] = n;
  return found;
}

// A tracefile taken apart: per source file, DA, FNDA and BRDA counts ("-": never run).
struct Trace {
  std::map<std::string, std::map<uint32_t, uint64_t>> lines;
  std::map<std::string, std::map<std::string, uint64_t>> functions;
  std::map<std::string, std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::string>> branches;
  bool operator==(const Trace&) const = default;
};

Trace parse(const std::string& text) {
  Trace t;
  std::istringstream in(text);
  std::string line, file;
  while (std::getline(in, line)) {
    if (line.starts_with("SF:")) file = line.substr(3);
    unsigned long long a = 0, b = 0, c = 0;
    char rest[512];
    if (std::sscanf(line.c_str(), "DA:%llu,%llu", &a, &b) == 2) t.lines[file][uint32_t(a)] = b;
    if (std::sscanf(line.c_str(), "FNDA:%llu,%511s", &a, rest) == 2) t.functions[file][rest] = a;
    if (std::sscanf(line.c_str(), "BRDA:%llu,%llu,%llu,%511s", &a, &b, &c, rest) == 4)
      t.branches[file][{uint32_t(a), uint32_t(b), uint32_t(c)}] = rest;
  }
  return t;
}

// What two runs add up to, as lcov -a adds them.
Trace sum(const Trace& x, const Trace& y) {
  Trace s = x;
  for (const auto& [f, m] : y.lines)
    for (auto [l, n] : m) s.lines[f][l] += n;
  for (const auto& [f, m] : y.functions)
    for (const auto& [name, n] : m) s.functions[f][name] += n;
  for (const auto& [f, m] : y.branches)
    for (const auto& [k, v] : m) {
      std::string& to = s.branches[f][k];
      if (to.empty() || to == "-")
        to = v;
      else if (v != "-")
        to = std::to_string(std::stoull(to) + std::stoull(v));
    }
  return s;
}

struct Result {
  int status;
  std::string err;
};

std::string shellWord(const std::string& s) { return "'" + s + "'"; }

// The board command under `timeout`, standard output dropped.
Result board(const std::vector<std::string>& args) {
  std::string err = tempPath("board.err"), cmd = "timeout 120 " + shellWord(boardExe());
  for (const auto& a : args) cmd += " " + shellWord(a);
  int st = std::system((cmd + " >/dev/null 2>" + shellWord(err)).c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, readFile(err)};
}

int shell(const std::string& cmd) {
  int st = std::system(("timeout 120 " + cmd).c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string fixtureFile() { return std::filesystem::path(kFixtureSource).lexically_normal(); }

// The fixture's counts, the same at both levels where the lines are the source's: each loop
// body as many times as its trip count, its test once more, a function never called at 0, the
// copy of one inlined in a loop as often as the loop runs it, an unrolled one as often as its
// copies run.
TEST(Coverage, ExactCountsOfTheFixture) {
  const auto m = marks();
  struct Expect {
    const char* mark;
    uint64_t count;
  };
  const Expect lines[] = {
      {"loop-head", 11},    {"loop-body", 10},    {"delay-test", 5001}, {"delay-body", 5000},
      {"classify-loop", 8}, {"classify-call", 7}, {"branch", 7},        {"odd", 3},
      {"even", 4},          {"never", 0},         {"call-loop", 1},     {"call-delay", 1},
      {"never-test", 1},    {"bump", 3},          {"unrolled", 3},
  };
  const std::map<std::string, uint64_t> functions = {
      {"never_called", 0}, {"odd", 3},   {"even", 4}, {"classify", 7},
      {"count_up", 1},     {"delay", 1}, {"main", 1}, {"bump", 3},
  };
  // Per level: the branches of the `if` (taken: to even(), 4 times), the loops' tests.
  using Branches = std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::string>;
  auto at = [&](const char* mark, uint32_t block, uint32_t way) {
    return std::tuple{m.at(mark), block, way};
  };
  const std::map<std::string, Branches> branches = {
      {"O0",
       {{at("branch", 0, 0), "4"},
        {at("branch", 0, 1), "3"},
        {at("loop-head", 0, 0), "10"},
        {at("loop-head", 0, 1), "1"},
        {at("delay-test", 0, 0), "5000"},
        {at("delay-test", 0, 1), "1"}}},
      // -O2 tests each loop before it starts (never taken) and at its bottom.
      {"O2",
       {{at("branch", 0, 0), "4"},
        {at("branch", 0, 1), "3"},
        {at("loop-head", 0, 0), "0"},
        {at("loop-head", 0, 1), "1"},
        {at("loop-head", 1, 0), "9"},
        {at("loop-head", 1, 1), "1"},
        {at("delay-test", 0, 0), "0"},
        {at("delay-test", 0, 1), "1"},
        {at("delay-test", 1, 0), "4999"},
        {at("delay-test", 1, 1), "1"}}},
  };
  for (const char* level : {"O0", "O2"}) {
    SCOPED_TRACE(level);
    const std::string out = tempPath(std::string("fixture_") + level + ".info");
    Result r = board({"--image", image(std::string("coverage_") + level), "--coverage", out,
                      "--coverage-branches"});
    ASSERT_EQ(r.status, 0) << r.err;
    Trace t = parse(readFile(out));
    const auto& da = t.lines[fixtureFile()];
    for (const Expect& e : lines) {
      SCOPED_TRACE(e.mark);
      ASSERT_TRUE(da.count(m.at(e.mark)));
      EXPECT_EQ(da.at(m.at(e.mark)), e.count);
    }
    EXPECT_GT(da.at(m.at("tick")), 100u) << "SysTick interrupted the loops";
    for (const auto& [name, n] : functions) EXPECT_EQ(t.functions[fixtureFile()][name], n) << name;
    Branches got;
    for (const auto& [key, v] : t.branches[fixtureFile()])
      for (const char* mark : {"branch", "loop-head", "delay-test"})
        if (std::get<0>(key) == m.at(mark)) got[key] = v;
    EXPECT_EQ(got, branches.at(level));
  }
}

// The core's own view of the same run: every instruction it executed is in the counts once,
// whether idle loops are advanced at once or run pass by pass (and the tracefile is the same),
// on the fixture and on the firmware.
TEST(Coverage, IdleLoopAdvanceChangesNoCount) {
  struct Run {
    std::string tracefile;
    uint64_t instructions, advanced, counted;
  };
  auto run = [](const std::string& elf, bool advance) {
    sim::Stm32f407Board b;
    b.makeCurrent();
    b.setTimeLimit(sim::kFsPerSecond);
    sim::cpu::CortexM4 cpu(b, sim::cpu::loadElf(elf));
    cpu.advanceIdleLoops(advance);
    sim::record::Coverage coverage(elf);
    coverage.attach(cpu);
    try {
      cpu.run();
    } catch (const sim::Stopped&) {
    }
    return Run{coverage.tracefile(true), cpu.instructions(), cpu.advanced(),
               coverage.instructionsRun()};
  };
  for (const char* level : {"O0", "O2"}) {
    SCOPED_TRACE(level);
    const std::string elf = image(std::string("coverage_") + level);
    Run advanced = run(elf, true), plain = run(elf, false);
    // -O0 keeps the delay's counter where the advance does not prove it.
    if (std::string(level) == "O2") {
      EXPECT_GT(advanced.advanced, 4000u);
    }
    EXPECT_EQ(plain.advanced, 0u);
    EXPECT_EQ(advanced.counted, advanced.instructions);
    EXPECT_EQ(plain.counted, plain.instructions);
    EXPECT_EQ(advanced.instructions, plain.instructions);
    EXPECT_EQ(advanced.tracefile, plain.tracefile);
  }
  // The firmware without a card, its console's interrupts and idle loops included.
  Run firmware = run(FIRMWARE_ELF, true);
  EXPECT_GT(firmware.advanced, 0u);
  EXPECT_EQ(firmware.counted, firmware.instructions);
}

// A run under gdb-multiarch: the board names its port on standard error, the script runs
// ("PID" in it: the process of `timeout` that runs the board), and the board's standard error
// and exit status come back once the run is over.
Result underDebugger(std::vector<std::string> args, std::string script, const std::string& elf) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  args.insert(args.begin(), {"timeout", "120", boardExe()});
  args.insert(args.end(), {"--gdb", "0"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_adddup2(&io, fds[1], 2);
  posix_spawn_file_actions_addclose(&io, fds[0]);
  posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &io, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start the board");
  posix_spawn_file_actions_destroy(&io);
  close(fds[1]);
  std::string err;
  const std::string mark = "waiting for GDB on 127.0.0.1:";
  char buf[4096];
  bool ran = false;
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    err.append(buf, size_t(n));
    auto at = err.find(mark);
    if (ran || at == std::string::npos || err.find('\n', at) == std::string::npos) continue;
    ran = true;
    // The board is the child of `timeout`.
    for (size_t p; (p = script.find("PID")) != std::string::npos;)
      script.replace(p, 3, std::to_string(pid));
    std::string file = tempPath("session.gdb");
    std::ofstream(file) << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:"
                        << std::atoi(err.c_str() + at + mark.size()) << "\n"
                        << script;
    shell("gdb-multiarch -batch -nx -x " + file + " " + elf + " >/dev/null 2>&1");
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, err};
}

bool haveGdb() { return std::system("gdb-multiarch --version >/dev/null 2>&1") == 0; }

// Breakpoints, steps, a watchpoint and a finish stop the core in the middle of blocks and of
// idle loops; a reset runs the start again. No count is lost or doubled: the session's file is
// the plain run's, and after a reset it is the plain run's plus what ran before the reset. (On
// the fixture without interrupts: a step holds a pending interrupt back, and the run is another
// one when an interrupt comes meanwhile.)
TEST(Coverage, DebuggerChangesNoCount) {
  if (!haveGdb()) GTEST_SKIP() << "no gdb-multiarch";
  const std::string elf = image("coverage_quiet");
  const std::string plainFile = tempPath("plain.info");
  Result plainRun = board({"--image", elf, "--coverage", plainFile, "--coverage-branches"});
  ASSERT_EQ(plainRun.status, 0);
  const Trace plain = parse(readFile(plainFile));
  auto session = [&](const std::string& name, const std::string& script) {
    const std::string out = tempPath(name + ".info");
    std::filesystem::remove(out);
    Result r =
        underDebugger({"--image", elf, "--coverage", out, "--coverage-branches"}, script, elf);
    EXPECT_TRUE(std::filesystem::exists(out)) << r.err;
    return std::pair{parse(readFile(out)), r.err};
  };
  auto [stepped, steppedErr] =
      session("stepped",
              "break count_up\nbreak delay\ncontinue\nstepi\nstepi\nstepi\n"
              "awatch g_sink\ncontinue\ncontinue\ncontinue\ndelete 3\nnext\n"
              "continue\nstepi\nstepi\nnext\nfinish\ndelete\ncontinue\ncontinue\n");
  EXPECT_EQ(stepped, plain) << steppedErr;
  auto [killed, killedErr] = session("killed", "break delay\ncontinue\nkill\n");
  auto [reset, resetErr] =
      session("reset", "break delay\ncontinue\nmonitor reset\ndelete\ncontinue\ncontinue\n");
  EXPECT_NE(killed, plain);
  EXPECT_EQ(reset, sum(plain, killed));
}

std::string demoCard() {
  static std::string path = [] {
    std::string p = tempPath("demo.img");
    if (shell(std::string(SOURCE_DIR) + "/tools/sdcard/make_demo_card.sh " + p +
              " >/dev/null 2>&1") != 0)
      throw std::runtime_error("cannot make the demo card");
    return p;
  }();
  return path;
}

// The demonstration's tracefile as the tools read it: lcov's summary with all three rates,
// genhtml's pages (the C library's sources are not on this machine), and lcov -a of two
// different runs adding their counts.
TEST(Coverage, LcovAndGenhtmlReadTheDemonstration) {
  const std::string elf = FIRMWARE_ELF;
  const std::string demo = tempPath("demo.info"), other = tempPath("other.info");
  ASSERT_EQ(board({"--image", elf, "--sd", demoCard(), "--sd-snapshot", "--coverage", demo,
                   "--coverage-branches"})
                .status,
            0);
  ASSERT_EQ(board({"--image", elf, "--no-crystal", "--time-limit", "1", "--coverage", other,
                   "--coverage-branches"})
                .status,
            3);
  const std::string summary = tempPath("summary.txt");
  ASSERT_EQ(shell("lcov --rc lcov_branch_coverage=1 --summary " + demo + " >" + summary + " 2>&1"),
            0)
      << readFile(summary);
  for (const char* rate : {"lines......: ", "functions..: ", "branches...: "}) {
    auto at = readFile(summary).find(rate);
    ASSERT_NE(at, std::string::npos) << readFile(summary);
    EXPECT_TRUE(std::isdigit(readFile(summary)[at + std::strlen(rate)])) << readFile(summary);
  }
  const std::string html = tempPath("html");
  // The tree's own root taken off the paths, so that the pages' layout does not depend on
  // where the checkout is (genhtml's own guess at a prefix does).
  ASSERT_EQ(shell("genhtml --branch-coverage --ignore-errors source -q --prefix " +
                  std::string(SOURCE_DIR) + " -o " + html + " " + demo + " >/dev/null 2>&1"),
            0);
  EXPECT_TRUE(std::filesystem::exists(html + "/index.html"));
  EXPECT_TRUE(std::filesystem::exists(html + "/firmware/User/main.cpp.gcov.html"));

  const std::string both = tempPath("both.info");
  ASSERT_EQ(shell("lcov --rc lcov_branch_coverage=1 -q -a " + demo + " -a " + other + " -o " +
                  both + " >/dev/null 2>&1"),
            0);
  Trace a = parse(readFile(demo)), b = parse(readFile(other));
  EXPECT_NE(a, b);
  EXPECT_EQ(parse(readFile(both)), sum(a, b));
}

// Every way a run ends writes the file: main returned, a halt in a fault handler, a stuck
// core, the time limit, a signal.
TEST(Coverage, EveryEndingWritesTheFile) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::string elf = FIRMWARE_ELF;
  const Row rows[] = {
      {"main returned", {"--image", image("coverage_O0")}, 0},
      {"fault", {"--image", image("fault")}, 3},
      {"stuck", {"--image", image("stuck_idle")}, 3},
      {"time limit", {"--image", elf, "--time-limit", "0.2"}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = tempPath("ending.info");
    std::filesystem::remove(out);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--coverage", out});
    Result r = board(args);
    EXPECT_EQ(r.status, row.status) << r.err;
    std::string text = readFile(out);
    EXPECT_TRUE(text.starts_with("TN:\nSF:/")) << text.substr(0, 100);
    EXPECT_TRUE(text.ends_with("end_of_record\n"));
    EXPECT_NE(text.find("\nDA:"), std::string::npos);
  }
  // The signal comes while the debugger holds the core, so that it comes during the run.
  if (!haveGdb()) GTEST_SKIP() << "no gdb-multiarch";
  const std::string out = tempPath("signal.info");
  std::filesystem::remove(out);
  const std::string fixture = image("coverage_O2");
  Result r =
      underDebugger({"--image", fixture, "--coverage", out},
                    "break delay\ncontinue\nshell kill -TERM $(cat /proc/PID/task/PID/children)\n"
                    "continue\n",
                    fixture);
  EXPECT_EQ(r.status, 143) << r.err;
  EXPECT_NE(r.err.find("board: ended by SIGTERM"), std::string::npos) << r.err;
  EXPECT_TRUE(readFile(out).ends_with("end_of_record\n"));
}

// The image's code decoded on its own instruction boundaries: a switch's table of offsets
// (data between mapping symbols, one of them on an odd byte of padding) is stepped over, and
// every instruction has the length its first halfword gives, as the counts take it.
TEST(Coverage, DecodesTheFirmwareOnItsInstructions) {
  sim::record::DebugLines d(FIRMWARE_ELF);
  size_t branches = 0;
  for (const auto& [addr, insn] : d.instructions()) {
    ASSERT_EQ(addr % 2, 0u) << std::hex << addr;
    const uint8_t* p = d.code(addr, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(insn.size, (p[1] >> 3) >= 0x1D ? 4 : 2) << std::hex << addr;
    branches += insn.kind == sim::record::DebugLines::Insn::ConditionalBranch;
  }
  EXPECT_GT(branches, 500u);
}

// What --coverage refuses, in one line and before anything runs: no file is written.
TEST(Coverage, Refusals) {
  struct Row {
    std::vector<std::string> args;
    const char* line;
  };
  const std::string out = tempPath("refused.info");
  const Row rows[] = {
      {{"--coverage", out}, "board: --coverage needs --image: it counts the flash image's code"},
      {{"--image", image("coverage_nodebug"), "--coverage", out}, "board: --coverage: '"},
      {{"--image", image("coverage_O2"), "--coverage-branches"},
       "board: --coverage-branches needs --coverage FILE\n"},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(out);
    Result r = board(row.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with(row.line)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  EXPECT_NE(board({"--image", image("coverage_nodebug"), "--coverage", out})
                .err.find("has no debug information for its own code (build it with -g)"),
            std::string::npos);
}

}  // namespace
