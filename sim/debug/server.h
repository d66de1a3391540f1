#pragma once
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include <sys/socket.h>

#include "sim/debug/stub_port.h"

namespace sim::debug {

class Session;

// The port cannot be had (in use, a host that is not this machine's): one line saying so.
struct ServerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The stub's TCP side: one client. Listens from construction; once a client is taken the
// listening socket is closed, so that a second one is refused while it is attached (and after).
class GdbServer {
 public:
  GdbServer(const std::string& host, int port);
  ~GdbServer();
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  // Where it listens, as "host:port" or "[v6]:port" (the port the system chose for 0).
  std::string address() const { return address_; }
  // Whether only this machine reaches it (127.0.0.0/8, ::1).
  bool loopback() const { return loopback_; }

  // Waits for the client, then serves it until the session ends: detach or kill, the run's end,
  // or the client going away (a detach). What the port does meanwhile is its own. `idle` runs
  // every kIdleMs milliseconds of real time, and after a signal, while the stub waits for the
  // client or for its next packet (a live window stays drawn); what it throws ends the session.
  // It returns the signal that ends the run now, else 0: the client, if one came, is told (an
  // X reply) and serve returns.
  static constexpr int kIdleMs = 30;
  using Idle = std::function<int()>;
  void serve(DebugPort& port, const Idle& idle = {});

  // Once the session will not end the run (a detach, the client gone): listens again on the
  // same address, so that another client may attach while the run goes on; false if it cannot.
  bool relisten();
  bool listening() const { return listen_ >= 0; }
  // Whether a client is there to be taken; safe from any thread.
  bool clientArriving() const;

  // While the core runs: whether the client sent something (the interrupt byte, or it went
  // away); safe from any thread. The port looks at the bytes through `interrupted` then.
  bool clientWaiting() const;

 private:
  int listen_ = -1, client_ = -1;
  std::atomic<const Session*> session_ = nullptr;
  std::string address_;
  sockaddr_storage bound_{};
  bool loopback_ = true;
  std::atomic<bool> gone_ = false;  // written here, read by the port's watcher thread
};

}  // namespace sim::debug
