// The stub against a real client: Debian's gdb-multiarch in batch mode on the flash image, as a
// table of scripts and the facts each must print. Every board and gdb runs under `timeout`, so
// a stub that locks up fails the test instead of hanging it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <regex>
#include <string>
#include <vector>

#include "run_board.h"
#include "sim/debug/packet.h"

namespace {

const std::string kElf = FIRMWARE_ELF;
const std::string kImages = BOARD_IMAGE_DIR;

bool haveGdb() { return std::system("gdb-multiarch --version >/dev/null 2>&1") == 0; }

std::string demoCard() {
  static std::string image = [] {
    std::string path = tempPath("demo.img");
    std::string cmd =
        std::string(SOURCE_DIR) + "/tools/sdcard/make_demo_card.sh " + path + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make the demo card");
    return path;
  }();
  return image;
}

// A board waiting for the debugger: its stderr on a pipe until it says where it listens.
struct DebuggedBoard {
  pid_t pid = -1;
  int err = -1;
  int port = 0;
  std::string errText;

  // `gdb`: the --gdb value; `listensAt`: where the board then says it listens, before the port.
  DebuggedBoard(std::vector<std::string> args, const std::string& gdb = "0",
                const std::string& listensAt = "127.0.0.1:") {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // --foreground: a signal sent to timeout reaches the board once, not again through its group.
    args.insert(args.begin(), {"timeout", "--foreground", "120", boardExe()});
    args.insert(args.end(), {"--gdb", gdb});
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 2);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      close(fds[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    err = fds[0];
    const std::string mark = "waiting for GDB on " + listensAt;
    while (errText.find('\n', errText.find(mark)) == std::string::npos) {
      if (!readSome(30000)) break;
      if (errText.find(mark) == std::string::npos) continue;
    }
    auto at = errText.find(mark);
    if (at != std::string::npos) port = std::atoi(errText.c_str() + at + mark.size());
  }
  bool readSome(int timeoutMs) {
    pollfd p{err, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = read(err, buf, sizeof buf);
    if (n <= 0) return false;
    errText.append(buf, size_t(n));
    return true;
  }
  // The rest of its stderr and its exit status.
  int finish() {
    while (readSome(120000)) {
    }
    close(err);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

struct Session {
  std::string gdb, console, err;
  int status;
};

Session debugSession(std::vector<std::string> boardArgs, const std::string& script,
                     const std::string& elf = kElf) {
  std::string console = tempPath("console.txt");
  boardArgs.insert(boardArgs.end(), {"--console", console});
  DebuggedBoard board(boardArgs);
  EXPECT_GT(board.port, 0) << board.errText;
  std::string file = tempPath("script.gdb");
  std::ofstream(file) << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:"
                      << board.port << "\n"
                      << script;
  std::string cmd = "timeout 120 gdb-multiarch -batch -nx -x " + file + " " + elf + " 2>&1";
  Session s;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) s.gdb.append(buf, n);
    pclose(p);
  }
  s.status = board.finish();
  s.err = board.errText;
  s.console = readFile(console);
  return s;
}

// Each fact in turn, each after the one before.
void expectInOrder(const std::string& text, const std::vector<std::string>& facts) {
  size_t at = 0;
  for (const auto& f : facts) {
    size_t found = text.find(f, at);
    EXPECT_NE(found, std::string::npos) << "missing, or out of order: '" << f << "' in\n" << text;
    if (found != std::string::npos) at = found + f.size();
  }
}

std::string plainConsole(std::vector<std::string> args) {
  std::string console = tempPath("plain.txt");
  args.insert(args.end(), {"--console", console});
  BoardRun r = runBoard(args);
  return readFile(console);
}

struct Row {
  const char* name;
  friend void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }
  std::vector<std::string> extraArgs;  // after --image and the card
  std::string script;
  std::vector<std::string> facts;          // in gdb's output, in order
  std::vector<std::string> errFacts = {};  // in the board's stderr, in order
  bool plainConsole = true;  // the console is the one a run without the debugger prints
  int status = 0;
};

class GdbSessions : public ::testing::TestWithParam<Row> {};

TEST_P(GdbSessions, PrintsItsFacts) {
  if (!haveGdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  if (::access(kElf.c_str(), R_OK) != 0) GTEST_SKIP() << kElf << " not built";
  const Row& row = GetParam();
  std::vector<std::string> args = {"--image", kElf, "--sd", demoCard(), "--sd-snapshot"};
  args.insert(args.end(), row.extraArgs.begin(), row.extraArgs.end());
  Session s = debugSession(args, row.script);
  expectInOrder(s.gdb, row.facts);
  expectInOrder(s.err, row.errFacts);
  EXPECT_EQ(s.status, row.status) << s.err;
  if (row.plainConsole) {
    EXPECT_EQ(s.console, plainConsole(args));
  }
}

const std::string kTyped = [] {
  std::string path = tempPath("typed.txt");
  std::ofstream(path) << "A";
  return path;
}();

// A touch script the session deletes (a copy of the demonstration's stroke).
const std::string kGoneTouch = [] {
  std::string path = tempPath("gone_touch.txt");
  std::ofstream(path) << readFile(std::string(SOURCE_DIR) + "/tools/touch/demo_stroke.txt");
  return path;
}();

INSTANTIATE_TEST_SUITE_P(
    Demo, GdbSessions,
    ::testing::Values(
        Row{"BreakAtMainAndContinue",
            {},
            "break main\ncontinue\ncontinue\ncontinue\n",
            {"Default_Reset_Handler", "Breakpoint 1, main () at", "SystemInit();",
             "main returned (the run ends at the next continue)", "exited normally"},
            {"main returned after"}},
        Row{"InfoRegistersHasTheMProfileSet",
            {},
            "break main\ncontinue\ninfo registers\ninfo registers msp psp primask basepri "
            "faultmask control fpscr\np $s0\n",
            {"pc             0x8", "<main()>", "xpsr           0x", "msp            0x2000",
             "psp            0x0", "primask        0x0", "basepri        0x0", "faultmask      0x0",
             "control        0x0", "fpscr          0x0", "$1 = 0"}},
        Row{"StepNextAndFinish",
            {},
            "break main\ncontinue\nnext\nstep\nbt\nfinish\nnext\n",
            {"main () at", "LCD_Init();", "LCD_Init () at", "#0  LCD_Init", "#1  ", "main () at",
             "DrawTestScreen();", "delay(1000);"}},
        Row{"BreakInTheReceiveInterruptAfterTypedBytes",
            {"--uart-in", kTyped},
            "break USART1_IRQHandler\ncontinue\nbt\n",
            {"Breakpoint 1, USART1_IRQHandler () at", "#0  USART1_IRQHandler",
             "<signal handler called>"}},
        Row{"DataRegisterReadDoesNotTakeTheByte",
            {"--uart-in", kTyped},
            "break USART1_IRQHandler\ncontinue\nx/wx 0x40011004\np/x *(unsigned*)0x40011000 & "
            "0x20\nx/wx 0x40011004\ndelete\ncontinue\n",
            {"USART1_IRQHandler", "0x40011004:\t0x00000041", "$1 = 0x20",
             "0x40011004:\t0x00000041"}},
        Row{"RccSelectsThePllAfterSystemInit",
            {},
            "break main\ncontinue\nnext\np/x (*(unsigned*)0x40023808 >> 2) & 3\n",
            {"LCD_Init();", "$1 = 0x2"}},
        Row{"WatchAGlobalTheSdInterruptWrites",
            {},
            "watch TransferEnd\ncontinue\nbt 1\ndelete\ncontinue\n",
            {"Hardware watchpoint 1: TransferEnd", "Old value = 0", "New value = 1", "#0  "}},
        Row{"WatchTheBufferTheDmaFills",
            {},
            "watch -l fs.win[0]\ncontinue\ndelete\ncontinue\n",
            {"atchpoint 1: -location fs.win[0]", "DMA2 stream 3 wrote 0x2", "New value = "}},
        Row{"ResetHaltThenContinueGivesTheSameConsole",
            {},
            "break OutPutFile\ncontinue\nmonitor reset halt\ninfo registers pc\ncontinue\n"
            "delete\ncontinue\n",
            {"Breakpoint 1, OutPutFile", "board reset to power-on", "pc             0x8",
             "Breakpoint 1, OutPutFile"}},
        Row{"LoadTheSameImageThenContinue",
            {},
            "load\ncontinue\ncontinue\n",
            {"Loading section .isr_vector", "Transfer rate", "exited normally"}},
        Row{"DetachLetsTheRunGoOn",
            {},
            "break DrawTestScreen\ncontinue\ndetach\n",
            {"Breakpoint 1, DrawTestScreen", "[Inferior 1 (Remote target) detached]"},
            {"main returned after"}},
        Row{"KillEndsTheRun",
            {},
            "break OutPutFile\ncontinue\nkill\n",
            {"Breakpoint 1, OutPutFile"},
            {"killed by the debugger after"},
            false},
        // Debugger writes the device refuses (FSMC bank 1 region 4, 16 bits wide, with WREN
        // clear; then 8 bits wide): errors to gdb; the core takes no fault and the run goes
        // on once gdb goes.
        Row{"RefusedWriteIsAnErrorToGdb",
            {},
            "set *(unsigned*)0x40023838 = 1\nset *(unsigned*)0xA0000018 = 0x11\n"
            "x/hx 0x6C000000\nset var $ok = 1\n"
            "python\ntry:\n  gdb.execute('set *(unsigned short*)0x6C000000 = 5')\n"
            "except gdb.MemoryError as e:\n  print('refused:', e)\nend\n"
            "set *(unsigned*)0xA0000018 = 0x1001\n"
            "set *(unsigned short*)0x6C000000 = 5\n",
            {"0x6c000000:\t0x", "refused: Cannot access memory at address 0x6c000000",
             "Cannot access memory at address 0x6c000000"},
            {"main returned after"}},
        // A reset whose new board cannot be built (its touch script is gone) is refused with
        // the reason; the old board goes on.
        Row{"ResetRefusedKeepsTheBoard",
            {"--touch", kGoneTouch},
            "break OutPutFile\ncontinue\nshell rm -f " + kGoneTouch +
                "\nmonitor reset\ninfo registers pc\ndelete\ncontinue\ncontinue\n",
            {"Breakpoint 1, OutPutFile",
             "reset refused, the board goes on as it was: cannot read "
             "touch script",
             "<OutPutFile", "exited normally"},
            {"main returned after"},
            false},
        // The .gdbinit command the README offers: the reset, and gdb's registers read afresh.
        Row{"ResetCommandThenFreshRegisters",
            {},
            "define reset\nmonitor reset\nmaintenance flush register-cache\nend\nbreak main\n"
            "continue\nreset\ninfo registers pc\nmonitor frobnicate\nmonitor halt\nkill\n",
            {"Breakpoint 1, main ()", "board reset to power-on", "<Default_Reset_Handler()>",
             "unknown monitor command: frobnicate", "the core is halted"},
            {},
            false},
        // A reset keeps what is in flash: the image loaded runs after it, not the one the run
        // began with (here one that ends stuck at once).
        // ... and the symbols of the image built with are dropped: they would name the
        // loaded code's places wrongly.
        Row{"ResetAfterLoadRunsTheLoadedImage",
            {},
            "load " + kImages + "/stuck_idle.elf\nmonitor reset\ncontinue\n",
            {"Loading section", "board reset to power-on", "exited with code 03"},
            {"flash no longer holds the image's code: its symbols are dropped",
             "board: stopped: stuck at 0x0800019A after"},
            false,
            3},
        // Named, the loaded ELF's symbols name the places (through a reset too), and its
        // stack's high-water mark is told; an ELF that is not what flash holds is refused.
        Row{"LoadedImageNamedByItsSymbols",
            {},
            "load " + kImages + "/stuck_idle.elf\nmonitor image " + kElf + "\nmonitor image " +
                kImages + "/stuck_idle.elf\nmonitor reset\ncontinue\n",
            {"Loading section", kElf + ": not what flash holds (load it first)",
             "places named by " + kImages + "/stuck_idle.elf's symbols", "board reset to power-on",
             "exited with code 03"},
            {"board: stack high-water mark 20 of 2048 bytes",
             "board: stopped: stuck at 0x0800019A (main) after"},
            false,
            3},
        Row{"MonitorCommands",
            {},
            "monitor help\nmonitor time\nbreak main\ncontinue\nmonitor time\nkill\n",
            {"monitor step-irq on", "board time 0.000000 ms, 0 instructions run", "board time ",
             "instructions run"},
            {},
            false}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// set var on the buffer the console prints from: the first byte of the first file's text.
TEST(GdbSession, SetVarChangesWhatTheConsolePrints) {
  if (!haveGdb() || ::access(kElf.c_str(), R_OK) != 0) GTEST_SKIP();
  Session s = debugSession({"--image", kElf, "--sd", demoCard(), "--sd-snapshot"},
                           "break main.cpp:50\ncontinue\nset var buffer[0] = 88\ndelete\n"
                           "continue\n");
  EXPECT_NE(s.console.find("fname:Xhis card was made"), std::string::npos) << s.console;
}

// The live window while the debugger holds the core (SDL's dummy driver: nothing is shown, but
// the window is looked after as on a display): the session and the run go on to their end.
TEST(GdbSession, LiveWindowWhileHalted) {
  if (!haveGdb() || ::access(kElf.c_str(), R_OK) != 0) GTEST_SKIP();
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  Session s = debugSession(
      {"--image", kElf, "--sd", demoCard(), "--sd-snapshot", "--window", "--window-hold", "0"},
      "break DrawTestScreen\ncontinue\nshell sleep 0.3\ncontinue\ncontinue\n");
  expectInOrder(s.gdb, {"Breakpoint 1, DrawTestScreen", "exited normally"});
  expectInOrder(s.err, {"main returned after"});
  EXPECT_EQ(s.status, 0) << s.err;
}

// A step where an interrupt is pending (USART1's, pended by the debugger through the NVIC):
// by default the step stays in main; with monitor step-irq on it ends in the handler.
TEST(GdbSession, StepWithAnInterruptPending) {
  if (!haveGdb() || ::access(kElf.c_str(), R_OK) != 0) GTEST_SKIP();
  for (bool irq : {false, true}) {
    SCOPED_TRACE(irq);
    std::string script = std::string("break USART_Configuration\ncontinue\n") +
                         (irq ? "monitor step-irq on\n" : "") +
                         "set *(unsigned*)0xE000E204 = 0x20\nstepi\nbt 1\nkill\n";
    Session s = debugSession({"--image", kElf, "--sd", demoCard(), "--sd-snapshot"}, script);
    if (irq)
      expectInOrder(s.gdb, {"a step takes a pending interrupt", "#0  USART1_IRQHandler"});
    else
      expectInOrder(s.gdb, {"USART_Configuration", "#0  0x0800", "in USART_Configuration"});
  }
}

// Steps in an idle loop (delay's) run one instruction each, never a pass advanced: the run
// then ends with the instructions and board time of a run without the debugger, and the
// report tells the time halted apart.
TEST(GdbSession, StepsInAnIdleLoopLeaveTheRunAsItWas) {
  if (!haveGdb() || ::access(kElf.c_str(), R_OK) != 0) GTEST_SKIP();
  std::vector<std::string> args = {"--image", kElf, "--sd", demoCard(), "--sd-snapshot"};
  std::string steps;
  for (int i = 0; i < 12; ++i) steps += "stepi\n";
  Session s =
      debugSession(args, "break delay\ncontinue\n" + steps + "delete\ncontinue\ncontinue\n");
  std::vector<std::string> plainArgs = args;
  plainArgs.insert(plainArgs.end(), {"--console", tempPath("plain.txt")});
  BoardRun plain = runBoard(plainArgs);
  auto line = [](const std::string& text, const std::string& start) {
    size_t at = text.find(start);
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
  };
  auto count = [&](const std::string& text) {
    std::string l = line(text, "board: emulated ");
    return l.substr(0, l.find(" in "));
  };
  EXPECT_NE(count(plain.err), "");
  EXPECT_EQ(count(s.err), count(plain.err)) << s.err;
  EXPECT_EQ(line(s.err, "board: main returned after"),
            line(plain.err, "board: main returned after"));
  EXPECT_NE(s.err.find(" s of host time halted under the debugger"), std::string::npos) << s.err;
  // Of the instructions run, at most all were advanced.
  size_t pct = s.err.find(" %) advanced");
  ASSERT_NE(pct, std::string::npos) << s.err;
  EXPECT_LE(std::atof(s.err.c_str() + s.err.rfind('(', pct) + 1), 100.0) << s.err;
}

// The fault image: the core enters HardFault_Handler and gdb sees SIGSEGV there, with a frame
// it unwinds to the function that faulted.
TEST(GdbSession, FaultStopsInHardFaultHandler) {
  const std::string elf = kImages + "/fault.elf";
  if (!haveGdb() || ::access(elf.c_str(), R_OK) != 0) GTEST_SKIP();
  Session s = debugSession({"--image", elf},
                           "continue\nbt\np/x *(unsigned*)0xE000ED28\np/x *(unsigned*)0xE000ED2C\n"
                           "p/x *(unsigned*)0xE000ED38\nkill\n",
                           elf);
  // The fault status as the chip has it after the read of 0x30000000: CFSR's BFARVALID and
  // PRECISERR, HFSR's FORCED, BFAR the address.
  expectInOrder(s.gdb, {"Program received signal SIGSEGV", "HardFault_Handler", "#0 ",
                        "HardFault_Handler", "<signal handler called>", "main ()", "$1 = 0x8200",
                        "$2 = 0x40000000", "$3 = 0x30000000"});
}

// A client of our own on the board's port: raw bytes, and what came until a mark.
struct RawClient {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  explicit RawClient(int port) {
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~RawClient() { close(fd); }
  bool connected() { return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }
  bool send(const std::string& bytes) {
    return write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  }
  std::string until(const std::string& what) {
    std::string got;
    char buf[512];
    while (got.find(what) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) break;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }
};

// The interrupt byte from a client of our own, sent while the core runs: a T02 stop, then the
// run goes on to its end.
TEST(GdbSession, InterruptByteWhileRunningThenContinue) {
  if (::access(kElf.c_str(), R_OK) != 0) GTEST_SKIP();
  DebuggedBoard board(
      {"--image", kElf, "--sd", demoCard(), "--sd-snapshot", "--console", tempPath("console.txt")});
  ASSERT_GT(board.port, 0) << board.errText;
  RawClient client(board.port);
  ASSERT_TRUE(client.connected());
  int fd = client.fd;
  sockaddr_in a = client.a;
  auto until = [&client](const std::string& what) { return client.until(what); };
  std::string c = sim::debug::frame("c"), plus = "+";
  ASSERT_EQ(write(fd, c.data(), c.size()), ssize_t(c.size()));
  ASSERT_EQ(write(fd, "\x03", 1), 1);
  std::string stop = until(";thread:1;#");
  EXPECT_NE(stop.find("$T02"), std::string::npos) << stop;
  // A second client is refused while the first is attached.
  int second = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(connect(second, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(second);
  // On to the firmware's halt seam (a stop with its line), then through it to the end.
  ASSERT_EQ(write(fd, plus.data(), 1), 1);
  ASSERT_EQ(write(fd, c.data(), c.size()), ssize_t(c.size()));
  std::string halt = until(";thread:1;#");
  EXPECT_NE(halt.find("$O" + sim::debug::toHex("board: main returned")), std::string::npos);
  EXPECT_NE(halt.find("$T05"), std::string::npos);
  ASSERT_EQ(write(fd, plus.data(), 1), 1);
  ASSERT_EQ(write(fd, c.data(), c.size()), ssize_t(c.size()));
  std::string end = until("$W00#");
  EXPECT_NE(end.find("$W00#"), std::string::npos) << end;
  EXPECT_EQ(board.finish(), 0) << board.errText;
}

// The client going away while the core runs (seen by the stub's watcher thread, taken up by
// the board's): the run goes on to its end as after a detach.
TEST(GdbSession, ClientGoneWhileRunningTheRunGoesOn) {
  if (::access(kElf.c_str(), R_OK) != 0) GTEST_SKIP();
  DebuggedBoard board(
      {"--image", kElf, "--sd", demoCard(), "--sd-snapshot", "--console", tempPath("console.txt")});
  ASSERT_GT(board.port, 0) << board.errText;
  {
    RawClient client(board.port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(sim::debug::frame("c")));
    ASSERT_EQ(client.until("+"), "+");
  }
  EXPECT_EQ(board.finish(), 0) << board.errText;
  EXPECT_NE(board.errText.find("board: main returned after"), std::string::npos) << board.errText;
}

// With the console on a pseudo-terminal the stub answers before a terminal opens it (the
// board waits for one at its first run); a client that gave up before it was taken (here
// while the board was stopped) is not taken: the next one is.
TEST(GdbSession, AnswersBeforeTheTerminalAndSkipsAClientThatGaveUp) {
  if (::access(kElf.c_str(), R_OK) != 0) GTEST_SKIP();
  DebuggedBoard board({"--image", kElf, "--uart", "pty"});
  ASSERT_GT(board.port, 0) << board.errText;
  // The board itself is timeout's child.
  std::string p = std::to_string(board.pid);
  pid_t boardPid = std::atoi(readFile("/proc/" + p + "/task/" + p + "/children").c_str());
  ASSERT_GT(boardPid, 0);
  kill(boardPid, SIGSTOP);
  {
    RawClient gaveUp(board.port);
    ASSERT_TRUE(gaveUp.connected());
    ASSERT_TRUE(gaveUp.send(sim::debug::frame("qC")));
  }
  RawClient client(board.port);
  ASSERT_TRUE(client.connected());
  kill(boardPid, SIGCONT);
  ASSERT_TRUE(client.send(sim::debug::frame("qC")));
  EXPECT_NE(client.until("#").find("$QC1#"), std::string::npos);
  ASSERT_TRUE(client.send(sim::debug::frame("k")));
  EXPECT_EQ(board.finish(), 0) << board.errText;
  EXPECT_NE(board.errText.find("killed by the debugger"), std::string::npos) << board.errText;
}

// After a detach the run goes on, and another client may attach: the core halts where it
// runs (here code the first client left spinning in RAM) and answers as at any halt.
TEST(GdbSession, ReattachAfterDetach) {
  if (::access(kElf.c_str(), R_OK) != 0) GTEST_SKIP();
  DebuggedBoard board({"--image", kElf, "--console", tempPath("console.txt")});
  ASSERT_GT(board.port, 0) << board.errText;
  auto ask = [](RawClient& c, const std::string& packet) {
    EXPECT_TRUE(c.send(sim::debug::frame(packet)));
    std::string got = c.until("#");
    size_t at = got.find('$');
    return at == std::string::npos ? got : got.substr(at + 1, got.find('#', at) - at - 1);
  };
  {
    RawClient first(board.port);
    ASSERT_TRUE(first.connected());
    ASSERT_EQ(ask(first, "QStartNoAckMode"), "OK");
    // adds r0, #1; b .-2 at 0x20001000, and the pc there.
    ASSERT_EQ(ask(first, "M20001000,4:0130fde7"), "OK");
    ASSERT_EQ(ask(first, "Pf=01100020"), "OK");
    ASSERT_EQ(ask(first, "D"), "OK");
  }
  RawClient second(board.port);
  ASSERT_TRUE(second.connected());
  ASSERT_EQ(ask(second, "QStartNoAckMode"), "OK");
  std::string stop = ask(second, "?");
  EXPECT_TRUE(stop.starts_with("T05")) << stop;
  std::string pc = ask(second, "pf");
  EXPECT_TRUE(pc == "00100020" || pc == "02100020") << pc;
  ASSERT_TRUE(second.send(sim::debug::frame("k")));
  EXPECT_EQ(board.finish(), 0) << board.errText;
  EXPECT_NE(board.errText.find("killed by the debugger"), std::string::npos) << board.errText;
}

// SIGINT or SIGTERM ends the run at once wherever it stands: before a client came, with the
// core held, with it spinning in code that touches no device (RAM the client wrote). The
// client is told (X and the signal), the outputs are whole and the last line says which.
TEST(GdbSession, SignalEndsTheRunWhereverItStands) {
  if (::access(kElf.c_str(), R_OK) != 0) GTEST_SKIP();
  struct Case {
    const char* name;
    int signal;
    bool client, spin;
  };
  for (const Case& c :
       {Case{"no client yet", SIGINT, false, false}, Case{"core held", SIGTERM, true, false},
        Case{"core spinning", SIGINT, true, true}}) {
    SCOPED_TRACE(c.name);
    std::string panel = tempPath("signal.png");
    DebuggedBoard board({"--image", kElf, "--sd", demoCard(), "--sd-snapshot", "--panel", panel,
                         "--console", tempPath("console.txt")});
    ASSERT_GT(board.port, 0) << board.errText;
    RawClient client(board.port);
    std::string told;
    if (c.client) {
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send(sim::debug::frame("QStartNoAckMode")));
      ASSERT_NE(client.until("#").find("$OK#"), std::string::npos);
      if (c.spin) {
        // adds r0, #1; b .-2 at 0x20001000, and the pc there.
        ASSERT_TRUE(client.send(sim::debug::frame("M20001000,4:0130fde7")));
        ASSERT_NE(client.until("#").find("$OK#"), std::string::npos);
        ASSERT_TRUE(client.send(sim::debug::frame("Pf=01100020")));
        ASSERT_NE(client.until("#").find("$OK#"), std::string::npos);
        ASSERT_TRUE(client.send(sim::debug::frame("c")));
        pollfd p{client.fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 200), 0) << "the core stopped by itself";
      }
    }
    kill(board.pid, c.signal);
    if (c.client) {
      char x[8];
      std::snprintf(x, sizeof x, "$X%02x#", c.signal);
      told = client.until("#");
      EXPECT_NE(told.find(x), std::string::npos) << told;
    }
    EXPECT_EQ(board.finish(), 128 + c.signal) << board.errText;
    std::string name = c.signal == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_NE(board.errText.find("board: ended by " + name + " after "), std::string::npos)
        << board.errText;
    EXPECT_EQ(readFile(panel).substr(1, 3), "PNG");
  }
}

// Loopback names and IPv6 literals listen on this machine alone, without the warning; an
// address beyond it is warned of.
TEST(GdbSession, ListensWhereAskedWarnsBeyondThisMachine) {
  if (::access(kElf.c_str(), R_OK) != 0) GTEST_SKIP();
  const std::string warning = "not only on this machine";
  struct Case {
    std::string gdb, at;
    bool warned;
  };
  for (const Case& c :
       {Case{"localhost:0", "127.0.0.1:", false}, Case{"[::1]:0", "[::1]:", false},
        Case{"127.0.0.2:0", "127.0.0.2:", false}, Case{"0.0.0.0:0", "0.0.0.0:", true}}) {
    SCOPED_TRACE(c.gdb);
    DebuggedBoard board({"--image", kElf, "--console", tempPath("console.txt")}, c.gdb, c.at);
    EXPECT_GT(board.port, 0) << board.errText;
    kill(board.pid, SIGTERM);
    EXPECT_EQ(board.finish(), 128 + SIGTERM) << board.errText;
    EXPECT_EQ(board.errText.find(warning) != std::string::npos, c.warned) << board.errText;
  }
}

// The port already taken: one clear line, exit status 2; --gdb needs --image.
TEST(GdbSession, PortInUseAndUsage) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));
  BoardRun r = runBoard({"--image", kElf, "--gdb", port});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "board: --gdb: cannot listen on 127.0.0.1:" + port + ": the port is in use\n");
  close(fd);
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Bad& b : std::vector<Bad>{
           {{"--gdb", "3333"},
            "board: --gdb needs --image: the debugger works on the flash image\n"},
           {{"--image", kElf, "--gdb", "65536"},
            "board: --gdb needs [HOST:]PORT with a port of 0 to 65535, not '65536'\n"},
           {{"--image", kElf, "--gdb", "host:"},
            "board: --gdb needs [HOST:]PORT with a port of 0 to 65535, not 'host:'\n"},
           {{"--image", kElf, "--gdb", "+12"},
            "board: --gdb needs [HOST:]PORT with a port of 0 to 65535, not '+12'\n"},
           {{"--image", kElf, "--gdb", "[::1:0"},
            "board: --gdb needs [HOST:]PORT with a port of 0 to 65535, not '[::1:0'\n"},
           {{"--image", kElf, "--gdb", "0", "--gdb", "0"}, "board: --gdb is given once\n"}}) {
    BoardRun bad = runBoard(b.args);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, b.err);
  }
}

// Reverse execution on the counter image (main bumps a counter in a loop while SysTick
// interrupts come): each session runs on to the end, and its console is a plain run's, so
// what the replays made again was not written twice and the run after them went as it would.
struct ReverseRow {
  const char* name;
  friend void PrintTo(const ReverseRow& r, std::ostream* os) { *os << r.name; }
  std::string script;
  std::vector<std::string> facts;
  std::vector<std::string> extraArgs = {};
};

class ReverseSessions : public ::testing::TestWithParam<ReverseRow> {};

// The registers gdb shows, all of them, compared before and after a way back and forth.
const std::string kSameRegisters =
    "python\n"
    "def regs():\n"
    "    return gdb.execute('info registers', to_string=True) + gdb.execute('info registers "
    "s0 s1 s31 fpscr msp psp primask basepri faultmask control', to_string=True) + "
    "gdb.execute('monitor time', to_string=True).split(';')[0]\n"
    "def back_and_forth(n):\n"
    "    a = regs()\n"
    "    for i in range(n):\n"
    "        gdb.execute('reverse-stepi', to_string=True)\n"
    "    middle = gdb.execute('p $pc', to_string=True)\n"
    "    for i in range(n):\n"
    "        gdb.execute('stepi', to_string=True)\n"
    "    b = regs()\n"
    "    print('same registers' if a == b else 'registers differ:\\n' + a + '\\n' + b)\n"
    "end\n";

TEST_P(ReverseSessions, PrintsItsFacts) {
  const std::string elf = kImages + "/counter.elf";
  if (!haveGdb() || ::access(elf.c_str(), R_OK) != 0) GTEST_SKIP();
  const ReverseRow& row = GetParam();
  std::vector<std::string> args = {"--image", elf};
  args.insert(args.end(), row.extraArgs.begin(), row.extraArgs.end());
  Session s = debugSession(args, row.script, elf);
  expectInOrder(s.gdb, row.facts);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.console, plainConsole({"--image", elf})) << s.gdb;
}

INSTANTIATE_TEST_SUITE_P(
    Counter, ReverseSessions,
    ::testing::Values(
        ReverseRow{
            "ReverseContinueBringsTheCounterBackByOne",
            "break bump\ncontinue\ncontinue\ncontinue\nprint g_count\nreverse-continue\n"
            "print g_count\nreverse-continue\nprint g_count\ncontinue\nprint g_count\n"
            "continue\nprint g_count\ncontinue\nprint g_count\ndelete\ncontinue\n"
            "continue\n",
            {"Breakpoint 1, bump", "$1 = 2", "Breakpoint 1, bump", "$2 = 1", "Breakpoint 1, bump",
             "$3 = 0", "$4 = 1", "$5 = 2", "$6 = 3", "main returned", "exited normally"}},
        // Back and forth by single instructions: in main, across SysTick's entry (back out of
        // the handler's first instruction into the code it interrupted) and in the handler.
        ReverseRow{"ReverseStepiThenStepiGivesTheSameRegisters",
                   kSameRegisters +
                       "break bump\ncontinue 5\npython back_and_forth(1)\n"
                       "python back_and_forth(40)\ndelete\nbreak SysTick_Handler\ncontinue\n"
                       "reverse-stepi\nbt 1\nstepi\nbt 1\npython back_and_forth(1)\n"
                       "python back_and_forth(3)\ndelete\ncontinue\ncontinue\n",
                   {"same registers", "same registers", "Breakpoint 2, SysTick_Handler", "#0  0x",
                    "in console_put", "#0  SysTick_Handler", "same registers", "same registers",
                    "exited normally"}},
        // gdb's own stepping backwards, over bs and bc and breakpoints of its own.
        ReverseRow{
            "ReverseFinishNextAndStep",
            "break bump\ncontinue\ncontinue\nstepi\nstepi\ndelete\nreverse-finish\n"
            "bt 1\nreverse-next\nreverse-step\nnext\nnext\nprint g_count\ncontinue\n"
            "continue\n",
            // Back from line 27 into the console_puts the loop's pass before called.
            {"28\t    bump();", "#0  main () at", "27\t  for (uint32_t i = 0;", "in console_puts",
             "main () at", "27\t  for", "28\t    bump();", "$1 = 1", "exited normally"}},
        ReverseRow{
            "ReverseContinuePastTheStart",
            "break bump\ncontinue\ndelete\nreverse-continue\ninfo registers pc\n"
            "reverse-stepi\ncontinue\ncontinue\n",
            {"Breakpoint 1, bump", "No more reverse-execution history.",
             "<Default_Reset_Handler()>", "No more reverse-execution history.", "exited normally"}},
        // Going back, a watchpoint stops before the store that changed the value; gdb shows
        // the value the store wrote as the old one. Then back to the breakpoint before it.
        ReverseRow{"WatchpointHitGoingBackwards",
                   "break bump\ncontinue\ncontinue\ncontinue\nwatch g_count\nreverse-continue\n"
                   "print g_count\nreverse-continue\ndelete\ncontinue\ncontinue\n",
                   {"Hardware watchpoint 2: g_count", "Old value = 2", "New value = 1",
                    "in bump ()", "$1 = 1", "Breakpoint 1, bump", "exited normally"}},
        // Forwards again to the end of what ran: the halt seam stops the run as it did the
        // first time, and only the continue after it ends the run.
        ReverseRow{
            "ForwardToTheHaltSeamAgain",
            "continue\nreverse-stepi\ncontinue\nprint $pc == &platform_halt\ncontinue\n",
            {"main returned (the run ends at the next continue)",
             "main returned (the run ends at the next continue)", "$1 = true", "exited normally"}},
        ReverseRow{"NoHistoryKeptRefusesReverse",
                   "break bump\ncontinue\nreverse-stepi\nreverse-continue\ndelete\ncontinue\n"
                   "continue\n",
                   {"Breakpoint 1, bump", "E16", "E16", "exited normally"},
                   {"--history", "0"}}),
    [](const ::testing::TestParamInfo<ReverseRow>& i) { return std::string(i.param.name); });

// The demonstration's card read: a watchpoint on the buffer the DMA fills, hit going
// backwards, stops before the stream's write with the value it had.
TEST(GdbSession, DmaWatchpointGoingBackwards) {
  if (!haveGdb() || ::access(kElf.c_str(), R_OK) != 0) GTEST_SKIP();
  std::vector<std::string> args = {"--image", kElf, "--sd", demoCard(), "--sd-snapshot"};
  Session s = debugSession(args,
                           "watch -l fs.win[0]\ncontinue\ncontinue\nprint fs.win[0]\n"
                           "reverse-continue\nprint fs.win[0]\ndelete\ncontinue\ncontinue\n");
  expectInOrder(s.gdb, {"DMA2 stream 3 wrote 0x2", "New value = 235", "DMA2 stream 3 wrote 0x2",
                        "Old value = 235", "New value = 66", "$1 = 66", "DMA2 stream 3 wrote 0x2",
                        "Old value = 66", "New value = 235", "$2 = 235", "exited normally"});
  EXPECT_EQ(s.console, plainConsole(args));
}

// Where the DMA watchpoint stops going back, the core sits just after a conditional
// instruction the IT block skipped: each reverse-stepi from there goes back, none stays put.
TEST(GdbSession, ReverseStepiAlwaysGoesBack) {
  if (!haveGdb() || ::access(kElf.c_str(), R_OK) != 0) GTEST_SKIP();
  std::vector<std::string> args = {"--image", kElf, "--sd", demoCard(), "--sd-snapshot"};
  std::string script = "watch -l fs.win[0]\ncontinue\ncontinue\nreverse-continue\ndelete\n";
  for (int i = 0; i < 6; ++i) script += "monitor time\nreverse-stepi\n";
  script += "monitor time\nkill\n";
  Session s = debugSession(args, script);
  std::vector<unsigned long long> counts;
  std::regex run(R"((\d+) instructions run)");
  for (auto it = std::sregex_iterator(s.gdb.begin(), s.gdb.end(), run);
       it != std::sregex_iterator(); ++it)
    counts.push_back(std::stoull((*it)[1]));
  ASSERT_EQ(counts.size(), 7u) << s.gdb;
  for (size_t i = 1; i < counts.size(); ++i) EXPECT_LT(counts[i], counts[i - 1]) << "step " << i;
}

}  // namespace
