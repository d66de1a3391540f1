#pragma once
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace sim::control {

// The control socket cannot be had: a path that is taken, a port in use, a host not ours.
struct ServerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The control socket's side: a Unix socket (mode 0600) or a TCP port, one client at a time.
// Listens from construction; a second client while one is connected gets one error line and
// is closed. Lines are newline-delimited, at most kMaxLine bytes.
class ControlServer {
 public:
  static constexpr size_t kMaxLine = 1 << 20;
  // How often `whileWaiting` runs while the board stands waiting for the client.
  static constexpr int kIdleMs = 30;

  // "PATH", or "tcp:[HOST:]PORT" (127.0.0.1 unless a host is named; port 0: one the system
  // chooses). A path that exists is refused unless it is a socket of this user's that nobody
  // listens on any more (one a killed board left), which is replaced.
  explicit ControlServer(const std::string& where);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // "unix:PATH" or "tcp:HOST:PORT", the port the system chose for 0.
  std::string address() const { return address_; }
  bool tcp() const { return tcp_; }

  // Waits for the client; `whileWaiting` runs every kIdleMs (what it throws ends the wait).
  void accept(const std::function<void()>& whileWaiting);
  enum class Read : uint8_t { Line, TooLong, Gone };
  // The next line, without its newline. TooLong: a line over kMaxLine, dropped up to its
  // newline. Gone: the client closed or broke the connection.
  Read readLine(std::string& line, const std::function<void()>& whileWaiting);
  // The same without waiting: nullopt when no whole line is there yet.
  std::optional<Read> tryReadLine(std::string& line);
  // One line, its newline added. A client gone meanwhile is found at the next read.
  void send(const std::string& line);
  void closeClient();
  // While the board runs: whether the client has closed its end (bytes it sent ahead stay).
  bool clientGone();
  // Whether the client sent anything yet: one that goes without a word was a probe.
  bool heard() const { return heard_; }

 private:
  void refuseNewcomers();
  // A whole line (or the client's end) from what was received, else nullopt.
  std::optional<Read> buffered(std::string& line);
  // Takes what the client sent within `waitMs`; false: nothing came (or a signal).
  bool receive(int waitMs);

  int listen_ = -1, client_ = -1;
  bool tcp_ = false, gone_ = false, dropping_ = false, heard_ = false;
  std::string path_, address_, buffer_;
  size_t scanned_ = 0;  // of buffer_, searched for a newline already
};

}  // namespace sim::control
