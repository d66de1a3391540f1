// The board command's options as the parser takes them, and the option table against
// --help and README.md.
#include <fcntl.h>
#include <sys/stat.h>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

#include "run_board.h"
#include "app/files.h"
#include "app/options.h"

namespace {

app::Options parse(std::vector<std::string> args) {
  args.insert(args.begin(), "board");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return app::parseOptions(int(argv.size()), argv.data());
}

std::string refusal(const std::vector<std::string>& args) {
  try {
    parse(args);
    return "";
  } catch (const app::UsageError& e) {
    return e.what();
  }
}

TEST(Options, RefusedWithTheReason) {
  std::string existing = tempPath("existing.txt"), linked = tempPath("linked.txt");
  std::ofstream(existing) << "typed";
  ::unlink(linked.c_str());
  ASSERT_EQ(::link(existing.c_str(), linked.c_str()), 0);
  std::string fresh = tempPath("fresh.png"), dir = tempPath("");
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the whole message
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus' (see --help)"},
      {{"--trace"}, "--trace needs FILE"},
      {{"--no-crystal=1"}, "--no-crystal takes no value"},
      // Empty values are refused, not taken for "not given".
      {{"--panel="}, "--panel needs FILE.png, not an empty value"},
      {{"--trace="}, "--trace needs FILE, not an empty value"},
      {{"--uart-in", ""}, "--uart-in needs FILE, not an empty value"},
      // Board time beyond the femtosecond clock's range, or not a number at all.
      {{"--time-limit", "soon"},
       "--time-limit needs a number of seconds above 0 up to 18446, not 'soon'"},
      {{"--time-limit", "0"},
       "--time-limit needs a number of seconds above 0 up to 18446, not '0'"},
      {{"--time-limit", "18447"},
       "--time-limit needs a number of seconds above 0 up to 18446, not '18447'"},
      {{"--time-limit", "inf"},
       "--time-limit needs a number of seconds above 0 up to 18446, not 'inf'"},
      {{"--time-limit", "nan"},
       "--time-limit needs a number of seconds above 0 up to 18446, not 'nan'"},
      {{"--time-limit", "1e300"},
       "--time-limit needs a number of seconds above 0 up to 18446, not '1e300'"},
      {{"--uart-in", "-", "--uart-at", "1e300"},
       "--uart-at needs a number of milliseconds from 0 up to 18446000, not '1e300'"},
      {{"--uart-in", "-", "--uart-at", "inf"},
       "--uart-at needs a number of milliseconds from 0 up to 18446000, not 'inf'"},
      {{"--uart-in", "-", "--uart-at", "-1"},
       "--uart-at needs a number of milliseconds from 0 up to 18446000, not '-1'"},
      {{"--snapshot", "18446001:a.png"},
       "--snapshot needs a board time of at most 18446000 ms, not '18446001'"},
      // Decimal digits only where milliseconds or seconds are asked for.
      {{"--snapshot", "inf:a.png"},
       "--snapshot needs MS:FILE.png, e.g. 4400:screen.png, not 'inf:a.png'"},
      {{"--snapshot", "0x10:a.png"},
       "--snapshot needs MS:FILE.png, e.g. 4400:screen.png, not '0x10:a.png'"},
      {{"--uart-in", "-", "--uart-at", "1e3"},
       "--uart-at needs a number of milliseconds from 0 up to 18446000, not '1e3'"},
      {{"--time-limit", "0x10"},
       "--time-limit needs a number of seconds above 0 up to 18446, not '0x10'"},
      {{"--time-limit", "+5"},
       "--time-limit needs a number of seconds above 0 up to 18446, not '+5'"},
      {{"--time-limit", "1."}, ""},  // still a decimal
      {{"--time-limit", "1.2.3"},
       "--time-limit needs a number of seconds above 0 up to 18446, not '1.2.3'"},
      {{"--window", "--window-hold", "1e9"},
       "--window-hold needs a number of at least 0, not '1e9'"},
      // A forgotten value is not taken for a file named like the next option.
      {{"--sd", "--console", "x"}, "--sd needs IMAGE before the next option, not '--console'"},
      {{"--trace", "--panel=p.png"},
       "--trace needs FILE before the next option, not '--panel=p.png'"},
      {{"--console-charset", "utf8"}, "--console-charset takes cp936 or raw, not 'utf8'"},
      // Faults and kind without a card would be ignored.
      {{"--sd-fault", "busy"}, "--sd-fault needs a card (--sd IMAGE)"},
      {{"--card", "sdhc"}, "--card needs a card (--sd IMAGE)"},
      {{"--snapshot", "soon.png"},
       "--snapshot needs MS:FILE.png, e.g. 4400:screen.png, not 'soon.png'"},
      {{"--snapshot", "10:"}, "--snapshot needs MS:FILE.png, e.g. 4400:screen.png, not '10:'"},
      {{"--panel-id", "0x10000"},
       "--panel-id needs a 16-bit value, decimal or 0x hex such as 0x9325, not '0x10000'"},
      {{"--panel-id", "-1"},
       "--panel-id needs a 16-bit value, decimal or 0x hex such as 0x9325, not '-1'"},
      {{"--panel-id", "0x"},
       "--panel-id needs a 16-bit value, decimal or 0x hex such as 0x9325, not '0x'"},
      {{"--panel-id", "9a"},
       "--panel-id needs a 16-bit value, decimal or 0x hex such as 0x9325, not '9a'"},
      {{"--uart-at", "5"}, "--uart-at needs --uart-in"},
      {{"--uart", "tcp"}, "--uart takes 'pty', not 'tcp'"},
      {{"--uart", "pty", "--uart-in", "-"},
       "--uart-in and --uart pty both type into the console; choose one"},
      {{"--window", "--window-hold", "soon"},
       "--window-hold needs a number of at least 0, not 'soon'"},
      {{"--window", "--window-hold", "-1"}, "--window-hold needs a number of at least 0, not '-1'"},
      {{"--window-hold", "2"}, "--window-hold needs --window"},
      {{"--card", "mmc"}, "--card takes sdsc-v1, sdsc-v2 or sdhc, not 'mmc'"},
      {{"--sd-snapshot"}, "--sd-snapshot needs --sd"},
      // One file for two roles: by inode when it exists (a hard link too), else by path.
      {{"--uart-in", existing, "--console", existing},
       "--console '" + existing + "' and --uart-in '" + existing +
           "' are the same file; give each its own"},
      {{"--touch", existing, "--sd-log", linked},
       "--sd-log '" + linked + "' and --touch '" + existing +
           "' are the same file; give each its own"},
      {{"--trace", fresh, "--panel", dir + "/./" + "fresh.png"},
       "--trace '" + fresh + "' and --panel '" + dir +
           "/./fresh.png' are the same file; give each its own"},
      {{"--panel-raw", fresh, "--snapshot", "5:" + fresh},
       "--panel-raw '" + fresh + "' and --snapshot '" + fresh +
           "' are the same file; give each its own"},
      // Two pictures in one file: the earlier would be lost, however the path is spelt.
      {{"--snapshot", "1000:" + fresh, "--snapshot", "2000:" + dir + "/./fresh.png"},
       "--snapshot '" + fresh + "' and --snapshot '" + dir +
           "/./fresh.png' are the same file; give each its own"},
      {{"--snapshot", "1:a.png", "--snapshot", "2:a.png"},
       "--snapshot 'a.png' and --snapshot 'a.png' are the same file; give each its own"},
      // States are the flash image's: the PC build's firmware is host code.
      {{"--save-state", "2000:s.state"},
       "--save-state needs --image: the firmware built for the PC runs as host code, whose "
       "state is not the board's to save"},
      {{"--load-state", "s.state"},
       "--load-state needs --image: the firmware built for the PC runs as host code, whose "
       "state is not the board's to save"},
      {{"--image", "f.elf", "--gdb", "0", "--load-state", "s.state"},
       "--load-state and --gdb: the debugger runs the image from reset; choose one"},
      {{"--image", "f.elf", "--gdb", "0", "--save-state", "1:s.state"},
       "--save-state and --gdb: the debugger runs the image from reset; choose one"},
      {{"--save-state", "s.state"},
       "--save-state needs MS:FILE, e.g. 2000:board.state, not 's.state'"},
      {{"--save-state", "1e3:s.state"},
       "--save-state needs MS:FILE, e.g. 2000:board.state, not '1e3:s.state'"},
      {{"--save-state", "18446001:s.state"},
       "--save-state needs a board time of at most 18446000 ms, not '18446001'"},
      {{"--image", "f.elf", "--save-state", "1:" + fresh, "--save-state", "2:" + fresh},
       "--save-state '" + fresh + "' and --save-state '" + fresh +
           "' are the same file; give each its own"},
      {{"--image", "f.elf", "--load-state", existing, "--save-state", "1:" + existing},
       "--save-state '" + existing + "' and --load-state '" + existing +
           "' are the same file; give each its own"},
      // The history is the debugger's, bounded by a mebibyte count the size type holds.
      {{"--history", "64"}, "--history needs --gdb: it is what the debugger goes back through"},
      {{"--image", "f.elf", "--gdb", "0", "--history", "1048577"},
       "--history needs a number of megabytes from 0 up to 1048576, not '1048577'"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.args), c.message) << c.args[0];
}

TEST(Options, AcceptedValues) {
  // The largest board times the clock holds, and the number forms of --panel-id.
  app::Options o = parse({"--time-limit", "18446", "--uart-in", "-", "--uart-at", "18446000",
                          "--snapshot", "18446000:a.png", "--panel-id", "010"});
  EXPECT_EQ(o.timeLimitSeconds, 18446);
  EXPECT_EQ(o.uartAtMs, 18446000);
  EXPECT_EQ(o.snapshots.at(0).at, 18446 * sim::kFsPerSecond);
  app::Options states = parse({"--image", "f.elf", "--save-state", "0.000001:a", "--save-state",
                               "2000:b", "--load-state", "c"});
  ASSERT_EQ(states.saveStates.size(), 2u);
  EXPECT_EQ(states.saveStates[0].at, sim::Femtos(1'000'000));  // 1 ns
  EXPECT_EQ(states.saveStates[1].path, "b");
  EXPECT_EQ(states.loadState, "c");
  EXPECT_EQ(parse({"--image", "f.elf", "--gdb", "0", "--history", "1048576"}).historyMiB,
            size_t(1) << 20);
  EXPECT_EQ(parse({"--image", "f.elf", "--gdb", "0", "--history", "0"}).historyMiB, 0u);
  EXPECT_EQ(o.panelId, 10) << "a leading 0 is not octal";
  for (const auto& [text, value] :
       {std::pair{"0x9325", 0x9325}, std::pair{"0X93a5", 0x93A5}, std::pair{"65535", 0xFFFF}})
    EXPECT_EQ(parse({"--panel-id", text}).panelId, value) << text;
  // Devices may serve several roles.
  EXPECT_EQ(refusal({"--console", "/dev/null", "--trace", "/dev/null", "--sd-log=/dev/null"}), "");
  // "-" is the standard stream for both console options, never a file named "-".
  EXPECT_EQ(refusal({"--console", "-", "--uart-in", "-"}), "");
  EXPECT_EQ(parse({"--sd", "c.img", "--sd=--odd-name"}).sdImage, "--odd-name");
}

std::set<std::string> tableOptions() {
  auto names = app::optionNames();
  return {names.begin(), names.end()};
}

TEST(Options, HelpAndReadmeListTheTable) {
  std::string help = app::helpText();
  for (const auto& name : tableOptions())
    EXPECT_NE(help.find("  " + name + " "), std::string::npos) << name;
  // README.md's option list names exactly the table's options.
  std::string here = __FILE__;  // .../tests/app/test_options.cpp
  std::string readme = readFile(here.substr(0, here.rfind("/tests/")) + "/README.md");
  auto start = readme.find("\n### Options\n");
  ASSERT_NE(start, std::string::npos);
  std::string list = readme.substr(start + 1, readme.find("\n#", start + 1) - start);
  std::set<std::string> listed;
  // Every `--name` in backquotes.
  for (size_t at = list.find("`--"); at != std::string::npos; at = list.find("`--", at + 1)) {
    size_t end = list.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 3);
    listed.insert(list.substr(at + 1, end - at - 1));
  }
  EXPECT_EQ(listed, tableOptions());
}

// Standard input that is a directory is unreadable input, not an empty file.
TEST(Files, DirectoryAsInput) {
  std::string bytes, why;
  EXPECT_FALSE(app::readInput("/", bytes, why));
  EXPECT_EQ(why, "Is a directory");
  int saved = dup(0), dir = ::open("/", O_RDONLY);
  ASSERT_GE(dir, 0);
  dup2(dir, 0);
  bool read = app::readInput("-", bytes, why);
  dup2(saved, 0);
  ::close(dir);
  ::close(saved);
  EXPECT_FALSE(read);
  EXPECT_EQ(why, "Is a directory");
}

// A picture is written whole or not at all: a failed write leaves the old file as it was.
TEST(Files, WholeFileReplacedOnlyWhenComplete) {
  std::string path = tempPath("whole.png");
  std::ofstream(path) << "old";
  std::string error = app::writeWhole(
      path, "panel picture", [](std::FILE* f) { return std::fputs("half", f) >= 0 && false; });
  EXPECT_EQ(error, "cannot write panel picture '" + path + "': write error");
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(app::writeWhole(path, "panel picture",
                            [](std::FILE* f) { return std::fputs("new", f) >= 0; }),
            "");
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(app::writeWhole("/dev/full", "panel file",
                            [](std::FILE* f) { return std::fputs("x", f) >= 0; }),
            "cannot write panel file '/dev/full': No space left on device");
}

}  // namespace

namespace {

// One open file takes one output, whatever it is called; "-" is standard output for every
// output written as the run goes, and refused for the pictures, which are written whole.
TEST(Outputs, OneOpenFileOneOutputWhateverItsSpelling) {
  std::string link = tempPath("to-stdout");
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink("/dev/stdout", link.c_str()), 0);
  const std::string same = "are the same file; give each its own";
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // a part of the message; empty: taken
  } cases[] = {
      {{"--vcd", "/dev/stdout"}, "the console (standard output, with no --console) and --vcd"},
      {{"--vcd", "/dev/fd/1"}, same},
      {{"--trace", "/proc/self/fd/1"}, same},
      {{"--sd-log", link}, same},
      {{"--vcd", "-"}, same},
      {{"--console", "-", "--trace", "-"},
       "--trace '-' (standard output) and --console '-' (standard output)"},
      {{"--console", "/dev/null", "--vcd", "-", "--sd-log", "/dev/stdout"}, same},
      {{"--console", "/dev/null", "--vcd", "-"}, ""},
      {{"--console", "/dev/null", "--trace", "/dev/stdout"}, ""},
      {{"--uart", "pty", "--vcd", "/dev/stdout"}, ""},  // the console is on the pseudo-terminal
      {{"--console", "/dev/null", "--trace", "/dev/null", "--vcd", "/dev/null"}, ""},
      {{"--console", "/dev/null", "--panel", "-"}, "--panel writes its picture whole into a file"},
      {{"--console", "/dev/null", "--panel-raw", "-"}, "--panel-raw writes its picture whole"},
      {{"--console", "/dev/null", "--snapshot", "5:-"}, "--snapshot writes its picture whole"},
      {{"--console", "/dev/null", "--image", "f.elf", "--save-state", "5:-"},
       "--save-state writes its state whole into a file"},
      {{"--uart-in", "-", "--touch", "-"}, "--uart-in '-' (standard input) and --touch '-'"},
  };
  // Standard output a terminal, then a pipe, then a file.
  int pty = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(grantpt(pty), 0);
  ASSERT_EQ(unlockpt(pty), 0);
  int terminal = ::open(ptsname(pty), O_WRONLY | O_NOCTTY), pipeEnds[2];
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(pipe(pipeEnds), 0);
  std::string file = tempPath("stdout.txt");
  int regular = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(regular, 0);
  std::fflush(stdout);
  int saved = dup(1);
  for (int out : {terminal, pipeEnds[1], regular}) {
    dup2(out, 1);
    std::vector<std::string> got;
    for (const auto& c : cases) got.push_back(refusal(c.args));
    dup2(saved, 1);
    SCOPED_TRACE(out == terminal ? "a terminal" : out == regular ? "a file" : "a pipe");
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].args.at(1) + " " + cases[i].args.back());
      if (cases[i].refusal.empty()) {
        EXPECT_EQ(got[i], "");
      } else {
        EXPECT_NE(got[i].find(cases[i].refusal), std::string::npos) << got[i];
      }
    }
  }
  for (int fd : {saved, terminal, pty, pipeEnds[0], pipeEnds[1], regular}) ::close(fd);
}

// "-" as a streamed output: standard output, never a file named "-".
TEST(Outputs, DashIsStandardOutput) {
  std::string dir = tempPath("dash");
  std::filesystem::create_directories(dir);
  std::string here = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  for (const char* option : {"--vcd", "--trace", "--sd-log"}) {
    SCOPED_TRACE(option);
    BoardRun r = runBoard({"--console", "/dev/null", "--time-limit", "0.001", option, "-"});
    EXPECT_EQ(r.status, 3) << r.err;
    std::string start = std::string(option) == "--vcd"     ? "$date "
                        : std::string(option) == "--trace" ? "0.000063 ms 0xE000ED88 32 R"
                                                           : "";
    EXPECT_EQ(r.out.substr(0, start.size()), start);
    if (start.empty()) {
      EXPECT_EQ(r.out, "");  // no card: an empty card log
    }
    EXPECT_FALSE(std::filesystem::exists("-"));
  }
  std::filesystem::current_path(here);
}

}  // namespace

namespace {

// A signal while the board waits for a FIFO's other end ends the run as at any other moment.
// The card's size line comes just before the files are opened: the signal, sent then, finds
// the board waiting at the open or about to.
TEST(Outputs, SignalWhileAFifoWaitsForItsOtherEnd) {
  std::string card = tempPath("small.img"), fifo = tempPath("fifo"), panel = tempPath("fifo.png");
  std::ofstream(card, std::ios::binary)
      << std::string((1 << 20) + 512, '\0');  // a card of more blocks
  ::unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (const char* option : {"--trace", "--vcd", "--touch"})
    for (auto [signal, name, status] :
         {std::tuple{SIGINT, "SIGINT", 130}, std::tuple{SIGTERM, "SIGTERM", 143}}) {
      SCOPED_TRACE(std::string(option) + " " + name);
      std::filesystem::remove(panel);
      RunSetup setup;
      setup.signal = signal;
      setup.signalAfter = "blocks are at its start\n";
      BoardRun r = runBoard(
          {"--sd", card, "--sd-snapshot", "--console", "/dev/null", "--panel", panel, option, fifo},
          setup);
      EXPECT_EQ(r.status, status) << r.err;
      EXPECT_EQ(r.lastErrLine(),
                std::string("board: ended by ") + name + " after 0.0 ms of board time");
      EXPECT_EQ(r.err.find("Interrupted system call"), std::string::npos) << r.err;
      // Outputs come after the inputs: a run stopped at an input has nothing to write.
      EXPECT_EQ(std::filesystem::exists(panel), std::string(option) != "--touch");
    }
}

}  // namespace

namespace {

// An output that cannot be opened refuses the run before any output is opened: the others
// keep what an older run left in them.
TEST(Outputs, OneThatCannotBeOpenedLeavesTheOthersAsTheyWere) {
  std::string kept = tempPath("kept.txt"), dir = tempPath("a-dir");
  std::filesystem::create_directories(dir);
  const std::string missing = "/nonexistent-dir/x";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--trace", kept, "--console", missing},
       "cannot write console file '" + missing + "': No such file or directory"},
      {{"--console", kept, "--sd-log", missing},
       "cannot write card log file '" + missing + "': No such file or directory"},
      {{"--trace", kept, "--vcd", missing},
       "cannot write VCD file '" + missing + "': No such file or directory"},
      {{"--sd-log", kept, "--vcd", dir}, "cannot write VCD file '" + dir + "': Is a directory"},
      {{"--vcd", kept, "--trace", dir}, "cannot write trace file '" + dir + "': Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::ofstream(kept) << "an older run's";
    std::vector<std::string> args = c.args;
    if (std::find(args.begin(), args.end(), "--console") == args.end())
      args.insert(args.end(), {"--console", "/dev/null"});
    BoardRun r = runBoard(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "board: " + c.message + "\n");
    EXPECT_EQ(readFile(kept), "an older run's");
  }
}

}  // namespace
