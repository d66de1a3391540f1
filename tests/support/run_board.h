#pragma once
// Runs the `board` command as a user would and collects what it printed.
#include <string>
#include <vector>

struct BoardRun {
  int status = -1;  // exit status
  std::string out;  // standard output
  std::string err;  // standard error
  std::string lastErrLine() const;
};

BoardRun runBoard(const std::vector<std::string>& args, const std::string& stdinText = {});
std::string boardExe();
std::string readFile(const std::string& path);
std::string tempPath(const std::string& name);  // a fresh path in a per-test temp folder

// The console text apart from the receive interrupt's replies (each "\n\r...: c\n\r", whole),
// and the characters those replies answered, in order.
struct ConsoleText {
  std::string flow;
  std::string answered;
};
ConsoleText splitReplies(const std::string& text);
