/*
 * Formats VCD text and passes it straight to the Output. The caller writes header() first, then
 * dumpVars(), then change() calls and end(). Those last three go through stamp(), which keeps
 * times from going backwards, and put() prints a value and remembers it in shown_, against which
 * change() drops repeats.
 */
#include "sim/record/vcd_writer.h"

#include <charconv>
#include <stdexcept>

namespace sim::record {

namespace {

// Short identifiers from the printable characters, as VCD readers expect them.
std::string identifier(unsigned n) {
  // Base 94 with the lowest digit first, from '!' to '~': 0 gives "!", 93 gives "~", and 94 gives
  // '!' followed by '"'.
  std::string id;
  do {
    id += char('!' + n % 94);
    n /= 94;
  } while (n);
  return id;
}

}  // namespace

VcdWriter::VcdWriter(Output& out, std::vector<Var> vars, const std::string& date)
    : out_(out), vars_(std::move(vars)), shown_(vars_.size(), kFloating), date_(date) {
  for (unsigned i = 0; i < vars_.size(); ++i) ids_.push_back(identifier(i));
}

void VcdWriter::header() {
  // Picoseconds: the card clock's half periods (20.8 ns at 24 MHz) and the CPU's cycles land on
  // their own times.
  std::string text =
      "$date " + date_ + " $end\n$version board, the simulated board $end\n$timescale 1 ps $end\n";
  const std::string* scope = nullptr;
  for (unsigned i = 0; i < vars_.size(); ++i) {
    const Var& v = vars_[i];
    // A scope is closed as soon as the name differs, so one that returns later is opened a second
    // time; callers keep a scope's variables together.
    if (!scope || *scope != v.scope) {
      if (scope) text += "$upscope $end\n";
      scope = &v.scope;
      text += "$scope module " + v.scope + " $end\n";
    }
    if (v.width == 1)
      text += "$var wire 1 " + ids_[i] + " " + v.name + " $end\n";
    else
      text += "$var wire " + std::to_string(v.width) + " " + ids_[i] + " " + v.name + " [" +
              std::to_string(v.width - 1) + ":0] $end\n";
  }
  if (scope) text += "$upscope $end\n";
  text += "$enddefinitions $end\n";
  out_.write(text.data(), text.size());
}

void VcdWriter::dumpVars(uint64_t ps, const std::vector<uint32_t>& values) {
  stamp(ps);
  out_.write("$dumpvars\n", 10);
  // Goes through put() rather than change(), which would leave out lines that float, since shown_
  // starts as floating. A list of values that is too short throws.
  for (unsigned i = 0; i < vars_.size(); ++i) put(i, values.at(i));
  out_.write("$end\n", 5);
}

void VcdWriter::change(uint64_t ps, unsigned var, uint32_t value) {
  // Tested before stamp(), so a repeated value does not leave a time with nothing under it.
  if (value == shown_.at(var)) return;
  stamp(ps);
  put(var, value);
}

void VcdWriter::end(uint64_t ps) {
  if (stamped_ && ps < writtenPs_)
    throw std::logic_error("VCD end at " + std::to_string(ps) + " ps, before the time written, " +
                           std::to_string(writtenPs_) + " ps");
  if (!stamped_ || ps > writtenPs_) stamp(ps);
}

void VcdWriter::stamp(uint64_t ps) {
  // Changes at one time share a single stamp. The stamped_ flag tells "nothing written yet" from a
  // real time 0.
  if (stamped_ && ps == writtenPs_) return;
  if (stamped_ && ps < writtenPs_)
    throw std::logic_error("VCD change at " + std::to_string(ps) + " ps after one at " +
                           std::to_string(writtenPs_) + " ps");
  char text[32];
  text[0] = '#';
  auto end = std::to_chars(text + 1, text + sizeof text - 1, ps).ptr;
  *end++ = '\n';
  out_.write(text, size_t(end - text));
  writtenPs_ = ps;
  stamped_ = true;
}

void VcdWriter::put(unsigned var, uint32_t value) {
  shown_[var] = value;
  char text[48];
  char* p = text;
  unsigned w = vars_[var].width;
  // The whole 32-bit word is compared, which is why widths end at 31: no driven value can then
  // equal the marker.
  bool floating = value == kFloating;
  if (w == 1) {
    *p++ = floating ? 'z' : char('0' + (value & 1));
  } else {
    *p++ = 'b';
    if (floating) {
      *p++ = 'z';
    } else {
      // Leading zeros are dropped, as VCD readers fill them in: 5 on a 16-bit line prints as b101,
      // and 0 keeps one digit, b0. A lone z likewise extends over the full width.
      int top = int(w) - 1;
      while (top > 0 && !((value >> top) & 1)) --top;
      for (int b = top; b >= 0; --b) *p++ = char('0' + ((value >> b) & 1));
    }
    *p++ = ' ';
  }
  const std::string& id = ids_[var];
  for (char c : id) *p++ = c;
  *p++ = '\n';
  out_.write(text, size_t(p - text));
}

}  // namespace sim::record
