/*
 * Serves a line-based control connection to one client at a time, over a Unix socket or TCP. The
 * constructor binds and listens, accept() waits for a client, and then receive() fills buffer_
 * from which buffered() cuts lines for readLine() and tryReadLine(). A lost connection is noted in
 * gone_ rather than thrown, and shows up as Read::Gone once the complete lines have been handed
 * out. Call closeClient() before the next accept(), which overwrites client_.
 */
#include "sim/control/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim::control {

namespace {

std::string errorText() { return std::strerror(errno); }

// Whether a live process still listens on the Unix socket at `path`.
bool listenedOn(const std::string& path) {
  // The caller has checked that the path and its terminator fit in sun_path; the copy below relies
  // on it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: do not take it
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // A refused connection means that the file outlived its listener. Other failures count as live,
  // so a socket in doubt is not removed.
  bool live =
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno != ECONNREFUSED;
  ::close(fd);
  return live;
}

}  // namespace

ControlServer::ControlServer(const std::string& where) {
  if (where.rfind("tcp:", 0) == 0) {
    tcp_ = true;
    std::string rest = where.substr(4);
    auto colon = rest.rfind(':');
    std::string host = colon == std::string::npos ? "127.0.0.1" : rest.substr(0, colon);
    std::string port = colon == std::string::npos ? rest : rest.substr(colon + 1);
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    if (int err = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); err != 0)
      throw ServerError("--control: cannot listen on " + host + ":" + port + ": " +
                        gai_strerror(err));
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a restarted server bind the port again while old connections are still in TIME_WAIT.
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = listen_ >= 0 && ::bind(listen_, found->ai_addr, found->ai_addrlen) == 0 &&
              ::listen(listen_, 4) == 0;
    freeaddrinfo(found);
    if (!ok)
      throw ServerError("--control: cannot listen on " + host + ":" + port + ": " + errorText());
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // Asks for the address really bound: with port 0 the system picks one, and address_ must show
    // that one.
    getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &len);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
    address_ = "tcp:" + std::string(text) + ":" + std::to_string(ntohs(bound.sin_port));
    return;
  }
  sockaddr_un a{};
  // Equal length is refused too, since the terminating zero needs the last byte.
  if (where.size() >= sizeof a.sun_path)
    throw ServerError("--control: the socket path '" + where + "' is longer than " +
                      std::to_string(sizeof a.sun_path - 1) + " bytes");
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link fails the socket test below instead of
  // leading to the removal of a file.
  if (::lstat(where.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
      throw ServerError("--control: '" + where + "' exists and is not a socket of ours");
    if (listenedOn(where))
      throw ServerError("--control: another process listens on '" + where + "'");
    ::unlink(where.c_str());
  }
  listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, where.c_str(), where.size() + 1);
  // Made 0600 from the start: a client of the socket can write the board's memory.
  mode_t before = ::umask(0177);
  // bind() creates the file with the umask taken off: 0777 & ~0177 = 0600. The mask belongs to the
  // whole process, so it is put back right after.
  bool ok = listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::umask(before);
  if (!ok || ::listen(listen_, 4) != 0)
    throw ServerError("--control: cannot listen on '" + where + "': " + errorText());
  // Set only once the socket is ours, because the destructor removes the file at path_; for TCP it
  // stays empty.
  path_ = where;
  address_ = "unix:" + where;
}

ControlServer::~ControlServer() {
  closeClient();
  if (listen_ >= 0) ::close(listen_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void ControlServer::accept(const std::function<void()>& whileWaiting) {
  for (;;) {
    pollfd p{listen_, POLLIN, 0};
    int n = ::poll(&p, 1, kIdleMs);
    // Called after each wait, also when a client has just arrived, so it runs at least once per
    // accept().
    if (whileWaiting) whileWaiting();
    if (n <= 0) continue;
    client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0) continue;
    if (tcp_) {
      // Replies are short lines; without this the system may hold one back to join it with later
      // data.
      int one = 1;
      setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Whatever the last client left must go: half a line in buffer_ would become the start of this
    // client's first command.
    gone_ = heard_ = dropping_ = false;
    buffer_.clear();
    scanned_ = 0;
    return;
  }
}

// Takes the waiting connection off the queue with a reason. Left there, it would keep listen_
// readable, and each poll() in receive() would return at once.
void ControlServer::refuseNewcomers() {
  int other = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (other < 0) return;
  static const char kBusy[] =
      "{\"error\":{\"class\":\"Busy\",\"desc\":\"another client is connected: the board takes "
      "one at a time\"}}\n";
  [[maybe_unused]] ssize_t w = ::send(other, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
  ::close(other);
}

// Returns nullopt when more bytes are needed. scanned_ marks the part already known to hold no
// newline, so a line arriving in many pieces is not searched from its start each time.
std::optional<ControlServer::Read> ControlServer::buffered(std::string& line) {
  size_t nl = buffer_.find('\n', scanned_);
  if (nl != std::string::npos) {
    scanned_ = 0;
    // This newline ends a line whose beginning was thrown away, so TooLong is reported once, here,
    // and the next line starts clean.
    if (dropping_) {
      dropping_ = false;
      buffer_.erase(0, nl + 1);
      return Read::TooLong;
    }
    line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    if (line.size() > kMaxLine) return Read::TooLong;
    return Read::Line;
  }
  scanned_ = buffer_.size();
  if (buffer_.size() > kMaxLine) {
    // Nothing of an overlong line is kept: only its end is looked for.
    dropping_ = true;
    buffer_.clear();
    scanned_ = 0;
  }
  // Comes after the search, so complete lines are still delivered after the client has gone; an
  // unfinished last line is not.
  if (gone_ || client_ < 0) return Read::Gone;
  return std::nullopt;
}

ControlServer::Read ControlServer::readLine(std::string& line,
                                            const std::function<void()>& whileWaiting) {
  for (;;) {
    if (std::optional<Read> got = buffered(line)) return *got;
    // The callback runs when receive() reports nothing done, not after each piece of data.
    if (!receive(kIdleMs) && whileWaiting) whileWaiting();
  }
}

// Looks in the buffer first, then takes at most one chunk without waiting; nullopt means that no
// full line is there yet.
std::optional<ControlServer::Read> ControlServer::tryReadLine(std::string& line) {
  if (std::optional<Read> got = buffered(line)) return got;
  receive(0);
  return buffered(line);
}

// Returns false if the wait ran out or was interrupted, and true if something was handled, even
// when that was just a newcomer turned away.
bool ControlServer::receive(int waitMs) {
  pollfd p[2] = {{client_, POLLIN, 0}, {listen_, POLLIN, 0}};
  int n = ::poll(p, 2, waitMs);
  if (n <= 0) return false;
  if (p[1].revents & POLLIN) refuseNewcomers();
  // A hang-up is read like data: recv() first gives what is still queued, and only then 0.
  if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) return true;
  char chunk[65536];
  ssize_t got = ::recv(client_, chunk, sizeof chunk, 0);
  if (got < 0 && errno == EINTR) return false;
  if (got <= 0) {
    gone_ = true;
    return true;
  }
  heard_ = true;
  buffer_.append(chunk, size_t(got));
  return true;
}

void ControlServer::send(const std::string& line) {
  if (gone_ || client_ < 0) return;
  std::string out = line + "\n";
  // send() may take just a part, so the rest is offered again. A failure sets gone_ and drops the
  // remainder; MSG_NOSIGNAL makes a closed peer an error instead of a fatal SIGPIPE.
  for (size_t done = 0; done < out.size();) {
    ssize_t n = ::send(client_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      gone_ = true;
      return;
    }
    done += size_t(n);
  }
}

bool ControlServer::clientGone() {
  if (gone_ || client_ < 0) return true;
  char byte;
  // Peeks without waiting, so a byte that is there stays for receive(). Unread data hides a close
  // behind it, and the answer is then still false.
  ssize_t n = ::recv(client_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    // What it sent before it went is still read, up to the end.
    return buffer_.find('\n', scanned_) == std::string::npos;
  }
  return false;
}

void ControlServer::closeClient() {
  if (client_ >= 0) ::close(client_);
  // Makes a second call harmless, as when the destructor follows an explicit close, and lets
  // send() and buffered() see that there is no client.
  client_ = -1;
}

}  // namespace sim::control
