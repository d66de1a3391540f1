#include "app/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/signals.h"

namespace app {

namespace {

const bool* gMuted = nullptr;

// What is written goes on to the file unbuffered (the file keeps its own buffer and errors),
// unless the outputs are muted.
ssize_t passOn(void* file, const char* bytes, size_t n) {
  if (*gMuted) return ssize_t(n);
  return ssize_t(std::fwrite(bytes, 1, n, static_cast<std::FILE*>(file)));
}

// A FIFO's open waits for its other end; a signal then ends the run as at any other moment,
// and one that came just before must not leave it waiting.
void endIfSignalled(int err) {
  if (int s = caughtSignal(); s && (err == 0 || err == EINTR)) throw Interrupted(s);
}

std::string reason(int err) { return err ? std::strerror(err) : "write error"; }

std::string quoted(const std::string& what, const std::string& path, const std::string& why) {
  return "cannot write " + what + " '" + path + "': " + why;
}

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new empty file beside `path`, with the mode a plain create would give it. Its name is
// short, so that any name the directory takes has room for it.
int makeTemporary(const std::string& path, std::string& temp) {
  temp = directoryOf(path) + "/.board-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return -1;
  mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  fchmod(fd, ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0666 & ~mask);
  return fd;
}

}  // namespace

bool readInput(const std::string& path, std::string& bytes, std::string& why) {
  endIfSignalled(0);
  int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    endIfSignalled(errno);
    why = std::strerror(errno);
    return false;
  }
  // A directory opens, and fails at the first read with EISDIR.
  int err = 0;
  bytes.clear();
  char buf[1 << 16];
  while (!err) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
      bytes.append(buf, size_t(n));
    else if (n == 0)
      break;
    else if (errno != EINTR)
      err = errno;
  }
  if (fd != 0) ::close(fd);
  if (err) why = std::strerror(err);
  return !err;
}

std::string unreadable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  ::close(fd);
  return err ? std::strerror(err) : "";
}

OutputFile::~OutputFile() {
  if (writer_) std::fclose(writer_);
  if (f_ && owned_) std::fclose(f_);
}

bool OutputFile::open(const std::string& path, const std::string& what, size_t buffer) {
  if (path == "-") {
    useStdout(what);
    return true;
  }
  path_ = path;
  what_ = what;
  endIfSignalled(0);
  f_ = std::fopen(path.c_str(), "wb");
  if (!f_) {
    endIfSignalled(errno);
    error_ = quoted(what, path, std::strerror(errno));
    return false;
  }
  owned_ = true;
  if (buffer) std::setvbuf(f_, nullptr, _IOFBF, buffer);
  muteable();
  return true;
}

void muteOutputsWhile(const bool* muted) { gMuted = muted; }

bool outputsMuted() { return gMuted && *gMuted; }

void OutputFile::muteable() {
  if (!gMuted) return;
  writer_ = fopencookie(f_, "w", cookie_io_functions_t{nullptr, passOn, nullptr, nullptr});
  if (writer_) std::setvbuf(writer_, nullptr, _IONBF, 0);
}

void OutputFile::useStdout(const std::string& what) {
  f_ = stdout;
  owned_ = false;
  path_ = "standard output";
  what_ = what;
  muteable();
}

bool OutputFile::close() {
  if (writer_) std::fclose(writer_);
  writer_ = nullptr;
  if (!f_) return error_.empty();
  // A write that failed earlier leaves only the error flag; a failure now leaves errno too.
  errno = 0;
  bool ok = !std::ferror(f_);
  ok = std::fflush(f_) == 0 && ok;
  int err = errno;
  if (owned_ && std::fclose(f_) != 0 && ok) {
    ok = false;
    err = errno;
  }
  f_ = nullptr;
  if (!ok)
    error_ = path_ == "standard output"
                 ? "cannot write " + what_ + " to standard output: " + reason(err)
                 : quoted(what_, path_, reason(err));
  return ok;
}

std::string throughLinks(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : target.string();
}

std::string checkOpenable(const std::string& path, const std::string& what) {
  if (path == "-") return "";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return quoted(what, path, std::strerror(EISDIR));
    return access(path.c_str(), W_OK) == 0 ? "" : quoted(what, path, std::strerror(errno));
  }
  if (errno != ENOENT) return quoted(what, path, std::strerror(errno));
  // A new file: its directory must take it (a dangling link's target included).
  std::string dir = directoryOf(throughLinks(path));
  return access(dir.c_str(), W_OK | X_OK) == 0 ? "" : quoted(what, path, std::strerror(errno));
}

std::string checkWritable(const std::string& given, const std::string& what) {
  const std::string path = throughLinks(given);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return quoted(what, given, std::strerror(EISDIR));
    if (access(path.c_str(), W_OK) != 0) return quoted(what, given, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return "";  // a device such as /dev/null is written in place
  }
  std::string temp;
  int fd = makeTemporary(path, temp);
  if (fd < 0) return quoted(what, given, std::strerror(errno));
  ::close(fd);
  ::unlink(temp.c_str());
  return "";
}

std::string writeWholeWith(const std::string& given, const std::string& what,
                           bool (*write)(std::FILE*, const void*), const void* context) {
  // A link stays a link: the file it names is replaced.
  const std::string path = throughLinks(given);
  struct stat st {};
  bool inPlace = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  std::string temp;
  std::FILE* f = nullptr;
  if (inPlace) {
    f = std::fopen(path.c_str(), "wb");
  } else if (int fd = makeTemporary(path, temp); fd >= 0) {
    f = fdopen(fd, "wb");
    if (!f) ::close(fd);
  }
  if (!f) {
    std::string why = std::strerror(errno);
    if (!temp.empty()) ::unlink(temp.c_str());
    return quoted(what, given, why);
  }
  errno = 0;
  bool ok = write(f, context) && std::fflush(f) == 0 && !std::ferror(f);
  int err = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && !inPlace && std::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok && !inPlace) ::unlink(temp.c_str());
  return ok ? "" : quoted(what, given, reason(err));
}

}  // namespace app
