#include "sim/cpu/elf_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace sim::cpu {

namespace {
constexpr uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr uint16_t ET_EXEC = 2, EM_ARM = 40;
constexpr uint32_t PT_LOAD = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_NOBITS = 8;
constexpr size_t kEhdrSize = 52, kPhdrSize = 32, kShdrSize = 40, kSymSize = 16;
// A debug build is several times the flash size; anything this big is not an image.
constexpr size_t kMaxFile = 64u << 20;

// Takes 64 bits because the end of a range can pass the 32-bit address space: 0xFFFFFFF0 plus 0x20
// bytes prints as 0x100000010 instead of wrapping to a small address.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string range(uint64_t begin, uint64_t end) { return hex(begin) + ".." + hex(end); }

// Little-endian fields of a file whose bounds the caller has checked.
class Reader {
 public:
  // Keeps references only, so the file and the name must outlive the Reader.
  Reader(const std::vector<uint8_t>& file, const std::string& name) : f_(file), name_(name) {}
  uint16_t u16(uint64_t at) const { return uint16_t(f_[at] | f_[at + 1] << 8); }
  // The upper half is widened to unsigned before the shift, so a set top bit never lands in a
  // signed int. Bytes 01 02 03 04 give 0x0201 and 0x0403, together 0x04030201.
  uint32_t u32(uint64_t at) const { return u16(at) | uint32_t(u16(at + 2)) << 16; }
  // Compares by subtracting from the file size rather than adding offset and size, so no pair of
  // values can wrap round and pass. An empty range at the very end of the file is accepted.
  bool holds(uint64_t offset, uint64_t size) const {
    return offset <= f_.size() && size <= f_.size() - offset;
  }
  [[noreturn]] void fail(const std::string& what) const { throw ElfError(name_ + ": " + what); }

 private:
  const std::vector<uint8_t>& f_;
  const std::string& name_;
};

// [begin, end) wholly inside one of the areas an image may fill.
bool loadable(uint64_t begin, uint64_t end) {
  // One area must hold the whole range: a segment that straddles two areas is refused even if they
  // touch. The sum is done in 64 bits so that an area ending at the top of the address space does
  // not wrap to 0.
  for (const MemoryArea* a : kMemoryAreas)
    if (a->loadable && begin >= a->base && end <= uint64_t(a->base) + a->size) return true;
  return false;
}

// "flash and SRAM": the areas an image may fill, for the messages.
std::string loadableAreas() {
  std::vector<std::string> names;
  for (const MemoryArea* a : kMemoryAreas)
    if (a->loadable) names.push_back(a->name);
  std::string text;
  // The last name is joined with "and", the ones between with commas: three names come out as "A,
  // B and C".
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return text;
}

struct Section {
  uint32_t name, type, addr, offset, size, link, entsize, flags;
};
constexpr uint32_t SHF_ALLOC = 2;

// A loadable segment's file bytes: where they lie in the file and where they load.
struct Segment {
  uint32_t offset, filesz, paddr;
};

// A NUL-terminated name inside a string table section.
std::string nameAt(const Reader& r, const std::vector<uint8_t>& file, const Section& strtab,
                   uint32_t offset, const char* what) {
  // The caller has already checked that the table itself lies inside the file. This check keeps
  // the start inside the table, and the search below stops at the table's end, so a missing NUL is
  // reported instead of reading on into other bytes.
  if (offset >= strtab.size) r.fail(std::string(what) + " name lies outside its string table");
  const uint8_t* begin = file.data() + size_t(strtab.offset) + offset;
  const void* nul = std::memchr(begin, 0, strtab.size - offset);
  if (!nul) r.fail(std::string(what) + " name runs past the end of its string table");
  return std::string(begin, static_cast<const uint8_t*>(nul));
}

void readSections(const Reader& r, const std::vector<uint8_t>& file,
                  const std::vector<Segment>& segments, ElfImage& image) {
  uint32_t shoff = r.u32(32);
  uint16_t shentsize = r.u16(46), shnum = r.u16(48), shstrndx = r.u16(50);
  if (shnum == 0) return;  // stripped of its section headers
  if (shentsize != kShdrSize)
    r.fail("section header entries of " + std::to_string(shentsize) + " bytes, not 40");
  if (!r.holds(shoff, uint64_t(shnum) * kShdrSize))
    r.fail("section header table lies outside the file");
  std::vector<Section> sections(shnum);
  for (unsigned i = 0; i < shnum; ++i) {
    uint64_t h = shoff + uint64_t(i) * kShdrSize;
    sections[i] = {r.u32(h),      r.u32(h + 4),  r.u32(h + 12), r.u32(h + 16),
                   r.u32(h + 20), r.u32(h + 24), r.u32(h + 36), r.u32(h + 8)};
  }
  // What a loader writes, section by section, at each one's load address (the gaps between
  // sections in a segment are padding it leaves erased).
  for (const Section& s : sections) {
    if (s.type == SHT_NOBITS || !(s.flags & SHF_ALLOC) || s.size == 0) continue;
    for (const Segment& g : segments)
      if (s.offset >= g.offset && uint64_t(s.offset) + s.size <= uint64_t(g.offset) + g.filesz)
        image.loaded.push_back({g.paddr + (s.offset - g.offset), s.size});
  }
  auto contents = [&](unsigned i, const char* what) -> const Section& {
    const Section& s = sections[i];
    std::string where = std::string(what) + " (section " + std::to_string(i) + ")";
    if (s.type == SHT_NOBITS) r.fail(where + " has no bytes in the file");
    if (!r.holds(s.offset, s.size)) r.fail(where + " lies outside the file");
    return s;
  };

  if (shstrndx != 0) {
    if (shstrndx >= shnum)
      r.fail("section name table index " + std::to_string(shstrndx) + " is out of range");
    const Section& names = contents(shstrndx, "section name table");
    for (const Section& s : sections) {
      std::string n = nameAt(r, file, names, s.name, "section");
      if (!n.empty()) image.sections.push_back({n, {s.addr, s.size}});
    }
  }

  for (unsigned i = 0; i < shnum; ++i) {
    if (sections[i].type != SHT_SYMTAB) continue;
    const Section& symtab = contents(i, "symbol table");
    if (symtab.entsize != kSymSize)
      r.fail("symbol table entries of " + std::to_string(symtab.entsize) + " bytes, not 16");
    if (symtab.link == 0 || symtab.link >= shnum || sections[symtab.link].type != SHT_STRTAB)
      r.fail("symbol table (section " + std::to_string(i) + ") has no string table");
    const Section& strtab = contents(symtab.link, "symbol string table");
    for (uint64_t e = symtab.offset; e + kSymSize <= uint64_t(symtab.offset) + symtab.size;
         e += kSymSize) {
      std::string n = nameAt(r, file, strtab, r.u32(e), "symbol");
      if (!n.empty()) image.symbols.push_back({n, {r.u32(e + 4), r.u32(e + 8)}});
    }
  }
}

// The byte the image puts at addr; a later segment overwrites an earlier one, as a programmer
// writing them in order would.
std::optional<uint8_t> byteAt(const ElfImage& image, uint32_t addr) {
  std::optional<uint8_t> b;
  for (const ElfImage::Chunk& c : image.chunks)
    if (addr >= c.addr && addr - c.addr < c.bytes.size()) b = c.bytes[addr - c.addr];
  return b;
}

// Puts the word together byte by byte, so it may span two chunks; one byte that no chunk supplies
// makes the whole word absent.
std::optional<uint32_t> wordAt(const ElfImage& image, uint32_t addr) {
  uint32_t w = 0;
  for (unsigned i = 0; i < 4; ++i) {
    std::optional<uint8_t> b = byteAt(image, addr + i);
    if (!b) return std::nullopt;
    w |= uint32_t(*b) << (8 * i);
  }
  return w;
}
}  // namespace

// A name shorter than the prefix never matches, while an empty prefix matches the first symbol
// there is.
std::optional<ElfImage::Symbol> ElfImage::symbol(const std::string& prefix) const {
  for (const auto& [n, s] : symbols)
    if (n.compare(0, prefix.size(), prefix) == 0) return s;
  return std::nullopt;
}

std::string ElfImage::nameAt(uint32_t addr) const {
  for (const auto& [n, s] : symbols) {
    uint32_t start = s.addr & ~1u;  // a Thumb function's bit 0
    // Symbols without a size cover no bytes and are passed over. A function with value 0x08000101
    // and size 8 covers 0x08000100 to 0x08000107, so 0x08000102 finds it.
    if (s.size == 0 || addr < start || addr - start >= s.size) continue;
    int status = 0;
    char* plain = abi::__cxa_demangle(n.c_str(), nullptr, nullptr, &status);
    // Plain C names do not demangle and are used as they stand. The demangler's buffer comes from
    // malloc, hence the free() below, which accepts null too.
    std::string name = status == 0 && plain ? plain : n;
    std::free(plain);
    // Drops the parameter list: "delay(unsigned int)" becomes "delay".
    return name.substr(0, name.find('('));
  }
  return {};
}

std::optional<ElfImage::Symbol> ElfImage::section(const std::string& name) const {
  for (const auto& [n, s] : sections)
    if (n == name) return s;
  return std::nullopt;
}

ElfImage parseElf(const std::vector<uint8_t>& file, const std::string& name) {
  Reader r(file, name);
  if (file.size() < 4 || std::memcmp(file.data(), kMagic, 4) != 0) r.fail("not an ELF file");
  if (file.size() < 16) r.fail("truncated ELF header");
  if (file[4] == 2) r.fail("a 64-bit ELF; the board runs 32-bit ARM images");
  if (file[4] != 1) r.fail("unknown ELF class " + std::to_string(file[4]));
  if (file[5] == 2) r.fail("big-endian; the board runs little-endian images");
  if (file[5] != 1) r.fail("unknown ELF data encoding " + std::to_string(file[5]));
  if (file[6] != 1) r.fail("ELF version " + std::to_string(file[6]) + ", not 1");
  if (file.size() < kEhdrSize) r.fail("truncated ELF header");
  if (r.u16(18) != EM_ARM) r.fail("built for machine " + std::to_string(r.u16(18)) + ", not ARM");
  if (r.u16(16) != ET_EXEC)
    r.fail("not an executable (ELF type " + std::to_string(r.u16(16)) + ")");
  if (r.u32(20) != 1) r.fail("ELF version " + std::to_string(r.u32(20)) + ", not 1");

  ElfImage image;
  image.entry = r.u32(24);
  uint32_t phoff = r.u32(28);
  uint16_t phentsize = r.u16(42), phnum = r.u16(44);
  if (phnum != 0 && phentsize != kPhdrSize)
    r.fail("program header entries of " + std::to_string(phentsize) + " bytes, not 32");
  if (!r.holds(phoff, uint64_t(phnum) * kPhdrSize))
    r.fail("program header table lies outside the file");

  std::vector<Segment> segments;
  for (unsigned i = 0; i < phnum; ++i) {
    uint64_t h = phoff + uint64_t(i) * kPhdrSize;
    if (r.u32(h) != PT_LOAD) continue;
    uint32_t offset = r.u32(h + 4), vaddr = r.u32(h + 8), paddr = r.u32(h + 12);
    uint32_t filesz = r.u32(h + 16), memsz = r.u32(h + 20);
    std::string seg = "segment " + std::to_string(i);
    if (filesz > memsz)
      r.fail(seg + " has " + std::to_string(filesz) + " file bytes for " + std::to_string(memsz) +
             " bytes of memory");
    if (!r.holds(offset, filesz))
      r.fail(seg + " (" + range(paddr, uint64_t(paddr) + filesz) + ") has bytes outside the file");
    uint64_t memEnd = uint64_t(vaddr) + memsz, loadEnd = uint64_t(paddr) + filesz;
    if (memsz != 0 && !loadable(vaddr, memEnd))
      r.fail(seg + " at " + range(vaddr, memEnd) + " lies outside " + loadableAreas());
    if (filesz == 0) continue;
    if (!loadable(paddr, loadEnd))
      r.fail(seg + " loads at " + range(paddr, loadEnd) + ", outside " + loadableAreas());
    image.chunks.push_back({paddr, {file.begin() + offset, file.begin() + offset + filesz}});
    segments.push_back({offset, filesz, paddr});
  }

  std::optional<uint32_t> sp = wordAt(image, kFlashArea.base);
  std::optional<uint32_t> reset = wordAt(image, kFlashArea.base + 4);
  if (!sp || !reset) r.fail("no vector table at " + hex(kFlashArea.base));
  image.initialSp = *sp;
  image.resetVector = *reset;
  // The stack grows down from the initial value: the top of its RAM itself is a legal start.
  auto stackIn = [&](const MemoryArea& a) { return *sp > a.base && *sp - a.base <= a.size; };
  if (!stackIn(kSramArea) && !stackIn(kCcmArea))
    r.fail("initial stack pointer " + hex(*sp) + " is not in SRAM or CCM");
  uint32_t target = *reset & ~1u;
  if (!(*reset & 1) || target < kFlashArea.base || target - kFlashArea.base >= kFlashArea.size)
    r.fail("reset vector " + hex(*reset) + " is not a Thumb address in flash");
  if ((image.entry | 1) != *reset)
    r.fail("entry " + hex(image.entry) + " is not the reset vector " + hex(*reset));

  readSections(r, file, segments, image);
  return image;
}

ElfImage loadElf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ElfError("cannot read " + path + ": " + std::strerror(errno));
  auto tooLarge = [&path] {
    return ElfError(path + ": larger than 64 MiB; not an image for a 1 MiB flash");
  };
  struct stat st {};
  // Refuses an oversized regular file before reading any of it. If fstat() fails, the limit in the
  // read loop still applies.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > kMaxFile) {
    ::close(fd);
    throw tooLarge();
  }
  // Read to one byte past the limit: a pipe or a device has no size to ask for.
  std::vector<uint8_t> file;
  size_t used = 0;
  while (used <= kMaxFile) {
    // Grows only when full, from 64 KiB by doubling, and always beyond `used`: a read of zero
    // bytes would look like the end of the file. At exactly 64 MiB the buffer gains a single byte;
    // if that gets filled, the file is too large.
    if (file.size() == used) file.resize(std::min(kMaxFile + 1, std::max<size_t>(65536, 2 * used)));
    ssize_t got = ::read(fd, file.data() + used, file.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close() may overwrite errno.
      int e = errno;
      ::close(fd);
      throw ElfError("cannot read " + path + ": " + std::strerror(e));
    }
    if (got == 0) break;
    used += size_t(got);
  }
  ::close(fd);
  if (used > kMaxFile) throw tooLarge();
  // Cuts off the unused zero bytes, since the parser's bounds checks take the vector's size for
  // the file's.
  file.resize(used);
  return parseElf(file, path);
}

}  // namespace sim::cpu
