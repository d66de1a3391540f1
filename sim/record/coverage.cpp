#include "sim/record/coverage.h"

#include <algorithm>
#include <cstring>

#include "sim/core/memory.h"

namespace sim::record {

namespace {

constexpr size_t kRecentSlots = 4096;

// Thumb: a first halfword of 0b11101, 0b11110 or 0b11111 starts a 32-bit encoding.
uint32_t thumbSize(const uint8_t* p) { return (p[1] >> 3) >= 0x1D ? 4 : 2; }

// Code run at flash's boot alias is the flash's own.
uint32_t inFlash(uint32_t addr) { return addr < kFlashArea.size ? addr + kFlashArea.base : addr; }

}  // namespace

Coverage::Coverage(const std::string& elfPath)
    : debug_(std::make_unique<DebugLines>(elfPath)), recent_(kRecentSlots, nullptr) {}

Coverage::~Coverage() { detach(); }

void Coverage::settle(std::unordered_map<uint64_t, uint64_t>& into) const {
  if (haveNext_) ++into[uint64_t(next_.from) << 32 | next_.pc];
  for (const Context& c : interrupted_) ++into[uint64_t(c.from) << 32 | c.pc];
}

void Coverage::attach(cpu::CortexM4& cpu) {
  detach();
  settle(settled_);
  cpu_ = &cpu;
  cpu.observe(this);
  // A core built afresh: nothing of it has run, no context waits.
  current_ = nullptr;
  haveNext_ = false;
  interrupted_.clear();
  std::fill(recent_.begin(), recent_.end(), nullptr);
}

void Coverage::detach() {
  if (cpu_) cpu_->observe(nullptr);
  cpu_ = nullptr;
}

uint32_t Coverage::sp() const { return cpu_ ? cpu_->engine().reg(cpu::Reg::Sp) : 0; }

Coverage::Block& Coverage::block(uint32_t addr, uint32_t size) {
  Block*& slot = recent_[(addr >> 1) & (kRecentSlots - 1)];
  if (slot && slot->addr == addr && slot->size == size) return *slot;
  auto [at, fresh] = blocks_.try_emplace(uint64_t(addr) << 32 | size, Block{addr, size, addr});
  if (fresh) at->second.last = instructionBefore(at->second, addr + size);
  slot = &at->second;
  return *slot;
}

uint32_t Coverage::instructionBefore(const Block& b, uint32_t pc) const {
  std::vector<uint8_t> bytes(pc - b.addr + 2);
  if (!cpu_ || !cpu_->engine().read(b.addr, bytes.data(), pc - b.addr)) return pc - 2;
  uint32_t at = 0, last = 0;
  while (at + 2 <= pc - b.addr) {
    last = at;
    at += thumbSize(&bytes[at]);
  }
  return b.addr + last;
}

// On the hot path: one lookup of the block, one of the edge it came by.
void Coverage::entered(uint32_t addr, uint32_t size) {
  Block& b = block(addr, size);
  Block* prev = current_;
  uint32_t from = kNowhere;
  if (prev &&
      (interrupted_.empty() || interrupted_.back().pc != addr || interrupted_.back().sp != sp())) {
    from = prev->last;
    uint64_t* count;
    if (prev->nextAt[0] == addr) {
      count = prev->nextCount[0];
    } else if (prev->nextAt[1] == addr) {
      count = prev->nextCount[1];
    } else {
      count = &edge(from, addr);
      prev->nextAt[1] = prev->nextAt[0];
      prev->nextCount[1] = prev->nextCount[0];
      prev->nextAt[0] = addr;
      prev->nextCount[0] = count;
    }
    ++*count;
  } else {
    if (!prev && haveNext_ && next_.pc == addr) {
      from = next_.from;  // the context the last run stopped in goes on
    } else if (!interrupted_.empty() && interrupted_.back().pc == addr &&
               interrupted_.back().sp == sp()) {
      from = interrupted_.back().from;  // back from an exception
      interrupted_.pop_back();
    } else if (!prev && haveNext_) {
      // An exception's entry (or the debugger moved the pc): the context waits. A context
      // that never comes back (the debugger's doing) is forgotten past a depth no nesting has.
      if (interrupted_.size() >= 64) interrupted_.erase(interrupted_.begin());
      interrupted_.push_back(next_);
    }
    haveNext_ = false;
    ++edge(from, addr);
  }
  ++b.runs;
  current_ = &b;
  currentFrom_ = from;
}

void Coverage::repeated(uint64_t passes) {
  if (!current_) return;
  current_->runs += passes;
  edge(current_->last, current_->addr) += passes;
}

void Coverage::stopped(uint32_t pc) {
  if (!current_) return;  // nothing ran since the last stop
  Block& b = *current_;
  current_ = nullptr;
  haveNext_ = true;
  if (pc == b.addr) {
    // Stopped before the block ran: it is entered again when the context goes on.
    --b.runs;
    --edge(currentFrom_, b.addr);
    next_ = {pc, currentFrom_, sp()};
  } else if (pc > b.addr && pc < b.addr + b.size) {
    --b.runs;
    ++cutShort_[{b.addr, pc}];
    next_ = {pc, instructionBefore(b, pc), sp()};
  } else if (!interrupted_.empty() && interrupted_.back().pc == pc &&
             interrupted_.back().sp == sp()) {
    // Stopped on the way back from an exception (to a context that never runs again, as the
    // halt seam's): the context is the one it pre-empted.
    next_ = interrupted_.back();
    interrupted_.pop_back();
  } else {
    next_ = {pc, b.last, sp()};
  }
}

// --- the counts at the end

namespace {

struct Counts {
  std::vector<uint64_t> lines, functions;
  std::unordered_map<uint32_t, uint64_t> instructions;
  struct Directions {
    uint64_t taken = 0, notTaken = 0;
  };
  std::unordered_map<uint32_t, Directions> branches;
};

class Tally {
 public:
  explicit Tally(const DebugLines& d) : d_(d) {
    c.lines.assign(d.lines().size(), 0);
    c.functions.assign(d.functions().size(), 0);
    for (size_t f = 0; f < d.functions().size(); ++f)
      for (const DebugLines::Instance& i : d.functions()[f].instances)
        entries_.emplace(i.entry, std::pair{f, &i});
  }

  // Instructions [lo, hi) ran one after another, `n` times.
  void run(uint32_t lo, uint32_t hi, uint64_t n) {
    uint32_t shift = inFlash(lo) - lo;
    lo += shift;
    hi += shift;
    uint32_t prev = 0;
    for (uint32_t at = lo; at + 2 <= hi;) {
      const uint8_t* p = d_.code(at, 2);
      if (!p) return;  // no image code (RAM): no lines
      c.instructions[at] += n;
      if (at != lo) transfer(prev, at, n);
      prev = at;
      at += thumbSize(p);
    }
  }

  // Execution went from the instruction at `from` (or from nowhere) to the one at `to`.
  void transfer(uint32_t from, uint32_t to, uint64_t n, bool branchesOnly = false) {
    to = inFlash(to);
    bool nowhere = from == ~0u;
    if (!nowhere) from = inFlash(from);
    const auto& insns = d_.instructions();
    auto fromInsn = nowhere ? insns.end() : insns.find(from);
    if (fromInsn != insns.end() && fromInsn->second.kind == DebugLines::Insn::ConditionalBranch) {
      Counts::Directions& dir = c.branches[from];
      (to == from + fromInsn->second.size ? dir.notTaken : dir.taken) += n;
    }
    if (branchesOnly) return;
    if (const DebugLines::Spot* s = d_.spotAt(to)) {
      uint32_t before = ~0u;
      if (!nowhere) {
        // A return lands after the call: the line goes on from the call's.
        uint32_t via = from;
        auto after = insns.lower_bound(to);
        if (after != insns.begin() && (fromInsn == insns.end() || !fromInsn->second.direct)) {
          auto call = std::prev(after);
          if (call->second.kind == DebugLines::Insn::Call && call->first + call->second.size == to)
            via = call->first;
        }
        if (const DebugLines::Spot* f = d_.spotAt(via)) before = f->current;
      }
      if (s->addr == to) {
        // Through the lines without code of their own to the one the code is in.
        for (uint32_t line : s->starting) {
          if (line != before) c.lines[line] += n;
          before = line;
        }
      } else if (s->current != before) {
        c.lines[s->current] += n;
      }
    }
    auto [lo, hi] = entries_.equal_range(to);
    for (auto at = lo; at != hi; ++at)
      if (nowhere || !at->second.second->holds(from)) c.functions[at->second.first] += n;
  }

  Counts c;

 private:
  const DebugLines& d_;
  std::unordered_multimap<uint32_t, std::pair<size_t, const DebugLines::Instance*>> entries_;
};

}  // namespace

uint64_t Coverage::instructionsRun() const {
  Tally t(*debug_);
  uint64_t sum = 0;
  for (const auto& [key, b] : blocks_) t.run(b.addr, b.addr + b.size, b.runs);
  for (const auto& [range, n] : cutShort_) t.run(range.first, range.second, n);
  for (const auto& [addr, n] : t.c.instructions) sum += n;
  return sum;
}

std::string Coverage::tracefile(bool branches) const {
  const DebugLines& d = *debug_;
  Tally t(d);
  for (const auto& [key, b] : blocks_)
    if (b.runs) t.run(b.addr, b.addr + b.size, b.runs);
  for (const auto& [range, n] : cutShort_)
    if (n) t.run(range.first, range.second, n);
  for (const auto& [key, n] : edges_)
    if (n) t.transfer(uint32_t(key >> 32), uint32_t(key), n);
  // Where the stopped contexts were to go on: a branch's direction is known before its
  // target runs.
  std::unordered_map<uint64_t, uint64_t> settled = settled_;
  settle(settled);
  for (const auto& [key, n] : settled) t.transfer(uint32_t(key >> 32), uint32_t(key), n, true);
  const Counts& c = t.c;

  struct PerFile {
    std::vector<std::pair<uint32_t, uint64_t>> lines;  // line, count
    std::vector<size_t> functions;
    std::map<uint32_t, std::vector<uint32_t>> branches;  // line: the branches' addresses
  };
  std::map<std::string, PerFile> files;
  for (size_t i = 0; i < d.lines().size(); ++i)
    files[d.files()[d.lines()[i].file]].lines.push_back({d.lines()[i].line, c.lines[i]});
  for (size_t f = 0; f < d.functions().size(); ++f)
    files[d.files()[d.functions()[f].file]].functions.push_back(f);
  if (branches)
    for (const auto& [addr, insn] : d.instructions())
      if (insn.kind == DebugLines::Insn::ConditionalBranch)
        if (const DebugLines::Spot* s = d.spotAt(addr)) {
          const DebugLines::Line& l = d.lines()[s->current];
          files[d.files()[l.file]].branches[l.line].push_back(addr);
        }

  std::string out;
  auto line = [&](const std::string& text) { out += text + "\n"; };
  for (auto& [path, f] : files) {
    line("TN:");
    line("SF:" + path);
    std::sort(f.functions.begin(), f.functions.end(), [&](size_t a, size_t b) {
      const auto &fa = d.functions()[a], &fb = d.functions()[b];
      return fa.line != fb.line ? fa.line < fb.line : fa.name < fb.name;
    });
    size_t hit = 0;
    for (size_t i : f.functions)
      line("FN:" + std::to_string(d.functions()[i].line) + "," + d.functions()[i].name);
    for (size_t i : f.functions) {
      line("FNDA:" + std::to_string(c.functions[i]) + "," + d.functions()[i].name);
      hit += c.functions[i] != 0;
    }
    line("FNF:" + std::to_string(f.functions.size()));
    line("FNH:" + std::to_string(hit));
    if (branches) {
      size_t found = 0, taken = 0;
      for (const auto& [number, addrs] : f.branches)
        for (size_t block = 0; block < addrs.size(); ++block) {
          auto ran = c.instructions.find(addrs[block]);
          auto dir = c.branches.find(addrs[block]);
          Counts::Directions n = dir == c.branches.end() ? Counts::Directions{} : dir->second;
          bool never = ran == c.instructions.end() || ran->second == 0;
          uint64_t ways[2] = {n.taken, n.notTaken};
          for (int way = 0; way < 2; ++way) {
            line("BRDA:" + std::to_string(number) + "," + std::to_string(block) + "," +
                 std::to_string(way) + "," + (never ? "-" : std::to_string(ways[way])));
            ++found;
            taken += !never && ways[way] != 0;
          }
        }
      line("BRF:" + std::to_string(found));
      line("BRH:" + std::to_string(taken));
    }
    std::sort(f.lines.begin(), f.lines.end());
    size_t linesHit = 0;
    for (auto [number, count] : f.lines) {
      line("DA:" + std::to_string(number) + "," + std::to_string(count));
      linesHit += count != 0;
    }
    line("LF:" + std::to_string(f.lines.size()));
    line("LH:" + std::to_string(linesHit));
    line("end_of_record");
  }
  return out;
}

}  // namespace sim::record
