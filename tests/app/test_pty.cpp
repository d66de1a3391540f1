// The console on a pseudo-terminal, with socat as the terminal program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "run_board.h"
#include "app/pty_line.h"
#include "console_fixture.h"

namespace {

constexpr int kGuardMs = 20000;  // failure guard only: every wait ends on what it waits for

int msLeft(std::chrono::steady_clock::time_point end) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// A program we start, with pipes to its standard input, output and error.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;

  explicit Child(std::vector<std::string> args) {
    int i[2], o[2], e[2];
    if (pipe(i) || pipe(o) || pipe(e)) throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      dup2(e[1], 2);
      for (int fd : {i[0], i[1], o[0], o[1], e[0], e[1]}) close(fd);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(i[0]);
    close(o[1]);
    close(e[1]);
    in = i[1];
    out = o[0];
    err = e[0];
  }
  ~Child() {
    closeInput();
    for (int fd : {out, err})
      if (fd >= 0) close(fd);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  void closeInput() {
    if (in >= 0) close(in);
    in = -1;
  }
  // The exit status, or -1 when it has not ended within the guard. A program's end shows as
  // the end of its output pipes; what is still in them is dropped.
  int wait() {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    while (out >= 0 || err >= 0) {
      pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
      if (poll(p, 2, msLeft(end)) <= 0) return -1;
      for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? out : err;
        char buf[256];
        if (fd >= 0 && p[i].revents && read(fd, buf, sizeof buf) <= 0) {
          close(fd);
          fd = -1;
        }
      }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

// Reads `fd` until `done` says so or the stream ends.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done) {
  std::string text;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
  while (!done(text)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, msLeft(end)) != 1) break;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  return text;
}

std::vector<std::string> terminal(const std::string& path) {
  return {"socat", "-", "FILE:" + path + ",raw,echo=0"};
}

TEST_F(ConsoleTest, TerminalProgramSeesOutputAndGetsItsReply) {
  app::PtyLine pty(board(), console());
  console().onOutput([&](uint8_t b) { pty.write(b); });
  Child socat(terminal(pty.path()));
  ASSERT_TRUE(pty.waitForTerminal(kGuardMs)) << "socat did not open " << pty.path();
  pty.start();

  printf("hello\r\n");
  ASSERT_EQ(write(socat.in, "z", 1), 1);
  // Board time now keeps to real time; the firmware waits as main would, serving interrupts.
  while (console().output().find(reply("z")) == std::string::npos &&
         board().now() < kGuardMs * sim::kFsPerMilli)
    platform_wait_for_event();

  const std::string expected = "hello\r\n" + reply("z");
  EXPECT_EQ(readUntil(socat.out, [&](const std::string& s) { return s.size() >= expected.size(); }),
            expected);
  socat.closeInput();
  EXPECT_TRUE(pty.waitForHangup(kGuardMs));
  EXPECT_EQ(socat.wait(), 0);
}

TEST(ConsoleRun, PseudoTerminalRun) {
  Child board({boardExe(), "--uart", "pty"});
  const std::string lead = "board: console on ";
  std::string err =
      readUntil(board.err, [](const std::string& s) { return s.find('\n') != std::string::npos; });
  ASSERT_EQ(err.rfind(lead, 0), 0u) << err;
  std::string path = err.substr(lead.size(), err.find(':', lead.size()) - lead.size());

  Child socat(terminal(path));
  err += readUntil(board.err, [](const std::string& s) {
    return s.find("main returned after") != std::string::npos;
  });
  EXPECT_NE(err.find("main returned after"), std::string::npos) << err;
  // The run is over: what the terminal types now gets no reply. The slot is empty, so the
  // dump printed only its two status lines.
  ASSERT_EQ(write(socat.in, "x", 1), 1);
  socat.closeInput();
  EXPECT_EQ(readUntil(socat.out, [](const std::string&) { return false; }),
            " disk_initialize:1\r\nf_mount:0\r\n");
  EXPECT_EQ(socat.wait(), 0);
  EXPECT_EQ(board.wait(), 0) << "board ends when the terminal closes";
}

// Closing the terminal while the firmware runs ends the run there, cleanly.
TEST(ConsoleRun, ClosingTheTerminalEndsTheRun) {
  Child board({boardExe(), "--uart", "pty", "--panel-raw", tempPath("closed.raw")});
  const std::string lead = "board: console on ";
  std::string err =
      readUntil(board.err, [](const std::string& s) { return s.find('\n') != std::string::npos; });
  ASSERT_EQ(err.rfind(lead, 0), 0u) << err;
  std::string path = err.substr(lead.size(), err.find(':', lead.size()) - lead.size());
  int terminal = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0) << path;
  // Board time keeps to real time: 0.3 s is long before main returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  close(terminal);
  err += readUntil(board.err, [](const std::string& s) {
    return s.find(" of board time\n") != std::string::npos;
  });
  EXPECT_NE(err.find("\nboard: terminal closed after "), std::string::npos) << err;
  EXPECT_EQ(board.wait(), 0);
  EXPECT_EQ(readFile(tempPath("closed.raw")).size(), 800u * 480u * 2u)
      << "the panel files are written as usual";
}

}  // namespace
