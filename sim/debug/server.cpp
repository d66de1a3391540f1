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

#include "sim/debug/stub.h"

namespace sim::debug {

GdbServer::GdbServer(const std::string& host, int port) {
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::string service = std::to_string(port);
  if (int err = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); err != 0)
    throw ServerError("--gdb: cannot listen on '" + host + "': " + gai_strerror(err));
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listen_ < 0 || bind(listen_, found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(listen_, 1) != 0) {
    int err = errno;
    freeaddrinfo(found);
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
    throw ServerError("--gdb: cannot listen on " + host + ":" + service + ": " +
                      (err == EADDRINUSE ? std::string("the port is in use") : std::strerror(err)));
  }
  freeaddrinfo(found);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &len);
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof ip);
  address_ = std::string(ip) + ":" + std::to_string(ntohs(bound.sin_port));
}

GdbServer::~GdbServer() {
  if (client_ >= 0) close(client_);
  if (listen_ >= 0) close(listen_);
}

bool GdbServer::clientWaiting() const {
  if (client_ < 0 || gone_) return false;
  if (const Session* s = session_; s && s->buffered()) return true;
  pollfd p{client_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

void GdbServer::serve(DebugPort& port, const Idle& idle) {
  for (;;) {
    pollfd p{listen_, POLLIN, 0};
    int ready = poll(&p, 1, idle ? kIdleMs : -1);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      client_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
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
  struct Forget {
    std::atomic<const Session*>& s;
    ~Forget() { s = nullptr; }
  } forget{session_};
  char buf[4096];
  while (session.stub().ended() == GdbStub::End::None) {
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
