#include "run_board.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

std::string boardExe() { return BOARD_EXE; }

std::string BoardRun::lastErrLine() const {
  std::string e = err;
  while (!e.empty() && e.back() == '\n') e.pop_back();
  auto nl = e.rfind('\n');
  return nl == std::string::npos ? e : e.substr(nl + 1);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string tempPath(const std::string& name) {
  static std::string dir = [] {
    char tmpl[] = "/tmp/board-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    return std::string(tmpl);
  }();
  return dir + "/" + name;
}

BoardRun runBoard(const std::vector<std::string>& args, const std::string& stdinText) {
  std::string in = tempPath("stdin"), out = tempPath("stdout"), err = tempPath("stderr");
  std::ofstream(in, std::ios::binary) << stdinText;
  std::vector<std::string> argvS = {boardExe()};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    auto redirect = [](const std::string& path, int fd, int flags) {
      int f = open(path.c_str(), flags, 0644);
      if (f < 0 || dup2(f, fd) < 0) _exit(127);
      close(f);
    };
    redirect(in, 0, O_RDONLY);
    redirect(out, 1, O_WRONLY | O_CREAT | O_TRUNC);
    redirect(err, 2, O_WRONLY | O_CREAT | O_TRUNC);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  BoardRun r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = readFile(out);
  r.err = readFile(err);
  return r;
}

ConsoleText splitReplies(const std::string& text) {
  const std::string head = "\n\rUSART Hyperterminal Interrupts Receive a word: ";
  ConsoleText split;
  for (size_t at = 0;;) {
    size_t r = text.find(head, at);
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
