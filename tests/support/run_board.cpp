/*
 * Starts the board executable as a child process, feeds it standard input and gathers its exit
 * status and both outputs. The parent prepares files, pipes or a terminal before the fork, the
 * child puts them on descriptors 0 to 2 and executes the program, and the parent reads any
 * terminal or error pipe to its end before it waits. Plain output files are read only after the
 * wait, when they are complete. Runs of one process share the same three file names, so they must
 * follow one another and not overlap.
 */
#include "run_board.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

std::string boardExe() { return BOARD_EXE; }

std::string BoardRun::lastErrLine() const {
  // All trailing newlines go first, so "a\nb\n\n" gives "b" and not an empty line.
  std::string e = err;
  while (!e.empty() && e.back() == '\n') e.pop_back();
  auto nl = e.rfind('\n');
  return nl == std::string::npos ? e : e.substr(nl + 1);
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string tempPath(const std::string& name) {
  // The folder is made once per process, at the first call. mkdtemp writes the name over the X's,
  // so the template must be a writable array.
  static std::string dir = [] {
    char tmpl[] = "/tmp/board-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    return std::string(tmpl);
  }();
  return dir + "/" + name;
}

BoardRun runBoard(const std::vector<std::string>& args, const std::string& stdinText) {
  RunSetup setup;
  setup.stdinText = stdinText;
  return runBoard(args, setup);
}

BoardRun runBoard(const std::vector<std::string>& args, const RunSetup& setup) {
  std::string in = tempPath("stdin"), out = tempPath("stdout"), err = tempPath("stderr");
  std::ofstream(in, std::ios::binary) << setup.stdinText;
  std::vector<std::string> argvS = {boardExe()};
  // timeout sends TERM at the limit and KILL five seconds later. A run that TERM ends is reported
  // as status 124.
  if (setup.hostLimitSeconds)
    argvS = {"/usr/bin/timeout", "-k", "5", std::to_string(setup.hostLimitSeconds), boardExe()};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argvS, which must not change from here to execv.
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Standard error through a pipe when a signal or the caller waits for its text.
  const bool watchErr = setup.signal || setup.onErr;
  int errPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (watchErr && pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  // The read end is closed before the fork, so the child inherits none either and its writes find
  // a broken pipe.
  if (setup.stdoutPipeClosed) {
    if (pipe(outPipe) != 0) throw std::runtime_error("pipe failed");
    close(outPipe[0]);  // nobody will ever read it
  }
  int terminal = -1;
  std::string terminalName;
  if (setup.stdoutTerminal) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0)
      throw std::runtime_error("no pseudo-terminal");
    terminalName = ptsname(terminal);
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!setup.locale.empty()) setenv("LC_ALL", setup.locale.c_str(), 1);
    auto redirect = [](const std::string& path, int fd, int flags) {
      int f = open(path.c_str(), flags, 0644);
      // The child leaves by _exit, so it never runs the test program's exit handlers or flushes
      // buffers copied by the fork.
      if (f < 0 || dup2(f, fd) < 0) _exit(127);
      close(f);
    };
    redirect(in, 0, O_RDONLY);
    if (setup.stdoutPipeClosed) {
      dup2(outPipe[1], 1);
      close(outPipe[1]);
    } else if (setup.stdoutTerminal) {
      close(terminal);
      redirect(terminalName, 1, O_WRONLY | O_NOCTTY);
    } else {
      redirect(out, 1, O_WRONLY | O_CREAT | O_TRUNC);
    }
    if (watchErr) {
      dup2(errPipe[1], 2);
      close(errPipe[0]);
      close(errPipe[1]);
    } else {
      redirect(err, 2, O_WRONLY | O_CREAT | O_TRUNC);
    }
    // Closing comes after the redirects, which have emptied the output files: the result is then
    // empty and not the text of an earlier run.
    if (setup.closeStdout) close(1);
    if (setup.closeStderr) close(2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (setup.stdoutPipeClosed) close(outPipe[1]);
  std::string shown;
  if (setup.stdoutTerminal) {
    // Until the run closes its end (EIO).
    char buf[4096];
    for (ssize_t n; (n = read(terminal, buf, sizeof buf)) > 0;) shown.append(buf, size_t(n));
    close(terminal);
  }
  std::string errText;
  if (watchErr) {
    // While the parent held this write end, the read below would never see the end of the file.
    close(errPipe[1]);
    bool sent = false;
    char buf[4096];
    for (ssize_t n; (n = read(errPipe[0], buf, sizeof buf)) > 0;) {
      errText.append(buf, size_t(n));
      // The search covers all text so far, so a match split over two reads is found. With only
      // onErr set the signal is 0, and kill then delivers nothing.
      if (!sent && errText.find(setup.signalAfter) != std::string::npos) {
        kill(pid, setup.signal);
        sent = true;
      }
      if (setup.onErr) setup.onErr(errText);
    }
    close(errPipe[0]);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  BoardRun r;
  // A run ended by a signal counts as 128 plus its number, as in a shell: SIGTERM, 15, gives 143.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = setup.stdoutPipeClosed ? "" : setup.stdoutTerminal ? shown : readFile(out);
  r.err = watchErr ? errText : readFile(err);
  return r;
}

ConsoleText splitReplies(const std::string& text) {
  const std::string head = "\n\rUSART Hyperterminal Interrupts Receive a word: ";
  ConsoleText split;
  for (size_t at = 0;;) {
    size_t r = text.find(head, at);
    // A whole reply is the head, one character of any value and "\n\r", hence the 3. At the first
    // one cut short or ended otherwise, the search stops and all the rest is flow.
    if (r == std::string::npos || r + head.size() + 3 > text.size() ||
        text.compare(r + head.size() + 1, 2, "\n\r") != 0) {
      split.flow += text.substr(at);
      return split;
    }
    split.flow += text.substr(at, r - at);
    split.answered += text[r + head.size()];
    at = r + head.size() + 3;
  }
}
