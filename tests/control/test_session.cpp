// The control session against a fake board: the command table's checks, and when the board
// stands again (a match, a deadline, an awaited event, the end of the run).
#include <gtest/gtest.h>

#include <map>

#include "sim/control/session.h"

using sim::control::Json;
using sim::control::Nanos;
using sim::control::parseJson;
using sim::control::Session;

namespace {

// A board that loads state by throwing, as the command's does, to leave the session.
struct Reloaded {};

// Stands in for the board: typing, touches, pokes and state files go into `log`, which tests
// compare as a whole, and the clock moves only when a test sets `time`, shows console text or runs
// the scheduled touches. Where a call returns a text, an empty one means it was accepted.
struct FakeBoard : sim::control::Target {
  Nanos time = 0;
  bool isImage = false;
  std::function<void(const std::string&)> stateDone;  // a save-state waiting for its point
  std::vector<std::string> log;                       // what the session did to the board
  std::multimap<Nanos, std::function<void()>> scheduled;
  Nanos now() override { return time; }
  bool image() override { return isImage; }
  void type(const std::string& bytes, Nanos gap) override {
    log.push_back("type " + bytes + " gap " + std::to_string(gap));
  }
  // The time is read when the press happens, so one scheduled by pressAt() logs the moment
  // runScheduled() gives it, not the moment of the request.
  void press(int x, int y) override {
    log.push_back("press " + std::to_string(x) + "," + std::to_string(y) + " at " +
                  std::to_string(time));
  }
  void release() override { log.push_back("release at " + std::to_string(time)); }
  void pressAt(Nanos t, int x, int y) override {
    scheduled.emplace(t, [this, x, y] { press(x, y); });
  }
  void releaseAt(Nanos t) override {
    scheduled.emplace(t, [this] { release(); });
  }
  std::string panelRaw() override { return "abc"; }
  std::string panelPng() override { return "png"; }
  // Addresses from 0x1000 on are refused. Each byte read is the low byte of `addr`, so a read at
  // 10 gives 0a throughout.
  bool peek(uint32_t addr, uint32_t length, std::string& bytes) override {
    if (addr >= 0x1000) return false;
    bytes.assign(length, char(addr));
    return true;
  }
  // Logged before the range check, so even a refused poke leaves a trace for a test that expects
  // the board untouched.
  bool poke(uint32_t addr, const std::string& bytes) override {
    log.push_back("poke " + std::to_string(addr) + " " + std::to_string(bytes.size()));
    return addr < 0x1000;
  }
  std::vector<std::pair<std::string, uint32_t>> registers() override { return {}; }
  std::string armFault(const std::string& spec) override {
    return spec == "cmd17:crc@2" ? "" : "not a fault: '" + spec + "'";
  }
  // There are two ways to fail: a returned text refuses at once and `done` is dropped, while an
  // empty return keeps `done`, which may later report a failure of its own.
  std::string saveState(const std::string& path,
                        std::function<void(const std::string&)> done) override {
    log.push_back("save " + path);
    if (path == "/nowhere") return "cannot write there";
    stateDone = std::move(done);
    return "";
  }
  // Returns only on failure. Success leaves by the exception, which passes through
  // Session::handle() and up to the test.
  std::string loadState(const std::string& path) override {
    log.push_back("load " + path);
    if (path == "good.state") throw Reloaded{};
    return "it is truncated";
  }
  // Moves the clock to each entry's time before running it, and leaves it at the last one.
  void runScheduled() {
    for (auto& [t, fn] : scheduled) {
      time = t;
      fn();
    }
    scheduled.clear();
  }
};

struct SessionTest : ::testing::Test {
  FakeBoard board;
  std::vector<std::string> sent;
  // Declared last because members are built in order: the session takes the board and a callback
  // that writes to `sent`.
  Session session{board, [this](const std::string& l) { sent.push_back(l); }, "1"};

  Session::Action ask(const std::string& line) {
    sent.clear();
    return session.handle(line);
  }
  // The console shows `text`, one byte every `step` ns from now; the board pauses where the
  // session says so.
  size_t show(const std::string& text, Nanos step) {
    for (size_t i = 0; i < text.size(); ++i) {
      board.time += step;
      if (session.consoleByte(uint8_t(text[i]))) return i + 1;
    }
    return text.size();
  }
  Json last() { return parseJson(sent.back()); }
};

TEST_F(SessionTest, BadRequestsAreAnsweredWithTheirErrorClass) {
  // `isImage` is false here, which makes save-state and load-state Unsupported when their
  // arguments are good; bad arguments are reported first, as BadArgument. A peek of 8 bytes at
  // 4294967292 would end past 2^32, so it is an argument error, while 8192 is a proper address
  // that the fake board refuses, hence Failed.
  const char* cases[][2] = {
      {"{", "ParseError"},
      {"[1]", "BadRequest"},
      {R"({"execute":"run","id":[1]})", "BadRequest"},
      {R"({"execute":7})", "BadRequest"},
      {R"({"execute":"run","arguments":[]})", "BadRequest"},
      {R"({"execute":"run","extra":1})", "BadRequest"},
      {R"({"execute":"launch"})", "CommandNotFound"},
      {R"({"execute":"run","arguments":{"ms":"5"}})", "BadArgument"},
      {R"({"execute":"run","arguments":{"ms":-1}})", "BadArgument"},
      {R"({"execute":"run","arguments":{}})", "BadArgument"},
      {R"({"execute":"run","arguments":{"until":"lunch"}})", "BadArgument"},
      {R"({"execute":"run","arguments":{"seconds":1}})", "BadArgument"},
      {R"({"execute":"expect","arguments":{"text":"x"}})", "BadArgument"},
      {R"({"execute":"expect","arguments":{"text":"x","regex":"y","within_ms":1}})", "BadArgument"},
      {R"({"execute":"expect","arguments":{"regex":"(","within_ms":1}})", "BadArgument"},
      {R"({"execute":"expect","arguments":{"text":"\u4e2d","within_ms":1}})", "BadArgument"},
      {R"({"execute":"expect","arguments":{"text":"x","within_ms":1,"port":"usart2"}})",
       "BadArgument"},
      {R"({"execute":"write","arguments":{"hex":"abc"}})", "BadArgument"},
      {R"({"execute":"touch","arguments":{"x":1}})", "BadArgument"},
      {R"({"execute":"touch","arguments":{"x":1,"y":4096}})", "BadArgument"},
      {R"({"execute":"touch","arguments":{"path":[[1,2,0]]}})", "BadArgument"},
      {R"({"execute":"touch","arguments":{"path":[[1,2,5],[3,4,1]]}})", "BadArgument"},
      {R"({"execute":"panel","arguments":{"format":"gif"}})", "BadArgument"},
      {R"({"execute":"peek","arguments":{"addr":4294967296}})", "BadArgument"},
      {R"({"execute":"peek","arguments":{"addr":4294967292,"len":8}})", "BadArgument"},
      {R"({"execute":"peek","arguments":{"addr":8192}})", "Failed"},
      {R"({"execute":"poke","arguments":{"addr":0,"hex":""}})", "BadArgument"},
      {R"({"execute":"registers"})", "Unsupported"},
      {R"({"execute":"save-state","arguments":{"path":"s"}})", "Unsupported"},
      {R"({"execute":"load-state","arguments":{"path":"s"}})", "Unsupported"},
      {R"({"execute":"save-state"})", "BadArgument"},
      {R"({"execute":"load-state","arguments":{"path":1}})", "BadArgument"},
      {R"({"execute":"fault","arguments":{"spec":"cmd99:melt"}})", "BadArgument"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ask(c[0]), Session::Action::Stay) << c[0];
    ASSERT_EQ(sent.size(), 1u) << c[0];
    Json reply = last();
    const Json* error = reply.find("error");
    ASSERT_TRUE(error) << c[0] << " -> " << sent.back();
    EXPECT_EQ(error->find("class")->asString(), c[1]) << c[0] << " -> " << sent.back();
  }
  EXPECT_TRUE(board.log.empty());
  // The id comes back, whatever the error.
  ask(R"({"execute":"launch","id":"a7"})");
  EXPECT_EQ(last().find("id")->asString(), "a7");
}

TEST_F(SessionTest, ExpectPausesAtTheByteThatCompletesTheMatchAndGoesOnFromThere) {
  board.time = 1000;
  ASSERT_EQ(ask(R"({"execute":"expect","arguments":{"text":"ok\r\n","within_ms":1},"id":1})"),
            Session::Action::Resume);
  // within_ms counts from the board's time at the request: 1 ms is 1'000'000 ns on top of 1000.
  EXPECT_EQ(session.deadline(), 1000 + 1'000'000);
  EXPECT_EQ(show("not ok\r\nok\r\nmore", 100), 8u);  // paused on the first "\n"
  // Bytes come 100 ns apart from 1000: the "o" that starts the match at the fifth byte is at 1500,
  // and the "\n" that completes it, the eighth, is at 1800.
  EXPECT_EQ(sent.back(), R"({"id":1,"return":{"match":"ok\r\n","start_ns":1500,"time_ns":1800}})");
  // The same text again: only a later one counts.
  ASSERT_EQ(ask(R"({"execute":"expect","arguments":{"text":"ok","within_ms":1},"id":2})"),
            Session::Action::Resume);
  EXPECT_EQ(show("ok", 100), 2u);
  EXPECT_EQ(last().find("return")->find("time_ns")->asInt(), 2000);
  // Already shown: answered at once, with the time it came.
  session.consoleByte('x');
  ask(R"({"execute":"expect","arguments":{"regex":"[a-z]","within_ms":0},"id":3})");
  EXPECT_EQ(sent.back(), R"({"id":3,"return":{"match":"x","start_ns":2000,"time_ns":2000}})");
}

TEST_F(SessionTest, ExpectTimesOutAtItsDeadlineWithTheTailAndTheBoardTime) {
  show("boot\r\nready\r\n", 10);
  ASSERT_EQ(ask(R"({"execute":"expect","arguments":{"regex":"^go","within_ms":0.5},"id":4})"),
            Session::Action::Resume);
  // The thirteen bytes shown above, 10 ns each, put the board at 130.
  EXPECT_EQ(session.deadline(), 130 + 500'000);
  // Five is the full length and would also come from a pause on the last "o"; the Timeout reply
  // below is what proves that nothing matched.
  EXPECT_EQ(show("no go", 10), 5u);  // not at a line's start
  board.time = session.deadline();
  EXPECT_TRUE(session.deadlineReached());
  EXPECT_EQ(sent.back(),
            R"({"error":{"awaited":"regex \"^go\"","class":"Timeout","desc":"regex \"^go\" not in )"
            R"(the console in time, at 500130 ns of board time","tail":"boot\r\nready\r\nno go",)"
            R"("time_ns":500130},"id":4})");
  EXPECT_FALSE(session.deadlineReached());  // nothing waits any more
}

TEST_F(SessionTest, RunStopsAtItsDeadlineAtAnAwaitedEventOrAtTheEnd) {
  ASSERT_EQ(ask(R"({"execute":"run","arguments":{"ms":2},"id":1})"), Session::Action::Resume);
  EXPECT_EQ(session.deadline(), 2'000'000);
  // The board stops 18 ns past the deadline; the reply gives the time it really stands at, not the
  // one asked for.
  board.time = 2'000'018;
  EXPECT_TRUE(session.deadlineReached());
  EXPECT_EQ(sent.back(), R"({"id":1,"return":{"reason":"elapsed","time_ns":2000018}})");

  ASSERT_EQ(ask(R"({"execute":"run","arguments":{"until":"console_line"},"id":2})"),
            Session::Action::Resume);
  EXPECT_EQ(session.deadline(), sim::control::kNoDeadline);
  // Pauses at the "\n" of the first line, the third byte: 3 * 5 ns on top of 2000018 gives
  // 2000033.
  EXPECT_EQ(show("a\r\nb\r\n", 5), 3u);
  // The event goes out before the reply that it causes, and its text leaves out the line ending.
  EXPECT_EQ(sent[0], R"({"data":{"text":"a"},"event":"console_line","time_ns":2000033})");
  EXPECT_EQ(sent[1], R"({"id":2,"return":{"reason":"console_line","time_ns":2000033}})");

  ASSERT_EQ(ask(R"({"execute":"run","arguments":{"until":"console_line","ms":1},"id":3})"),
            Session::Action::Resume);
  // Neither a line nor the deadline has come; the end itself answers the waiting run, with the
  // ending's kind as the reason and its text as `ending`.
  session.ended({"fault", "halted in HardFault_Handler", 3});
  EXPECT_EQ(sent[0], R"({"data":{"status":3,"text":"halted in HardFault_Handler"},"event":"fault",)"
                     R"("time_ns":2000033})");
  EXPECT_EQ(sent[1], R"({"id":3,"return":{"ending":"halted in HardFault_Handler","reason":"fault",)"
                     R"("time_ns":2000033}})");
  // After the end the board stands for good: run answers at once, typing is refused.
  EXPECT_EQ(ask(R"({"execute":"run","arguments":{"ms":5},"id":4})"), Session::Action::Stay);
  EXPECT_EQ(last().find("return")->find("reason")->asString(), "fault");
  ask(R"({"execute":"write","arguments":{"data":"x"},"id":5})");
  EXPECT_EQ(last().find("error")->find("class")->asString(), "Ended");
  // quit only tells the caller to stop; its reply comes from quitDone(), which adds the status
  // under the id kept from the request.
  EXPECT_EQ(ask(R"({"execute":"quit","id":6})"), Session::Action::Quit);
  session.quitDone(3);
  EXPECT_EQ(sent.back(), R"({"id":6,"return":{"status":3,"time_ns":2000033}})");
}

TEST_F(SessionTest, WriteTouchPeekPokeAndFaultReachTheBoard) {
  board.time = 50;
  ask(R"({"execute":"write","arguments":{"data":"A\u00ff","gap_us":2.5}})");
  ask(R"({"execute":"write","arguments":{"hex":"4142"}})");
  ask(R"({"execute":"touch","arguments":{"x":120,"y":80}})");
  ask(R"({"execute":"touch","arguments":{"x":120,"y":80,"down":false}})");
  // The third number is milliseconds from now: 0, 0.5 and 1 give 50, 500050 and 1000050. The last
  // point lifts the finger there instead of pressing at 5,6, and its time is until_ns.
  ask(R"({"execute":"touch","arguments":{"path":[[1,2,0],[3,4,0.5],[5,6,1]]}})");
  EXPECT_EQ(sent.back(), R"({"return":{"time_ns":50,"until_ns":1000050}})");
  // Has to come before the poke, or the log would show the poke ahead of the path's touches.
  board.runScheduled();
  ask(R"({"execute":"poke","arguments":{"addr":16,"hex":"0102"}})");
  EXPECT_EQ(board.log,
            (std::vector<std::string>{"type A\xFF gap 2500", "type AB gap 0", "press 120,80 at 50",
                                      "release at 50", "press 1,2 at 50", "press 3,4 at 500050",
                                      "release at 1000050", "poke 16 2"}));
  ask(R"({"execute":"peek","arguments":{"addr":10,"len":3}})");
  EXPECT_EQ(last().find("return")->find("hex")->asString(), "0a0a0a");
  ask(R"({"execute":"panel","arguments":{"format":"sha256"}})");
  EXPECT_EQ(last().find("return")->find("sha256")->asString(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ask(R"({"execute":"fault","arguments":{"spec":"cmd17:crc@2"}})");
  EXPECT_TRUE(last().find("return"));
}

// A save-state lets the board move to where the core can be saved and answers there; a
// load-state that fails leaves the board, one that succeeds is answered once the loaded board
// stands.
TEST_F(SessionTest, StatesAreTakenWhereTheBoardGetsToAndLoadedInItsPlace) {
  board.isImage = true;
  board.time = 70;
  // An empty path is refused before the board is asked, so the log at the end holds no save for
  // it; "/nowhere" gets that far, and the board's own text becomes the reply's desc.
  EXPECT_EQ(ask(R"({"execute":"save-state","arguments":{"path":""},"id":1})"),
            Session::Action::Stay);
  EXPECT_EQ(last().find("error")->find("class")->asString(), "BadArgument");
  EXPECT_EQ(ask(R"({"execute":"save-state","arguments":{"path":"/nowhere"},"id":2})"),
            Session::Action::Stay);
  EXPECT_EQ(sent.back(), R"({"error":{"class":"Failed","desc":"cannot write there"},"id":2})");

  ASSERT_EQ(ask(R"({"execute":"save-state","arguments":{"path":"a.state"},"id":3})"),
            Session::Action::Resume);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(session.deadline(), sim::control::kNoDeadline);
  EXPECT_EQ(show("x", 5), 1u) << "console bytes do not answer it";
  EXPECT_FALSE(session.deadlineReached());
  board.time = 90;
  sent.clear();
  // The callback sends the reply, with the time the board has reached by then, 90, and not the 70
  // of the request.
  board.stateDone("");
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"id":3,"return":{"time_ns":90}})"}));

  ASSERT_EQ(ask(R"({"execute":"save-state","arguments":{"path":"b.state"},"id":4})"),
            Session::Action::Resume);
  board.stateDone("the firmware has halted");
  EXPECT_EQ(sent.back(), R"({"error":{"class":"Failed","desc":"the firmware has halted",)"
                         R"("time_ns":90},"id":4})");

  EXPECT_EQ(ask(R"({"execute":"load-state","arguments":{"path":"bad.state"},"id":5})"),
            Session::Action::Stay);
  EXPECT_EQ(sent.back(), R"({"error":{"class":"Failed","desc":"it is truncated"},"id":5})");
  // No reply goes out while the exception leaves the session; the id is kept until stateLoaded()
  // answers, at the loaded board's time even though that is earlier.
  EXPECT_THROW(ask(R"({"execute":"load-state","arguments":{"path":"good.state"},"id":6})"),
               Reloaded);
  EXPECT_TRUE(sent.empty());
  board.time = 40;  // the state's time
  session.stateLoaded();
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"id":6,"return":{"time_ns":40}})"}));

  // The run ends before the state's point: the client is told.
  ASSERT_EQ(ask(R"({"execute":"save-state","arguments":{"path":"c.state"},"id":7})"),
            Session::Action::Resume);
  // ended() itself answers the pending save with Ended. A later save is refused the same way
  // without reaching the board, so "d.state" is absent from the log.
  session.ended({"main_returned", "main returned", 0});
  EXPECT_EQ(parseJson(sent.back()).find("error")->find("class")->asString(), "Ended");
  ask(R"({"execute":"save-state","arguments":{"path":"d.state"},"id":8})");
  EXPECT_EQ(last().find("error")->find("class")->asString(), "Ended");
  EXPECT_EQ(board.log,
            (std::vector<std::string>{"save /nowhere", "save a.state", "save b.state",
                                      "load bad.state", "load good.state", "save c.state"}));
}

// After a load (or a debugger's reset) the old board's text neither answers an expect nor
// begins the new board's first line.
TEST(SessionReplaced, TheNewBoardsConsoleStartsAfterWhatTheOldOneShowed) {
  for (bool byLoad : {true, false}) {
    SCOPED_TRACE(byLoad ? "load-state" : "reset");
    FakeBoard board;
    board.isImage = true;
    std::vector<std::string> sent;
    Session session{board, [&sent](const std::string& l) { sent.push_back(l); }, "1"};
    // Leaves a full match for the later expect and an unfinished line, "hal", with times up to 70.
    for (char c : std::string("ok\r\nhal")) {
      board.time += 10;
      session.consoleByte(uint8_t(c));
    }
    if (byLoad) {
      EXPECT_THROW(
          session.handle(R"({"execute":"load-state","arguments":{"path":"good.state"},"id":1})"),
          Reloaded);
      board.time = 40;  // the state's time, before the old board's last bytes
      session.stateLoaded();
    } else {
      board.time = 0;
      session.boardReplaced();
    }
    sent.clear();
    ASSERT_EQ(
        session.handle(R"({"execute":"expect","arguments":{"text":"ok","within_ms":1},"id":2})"),
        Session::Action::Resume);
    EXPECT_TRUE(sent.empty());
    Nanos from = board.time;
    std::vector<bool> paused;
    // All six bytes are fed even after the pause, so that the line can finish. The "o" is third
    // and the "k" fourth, hence from + 30, from + 40 and a pause only there; the line event reads
    // "f ok", not "half ok".
    for (char c : std::string("f ok\r\n")) {
      board.time += 10;
      paused.push_back(session.consoleByte(uint8_t(c)));
    }
    EXPECT_EQ(paused, (std::vector<bool>{false, false, false, true, false, false}));
    EXPECT_EQ(sent,
              (std::vector<std::string>{
                  R"({"id":2,"return":{"match":"ok","start_ns":)" + std::to_string(from + 30) +
                      R"(,"time_ns":)" + std::to_string(from + 40) + "}}",
                  R"({"data":{"text":"f ok"},"event":"console_line","time_ns":)" +
                      std::to_string(from + 60) + "}"}));
  }
}

TEST(ConsoleText, BytesTravelOneCharacterEach) {
  // The loop covers zero, quotes and control characters, so the trip through dump() and
  // parseJson() tests the escaping too. A character above U+00FF stands for no byte, and
  // bytesOfText() gives no value for it.
  std::string all;
  for (int b = 0; b < 256; ++b) all += char(b);
  std::string text = sim::control::textOfBytes(all);
  EXPECT_EQ(sim::control::bytesOfText(text), all);
  EXPECT_EQ(parseJson(Json(text).dump()).asString(), text);
  EXPECT_FALSE(sim::control::bytesOfText("\xE4\xB8\xAD"));
}

}  // namespace
