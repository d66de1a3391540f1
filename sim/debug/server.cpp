/*
 * Gives one gdb client at a time a TCP line to the stub. The constructor leaves a listening
 * socket; serve waits on it, takes a client, closes it, and then pumps received bytes into a
 * Session on its own stack, whose replies leave through the write lambda. While the core runs, the
 * Session pulls bytes itself through poll1. A lost connection is only noted in gone_, by whichever
 * path sees it, and serve's loop turns that into a detach. Once a client has been served, relisten
 * must succeed before serve can take another.
 */
#include "sim/debug/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sim/debug/stub.h"

namespace sim::debug {

namespace {

bool isLoopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  if (a.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// "127.0.0.1:3333", "[::1]:3333".
std::string addressText(const sockaddr_storage& a) {
  char ip[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
    port = ntohs(v6.sin6_port);
    return "[" + std::string(ip) + "]:" + std::to_string(port);
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
  inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip);
  port = ntohs(v4.sin_port);
  return std::string(ip) + ":" + std::to_string(port);
}

// A client that shut its side before it was taken (it gave up waiting).
bool gone(int fd) {
  // POLLRDHUP reports the peer's shutdown without reading, so a live client's first bytes stay in
  // the socket for the Session.
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace

GdbServer::GdbServer(const std::string& host, int port) {
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::string service = std::to_string(port);
  if (int err = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); err != 0)
    throw ServerError("--gdb: cannot listen on '" + host + "': " + gai_strerror(err));
  // IPv4 first where a name has both ("localhost"): the address most clients try first.
  std::vector<const addrinfo*> candidates;
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (a->ai_family == AF_INET) candidates.push_back(a);
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (a->ai_family == AF_INET6) candidates.push_back(a);
  // Stands as the reason if the name gave no IPv4 or IPv6 address and the loop never runs.
  int err = EAFNOSUPPORT;
  for (const addrinfo* a : candidates) {
    listen_ = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_, a->ai_addr, a->ai_addrlen) == 0 && ::listen(listen_, 1) == 0) break;
    // Saved before close, which may overwrite errno.
    err = errno;
    close(listen_);
    listen_ = -1;
  }
  // Not earlier: the candidates point into this list.
  freeaddrinfo(found);
  if (listen_ < 0)
    throw ServerError("--gdb: cannot listen on " + host + ":" + service + ": " +
                      (err == EADDRINUSE ? std::string("the port is in use") : std::strerror(err)));
  // For port 0 this is where the chosen port becomes known; relisten binds the same one again from
  // bound_.
  socklen_t len = sizeof bound_;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&bound_), &len);
  address_ = addressText(bound_);
  loopback_ = isLoopback(bound_);
}

bool GdbServer::relisten() {
  if (listen_ >= 0) return true;
  listen_ = socket(bound_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = bound_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (listen_ >= 0 && bind(listen_, reinterpret_cast<const sockaddr*>(&bound_), len) == 0 &&
      ::listen(listen_, 1) == 0)
    return true;
  if (listen_ >= 0) close(listen_);
  listen_ = -1;
  return false;
}

bool GdbServer::clientArriving() const {
  if (listen_ < 0) return false;
  pollfd p{listen_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

GdbServer::~GdbServer() {
  if (client_ >= 0) close(client_);
  if (listen_ >= 0) close(listen_);
}

bool GdbServer::clientWaiting() const {
  if (client_ < 0 || gone_) return false;
  // Bytes that recv already took no longer show in a poll of the socket, so the Session is asked
  // first.
  if (const Session* s = session_; s && s->buffered()) return true;
  pollfd p{client_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

void GdbServer::serve(DebugPort& port, const Idle& idle) {
  if (client_ >= 0) close(client_);  // the one before, detached or gone
  client_ = -1;
  gone_ = false;
  for (;;) {
    pollfd p{listen_, POLLIN, 0};
    int ready = poll(&p, 1, idle ? kIdleMs : -1);
    // After EINTR the loop falls through to idle below, so a signal is looked at without waiting
    // out the timeout.
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      client_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client_ >= 0 && gone(client_)) {
        close(client_);  // gave up before it was taken: the next one is
        client_ = -1;
        continue;
      }
      if (client_ >= 0 || errno != EINTR) break;
    }
    if (idle && idle()) return;  // ended before a client came
  }
  close(listen_);  // one client: any other is refused from now on
  listen_ = -1;
  if (client_ < 0) throw ServerError(std::string("--gdb: accept: ") + std::strerror(errno));
  int one = 1;
  setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  auto write = [this](std::string_view bytes) {
    while (!gone_ && !bytes.empty()) {
      // send may take only part, so the loop goes on with the rest. MSG_NOSIGNAL makes a closed
      // peer an error here instead of a SIGPIPE that would end the process.
      ssize_t n = send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        gone_ = true;
        return;
      }
      bytes.remove_prefix(size_t(n));
    }
  };
  // Bytes that came while the core ran, without waiting; EOF is the client going away.
  auto poll1 = [this]() -> int {
    if (gone_) return -1;
    pollfd p{client_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return -1;
    unsigned char c;
    ssize_t n = recv(client_, &c, 1, 0);
    if (n == 1) return c;
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) gone_ = true;
    return -1;
  };
  Session session(port, write, poll1);
  session_ = &session;
  // Clears session_ on every way out, a throw from idle included. Declared after the Session, it
  // is destroyed first, so the pointer never outlasts its object.
  struct Forget {
    std::atomic<const Session*>& s;
    ~Forget() { s = nullptr; }
  } forget{session_};
  char buf[4096];
  while (session.stub().ended() == GdbStub::End::None) {
    // Checked at the top because write or poll1 may have set it inside feed. A detach asked for by
    // gdb ends the loop through ended() instead.
    if (gone_) {
      port.detach();  // the client went away: the run goes on to its end
      return;
    }
    if (idle) {
      pollfd p{client_, POLLIN, 0};
      int ready = poll(&p, 1, kIdleMs);
      if (ready == 0 || (ready < 0 && errno == EINTR)) {
        if (int signal = idle()) return session.stub().terminated(signal);
        continue;
      }
    }
    ssize_t n = recv(client_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      gone_ = true;
      continue;
    }
    session.feed(std::string_view(buf, size_t(n)));
  }
}

}  // namespace sim::debug
