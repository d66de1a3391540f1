#pragma once
// Runs the `board` command as a user would and collects what it printed.
#include <functional>
#include <string>
#include <vector>

struct BoardRun {
  int status = -1;  // exit status
  std::string out;  // standard output
  std::string err;  // standard error
  std::string lastErrLine() const;
};

BoardRun runBoard(const std::vector<std::string>& args, const std::string& stdinText = {});

// How the run's standard descriptors are given to it, beyond runBoard's plain files.
struct RunSetup {
  std::string stdinText;
  bool closeStdout = false;       // started with descriptor 1 closed
  bool closeStderr = false;       // ... 2 (err then stays empty)
  bool stdoutPipeClosed = false;  // standard output a pipe nobody reads
  bool stdoutTerminal = false;    // standard output a terminal (out: what it shows)
  std::string locale;             // LC_ALL for the run, when not empty
  // Sent once standard error holds this text (read as the run writes it); 0: none.
  int signal = 0;
  std::string signalAfter;
  // Called with standard error so far (read through a pipe) each time the run writes to it.
  std::function<void(const std::string&)> onErr;
  // The run under timeout(1), ended after this many seconds of host time; 0: not.
  int hostLimitSeconds = 0;
};
BoardRun runBoard(const std::vector<std::string>& args, const RunSetup& setup);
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
