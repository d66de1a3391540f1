#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/debug/stub_port.h"
#include "sim/debug/packet.h"

namespace sim::debug {

// The remote protocol's packets over a debug port: one thread, one process. Every reply goes
// out through `send` (a payload, framed by the session); a packet that runs the core returns
// once it stopped, having sent the stop reply.
class GdbStub {
 public:
  using Send = std::function<void(const std::string& payload)>;
  enum class End : uint8_t { None, Detached, Killed, Exited };

  GdbStub(DebugPort& port, Send send, std::function<bool()> interrupted);

  void handle(std::string_view packet);
  // A packet over PacketSize came: an error reply.
  void refuseTooLong();
  // The run ended by `signal` while the core was held: the debugger is told (an X reply).
  void terminated(int signal);
  // The session is over: the debugger detached, killed the run, or saw it end.
  End ended() const { return end_; }
  bool noAck() const { return noAck_; }
  bool stepTakesInterrupts() const { return stepIrq_; }
  // The stop reply a '?' gives: where the core stands now (before any run, the reset stop).
  std::string lastStop() { return lastStop_.empty() ? "T05" + expedite() : lastStop_; }

 private:
  // What a packet needs of the target: nothing (the protocol's own state), the core halted
  // (registers, memory, points), a run, the flash, the board (monitor commands).
  enum class Needs : uint8_t { Nothing, Core, Run, Flash, Board };
  struct Row {
    std::string_view name;  // the whole packet, or with `prefix` what it starts with
    bool prefix;
    void (*handler)(GdbStub& stub, std::string_view args);  // args: the packet after name
    Needs needs;
    const char* feature = nullptr;  // what qSupported says of it
  };
  static const std::vector<Row>& rows();

  void reply(std::string payload) { send_(payload); }
  void stopped(const StopReason& stop);
  std::string expedite();
  void run(bool step);
  void reverse(bool step);
  void resumeAt(std::string_view args, bool withSignal, bool step);
  void vCont(std::string_view actions);
  void readRegisters();
  bool writeRegisters(std::string_view hex);
  void readRegister(std::string_view args);
  void writeRegister(std::string_view args);
  std::string regHex(size_t n);
  bool setReg(size_t n, std::string_view hex);
  void readMemory(std::string_view args);
  void writeMemory(std::string_view args, bool binary);
  void point(std::string_view args, bool insert);
  void supported(std::string_view features);
  void xferFeatures(std::string_view args);
  void xferMemoryMap(std::string_view args);
  void xfer(const std::string& doc, std::string_view annex, std::string_view args);
  void rcmd(std::string_view hex);
  void monitor(std::string_view command);
  void noAckMode(std::string_view);
  void flashErase(std::string_view args);
  void flashWrite(std::string_view args);
  void flashDone(std::string_view);
  void detach(std::string_view);
  void kill(std::string_view);
  void vKill(std::string_view);
  void console(const std::string& text);

  DebugPort& port_;
  Send send_;
  std::function<bool()> interrupted_;
  std::string lastStop_;  // empty until the first stop: then the reset stop
  End end_ = End::None;
  bool noAck_ = false;
  bool stepIrq_ = false;
};

// The stub on a byte line: framing, acknowledgements (until no-ack mode), a resend on '-',
// the interrupt byte while the core runs.
class Session {
 public:
  // `write`: bytes to the debugger. `poll`: the next byte from it if one is there, else -1
  // (never waits).
  Session(DebugPort& port, std::function<void(std::string_view)> write, std::function<int()> poll);

  // Bytes that came from the debugger.
  void feed(std::string_view bytes);
  GdbStub& stub() { return stub_; }
  // Bytes of the last feed not yet taken (they came behind a packet that runs the core); safe
  // to ask from another thread.
  bool buffered() const { return buffered_; }

 private:
  void take(const PacketReader::Event& e);
  bool interrupted();

  std::function<void(std::string_view)> write_;
  std::function<int()> poll_;
  PacketReader reader_;
  GdbStub stub_;
  std::string lastFrame_;
  std::deque<PacketReader::Event> waiting_;  // packets that came while the core ran
  std::string_view rest_;                    // of the bytes being fed, those not yet read
  std::atomic<bool> buffered_ = false;
};

}  // namespace sim::debug
