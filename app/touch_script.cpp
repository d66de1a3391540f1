/*
 * Turns the text of a touch script into presses and plays them on the board's touch panel. The
 * parser takes the text line by line and throws at the first line it cannot accept. The player
 * splits the presses by kind: those counted in polls become a sorted list of steps that each read
 * of the pen-down line moves along, those in board time are scheduled on the board. Both kinds
 * meet in begin and end, which share holder_ to settle who may release the panel.
 */
#include "app/touch_script.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "app/options.h"

namespace app {

namespace {

uint64_t wholeNumber(int line, const std::string& what, const std::string& text, uint64_t min,
                     uint64_t max) {
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // strtoull by itself skips blanks and takes a sign, turning "-1" into 18446744073709551615;
  // asking for a digit first keeps both out. The test of *end refuses "12x".
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' || errno ||
      v < min || v > max)
    throw TouchScriptError(line, what + " must be a whole number from " + std::to_string(min) +
                                     " to " + std::to_string(max) + ", not '" + text + "'");
  return v;
}

// Board times end where the board clock does, as every board time the options take.
constexpr double kMaxMs = kMaxBoardSeconds * 1000;

double milliseconds(int line, const std::string& what, const std::string& text, bool zeroAllowed) {
  double v = 0;
  bool ok = decimal(text, v) && (zeroAllowed ? v >= 0 : v > 0) && v <= kMaxMs;
  if (!ok)
    throw TouchScriptError(line, what + " must be a number of milliseconds" +
                                     (zeroAllowed ? std::string(" of at least 0") : " above 0") +
                                     " up to " + std::to_string(int64_t(kMaxMs)) + ", not '" +
                                     text + "'");
  return v;
}

constexpr const char* kForms =
    "expected 'press X Y' or 'press-raw RX RY', then 'at-poll N hold-polls M' or 'at-ms T hold-ms "
    "D'";

}  // namespace

std::vector<TouchPress> parseTouchScript(const std::string& text) {
  std::vector<TouchPress> presses;
  // A byte-order mark some editors put first; CRLF line ends.
  const std::string bom = "\xEF\xBB\xBF";
  std::istringstream in(text.rfind(bom, 0) == 0 ? text.substr(bom.size()) : text);
  std::string lineText;
  int line = 0;
  while (std::getline(in, lineText)) {
    ++line;
    if (!lineText.empty() && lineText.back() == '\r') lineText.pop_back();
    if (lineText.find('\0') != std::string::npos)
      throw TouchScriptError(line, "a NUL byte in the line: not a text file?");
    // Cut before the words are counted, so a line holding just a comment is skipped like an empty
    // one, yet still counts in the line numbers.
    if (auto hash = lineText.find('#'); hash != std::string::npos) lineText.erase(hash);
    std::istringstream words(lineText);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    // Both forms have exactly seven words, so w[1] to w[6] exist from here on.
    if ((w[0] != "press" && w[0] != "press-raw") || w.size() != 7)
      throw TouchScriptError(line, kForms);
    TouchPress p;
    p.line = line;
    p.raw = w[0] == "press-raw";
    int maxX = p.raw ? 4095 : sim::Ads7843::kWidth - 1,
        maxY = p.raw ? 4095 : sim::Ads7843::kHeight - 1;
    p.x = int(wholeNumber(line, p.raw ? "RX" : "X", w[1], 0, uint64_t(maxX)));
    p.y = int(wholeNumber(line, p.raw ? "RY" : "Y", w[2], 0, uint64_t(maxY)));
    if (w[3] == "at-poll" && w[5] == "hold-polls") {
      p.when = TouchPress::When::Poll;
      // Half the range for each of the two numbers keeps their sum, the poll where the press ends,
      // from overflowing.
      p.atPoll = wholeNumber(line, "at-poll", w[4], 1, UINT64_MAX / 2);
      p.holdPolls = wholeNumber(line, "hold-polls", w[6], 1, UINT64_MAX / 2);
    } else if (w[3] == "at-ms" && w[5] == "hold-ms") {
      p.when = TouchPress::When::Time;
      p.atMs = milliseconds(line, "at-ms", w[4], true);
      p.holdMs = milliseconds(line, "hold-ms", w[6], false);
      if (p.atMs + p.holdMs > kMaxMs)
        throw TouchScriptError(
            line, "the press must end by " + std::to_string(int64_t(kMaxMs)) + " ms of board time");
    } else {
      throw TouchScriptError(line, kForms);
    }
    presses.push_back(p);
  }
  return presses;
}

TouchPlayer::TouchPlayer(sim::Stm32f407Board& board, std::vector<TouchPress> presses)
    : board_(board), presses_(std::move(presses)) {
  board.playTouchScript(this);
  for (size_t i = 0; i < presses_.size(); ++i) {
    const TouchPress& p = presses_[i];
    if (p.when == TouchPress::When::Poll) {
      // "at-poll 3 hold-polls 2" gives a beginning at read 3 and an end at read 5: reads 3 and 4
      // see the press.
      steps_.push_back({p.atPoll, false, i});
      steps_.push_back({p.atPoll + p.holdPolls, true, i});
    } else {
      sim::Femtos start = sim::fromMillis(p.atMs);
      board_.scriptPressAt(start, i);
      board_.scriptReleaseAt(start + sim::fromMillis(p.holdMs), i);
    }
  }
  // The sort is stable, so of two presses beginning at the same poll the later one in the script
  // begins last and holds the panel.
  std::stable_sort(steps_.begin(), steps_.end(), [](const Step& a, const Step& b) {
    return a.poll != b.poll ? a.poll < b.poll : a.end > b.end;
  });
  board_.onPenLineRead([this] { polled(); });
}

void TouchPlayer::state(sim::StateArchive& a) {
  // The script's length too: a state of another script is refused, not misread.
  uint64_t presses = presses_.size(), next = next_, holder = holder_;
  a(presses, polls_, next, holder);
  if (!a.isLoading()) return;
  if (presses != presses_.size())
    throw sim::StateError("the touch script has " + std::to_string(presses_.size()) +
                          " presses, the state's " + std::to_string(presses));
  // next may equal the number of steps, when all are done, and SIZE_MAX as holder means that no
  // press holds the panel.
  if (next > steps_.size() || (holder >= presses_.size() && holder != SIZE_MAX))
    throw sim::StateError("the touch script stands past its end");
  next_ = size_t(next);
  holder_ = size_t(holder);
}

void TouchPlayer::polled() {
  ++polls_;
  for (; next_ < steps_.size() && steps_[next_].poll <= polls_; ++next_) {
    if (steps_[next_].end)
      end(steps_[next_].press);
    else
      begin(steps_[next_].press);
  }
}

TouchPlayer::~TouchPlayer() {
  // The board has a pointer to this player and a callback that captures it; both must go before
  // the player does.
  board_.playTouchScript(nullptr);
  board_.onPenLineRead({});
}

void TouchPlayer::begin(uint64_t press) {
  if (press >= presses_.size()) return;
  const TouchPress& p = presses_[press];
  holder_ = press;
  if (p.raw)
    board_.touch.pressRaw(uint16_t(p.x), uint16_t(p.y));
  else
    board_.touch.press(p.x, p.y);
}

void TouchPlayer::end(uint64_t press) {
  // If press 1 begins during press 0 and ends first, the panel is released then; press 0 does not
  // come back, and its own end does nothing.
  if (press >= presses_.size() || holder_ != press) return;  // a later press holds it now
  holder_ = SIZE_MAX;
  board_.touch.release();
}

}  // namespace app
