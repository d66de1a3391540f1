#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
// libstdc++'s regex automaton trips GCC's maybe-uninitialized analysis under the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <utility>
#include <vector>

#include "sim/control/json.h"

namespace sim::control {

// Board time in nanoseconds, as the protocol counts it.
using Nanos = int64_t;
constexpr Nanos kNoDeadline = std::numeric_limits<Nanos>::max();

// Console bytes travel in protocol strings one character per byte (U+0000 to U+00FF), so a
// client gets the exact bytes back (Python: text.encode("latin-1")), code page 936 names
// included.
std::string textOfBytes(const std::string& bytes);
// nullopt when a character is above U+00FF.
std::optional<std::string> bytesOfText(const std::string& text);

// The board as a session drives it. Every call but those the board makes back into the
// session happens while the board stands.
class Target {
 public:
  virtual ~Target() = default;
  virtual Nanos now() = 0;
  // The flash image runs on the emulated core (else the firmware built for the PC).
  virtual bool image() = 0;
  // Typed into the console: the first frame starts now, `gap` of idle line after each one.
  virtual void type(const std::string& bytes, Nanos gap) = 0;
  // The finger on the panel at a screen position, or lifted.
  virtual void press(int x, int y) = 0;
  virtual void release() = 0;
  // The same at board time `at` (not before now), as events a saved state holds.
  virtual void pressAt(Nanos at, int x, int y) = 0;
  virtual void releaseAt(Nanos at) = 0;
  // The panel as --panel-raw and --panel write it.
  virtual std::string panelRaw() = 0;
  virtual std::string panelPng() = 0;
  // Bus memory and registers; peek has no side effect. False where nothing answers.
  virtual bool peek(uint32_t addr, uint32_t length, std::string& bytes) = 0;
  virtual bool poke(uint32_t addr, const std::string& bytes) = 0;
  // The core's registers by name, in the debugger's order; empty for the PC build.
  virtual std::vector<std::pair<std::string, uint32_t>> registers() = 0;
  // A card fault in --sd-fault's words, counted from now: empty, or why it is refused.
  virtual std::string armFault(const std::string& spec) = 0;
  // The board's state into the file at `path`, taken where the core next stands between two
  // instructions (the board moves there): `done` is called there, with empty or why it
  // failed. Empty, or why it cannot be asked (the board stays).
  virtual std::string saveState(const std::string& path,
                                std::function<void(const std::string& error)> done) = 0;
  // The board as the state in the file at `path` was, going on from there: on success the
  // board is replaced and the session told by stateLoaded() once it stands; else why not, the
  // board as it was.
  virtual std::string loadState(const std::string& path) = 0;
};

// How a run ended, as the session tells the client.
struct RunEnd {
  std::string event;  // main_returned, halt, fault, stuck
  std::string text;   // the last line's words
  int status = 0;     // the exit status it gives
};

// One client's conversation with the board: newline-delimited JSON requests in, replies and
// events out. The board stands while the session reads; a command that lets it move (run,
// expect) is answered when the board comes back to the session: a deadline, a console byte
// that completes the match, an awaited event or the end of the run. Commands are a table: one
// row (name, handler, argument schema) each.
class Session {
 public:
  enum class Action : uint8_t {
    Stay,    // the board stands: read the next line
    Resume,  // the board runs until deadline() or until a hook says to pause
    Quit,    // end the run; quitDone() answers once every output is written
  };

  Session(Target& target, std::function<void(const std::string&)> send, std::string version);

  // The first line a client gets.
  std::string greeting() const;
  Action handle(const std::string& line);
  // A line longer than the server takes: answered with an error, the rest of it dropped.
  void lineTooLong(size_t limit);
  Nanos deadline() const { return deadline_; }

  // --- from the board while it runs; true: the board pauses now (the answer is sent)
  bool consoleByte(uint8_t byte);
  bool deadlineReached();
  // A debugger sharing the board halted the core (`reason`: its stop, in words); told while
  // a command waits for the board. True: that command was waiting for it (answered).
  bool debuggerHalted(const std::string& reason);
  // The run is over: what waited is answered, the board stands for good.
  void ended(const RunEnd& end);
  // The state asked for was written (`error` empty) or not: answered, the board pauses.
  bool stateSaved(const std::string& error);
  // The board a load-state asked for stands in the old one's place: answered.
  void stateLoaded();
  // Another board (a load, a debugger's reset) goes on from here: expects and console lines
  // start with its bytes.
  void boardReplaced();
  // After the run, every output written: the answer to quit.
  void quitDone(int status);
  bool quitting() const { return quitId_.has_value(); }

  // The console's bytes so far, for a failure's tail.
  const std::string& console() const { return console_; }

  struct Error {
    std::string cls, desc;
    Json::Object extra = {};
  };
  // The command table's rows, for the greeting and hello.
  static std::vector<std::string> commandNames();

 private:
  struct Expect {
    std::string pattern;                      // bytes
    std::shared_ptr<const std::regex> regex;  // compiled once; nullptr: the text as it stands
  };
  struct Pending {
    enum Kind : uint8_t { None, Run, Expect, SaveState } kind = None;
    Json id;
    std::string until = {};  // Run: the awaited event, empty: none
    Session::Expect expect = {};
  };

  friend struct Commands;
  void reply(const Json& id, Json value);
  void replyError(const Json& id, const Error& e);
  void event(const std::string& name, Json::Object data);
  // A match of `e` in the console from the cursor on: its end, or nullopt.
  std::optional<std::pair<size_t, size_t>> match(const Session::Expect& e) const;
  void answerExpect(const Json& id, size_t from, size_t to);
  Error expectFailed(const std::string& cls, const Session::Expect& e, const std::string& why);
  // The board stops for the pending command: answered, nothing pending any more.
  void pause(Json value);
  // The board runs for `pending` until `deadline` or until a hook says to pause.
  Action await(Pending pending, Nanos deadline);

  Target& target_;
  std::function<void(const std::string&)> send_;
  std::string version_;
  std::string console_;         // every byte the terminal showed
  std::vector<Nanos> shownAt_;  // the board time of each
  size_t cursor_ = 0;           // where the last expect's match ended
  size_t lineStart_ = 0;        // where the console line under way began
  Pending pending_;
  Nanos deadline_ = kNoDeadline;
  std::optional<RunEnd> ended_;
  std::optional<Json> quitId_;
  std::optional<Json> loadId_;  // a load-state under way
};

}  // namespace sim::control
