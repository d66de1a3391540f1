#include <gtest/gtest.h>

#include <string>

#include "sim/core/events.h"
#include "sim/core/state.h"

namespace {

struct Model {
  uint8_t u8 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  bool flag = false;
  double d = 0;
  enum class Mode : uint8_t { A, B, C } mode = Mode::A;
  std::string text;
  std::vector<uint16_t> words;
  std::vector<uint8_t> raw;
  std::array<uint32_t, 3> regs{};
  std::optional<std::pair<int, std::string>> pending;
  void state(sim::StateArchive& a) {
    a(u8, i32, u64, flag, d, mode, text, words, raw, regs, pending);
  }
};

std::vector<uint8_t> saved(Model& m) {
  sim::StateArchive a = sim::StateArchive::saving();
  m.state(a);
  return a.saved();
}

void load(Model& m, const std::vector<uint8_t>& bytes) {
  sim::StateArchive a = sim::StateArchive::loading(bytes.data(), bytes.size(), 1);
  m.state(a);
  a.finish();
}

}  // namespace

TEST(StateArchive, EveryKindOfFieldComesBackAsItWas) {
  Model m{0xA5,      -7,        0x0123456789ABCDEF, true, 2.5, Model::Mode::C, "hello", {1, 0xFFFF},
          {9, 8, 7}, {1, 2, 3}, std::pair{-1, "x"}};
  std::vector<uint8_t> bytes = saved(m);
  // Little-endian at each field's own width, whatever the host.
  EXPECT_EQ(bytes[0], 0xA5);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 1, bytes.begin() + 5),
            (std::vector<uint8_t>{0xF9, 0xFF, 0xFF, 0xFF}));
  Model back;
  load(back, bytes);
  EXPECT_EQ(saved(back), bytes);
  EXPECT_EQ(back.text, "hello");
  EXPECT_EQ(back.words, m.words);
  ASSERT_TRUE(back.pending);
  EXPECT_EQ(back.pending->second, "x");
  // Loading puts an empty optional back as empty.
  Model none;
  Model other = m;
  load(other, saved(none));
  EXPECT_FALSE(other.pending);
  EXPECT_TRUE(other.words.empty());
}

TEST(StateArchive, DamagedSectionsAreRefused) {
  Model m{1, 2, 3, true, 4, Model::Mode::B, "abc", {5}, {6}, {7, 8, 9}, std::nullopt};
  std::vector<uint8_t> bytes = saved(m);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> shorter(bytes.begin(), bytes.end() - 1), longer = bytes, badFlag = bytes,
                                                                huge = bytes;
  longer.push_back(0);
  badFlag[1 + 4 + 8] = 2;                  // the bool
  huge[1 + 4 + 8 + 1 + 8 + 1 + 7] = 0x7F;  // the string's length, top byte
  for (const Case& c :
       {Case{"short", shorter}, Case{"long", longer}, Case{"flag", badFlag}, Case{"count", huge}}) {
    Model back;
    EXPECT_THROW(load(back, c.bytes), sim::StateError) << c.what;
  }
}

TEST(StateSections, EachSectionGoesToItsModelByName) {
  int a = 1, b = 2;
  sim::StateSections saver;
  saver.add("a", 1, [&](sim::StateArchive& s) { s(a); });
  saver.add("b", 2, [&](sim::StateArchive& s) { s(b); });
  std::vector<uint8_t> state = saver.save();

  // Registered in another order, and with a model the state lacks: it keeps what it has.
  int a2 = 0, b2 = 0, c2 = 42;
  sim::StateSections loader;
  loader.add("c", 1, [&](sim::StateArchive& s) { s(c2); });
  loader.add("b", 2, [&](sim::StateArchive& s) { s(b2); });
  loader.add("a", 1, [&](sim::StateArchive& s) { s(a2); });
  loader.load(state);
  EXPECT_EQ(std::tuple(a2, b2, c2), std::tuple(1, 2, 42));

  // A section nobody claims, or newer than its model: refused, with the section named.
  sim::StateSections onlyA;
  onlyA.add("a", 1, [&](sim::StateArchive& s) { s(a2); });
  EXPECT_THROW(onlyA.load(state), sim::StateError);
  sim::StateSections olderB;
  olderB.add("a", 1, [&](sim::StateArchive& s) { s(a2); });
  olderB.add("b", 1, [&](sim::StateArchive& s) { s(b2); });
  try {
    olderB.load(state);
    FAIL();
  } catch (const sim::StateError& e) {
    EXPECT_NE(std::string(e.what()).find("'b'"), std::string::npos) << e.what();
  }
  // The same section twice: refused, though each would load alone.
  sim::StateSections justA;
  justA.add("a", 1, [&](sim::StateArchive& s) { s(a2); });
  std::vector<uint8_t> once = justA.save(), twice = once;
  twice[0] = 2;  // the count
  twice.insert(twice.end(), once.begin() + 4, once.end());
  justA.load(once);
  try {
    justA.load(twice);
    FAIL() << "a state holding 'a' twice was taken";
  } catch (const sim::StateError& e) {
    EXPECT_NE(std::string(e.what()).find("'a' twice"), std::string::npos) << e.what();
  }
  // Cut anywhere inside: refused.
  for (size_t n = 1; n < state.size(); ++n) {
    std::vector<uint8_t> cut(state.begin(), state.begin() + n);
    EXPECT_THROW(loader.load(cut), sim::StateError) << n;
  }
}

// A device's events go into the state with their ids and order; this run's own callbacks stay,
// after the loaded events at the same instant, and the time limit stays first at its instant.
TEST(EventQueueState, DeviceEventsComeBackInTheirOrderAndOwnCallbacksStay) {
  std::string log;
  auto kinds = [&](sim::EventQueue& q) {
    q.kind("dev.x", [&](uint64_t arg) { log += "x" + std::to_string(arg); });
    return q.kind("dev.y", [&](uint64_t arg) { log += "y" + std::to_string(arg); });
  };
  sim::EventQueue q;
  kinds(q);
  q.schedule(30, [&] { log += "own"; });  // not in the state
  q.schedule(20, sim::EventQueue::Kind(0), 1);
  auto dropped = q.schedule(10, sim::EventQueue::Kind(1), 9);
  q.schedule(10, sim::EventQueue::Kind(1), 2);
  q.schedule(20, sim::EventQueue::Kind(0), 3);
  q.cancel(dropped);
  sim::StateArchive out = sim::StateArchive::saving();
  q.state(out);

  sim::EventQueue r;
  r.kind("dev.y", [&](uint64_t arg) { log += "y" + std::to_string(arg); });  // other order
  r.kind("dev.x", [&](uint64_t arg) { log += "x" + std::to_string(arg); });
  r.schedule(5, sim::EventQueue::Kind(0), 7);  // a device event of this run: replaced
  r.schedule(20, [&] { log += "mine"; });
  r.scheduleFirst(20, [&] { log += "limit"; });
  auto mine = r.schedule(25, [&] { log += "gone"; });
  sim::StateArchive in = sim::StateArchive::loading(out.saved().data(), out.saved().size(), 1);
  r.state(in);
  in.finish();
  // Saved again at once: the same bytes (the events in the order they run, the same next id).
  sim::StateArchive back = sim::StateArchive::saving();
  r.state(back);
  EXPECT_EQ(back.saved(), out.saved());
  r.cancel(mine);                               // an own callback's id still cancels it
  r.schedule(20, sim::EventQueue::Kind(1), 4);  // scheduled after the load: after its equals
  while (r.runOneDue(100)) {
  }
  EXPECT_EQ(log, "y2limitx1x3minex4");

  // A state naming a kind this queue lacks is refused.
  sim::EventQueue bare;
  sim::StateArchive again = sim::StateArchive::loading(out.saved().data(), out.saved().size(), 1);
  EXPECT_THROW(bare.state(again), sim::StateError);
}

// A board loads an earlier state of its own (the debugger's history): its own callbacks still
// waiting keep ids that no new callback is given, so a cancel takes the one it names; and they
// use up no device event's id, so the state reached again is the one the earlier state leads to.
TEST(EventQueueState, AnEarlierStateLoadedKeepsOwnIdsApartAndDeviceIdsAsTheyWere) {
  std::string log;
  auto saveOf = [](sim::EventQueue& q) {
    sim::StateArchive out = sim::StateArchive::saving();
    q.state(out);
    return out.saved();
  };
  auto loadInto = [](sim::EventQueue& q, const std::vector<uint8_t>& bytes) {
    sim::StateArchive in = sim::StateArchive::loading(bytes.data(), bytes.size(), 1);
    q.state(in);
    in.finish();
  };
  sim::EventQueue q;
  auto dev = q.kind("dev", [&](uint64_t arg) { log += "d" + std::to_string(arg) + " "; });
  const std::vector<uint8_t> before = saveOf(q);
  for (uint64_t i = 0; i < 20; ++i) q.schedule(i + 1, dev, i);
  while (q.runOneDue(20)) {
  }
  q.schedule(45, [&] { log += "tick "; });
  q.scheduleFirst(50, [&] { log += "limit "; });
  loadInto(q, before);
  for (int i = 0; i < 30; ++i) q.cancel(q.schedule(60, [&] { log += "deadline "; }));
  q.schedule(40, dev, 7);

  // The earlier state taken on by a queue that ran nothing of this run.
  sim::EventQueue fresh;
  auto freshDev = fresh.kind("dev", [](uint64_t) {});
  loadInto(fresh, before);
  fresh.schedule(40, freshDev, 7);
  EXPECT_EQ(saveOf(q), saveOf(fresh));

  while (q.runOneDue(100)) {
  }
  EXPECT_EQ(log,
            "d0 d1 d2 d3 d4 d5 d6 d7 d8 d9 d10 d11 d12 d13 d14 d15 d16 d17 d18 d19 "
            "d7 tick limit ");
  EXPECT_TRUE(q.empty());
}
