#include "sim/record/dwarf_lines.h"

#include <capstone/capstone.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

namespace sim::record {

namespace {

// libdw's handles, closed however the reading ends.
struct Handles {
  int fd = -1;
  Elf* elf = nullptr;
  Dwarf* dwarf = nullptr;
  ~Handles() {
    if (dwarf) dwarf_end(dwarf);
    if (elf) elf_end(elf);
    if (fd >= 0) ::close(fd);
  }
};

std::string attrString(Dwarf_Die* die, unsigned name) {
  Dwarf_Attribute a;
  if (!dwarf_attr_integrate(die, name, &a)) return {};
  const char* s = dwarf_formstring(&a);
  return s ? s : "";
}

std::string absolute(const std::string& path, const std::string& compDir) {
  std::filesystem::path p(path);
  if (p.is_relative() && !compDir.empty()) p = std::filesystem::path(compDir) / p;
  return p.lexically_normal().string();
}

}  // namespace

uint32_t DebugLines::fileId(const std::string& path) {
  auto [at, fresh] = fileIds_.try_emplace(path, uint32_t(files_.size()));
  if (fresh) files_.push_back(path);
  return at->second;
}

uint32_t DebugLines::lineId(uint32_t file, uint32_t line) {
  auto [at, fresh] = lineIds_.try_emplace({file, line}, uint32_t(lines_.size()));
  if (fresh) lines_.push_back({file, line});
  return at->second;
}

const uint8_t* DebugLines::code(uint32_t addr, uint32_t size) const {
  for (const Section& s : code_)
    if (addr >= s.addr && uint64_t(addr) + size <= s.addr + s.bytes.size())
      return s.bytes.data() + (addr - s.addr);
  return nullptr;
}

const DebugLines::Spot* DebugLines::spotAt(uint32_t addr) const {
  auto at = spots_.upper_bound(addr);
  if (at == spots_.begin()) return nullptr;
  --at;
  return addr < at->second.end ? &at->second : nullptr;
}

DebugLines::DebugLines(const std::string& elfPath) {
  Handles h;
  elf_version(EV_CURRENT);
  h.fd = ::open(elfPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (h.fd < 0) throw DebugInfoError("cannot read '" + elfPath + "': " + std::strerror(errno));
  h.elf = elf_begin(h.fd, ELF_C_READ, nullptr);
  if (!h.elf) throw DebugInfoError("'" + elfPath + "' is not an ELF file");

  // The executable sections' bytes, and the mapping symbols that mark literal pools in them.
  std::vector<std::pair<uint32_t, bool>> mapping;  // address, data follows
  // The image's own code, whose lines say whether it was built with -g: the C library's and
  // libgcc's objects bring line tables of their own.
  std::vector<uint32_t> own;
  GElf_Ehdr eh;
  if (gelf_getehdr(h.elf, &eh)) own.push_back(uint32_t(eh.e_entry) & ~1u);
  for (Elf_Scn* scn = elf_nextscn(h.elf, nullptr); scn; scn = elf_nextscn(h.elf, scn)) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh)) continue;
    if (sh.sh_type == SHT_PROGBITS && (sh.sh_flags & SHF_EXECINSTR) && (sh.sh_flags & SHF_ALLOC)) {
      Elf_Data* d = elf_getdata(scn, nullptr);
      if (d && d->d_buf && d->d_size) {
        const auto* p = static_cast<const uint8_t*>(d->d_buf);
        code_.push_back({uint32_t(sh.sh_addr), std::vector<uint8_t>(p, p + d->d_size)});
      }
    }
    if (sh.sh_type == SHT_SYMTAB) {
      Elf_Data* d = elf_getdata(scn, nullptr);
      size_t n = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
      for (size_t i = 0; d && i < n; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(d, int(i), &sym)) continue;
        const char* name = elf_strptr(h.elf, sh.sh_link, sym.st_name);
        if (name && std::strcmp(name, "main") == 0) own.push_back(uint32_t(sym.st_value) & ~1u);
        if (!name || name[0] != '$' || !name[1] || (name[2] && name[2] != '.')) continue;
        if (name[1] == 'd' || name[1] == 't' || name[1] == 'a')
          mapping.push_back({uint32_t(sym.st_value), name[1] == 'd'});
      }
    }
  }
  std::sort(mapping.begin(), mapping.end());
  auto executable = [&](uint64_t addr) { return code(uint32_t(addr), 1) != nullptr; };

  h.dwarf = dwarf_begin_elf(h.elf, DWARF_C_READ, nullptr);
  if (!h.dwarf)
    throw DebugInfoError("'" + elfPath + "' has no debug information (build it with -g)");

  std::map<std::pair<uint32_t, std::string>, size_t> functionIds;  // file, name
  Dwarf_Off offset = 0, next = 0;
  size_t header = 0;
  while (dwarf_nextcu(h.dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu;
    bool ok = dwarf_offdie(h.dwarf, offset + header, &cu) != nullptr;
    offset = next;
    if (!ok) continue;
    const std::string compDir = attrString(&cu, DW_AT_comp_dir);

    // The line table, sequence by sequence; one that starts outside the executable sections
    // is code the linker dropped.
    Dwarf_Lines* rows = nullptr;
    size_t count = 0;
    if (dwarf_getsrclines(&cu, &rows, &count) == 0) {
      std::vector<std::pair<uint32_t, uint32_t>> sequence;  // address, line id
      bool live = false, first = true;
      for (size_t i = 0; i < count; ++i) {
        Dwarf_Line* row = dwarf_onesrcline(rows, i);
        Dwarf_Addr addr = 0;
        int line = 0;
        bool stmt = false, end = false;
        dwarf_lineaddr(row, &addr);
        dwarf_lineno(row, &line);
        dwarf_linebeginstatement(row, &stmt);
        dwarf_lineendsequence(row, &end);
        if (first) live = executable(addr);
        first = false;
        if (end) {
          if (live)
            for (size_t k = 0; k < sequence.size(); ++k) {
              uint32_t at = sequence[k].first;
              Spot& s = spots_[at];
              s.addr = at;
              if (s.starting.empty() || s.starting.back() != sequence[k].second)
                s.starting.push_back(sequence[k].second);
              s.current = sequence[k].second;
              uint32_t upTo = uint32_t(addr);
              for (size_t j = k + 1; j < sequence.size(); ++j)
                if (sequence[j].first > at) {
                  upTo = sequence[j].first;
                  break;
                }
              s.end = std::max(s.end, upTo);
            }
          sequence.clear();
          first = true;
          continue;
        }
        if (!live || !stmt || line <= 0) continue;
        const char* src = dwarf_linesrc(row, nullptr, nullptr);
        if (!src) continue;
        sequence.push_back(
            {uint32_t(addr), lineId(fileId(absolute(src, compDir)), uint32_t(line))});
      }
    }

    // Subprograms with code, and inlined instances, anywhere under the unit.
    Dwarf_Files* fileTable = nullptr;
    size_t fileCount = 0;
    dwarf_getsrcfiles(&cu, &fileTable, &fileCount);
    std::function<void(Dwarf_Die*)> walk = [&](Dwarf_Die* parent) {
      Dwarf_Die child;
      if (dwarf_child(parent, &child) != 0) return;
      do {
        int tag = dwarf_tag(&child);
        if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) {
          Instance inst;
          Dwarf_Addr base = 0, lo = 0, hi = 0;
          for (ptrdiff_t o = 0; (o = dwarf_ranges(&child, o, &base, &lo, &hi)) > 0;)
            if (hi > lo && executable(lo)) inst.ranges.push_back({uint32_t(lo), uint32_t(hi)});
          Dwarf_Addr entry = 0;
          if (!inst.ranges.empty() && dwarf_entrypc(&child, &entry) == 0 && executable(entry)) {
            inst.entry = uint32_t(entry);
            std::string name = attrString(&child, DW_AT_linkage_name);
            if (name.empty()) name = attrString(&child, DW_AT_MIPS_linkage_name);
            if (name.empty()) name = attrString(&child, DW_AT_name);
            // Filed under the source its code's lines are in (a function declared in a
            // header and defined elsewhere has no lines there), at its declaration's line
            // when that is in the same file.
            const char* decl = dwarf_decl_file(&child);
            int declLine = 0;
            dwarf_decl_line(&child, &declLine);
            const Spot* spot = spotAt(inst.entry);
            if (!name.empty() && spot) {
              const Line& at = lines_[spot->starting.front()];
              uint32_t line = decl && fileId(absolute(decl, compDir)) == at.file && declLine > 0
                                  ? uint32_t(declLine)
                                  : at.line;
              auto [id, fresh] = functionIds.try_emplace({at.file, name}, functions_.size());
              if (fresh) functions_.push_back({name, at.file, line, {}});
              functions_[id->second].instances.push_back(std::move(inst));
            }
          }
        }
        walk(&child);
      } while (dwarf_siblingof(&child, &child) == 0);
    };
    walk(&cu);
  }
  if (std::none_of(own.begin(), own.end(), [&](uint32_t a) { return spotAt(a) != nullptr; }))
    throw DebugInfoError("'" + elfPath +
                         "' has no debug information for its own code (build it with -g)");
  decode(mapping);
}

// Linear decoding of the code the line table covers, from each sequence's start; a literal
// pool (a $d mapping symbol up to the next $t) is skipped.
void DebugLines::decode(const std::vector<std::pair<uint32_t, bool>>& mapping) {
  csh cs = 0;
  if (cs_open(CS_ARCH_ARM, cs_mode(CS_MODE_THUMB | CS_MODE_MCLASS), &cs) != CS_ERR_OK) return;
  cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
  auto dataAt = [&](uint32_t addr, uint32_t& upTo) {
    // The mapping symbol at or before addr says whether data lies there; upTo: the next one.
    auto after = std::upper_bound(mapping.begin(), mapping.end(), std::pair{addr, true});
    upTo = after == mapping.end() ? ~0u : after->first;
    return after != mapping.begin() && std::prev(after)->second;
  };
  // Ranges of code to decode: spots merged where they touch.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const auto& [addr, s] : spots_) {
    if (!ranges.empty() && addr <= ranges.back().second)
      ranges.back().second = std::max(ranges.back().second, s.end);
    else
      ranges.push_back({addr, s.end});
  }
  cs_insn* insn = cs_malloc(cs);
  for (auto [lo, hi] : ranges) {
    uint32_t addr = lo;
    while (addr + 2 <= hi) {
      uint32_t upTo = 0;
      if (dataAt(addr, upTo)) {
        // To the next mapping symbol (several may follow one another), on a halfword.
        if (upTo >= hi) break;
        addr = (std::max(addr + 1, upTo) + 1) & ~1u;
        continue;
      }
      uint32_t end = std::min(hi, upTo);
      const uint8_t* bytes = code(addr, end - addr);
      if (!bytes) break;
      size_t left = end - addr;
      uint64_t at = addr;
      const uint8_t* p = bytes;
      // One call over a run of code, so that capstone follows IT blocks' conditions.
      while (left >= 2 && cs_disasm_iter(cs, &p, &left, &at, insn)) {
        Insn i;
        i.size = uint8_t(insn->size);
        const cs_arm& arm = insn->detail->arm;
        bool conditional = arm.cc != ARM_CC_AL && arm.cc != ARM_CC_INVALID;
        bool writesPc = false;
        for (int k = 0; k < arm.op_count; ++k)
          if (arm.operands[k].type == ARM_OP_REG && arm.operands[k].reg == ARM_REG_PC &&
              (insn->id == ARM_INS_POP || insn->id == ARM_INS_LDM || k == 0))
            writesPc = true;
        bool call = cs_insn_group(cs, insn, CS_GRP_CALL);
        bool jump = cs_insn_group(cs, insn, CS_GRP_JUMP) || cs_insn_group(cs, insn, CS_GRP_RET);
        if (insn->id == ARM_INS_CBZ || insn->id == ARM_INS_CBNZ ||
            (conditional && (jump || writesPc)))
          i.kind = Insn::ConditionalBranch;
        else if (call)
          i.kind = Insn::Call;
        else if (insn->id == ARM_INS_B)
          i.kind = Insn::Jump;
        else if (jump || writesPc)
          i.kind = Insn::Return;  // or another computed jump: not a direct branch
        i.direct = insn->id == ARM_INS_B || insn->id == ARM_INS_CBZ || insn->id == ARM_INS_CBNZ;
        insns_[uint32_t(insn->address)] = i;
      }
      uint32_t reached = uint32_t(at);
      addr = reached < end ? reached + 2 : end;  // an undecodable halfword is stepped over
    }
  }
  cs_free(insn, 1);
  cs_close(&cs);
}

}  // namespace sim::record
