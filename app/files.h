#pragma once
#include <cstdio>
#include <string>

namespace app {

// A file's whole content ("-": standard input). False with `why` (strerror's words) when it
// cannot be read, a directory included. A signal while its open waits (a FIFO with no writer)
// is Interrupted, as is one in OutputFile::open.
bool readInput(const std::string& path, std::string& bytes, std::string& why);

// A path is a directory, or cannot be opened for reading: the reason, else empty.
std::string unreadable(const std::string& path);

// A file the run writes as it goes (trace, console, card log). Opened after every option and
// input has been checked; its write errors are found at close().
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // `what` names the file in messages ("trace file"); "-" is standard output. False with
  // `error()` set.
  bool open(const std::string& path, const std::string& what, size_t buffer = 0);
  // Standard output in place of a file: checked at close, not closed.
  void useStdout(const std::string& what);
  std::FILE* get() const { return writer_ ? writer_ : f_; }
  // Flushes and closes; false with `error()` set when anything written was lost.
  bool close();
  const std::string& error() const { return error_; }

 private:
  void muteable();
  std::FILE* f_ = nullptr;
  std::FILE* writer_ = nullptr;  // over f_, while outputs may be muted
  bool owned_ = false;
  std::string path_, what_, error_;
};

// Files opened from now on write nothing while `*muted` holds: the debugger replays a stretch
// of the run whose output they have already (nullptr: they always write).
void muteOutputsWhile(const bool* muted);
// Whether outputs are muted now (for one that is not a file: the console's pseudo-terminal).
bool outputsMuted();

// A file written in one go (a panel picture): into a temporary file beside it, renamed into
// place when complete, so that a failed or killed run leaves the old file as it was. A
// symbolic link is written through: the file it names is replaced, the link stays.
// `write` returns false when it could not write everything. Returns the message, else empty.
template <typename Write>
std::string writeWhole(const std::string& path, const std::string& what, Write write);

// A symbolic link's target (through every link), else `path` itself.
std::string throughLinks(const std::string& path);

// Whether an OutputFile could open `path` ("-" included) without touching any file: the
// message, else empty. Checked for every output before the first is opened, so that a refused
// run leaves them all as they were.
std::string checkOpenable(const std::string& path, const std::string& what);

// Whether a whole file could be written at `path` (through a link): its directory takes a new
// file. The message, else empty.
std::string checkWritable(const std::string& path, const std::string& what);

// The implementation of writeWhole without the template.
std::string writeWholeWith(const std::string& path, const std::string& what,
                           bool (*write)(std::FILE*, const void*), const void* context);

template <typename Write>
std::string writeWhole(const std::string& path, const std::string& what, Write write) {
  return writeWholeWith(
      path, what, [](std::FILE* f, const void* c) { return (*static_cast<const Write*>(c))(f); },
      &write);
}

}  // namespace app
