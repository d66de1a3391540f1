/*
 * Turns probe reports into the calls that write a VCD file. The constructor resolves the selection
 * into sources (probes) and lines (file variables); open() writes the header, start() attaches to
 * the probes, finish() detaches and closes, in that order. In between, changed() puts a report on
 * a time-ordered heap, flush() hands over what lies before a horizon, take() folds it into the
 * lines' values, and settle() writes a picosecond's results once time moves past it. A line's
 * index in lines_ is also its variable number in the writer, so the two orders must stay the same.
 */
#include "sim/record/vcd_recorder.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace sim::record {

namespace {

// The standard heap functions keep the greatest element in front, so this reversed order puts the
// earliest change there. Equal times fall back to seq, so reports of one instant leave in the
// order they came.
bool later(const auto& a, const auto& b) { return a.at != b.at ? a.at > b.at : a.seq > b.seq; }

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // Without a further comma the count wraps to a huge number, which substr() cuts to the rest of
    // the text. An empty item is kept: "a,,b" gives "a", "" and "b".
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// "d15" names bit 15 of a line "d" of more bits than that; -1 otherwise.
int bitOf(const Probe& p, const std::string& name) {
  std::string base = p.name();
  if (p.width() == 1 || name.size() <= base.size() || name.compare(0, base.size(), base) != 0)
    return -1;
  std::string digits = name.substr(base.size());
  // At most two digits keeps std::stoi() far from overflow, and refusing a leading zero gives a
  // bit one spelling: on a 16-bit "d", "d7" is bit 7, while "d07" and "d16" give -1.
  if (digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos ||
      (digits.size() > 1 && digits[0] == '0'))
    return -1;
  int bit = std::stoi(digits);
  return bit < int(p.width()) ? bit : -1;
}

// SOURCE_DATE_EPOCH, when set, makes the file the same on every run.
std::string date() {
  std::time_t now = std::time(nullptr);
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) now = std::time_t(std::atoll(epoch));
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
  return text;
}

}  // namespace

std::string lineList(const Board& board) {
  std::vector<std::string> groups;
  for (Probe* p = board.firstProbe(); p; p = p->next())
    if (std::find(groups.begin(), groups.end(), p->group()) == groups.end())
      groups.push_back(p->group());
  std::string text;
  for (const auto& g : groups) {
    std::vector<const Probe*> members;
    for (Probe* p = board.firstProbe(); p; p = p->next())
      if (g == p->group()) members.push_back(p);
    std::string row = "  " + g;
    // Pads to column 10 but leaves at least one space: a row of 6 characters grows to 10, one of
    // 12 to 13.
    row.resize(std::max(row.size() + 1, size_t(10)), ' ');
    auto named = [](const Probe& p) {
      std::string name = p.name();
      if (p.width() > 1) name += " (" + std::to_string(p.width()) + " bits)";
      return name;
    };
    if (members.size() > 16) {
      row += named(*members.front()) + " ... " + named(*members.back()) + " (" +
             std::to_string(members.size()) + " lines)";
    } else {
      for (size_t i = 0; i < members.size(); ++i) row += (i ? " " : "") + named(*members[i]);
    }
    text += row + "\n";
  }
  return text;
}

VcdRecorder::VcdRecorder(Board& board, const std::string& lines, Window window)
    : board_(board), window_(window) {
  // What each probe is recorded as: its whole value, and which of its bits.
  struct Choice {
    bool whole = false;
    uint32_t bits = 0;
  };
  // Items add up rather than replace one another: "fsmc.d,fsmc.d3" records the whole value and bit
  // 3 as two lines, while naming the same line twice records it once.
  std::unordered_map<const Probe*, Choice> chosen;
  for (const std::string& w : split(lines.empty() ? kDefaultLines : lines)) {
    bool matched = false;
    const bool asBits = w.size() > 5 && w.compare(w.size() - 5, 5, ":bits") == 0;
    const std::string group = asBits ? w.substr(0, w.size() - 5) : w;
    for (Probe* p = board.firstProbe(); p; p = p->next()) {
      std::string prefix = std::string(p->group()) + ".";
      Choice& c = chosen[p];
      if (group == p->group()) {
        // A 16-bit line gets the mask 0xFFFF. The shift needs a width below 32. A one-bit line in
        // a :bits group is recorded whole, so it keeps its plain name.
        if (asBits && p->width() > 1)
          c.bits = (1u << p->width()) - 1;
        else
          c.whole = true;
        matched = true;
      } else if (!asBits && w.rfind(prefix, 0) == 0) {
        std::string name = w.substr(prefix.size());
        if (name == p->name()) {
          c.whole = matched = true;
        } else if (int bit = bitOf(*p, name); bit >= 0) {
          c.bits |= 1u << bit;
          matched = true;
        }
      }
    }
    // Thrown before any probe has been given this listener, so a failed construction leaves
    // nothing attached to the board.
    if (!matched) throw LineError("the board has no line or group '" + w + "'");
  }
  // In the order the groups were made, each group's lines together.
  std::vector<std::string> order;
  for (Probe* p = board.firstProbe(); p; p = p->next()) {
    const Choice& c = chosen[p];
    if ((c.whole || c.bits) && std::find(order.begin(), order.end(), p->group()) == order.end())
      order.push_back(p->group());
  }
  for (const auto& g : order)
    for (Probe* p = board.firstProbe(); p; p = p->next()) {
      const Choice& c = chosen[p];
      if (g != p->group() || !(c.whole || c.bits)) continue;
      unsigned s = unsigned(sources_.size());
      index_[p] = s;
      // The probe's lines are appended in one run, the whole value first and then bits upward, so
      // first and count are enough to find them when a change arrives.
      sources_.push_back({p, unsigned(lines_.size()), 0});
      if (c.whole) lines_.push_back({s, -1, 0});
      for (unsigned b = 0; b < p->width(); ++b)
        if ((c.bits >> b) & 1) lines_.push_back({s, int(b), 0});
      sources_.back().count = unsigned(lines_.size()) - sources_.back().first;
      for (unsigned i = sources_.back().first; i < lines_.size(); ++i)
        lines_[i].value = lineValue(lines_[i], p->value());
    }
}

VcdRecorder::~VcdRecorder() {
  // Another listener may have taken the probe since start(); that one is left in place.
  for (auto& s : sources_)
    if (s.probe->listener() == this) s.probe->listen(nullptr);
}

uint32_t VcdRecorder::lineValue(const Line& l, uint32_t value) const {
  // Floating is tested before the shift because its value is all ones: a bit taken from it would
  // read as a driven 1.
  if (l.bit < 0 || value == Probe::kFloating) return value;
  return (value >> l.bit) & 1;
}

void VcdRecorder::open(Output& out) {
  // One variable per line, in the order of lines_, since later writes pass the line index as the
  // variable number. Bit 3 of "d" becomes the one-bit variable "d3".
  std::vector<VcdWriter::Var> vars;
  for (const Line& l : lines_) {
    const Probe& p = *sources_[l.source].probe;
    if (l.bit < 0)
      vars.push_back({p.group(), p.name(), p.width()});
    else
      vars.push_back({p.group(), p.name() + std::to_string(l.bit), 1});
  }
  writer_ = std::make_unique<VcdWriter>(out, std::move(vars), date());
  writer_->header();
}

void VcdRecorder::start() {
  for (auto& s : sources_) {
    // The values are read again because the probes may have moved since construction, and a change
    // made before listen() is not reported here.
    for (unsigned i = s.first; i < s.first + s.count; ++i)
      lines_[i].value = lineValue(lines_[i], s.probe->value());
    s.probe->listen(this);
    lookback_ = std::max(lookback_, s.probe->lookback());
  }
}

void VcdRecorder::changed(const Probe& line, Femtos at, uint32_t value) {
  pending_.push_back({at, seq_++, index_.at(&line), value});
  std::push_heap(pending_.begin(), pending_.end(), later<Change, Change>);
  Femtos now = board_.now();
  // With now at 5000 and a lookback of 2000 the horizon is 3000; a hold at 2500 pulls it back to
  // 2500. Early in the run it stays at 0 instead of going below.
  Femtos horizon = now > lookback_ ? now - lookback_ : 0;
  for (const auto& [s, t] : holds_) horizon = std::min(horizon, t);
  flush(horizon);
}

void VcdRecorder::hold(const Probe& line, Femtos at) {
  unsigned s = index_.at(&line);
  // One entry per source, keeping the earliest time, so a single release() lifts however many
  // holds the line placed.
  for (auto& h : holds_)
    if (h.first == s) {
      h.second = std::min(h.second, at);
      return;
    }
  holds_.push_back({s, at});
}

void VcdRecorder::release(const Probe& line) {
  unsigned s = index_.at(&line);
  // Nothing is flushed here; the changes this hold kept back go out with the next changed() or
  // with finish().
  std::erase_if(holds_, [s](const auto& h) { return h.first == s; });
}

void VcdRecorder::flush(Femtos horizon) {
  // Strictly earlier: a change exactly at the horizon waits, because another report for that same
  // time can still arrive.
  while (!pending_.empty() && pending_.front().at < horizon) {
    std::pop_heap(pending_.begin(), pending_.end(), later<Change, Change>);
    Change c = pending_.back();
    pending_.pop_back();
    take(c);
  }
}

void VcdRecorder::take(const Change& c) {
  const Source& s = sources_[c.source];
  // What changes within the window's first picosecond is the value it opens with.
  bool opening = !dumped_ && c.at / 1000 == window_.from / 1000;
  // A change before the window, or in its opening picosecond, updates the lines' values without
  // being written, so that dumpVars() can open the file with them. With a window from 5500 fs, a
  // change at 5700 fs falls in picosecond 5 and counts as opening.
  if (c.at < window_.from || c.at >= window_.to || c.at > end_ || opening) {
    for (unsigned i = s.first; i < s.first + s.count; ++i)
      lines_[i].value = lineValue(lines_[i], c.value);
    return;
  }
  // This must come before the change is applied below, so that the opening values are those from
  // before it.
  if (!dumped_) dumpVars();
  uint64_t ps = c.at / 1000;
  // The writer refuses to go back in time, so a late change is moved to the current picosecond and
  // counted.
  if (ps < atPs_) {
    ++moved_;
    ps = atPs_;
  }
  // settle() writes under atPs_, so the gathered values must go out before it advances.
  if (ps != atPs_) {
    settle();
    atPs_ = ps;
  }
  for (unsigned i = s.first; i < s.first + s.count; ++i) {
    uint32_t value = lines_[i].value = lineValue(lines_[i], c.value);
    // Within one picosecond only a line's last value counts: written when the time moves on.
    auto same =
        std::find_if(atStamp_.begin(), atStamp_.end(), [i](const auto& a) { return a.first == i; });
    if (same != atStamp_.end())
      same->second = value;
    else
      atStamp_.push_back({i, value});
  }
}

// The changes of the picosecond atPs_, under its time when any of them is one.
void VcdRecorder::settle() {
  // The writer skips a value it already shows, so a line going 0, 1, 0 within one picosecond
  // leaves no trace.
  for (auto [line, value] : atStamp_) writer_->change(atPs_, line, value);
  atStamp_.clear();
}

// Every line's value as the window opens.
void VcdRecorder::dumpVars() {
  dumped_ = true;
  // The opening stamp is the window's start, not the time of the change that triggered it.
  atPs_ = window_.from / 1000;
  std::vector<uint32_t> values;
  for (const Line& l : lines_) values.push_back(l.value);
  writer_->dumpVars(atPs_, values);
}

void VcdRecorder::finish(Femtos end) {
  // Without open(), or on a second call, there is nothing to close.
  if (!writer_) return;
  for (auto& s : sources_)
    if (s.probe->listener() == this) s.probe->listen(nullptr);
  holds_.clear();
  // What models drew ahead of the end (the rest of a frame, a command token) never happened.
  end_ = end;
  // Holds and lookback no longer matter once the probes are detached, so the whole heap is
  // drained. end_ is set first because take() compares against it.
  flush(EventQueue::kNever);
  // The last picosecond has no later change to push it out.
  settle();
  // The file runs to the end of the run (or of the window), even when the lines rested.
  Femtos last = std::min(end, window_.to);
  // A run that ended before the window began leaves a header with no values.
  if (last >= window_.from) {
    if (!dumped_) dumpVars();
    writer_->end(last / 1000);
  }
  writer_.reset();
}

}  // namespace sim::record
