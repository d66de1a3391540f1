/*
 * Writes the changes of chosen board probes as a Value Change Dump. Probes report through changed,
 * which puts each change in a heap; flush hands those before the horizon to take in time order,
 * take gathers the values of one picosecond, and settle writes the ones that differ from what the
 * file shows. The calls go in order: construct, open or openStream, start, run, close. Board times
 * are in femtoseconds and file times in picoseconds, hence the divisions by 1000.
 */
#include "app/vcd_recorder.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <set>

#include "app/options.h"

namespace app {

const char* const kVcdLineHelp =
    "  usart1  tx rx\n"
    "  spi3    sck mosi miso nss pen\n"
    "  sdio    ck cmd d0 d1 d2 d3\n"
    "  fsmc    ne4 noe nwe a15 d (16 bits)\n"
    "  gpio    pa0 ... pi15, every pin of ports A to I\n"
    "  core    exception (the active exception number, 9 bits)\n";

namespace {

// The standard heap keeps its greatest element in front, so comparing by "later" puts the earliest
// there. Changes at the same time leave in the order they came, by seq.
bool later(const auto& a, const auto& b) { return a.at != b.at ? a.at > b.at : a.seq > b.seq; }

// Short identifiers from the printable characters, as VCD readers expect them.
std::string identifier(unsigned n) {
  // Counts in base 94 with the lowest digit first: 0 gives "!", 93 gives "~" and 94 gives the two
  // characters '!' and '"'.
  std::string id;
  do {
    id += char('!' + n % 94);
    n /= 94;
  } while (n);
  return id;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // Without a further comma the count is larger than what is left, and substr takes the rest.
    // Empty items are kept, so "a,,b" is refused later as an unknown name.
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

double milliseconds(const std::string& text, const std::string& spec) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The negated comparisons also refuse NaN, for which every ordered comparison is false.
  if (text.empty() || *end != '\0' || !(v >= 0) || !(v <= kMaxBoardSeconds * 1000))
    throw UsageError(
        "--vcd-window needs FROM:TO in board milliseconds, FROM below TO, e.g. "
        "0:250, not '" +
        spec + "'");
  return v;
}

}  // namespace

VcdWindow parseVcdWindow(const std::string& spec) {
  auto colon = spec.find(':');
  // An empty text fails the check in milliseconds, so this call serves to throw the usage message.
  if (colon == std::string::npos) milliseconds("", spec);
  double from = milliseconds(spec.substr(0, colon), spec);
  double to = milliseconds(spec.substr(colon + 1), spec);
  if (!(from < to)) milliseconds("", spec);
  return {sim::fromMillis(from), sim::fromMillis(to)};
}

VcdRecorder::VcdRecorder(sim::Board& board, const std::string& lines, VcdWindow window)
    : board_(board), window_(window) {
  std::set<std::string> groups, names;
  for (sim::Probe* p = board.firstProbe(); p; p = p->next()) {
    groups.insert(p->group());
    names.insert(std::string(p->group()) + "." + p->name());
  }
  std::vector<std::string> wanted = split(lines.empty() ? kVcdDefaultLines : lines);
  for (const auto& w : wanted)
    if (!groups.count(w) && !names.count(w))
      throw UsageError("--vcd-lines: the board has no line or group '" + w +
                       "' (groups and lines:\n" + kVcdLineHelp + "lines as GROUP.LINE, e.g. " +
                       "sdio.cmd)");
  auto chosen = [&](const sim::Probe& p) {
    std::string name = std::string(p.group()) + "." + p.name();
    return std::any_of(wanted.begin(), wanted.end(),
                       [&](const std::string& w) { return w == p.group() || w == name; });
  };
  // In the order the groups were made, each group's lines together.
  std::vector<std::string> order;
  for (sim::Probe* p = board.firstProbe(); p; p = p->next())
    if (chosen(*p) && std::find(order.begin(), order.end(), p->group()) == order.end())
      order.push_back(p->group());
  // Lines of one group must be neighbours, because writeHeader opens a new scope whenever the
  // group changes.
  for (const auto& g : order)
    for (sim::Probe* p = board.firstProbe(); p; p = p->next())
      if (g == p->group() && chosen(*p)) {
        index_[p] = unsigned(lines_.size());
        lines_.push_back({p, identifier(unsigned(lines_.size())), p->value(), p->value()});
      }
}

VcdRecorder::~VcdRecorder() {
  for (auto& l : lines_)
    if (l.probe->listener() == this) l.probe->listen(nullptr);
}

void VcdRecorder::open(const std::string& path) {
  // A large buffer: the lines change at every edge.
  if (!file_.open(path, "VCD file", 1 << 20)) throw UsageError(file_.error());
  f_ = file_.get();
  writeHeader();
}

void VcdRecorder::openStream(std::FILE* f) {
  f_ = f;
  writeHeader();
}

void VcdRecorder::writeHeader() {
  // SOURCE_DATE_EPOCH, when set, makes the file the same on every run.
  std::time_t now = std::time(nullptr);
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) now = std::time_t(std::atoll(epoch));
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
  // Picoseconds: the card clock's half periods (20.8 ns at 24 MHz) and the CPU's cycles land on
  // their own times.
  std::fprintf(
      f_, "$date %s $end\n$version board, the simulated board $end\n$timescale 1 ps $end\n", date);
  const char* group = nullptr;
  for (const auto& l : lines_) {
    if (!group || std::string(group) != l.probe->group()) {
      if (group) std::fputs("$upscope $end\n", f_);
      group = l.probe->group();
      std::fprintf(f_, "$scope module %s $end\n", group);
    }
    unsigned w = l.probe->width();
    if (w == 1)
      std::fprintf(f_, "$var wire 1 %s %s $end\n", l.id.c_str(), l.probe->name());
    else
      std::fprintf(f_, "$var wire %u %s %s [%u:0] $end\n", w, l.id.c_str(), l.probe->name(), w - 1);
  }
  if (group) std::fputs("$upscope $end\n", f_);
  std::fputs("$enddefinitions $end\n", f_);
}

void VcdRecorder::start() {
  started_ = true;
  for (auto& l : lines_) {
    // Read afresh, since the board may have moved on after the constructor took its values.
    l.value = l.written = l.probe->value();
    l.probe->listen(this);
    lookback_ = std::max(lookback_, l.probe->lookback());
  }
}

void VcdRecorder::changed(const sim::Probe& line, sim::Femtos at, uint32_t value) {
  pending_.push_back({at, seq_++, index_.at(&line), value});
  std::push_heap(pending_.begin(), pending_.end(), later<Change, Change>);
  sim::Femtos now = board_.now();
  sim::Femtos horizon = now > lookback_ ? now - lookback_ : 0;
  // With now at 1000, a lookback of 200 and a hold at 700, the horizon is 700 rather than 800.
  for (const auto& [l, t] : holds_) horizon = std::min(horizon, t);
  flush(horizon);
}

void VcdRecorder::hold(const sim::Probe& line, sim::Femtos at) {
  unsigned i = index_.at(&line);
  for (auto& h : holds_)
    if (h.first == i) {
      h.second = std::min(h.second, at);
      return;
    }
  holds_.push_back({i, at});
}

// Only lifts the limit: changes that waited for it go out at the next call of changed or at close.
void VcdRecorder::release(const sim::Probe& line) {
  unsigned i = index_.at(&line);
  std::erase_if(holds_, [i](const auto& h) { return h.first == i; });
}

void VcdRecorder::flush(sim::Femtos horizon) {
  // A change exactly at the horizon stays, as another one at that time may still come.
  while (!pending_.empty() && pending_.front().at < horizon) {
    std::pop_heap(pending_.begin(), pending_.end(), later<Change, Change>);
    Change c = pending_.back();
    pending_.pop_back();
    take(c);
  }
}

void VcdRecorder::take(const Change& c) {
  Line& l = lines_[c.line];
  // What changes within the window's first picosecond is the value it opens with.
  bool opening = !dumped_ && c.at / 1000 == window_.from / 1000;
  // Changes before the window are not written but still update the value, so the dump at its
  // opening is right. With a window from 5000000 fs, a change at 5000400 fs falls in the same
  // picosecond, 5000, and joins that dump.
  if (c.at < window_.from || c.at >= window_.to || opening) {
    l.value = c.value;
    return;
  }
  // Must come before the new value is stored: the dump shows the lines as they stood when the
  // window opened.
  if (!dumped_) dumpVars();
  l.value = c.value;
  uint64_t ps = c.at / 1000;
  if (ps < atPs_) {
    ++late_;
    ps = atPs_;
  }
  if (ps != atPs_) {
    settle();
    atPs_ = ps;
  }
  // Within one picosecond only a line's last value counts: written when the time moves on.
  for (auto& [line, value] : atStamp_)
    if (line == c.line) {
      value = c.value;
      return;
    }
  atStamp_.push_back({c.line, c.value});
}

// The changes of the picosecond atPs_, under its time when any of them is one.
void VcdRecorder::settle() {
  for (auto [line, value] : atStamp_)
    if (value != lines_[line].written) {
      stamp(atPs_);
      put(lines_[line], value);
    }
  atStamp_.clear();
}

void VcdRecorder::stamp(uint64_t ps) {
  // writtenPs_ starts at 0, so stamped_ is needed for a first time of 0 to be written at all.
  if (stamped_ && ps == writtenPs_) return;
  char text[32];
  text[0] = '#';
  auto end = std::to_chars(text + 1, text + sizeof text - 1, ps).ptr;
  *end++ = '\n';
  std::fwrite(text, 1, size_t(end - text), f_);
  writtenPs_ = ps;
  stamped_ = true;
}

// Every line's value as the window opens.
void VcdRecorder::dumpVars() {
  dumped_ = true;
  atPs_ = window_.from / 1000;
  stamp(atPs_);
  std::fputs("$dumpvars\n", f_);
  for (auto& l : lines_) put(l, l.value);
  std::fputs("$end\n", f_);
}

void VcdRecorder::put(Line& l, uint32_t value) {
  l.written = value;
  char text[48];
  char* p = text;
  unsigned w = l.probe->width();
  bool floating = value == sim::Probe::kFloating;
  if (w == 1) {
    *p++ = floating ? 'z' : char('0' + (value & 1));
  } else {
    *p++ = 'b';
    if (floating) {
      *p++ = 'z';
    } else {
      // Leading zeros are dropped, as the format allows: 5 on a 16-bit line becomes "b101", and 0
      // keeps one digit, "b0".
      int top = w - 1;
      while (top > 0 && !((value >> top) & 1)) --top;
      for (int b = top; b >= 0; --b) *p++ = char('0' + ((value >> b) & 1));
    }
    *p++ = ' ';
  }
  std::fwrite(text, 1, size_t(p - text), f_);
  std::fputs(l.id.c_str(), f_);
  std::fputc('\n', f_);
}

std::string VcdRecorder::close() {
  if (!f_) return "";
  for (auto& l : lines_)
    if (l.probe->listener() == this) l.probe->listen(nullptr);
  holds_.clear();
  flush(sim::EventQueue::kNever);
  // The last picosecond is still being gathered, as no later change came to push it out.
  settle();
  // The file runs to the end of the run (or of the window), even when the lines rested.
  sim::Femtos end = std::min(board_.now(), window_.to);
  if (end >= window_.from) {
    // The window opened but no change fell in it: the dump is still due.
    if (!dumped_) dumpVars();
    uint64_t ps = end / 1000;
    // If the last time written is 5000 and the run ended at 9000000 fs, this adds "#9000"; a time
    // already written is not repeated.
    if (ps > writtenPs_) stamp(ps);
  }
  f_ = nullptr;
  return file_.close() ? "" : file_.error();
}

}  // namespace app
