/*
 * Turns request lines into actions on the board and sends back replies and events. handle() parses
 * a line, checks it against the command table and calls the handler, which either replies at once
 * or records one pending command through await() and lets the board run. The board's hooks, such
 * as consoleByte() and deadlineReached(), then look at that pending command, answer it and clear
 * it. console_ and shownAt_ grow in step, one time per byte, and cursor_ marks where the next
 * expect begins to search. Errors thrown by a handler are caught and answered in handle().
 */
#include "sim/control/session.h"

#include <algorithm>
#include <cmath>

#include "sim/control/encoding.h"

namespace sim::control {

// Writes every byte as the character of the same number in UTF-8. Bytes from 0x80 up take two
// bytes: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
std::string textOfBytes(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The inverse of textOfBytes(). The lead bytes 0xC2 and 0xC3 are the ones that encode U+0080 to
// U+00FF, so any other byte from 0x80 up ends the conversion with nullopt.
std::optional<std::string> bytesOfText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = uint8_t(text[i]);
    if (c < 0x80) {
      out += char(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      // The lead byte's low two bits become the top of the result and ++i consumes the second
      // byte: 0xC3 0xA9 gives 0xC0 | 0x29 = 0xE9.
      out += char((c & 0x03) << 6 | (uint8_t(text[++i]) & 0x3F));
    } else {
      return std::nullopt;  // a character above U+00FF (parsed text is valid UTF-8)
    }
  }
  return out;
}

namespace {

using Error = Session::Error;
using Action = Session::Action;

// The tail a failure shows: enough lines of the console to see where the firmware was.
constexpr size_t kTail = 512;
// How far back a regex match may begin from the byte that completes it: the search at each
// new byte stays short however long the console grows.
constexpr size_t kRegexSpan = 64 * 1024;
// What one peek may read.
constexpr int64_t kMaxPeek = 64 * 1024;

enum class Type : uint8_t { Int, Number, String, Bool, Array };

// Worded to finish the sentence "'key' must be ..." in handle().
const char* typeName(Type t) {
  switch (t) {
    case Type::Int:
      return "an integer";
    case Type::Number:
      return "a number";
    case Type::String:
      return "a string";
    case Type::Bool:
      return "true or false";
    case Type::Array:
      return "an array";
  }
  return "?";
}

bool hasType(const Json& v, Type t) {
  switch (t) {
    case Type::Int:
      return v.isInt();
    case Type::Number:
      return v.isNumber();
    case Type::String:
      return v.isString();
    case Type::Bool:
      return v.isBool();
    case Type::Array:
      return v.isArray();
  }
  return false;
}

// One argument a command accepts. handle() enforces key, type and presence before the handler
// runs, so a handler may use a required argument without a null check.
struct Arg {
  const char* key;
  Type type;
  bool required = false;
};

// Rounds to the nearest nanosecond. llround has no defined result outside the range of its return
// type, which is why later() tests the size before it calls this.
Nanos nanosOf(double value, double scale) { return Nanos(std::llround(value * scale)); }

// Board time from now plus a non-negative duration; a duration past the board clock's range
// waits for the end.
Nanos later(Nanos now, double duration, double scale) {
  // The sum is tested in floating point, before any integer addition could overflow. Written as
  // !(ns < ...), the test also catches NaN and infinity. At now = 0, a duration of 1e13 ms is 1e19
  // ns, over 9.2e18, and gives kNoDeadline.
  double ns = duration * scale;
  if (!(ns < 1.8e19) || double(now) + ns >= 9.2e18) return kNoDeadline;
  return now + nanosOf(duration, scale);
}

std::string number(Nanos ns) { return std::to_string(ns); }

// Reads argument `key`, already checked against the schema.
const Json* arg(const Json& args, const char* key) { return args.find(key); }

// An absent argument gives `fallback` unchecked, so a caller can pass -1 to tell "not given" from
// 0. The negated comparison refuses NaN along with negative numbers.
double nonNegative(const Json& args, const char* key, double fallback) {
  const Json* v = arg(args, key);
  if (!v) return fallback;
  double d = v->asNumber();
  if (!(d >= 0)) throw Error{"BadArgument", std::string("'") + key + "' must not be negative"};
  return d;
}

// What 'until' may name. consoleByte() and debuggerHalted() compare against their own names; the
// end of the run answers a waiting run whichever name it gave, with the event that really happened
// as its reason.
const std::vector<std::string> kEvents = {"console_line", "main_returned", "halt",         "fault",
                                          "stuck",        "end",           "debugger_halt"};

}  // namespace

// The handlers, reaching into Session as its friend. A handler replies and returns Stay, returns
// Resume with a command pending, or throws Error before it has replied; replying and then throwing
// would send two answers for one request.
struct Commands {
  using Handler = Action (*)(Session&, const Json& id, const Json& args);
  struct Row {
    const char* name;
    Handler handler;
    std::vector<Arg> args;
  };
  static const std::vector<Row>& table();

  static Action hello(Session& s, const Json& id, const Json&) {
    Json::Array caps;
    for (const std::string& c : Session::commandNames()) caps.emplace_back(c);
    s.reply(id, Json::Object{{"version", s.version_},
                             {"capabilities", std::move(caps)},
                             {"build", s.target_.image() ? "image" : "pc"},
                             {"time_ns", s.target_.now()},
                             {"ended", s.ended_.has_value()}});
    return Action::Stay;
  }

  static Action time(Session& s, const Json& id, const Json&) {
    s.reply(id, Json::Object{{"time_ns", s.target_.now()}});
    return Action::Stay;
  }

  // Runs for a time, until an event, or until whichever comes first. A missing 'ms' reads as -1
  // and then means no deadline, which is accepted only together with 'until'.
  static Action run(Session& s, const Json& id, const Json& args) {
    double ms = nonNegative(args, "ms", -1);
    std::string until = arg(args, "until") ? arg(args, "until")->asString() : "";
    if (!until.empty() && std::find(kEvents.begin(), kEvents.end(), until) == kEvents.end())
      throw Error{"BadArgument", "'until' names no event: '" + until + "'"};
    if (ms < 0 && until.empty()) throw Error{"BadArgument", "run needs 'ms' or 'until' (or both)"};
    // A run after the end is answered as a success that repeats how the run ended, where write or
    // touch would get an "Ended" error.
    if (s.ended_) {
      s.reply(id, Json::Object{{"time_ns", s.target_.now()},
                               {"reason", s.ended_->event},
                               {"ending", s.ended_->text}});
      return Action::Stay;
    }
    Nanos deadline = ms < 0 ? kNoDeadline : later(s.target_.now(), ms, 1e6);
    // Nothing to wait for: 0 ms, or a duration that rounds to nothing, as 0.0000004 ms (0.4 ns)
    // does. The board does not move, even when 'until' names an event.
    if (deadline == s.target_.now()) {
      s.reply(id, Json::Object{{"time_ns", s.target_.now()}, {"reason", "elapsed"}});
      return Action::Stay;
    }
    return s.await({.kind = Session::Pending::Run, .id = id, .until = until}, deadline);
  }

  // Looks for text or a regex match from cursor_ on, first in what the console already holds, then
  // byte by byte as the board runs.
  static Action expect(Session& s, const Json& id, const Json& args) {
    const Json* text = arg(args, "text");
    const Json* regex = arg(args, "regex");
    if (bool(text) == bool(regex))
      throw Error{"BadArgument", "expect needs one of 'text' and 'regex'"};
    if (const Json* port = arg(args, "port"); port && port->asString() != "usart1")
      throw Error{"BadArgument",
                  "the board has one console port, usart1, not '" + port->asString() + "'"};
    Session::Expect e;
    // Both forms are turned into raw bytes, since console_ holds bytes; a regex is therefore
    // matched byte by byte too.
    auto bytes = bytesOfText((text ? text : regex)->asString());
    if (!bytes)
      throw Error{"BadArgument",
                  "console text is bytes: one character per byte, none above U+00FF"};
    // answerExpect() reads the time of the match's last byte, so a match must be at least one byte
    // long.
    if (bytes->empty()) throw Error{"BadArgument", "nothing to expect: the text is empty"};
    e.pattern = *bytes;
    if (regex) {
      try {
        // Compiled once here and shared by pointer, so copying the Expect into the pending command
        // does not compile it again. With multiline, ^ and $ also match at line breaks.
        e.regex = std::make_shared<const std::regex>(
            e.pattern, std::regex::ECMAScript | std::regex::multiline);
      } catch (const std::regex_error& err) {
        throw Error{"BadArgument", std::string("the regex does not compile: ") + err.what()};
      }
    }
    double within = nonNegative(args, "within_ms", -1);
    // Tried before the ended and zero-time checks, so output already received satisfies an expect
    // even after the run is over or with 'within_ms' 0.
    if (auto m = s.match(e)) {
      s.answerExpect(id, m->first, m->second);
      return Action::Stay;
    }
    if (s.ended_) {
      s.replyError(id, s.expectFailed("Ended", e, "the run ended (" + s.ended_->text + ")"));
      return Action::Stay;
    }
    Nanos deadline = later(s.target_.now(), within, 1e6);
    if (deadline == s.target_.now()) {
      s.replyError(id, s.expectFailed("Timeout", e, "not in the console within 0 ms"));
      return Action::Stay;
    }
    return s.await({.kind = Session::Pending::Expect, .id = id, .expect = e}, deadline);
  }

  // Called by the handlers that act on a live board, after their own argument checks in write and
  // touch, so a malformed request is reported as such even once the run has ended.
  static void refuseEnded(Session& s) {
    if (s.ended_) throw Error{"Ended", "the run has ended (" + s.ended_->text + ")"};
  }

  static Action write(Session& s, const Json& id, const Json& args) {
    const Json* data = arg(args, "data");
    const Json* hex = arg(args, "hex");
    if (bool(data) == bool(hex)) throw Error{"BadArgument", "write needs one of 'data' and 'hex'"};
    std::optional<std::string> bytes =
        data ? bytesOfText(data->asString()) : fromHex(hex->asString());
    if (!bytes)
      throw Error{"BadArgument", data ? "console text is bytes: none above U+00FF"
                                      : "'hex' needs pairs of hex digits"};
    double gap = nonNegative(args, "gap_us", 0);
    refuseEnded(s);
    s.target_.type(*bytes, nanosOf(gap, 1e3));
    s.reply(id, Json::Object{{"time_ns", s.target_.now()}, {"bytes", int64_t(bytes->size())}});
    return Action::Stay;
  }

  // Checks the type itself because the points of a 'path' lie inside an array, which the schema
  // does not look into.
  static int coordinate(const Json& v, const char* what) {
    if (!v.isInt() || v.asInt() < 0 || v.asInt() > 4095)
      throw Error{"BadArgument", std::string(what) + " needs an integer from 0 to 4095"};
    return int(v.asInt());
  }

  // Either one press or release now, or a whole stroke scheduled ahead. Scheduling does not move
  // the board: the reply comes at once, and its "until_ns" tells the client how far to run for the
  // stroke to finish.
  static Action touch(Session& s, const Json& id, const Json& args) {
    const Json* path = arg(args, "path");
    const Json* x = arg(args, "x");
    const Json* y = arg(args, "y");
    if (path && (x || y)) throw Error{"BadArgument", "touch takes 'x' and 'y' or a 'path'"};
    if (!path) {
      if (!x || !y) throw Error{"BadArgument", "touch needs 'x' and 'y' (or a 'path')"};
      int px = coordinate(*x, "x"), py = coordinate(*y, "y");
      const Json* down = arg(args, "down");
      refuseEnded(s);
      if (!down || down->asBool())
        s.target_.press(px, py);
      else
        s.target_.release();
      s.reply(id, Json::Object{{"time_ns", s.target_.now()}});
      return Action::Stay;
    }
    struct Point {
      int x, y;
      Nanos at;
    };
    // Points are collected and checked in full before the first one is scheduled, so a bad point
    // late in the path leaves no half stroke on the board.
    std::vector<Point> points;
    Nanos now = s.target_.now();
    for (const Json& p : path->asArray()) {
      if (!p.isArray() || p.asArray().size() != 3 || !p.asArray()[2].isNumber())
        throw Error{"BadArgument", "each point of 'path' is [x, y, ms]"};
      const auto& a = p.asArray();
      double ms = a[2].asNumber();
      // A negative or NaN time becomes -1 and is refused by the next test, as is a time past the
      // clock's range. Equal times pass: 0, 10, 10 is accepted, 0, 10, 5 is not.
      Nanos at = ms >= 0 ? later(now, ms, 1e6) : -1;
      if (at < 0 || at == kNoDeadline || (!points.empty() && at < points.back().at))
        throw Error{"BadArgument", "the times of 'path' start at 0 or later and never go back"};
      points.push_back({coordinate(a[0], "x"), coordinate(a[1], "y"), at});
    }
    if (points.size() < 2)
      throw Error{"BadArgument", "a 'path' has two points or more: it lifts at the last"};
    refuseEnded(s);
    Target& t = s.target_;
    // The last point gives the time of the lift and no press. With times 0, 100 and 200 ms, the
    // finger is placed at 0 and 100 and lifted at 200.
    for (size_t i = 0; i + 1 < points.size(); ++i)
      t.pressAt(points[i].at, points[i].x, points[i].y);
    t.releaseAt(points.back().at);
    s.reply(id, Json::Object{{"time_ns", now}, {"until_ns", points.back().at}});
    return Action::Stay;
  }

  static Action panel(Session& s, const Json& id, const Json& args) {
    std::string format = arg(args, "format") ? arg(args, "format")->asString() : "png";
    if (format == "png") {
      s.reply(id, Json::Object{{"png", base64(s.target_.panelPng())}});
    } else if (format == "raw") {
      s.reply(id, Json::Object{{"raw", base64(s.target_.panelRaw())}});
    } else if (format == "sha256") {
      // The hash covers the raw bytes, not the PNG, so it can be compared with the hash of a
      // decoded "raw" reply.
      s.reply(id, Json::Object{{"sha256", sha256Hex(s.target_.panelRaw())}});
    } else {
      throw Error{"BadArgument", "'format' is png, raw or sha256, not '" + format + "'"};
    }
    return Action::Stay;
  }

  static uint32_t address(const Json& args) {
    int64_t a = arg(args, "addr")->asInt();
    if (a < 0 || a > 0xFFFFFFFFLL) throw Error{"BadArgument", "'addr' is a 32-bit bus address"};
    return uint32_t(a);
  }

  static Action peek(Session& s, const Json& id, const Json& args) {
    uint32_t addr = address(args);
    int64_t len = arg(args, "len") ? arg(args, "len")->asInt() : 4;
    // The sum is taken in 64 bits, so it cannot wrap. The range may end exactly at the top of the
    // address space: 0xFFFFFFFC with 4 bytes passes, with 5 it is refused.
    if (len < 1 || len > kMaxPeek || addr + uint64_t(len) > 0x100000000ULL)
      throw Error{"BadArgument", "'len' is 1 to 65536 bytes within the address space"};
    std::string bytes;
    if (!s.target_.peek(addr, uint32_t(len), bytes))
      throw Error{"Failed", "nothing answers a read there"};
    s.reply(id, Json::Object{{"hex", toHex(bytes)}});
    return Action::Stay;
  }

  static Action poke(Session& s, const Json& id, const Json& args) {
    uint32_t addr = address(args);
    auto bytes = fromHex(arg(args, "hex")->asString());
    if (!bytes || bytes->empty() || bytes->size() > size_t(kMaxPeek) ||
        addr + uint64_t(bytes->size()) > 0x100000000ULL)
      throw Error{"BadArgument", "'hex' is 1 to 65536 bytes in pairs of hex digits"};
    if (!s.target_.poke(addr, *bytes)) throw Error{"Failed", "nothing takes a write there"};
    s.reply(id, Json::Object{{"time_ns", s.target_.now()}});
    return Action::Stay;
  }

  static Action registers(Session& s, const Json& id, const Json&) {
    auto regs = s.target_.registers();
    if (regs.empty())
      throw Error{"Unsupported",
                  "the firmware built for the PC has no emulated core (use --image)"};
    Json::Object out;
    for (const auto& [name, value] : regs) out.emplace(name, value);
    s.reply(id, std::move(out));
    return Action::Stay;
  }

  static Action fault(Session& s, const Json& id, const Json& args) {
    refuseEnded(s);
    if (std::string why = s.target_.armFault(arg(args, "spec")->asString()); !why.empty())
      throw Error{"BadArgument", why};
    s.reply(id, Json::Object{{"time_ns", s.target_.now()}});
    return Action::Stay;
  }

  // A state is the emulated core's: the PC build's firmware is host code.
  static std::string statePath(Session& s, const Json& args) {
    if (!s.target_.image())
      throw Error{"Unsupported",
                  "the firmware built for the PC runs as host code, whose state is not the "
                  "board's to save (use --image)"};
    refuseEnded(s);
    std::string path = arg(args, "path")->asString();
    if (path.empty()) throw Error{"BadArgument", "'path' names the state file"};
    return path;
  }

  static Action saveState(Session& s, const Json& id, const Json& args) {
    std::string path = statePath(s, args);
    // The wait is registered before the target gets the callback, because stateSaved() ignores a
    // result when no save is pending.
    Action resume = s.await({.kind = Session::Pending::SaveState, .id = id}, kNoDeadline);
    std::string why =
        s.target_.saveState(path, [&s](const std::string& error) { s.stateSaved(error); });
    if (!why.empty()) {
      // The target refused and will not call back for this request; a save left pending would make
      // handle() answer the next command with "Busy".
      s.pending_ = {};
      throw Error{"Failed", why};
    }
    return resume;
  }

  // The id is kept in loadId_ rather than in pending_, because the answer to a successful load
  // comes from stateLoaded(). If loadState() returns, the id is dropped again and the failure is
  // answered as an error.
  static Action loadState(Session& s, const Json& id, const Json& args) {
    std::string path = statePath(s, args);
    s.loadId_ = id;
    // On success the board is replaced and this does not return here.
    std::string why = s.target_.loadState(path);
    s.loadId_.reset();
    throw Error{"Failed", why.empty() ? "the state was not loaded" : why};
  }

  // Sends nothing yet: the id is stored and quitDone() answers with the exit status.
  static Action quit(Session& s, const Json& id, const Json&) {
    s.quitId_ = id;
    return Action::Quit;
  }
};

// Built on the first call and kept for the life of the program, so handle() can hold pointers to
// its rows. A new command needs a row here, which also puts it in the greeting and in hello.
const std::vector<Commands::Row>& Commands::table() {
  static const std::vector<Row> rows = {
      {"hello", hello, {}},
      {"time", time, {}},
      {"run", run, {{"ms", Type::Number}, {"until", Type::String}}},
      {"expect",
       expect,
       {{"text", Type::String},
        {"regex", Type::String},
        {"within_ms", Type::Number, true},
        {"port", Type::String}}},
      {"write", write, {{"data", Type::String}, {"hex", Type::String}, {"gap_us", Type::Number}}},
      {"touch",
       touch,
       {{"x", Type::Int}, {"y", Type::Int}, {"down", Type::Bool}, {"path", Type::Array}}},
      {"panel", panel, {{"format", Type::String}}},
      {"peek", peek, {{"addr", Type::Int, true}, {"len", Type::Int}}},
      {"poke", poke, {{"addr", Type::Int, true}, {"hex", Type::String, true}}},
      {"registers", registers, {}},
      {"fault", fault, {{"spec", Type::String, true}}},
      {"save-state", saveState, {{"path", Type::String, true}}},
      {"load-state", loadState, {{"path", Type::String, true}}},
      {"quit", quit, {}},
  };
  return rows;
}

std::vector<std::string> Session::commandNames() {
  std::vector<std::string> names;
  for (const auto& row : Commands::table()) names.emplace_back(row.name);
  return names;
}

// The target is held by reference and must outlive the session.
Session::Session(Target& target, std::function<void(const std::string&)> send, std::string version)
    : target_(target), send_(std::move(send)), version_(std::move(version)) {}

std::string Session::greeting() const {
  Json::Array caps;
  for (const std::string& c : commandNames()) caps.emplace_back(c);
  return Json(Json::Object{{"greeting", Json::Object{{"version", version_},
                                                     {"capabilities", std::move(caps)}}}})
      .dump();
}

// A null id means the client gave none, since handle() refuses an explicit null; the reply then
// has no "id" member.
void Session::reply(const Json& id, Json value) {
  Json::Object o{{"return", std::move(value)}};
  if (!id.isNull()) o.emplace("id", id);
  send_(Json(std::move(o)).dump());
}

// "class" and "desc" are set after the extra members are copied, so they win over extras of the
// same name.
void Session::replyError(const Json& id, const Error& e) {
  Json::Object err = e.extra;
  err["class"] = e.cls;
  err["desc"] = e.desc;
  Json::Object o{{"error", std::move(err)}};
  if (!id.isNull()) o.emplace("id", id);
  send_(Json(std::move(o)).dump());
}

// Carries no id: a client tells an event from an answer by its "event" member.
void Session::event(const std::string& name, Json::Object data) {
  send_(Json(Json::Object{{"event", name}, {"data", std::move(data)}, {"time_ns", target_.now()}})
            .dump());
}

void Session::lineTooLong(size_t limit) {
  replyError(Json(), {"LineTooLong", "a request line is at most " + std::to_string(limit) +
                                         " bytes; this one was dropped"});
}

// Checks run from the outside in: JSON, request members, command name, argument names and types,
// then required arguments. `id` is declared outside the try block so that the catch can echo it;
// an error raised before it is read goes out without one.
Session::Action Session::handle(const std::string& line) {
  Json id;
  try {
    Json request;
    try {
      request = parseJson(line);
    } catch (const JsonError& e) {
      throw Error{"ParseError", std::string("malformed JSON: ") + e.what()};
    }
    if (!request.isObject()) throw Error{"BadRequest", "a request is a JSON object"};
    // Read before the other members are checked, so that their errors can carry the id.
    if (const Json* i = request.find("id")) {
      if (!i->isInt() && !i->isString())
        throw Error{"BadRequest", "'id' is an integer or a string"};
      id = *i;
    }
    for (const auto& [key, v] : request.asObject())
      if (key != "execute" && key != "arguments" && key != "id")
        throw Error{"BadRequest", "a request has no member '" + key + "'"};
    const Json* name = request.find("execute");
    if (!name || !name->isString()) throw Error{"BadRequest", "'execute' names the command"};
    static const Json kNoArguments = Json::Object{};
    const Json* args = request.find("arguments");
    if (!args) args = &kNoArguments;
    if (!args->isObject()) throw Error{"BadRequest", "'arguments' is a JSON object"};
    const Commands::Row* row = nullptr;
    for (const auto& r : Commands::table())
      if (name->asString() == r.name) row = &r;
    if (!row) throw Error{"CommandNotFound", "no command '" + name->asString() + "'"};
    // After this loop and the next, a handler can call asString() or asInt() on a schema argument
    // without testing its type.
    for (const auto& [key, v] : args->asObject()) {
      const Arg* a = nullptr;
      for (const Arg& candidate : row->args)
        if (key == candidate.key) a = &candidate;
      if (!a) throw Error{"BadArgument", std::string(row->name) + " takes no '" + key + "'"};
      if (!hasType(v, a->type))
        throw Error{"BadArgument", "'" + key + "' must be " + typeName(a->type)};
    }
    for (const Arg& a : row->args)
      if (a.required && !args->find(a.key))
        throw Error{"BadArgument", std::string(row->name) + " needs '" + a.key + "'"};
    if (pending_.kind != Pending::None)
      throw Error{"Busy", "a command is still under way"};  // cannot happen: the board runs
    return row->handler(*this, id, *args);
  } catch (const Error& e) {
    replyError(id, e);
    return Action::Stay;
  }
}

// Only records the wait; nothing runs until the handler returns this Resume to the caller of
// handle().
Session::Action Session::await(Pending pending, Nanos deadline) {
  pending_ = std::move(pending);
  deadline_ = deadline;
  return Action::Resume;
}

// Gives the match as offsets into console_, the end one past the last byte. Both kinds of search
// start no earlier than cursor_, so a byte consumed by one expect cannot satisfy the next.
std::optional<std::pair<size_t, size_t>> Session::match(const Expect& e) const {
  if (cursor_ >= console_.size()) return std::nullopt;
  if (!e.regex) {
    size_t at = console_.find(e.pattern, cursor_);
    if (at == std::string::npos) return std::nullopt;
    return std::make_pair(at, at + e.pattern.size());
  }
  std::smatch m;
  // The later of the cursor and the window's start. With 100000 bytes and cursor_ at 1000, the
  // search begins at 100000 - 65536 = 34464.
  size_t start = std::max(cursor_, console_.size() > kRegexSpan ? console_.size() - kRegexSpan : 0);
  auto from = console_.begin() + std::ptrdiff_t(start);
  if (!std::regex_search(from, console_.end(), m, *e.regex) || m.length(0) == 0)
    return std::nullopt;
  size_t at = size_t(m[0].first - console_.begin());
  return std::make_pair(at, at + size_t(m.length(0)));
}

// Needs from < to <= console_.size(). Moves the cursor past the match, and reports when its first
// and last bytes were shown rather than the present time.
void Session::answerExpect(const Json& id, size_t from, size_t to) {
  cursor_ = to;
  reply(id, Json::Object{{"time_ns", shownAt_[to - 1]},
                         {"match", textOfBytes(console_.substr(from, to - from))},
                         {"start_ns", shownAt_[from]}});
}

// Builds the error without sending it. `e` may refer to pending_.expect, so callers must make this
// call before they clear pending_.
Session::Error Session::expectFailed(const std::string& cls, const Expect& e,
                                     const std::string& why) {
  // With 2000 bytes in the console, the tail starts at 1488. It may reach back before the cursor,
  // since it is there to be read and not matched.
  size_t from = console_.size() > kTail ? console_.size() - kTail : 0;
  std::string awaited = (e.regex ? "regex " : "text ") + Json(textOfBytes(e.pattern)).dump();
  return {cls,
          awaited + " " + why + ", at " + number(target_.now()) + " ns of board time",
          {{"time_ns", target_.now()},
           {"awaited", awaited},
           {"tail", textOfBytes(console_.substr(from))}}};
}

// For answers that are a success. The id is copied out first because clearing pending_ destroys
// it.
void Session::pause(Json value) {
  Json id = pending_.id;
  pending_ = {};
  deadline_ = kNoDeadline;
  reply(id, std::move(value));
}

// Takes one byte, then checks whether it ends a line and whether it completes the awaited match.
// The line event goes out first, so a client sees the whole line before the answer that a newline
// triggers.
bool Session::consoleByte(uint8_t byte) {
  console_ += char(byte);
  shownAt_.push_back(target_.now());
  bool stop = false;
  if (byte == '\n') {
    size_t end = console_.size() - 1;
    // Drops the carriage return of a "\r\n" ending: "OK\r\n" gives "OK". The comparison with
    // lineStart_ keeps an empty line from looking at the byte before it.
    if (end > lineStart_ && console_[end - 1] == '\r') --end;
    event("console_line", {{"text", textOfBytes(console_.substr(lineStart_, end - lineStart_))}});
    lineStart_ = console_.size();
    if (pending_.kind == Pending::Run && pending_.until == "console_line") {
      pause(Json::Object{{"time_ns", target_.now()}, {"reason", "console_line"}});
      stop = true;
    }
  }
  if (pending_.kind == Pending::Expect) {
    const Expect& e = pending_.expect;
    // Only a match that ends with this byte can be new.
    bool candidate = e.regex || (console_.size() >= cursor_ + e.pattern.size() &&
                                 console_.compare(console_.size() - e.pattern.size(),
                                                  e.pattern.size(), e.pattern) == 0);
    // The size test above keeps already consumed bytes out: with cursor_ at 10, a 2-byte pattern
    // needs 12 bytes in the console. The suffix comparison spares a search of the console at most
    // bytes; match() then supplies the offsets.
    if (candidate)
      if (auto m = match(e)) {
        Json id = pending_.id;
        // `e` refers into pending_ and must not be used from here on; `m` holds plain offsets and
        // stays valid.
        pending_ = {};
        deadline_ = kNoDeadline;
        answerExpect(id, m->first, m->second);
        stop = true;
      }
  }
  return stop;
}

// Running out of time is a normal result for run, with reason "elapsed", but a "Timeout" error for
// expect.
bool Session::deadlineReached() {
  switch (pending_.kind) {
    case Pending::None:
      return false;
    case Pending::Run:
      pause(Json::Object{{"time_ns", target_.now()}, {"reason", "elapsed"}});
      return true;
    case Pending::SaveState:
      return false;  // it has no deadline
    case Pending::Expect: {
      Json id = pending_.id;
      Error e = expectFailed("Timeout", pending_.expect, "not in the console in time");
      pending_ = {};
      deadline_ = kNoDeadline;
      replyError(id, e);
      return true;
    }
  }
  return false;
}

// The event is sent whatever command is waiting; the answer follows only for a run whose 'until'
// names it.
bool Session::debuggerHalted(const std::string& reason) {
  event("debugger_halt", {{"reason", reason}});
  if (pending_.kind != Pending::Run || pending_.until != "debugger_halt") return false;
  pause(Json::Object{{"time_ns", target_.now()}, {"reason", "debugger_halt"}});
  return true;
}

// Stores the end first, so that later commands can report it, then sends the event, then answers
// what was pending. A run gets a success even if it awaited something else: one waiting for "halt"
// that ends in "fault" gets the reason "fault". An expect or a save gets an "Ended" error.
void Session::ended(const RunEnd& end) {
  ended_ = end;
  event(end.event, {{"text", end.text}, {"status", end.status}});
  if (pending_.kind == Pending::Run) {
    pause(Json::Object{{"time_ns", target_.now()}, {"reason", end.event}, {"ending", end.text}});
  } else if (pending_.kind == Pending::Expect) {
    Json id = pending_.id;
    Error e = expectFailed("Ended", pending_.expect,
                           "not in the console: the run ended (" + end.text + ")");
    pending_ = {};
    replyError(id, e);
  } else if (pending_.kind == Pending::SaveState) {
    Json id = pending_.id;
    pending_ = {};
    replyError(id, {"Ended",
                    "the run ended (" + end.text + ") before the state could be taken",
                    {{"time_ns", target_.now()}}});
  }
  deadline_ = kNoDeadline;
}

// Returns false when no save is waiting, for instance because ended() has already answered it, so
// one request does not get two answers.
bool Session::stateSaved(const std::string& error) {
  if (pending_.kind != Pending::SaveState) return false;
  if (error.empty()) {
    pause(Json::Object{{"time_ns", target_.now()}});
    return true;
  }
  Json id = pending_.id;
  pending_ = {};
  deadline_ = kNoDeadline;
  replyError(id, {"Failed", error, {{"time_ns", target_.now()}}});
  return true;
}

void Session::boardReplaced() {
  // What the old board showed is kept for a failure's tail, but nothing after it matches or
  // starts a line: the new board's timeline begins here.
  cursor_ = lineStart_ = console_.size();
}

// Moves the console marks in any case, and replies only if a load-state command is waiting. The
// time in the reply is asked for after the replacement.
void Session::stateLoaded() {
  boardReplaced();
  if (!loadId_) return;
  Json id = *loadId_;
  loadId_.reset();
  pending_ = {};
  deadline_ = kNoDeadline;
  reply(id, Json::Object{{"time_ns", target_.now()}});
}

// Silent when the run finished without a quit command, since there is no request to answer.
void Session::quitDone(int status) {
  if (quitId_) reply(*quitId_, Json::Object{{"status", status}, {"time_ns", target_.now()}});
}

}  // namespace sim::control
