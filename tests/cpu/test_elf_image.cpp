// The flash image loader: a small image built here, each way it can be malformed, and the real
// firmware image when it has been built.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "sim/cpu/elf_image.h"

namespace {

using sim::cpu::ElfError;
using sim::cpu::ElfImage;
using sim::cpu::loadElf;
using sim::cpu::parseElf;
using Bytes = std::vector<uint8_t>;

// Stores the low byte first, as the little-endian image needs. Both bytes must already exist,
// because the helper overwrites and doesn't grow the vector.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, uint16_t(v));
  put16(b, at + 2, uint16_t(v >> 16));
}
uint32_t get32(const Bytes& b, size_t at) {
  // The top byte is widened to unsigned before the shift. A plain uint8_t promotes to int, where a
  // byte of 0x80 or more would be shifted into the sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// One program header and the bytes it brings. The file size written for it is data.size(), while
// memsz is set separately. A segment with memory but no data, such as the stack, therefore
// occupies nothing in the file.
struct Segment {
  uint32_t type, vaddr, paddr, memsz;
  Bytes data;
};

// A small image laid out as the linker lays out the firmware: an unwind-table segment (its
// offset deliberately bogus: only loadable segments matter), code with the vector table in
// flash, .data placed in SRAM but loaded from flash, and the stack as memory only.
struct Mini {
  uint32_t entry = 0x08000009;  // as the linker gives it; the table may also say it even
  // The order is relied on elsewhere: build() takes the offsets of .isr_vector and .data from
  // entries 1 and 2, and the mutations patch program headers by these indices.
  std::vector<Segment> segments = {
      {0x70000001, 0x08000018, 0x08000018, 8, {}},
      {1, 0x08000000, 0x08000000, 0x20, {}},
      {1, 0x20000000, 0x08000020, 0x40, {}},
      {1, 0x20000040, 0x08000030, 0x400, {}},
  };
  bool withSections = true;
  Mini() {
    segments[1].data = Bytes(0x20);
    put32(segments[1].data, 0, 0x20000440);  // top of the stack
    put32(segments[1].data, 4, 0x08000009);  // Reset_Handler
    // After the two vectors each byte holds its own index, so a chunk read from a wrong offset
    // can't compare equal.
    for (unsigned i = 8; i < 0x20; ++i) segments[1].data[i] = uint8_t(i);
    segments[2].data = Bytes(0x10, 0xD5);
  }
  // Replaces the two vectors but leaves entry alone. A caller that changes the reset address must
  // set entry to match, or the image is refused for the mismatch.
  void vectors(uint32_t sp, uint32_t reset) {
    put32(segments[1].data, 0, sp);
    put32(segments[1].data, 4, reset);
  }
};

// These must follow the order of headers[] in build(), counting the empty header as 0. The symbol
// table's link, the header's name table index and the mutations all depend on them.
constexpr unsigned kSymtab = 4, kStrtab = 5, kShstrtab = 6;  // section indices

// Lays the file out as ELF header, program headers, segment data, symbol table, the two string
// tables, and section headers last. With the default Mini the data starts at 52 + 4 * 32 = 180,
// the symbol table at 228, the string tables at 308 and 360, and the section headers at 416, for
// 696 bytes in all.
Bytes build(const Mini& m) {
  // The space for the program headers is taken up front, zero-filled, because their file offsets
  // are known only once the data behind them is appended.
  Bytes b(52 + 32 * m.segments.size());
  // Pads the file to a multiple of four, appends the data and returns where it began. A file of
  // 415 bytes grows to 416 first. Empty data still pads and gives an offset.
  auto append = [&b](const Bytes& data) {
    b.resize((b.size() + 3) & ~size_t(3));
    size_t at = b.size();
    b.insert(b.end(), data.begin(), data.end());
    return uint32_t(at);
  };
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};  // 32-bit, little-endian, version 1
  std::memcpy(b.data(), ident, sizeof ident);
  put16(b, 16, 2);   // ET_EXEC
  put16(b, 18, 40);  // EM_ARM
  put32(b, 20, 1);
  put32(b, 24, m.entry);
  put32(b, 28, 52);
  put16(b, 40, 52);
  put16(b, 42, 32);
  put16(b, 44, uint16_t(m.segments.size()));
  std::vector<uint32_t> offsets;
  for (size_t i = 0; i < m.segments.size(); ++i) {
    const Segment& s = m.segments[i];
    uint32_t offset = s.type == 1 ? append(s.data) : 0xFFFFFF00;
    // Pushed for skipped segments too, so that offsets keeps the same indices as m.segments.
    offsets.push_back(offset);
    size_t h = 52 + 32 * i;
    put32(b, h, s.type);
    put32(b, h + 4, offset);
    put32(b, h + 8, s.vaddr);
    put32(b, h + 12, s.paddr);
    put32(b, h + 16, uint32_t(s.data.size()));
    put32(b, h + 20, s.memsz);
  }
  // The section fields of the ELF header are still zero here, which is how a stripped image says
  // it has no section table.
  if (!m.withSections) return b;

  // Builds a string table and records in `at` where each name starts. Offset 0 holds a lone
  // terminator, so a name field of 0 means no name. For the symbols the starts are 1, 15 and 34,
  // and the table is 52 bytes long.
  auto strings = [](std::initializer_list<const char*> names, std::vector<uint32_t>& at) {
    Bytes t(1, 0);
    for (const char* n : names) {
      at.push_back(uint32_t(t.size()));
      t.insert(t.end(), n, n + std::strlen(n) + 1);
    }
    return t;
  };
  std::vector<uint32_t> sn, yn;
  Bytes shstrtab =
      strings({".isr_vector", ".data", ".co_stack", ".symtab", ".strtab", ".shstrtab"}, sn);
  Bytes strtab = strings({"Reset_Handler", "_Z13platform_haltv", "_Z13platform_putc"}, yn);
  Bytes symtab(16 * 5);  // the null symbol, a section symbol without a name, three named
  // The last four bytes of each 16-byte entry stay zero; the tests look only at name, value and
  // size.
  auto sym = [&symtab](unsigned i, uint32_t name, uint32_t value, uint32_t size) {
    put32(symtab, 16 * i, name);
    put32(symtab, 16 * i + 4, value);
    put32(symtab, 16 * i + 8, size);
  };
  sym(1, 0, 0x20000000, 0);
  sym(2, yn[0], 0x08000009, 0x10);
  sym(3, yn[1], 0x08000019, 4);
  sym(4, yn[2], 0x0800001D, 2);
  // The declarators are evaluated left to right, so the tables land in the file in this order.
  uint32_t symOff = append(symtab), strOff = append(strtab), shstrOff = append(shstrtab);

  struct Header {
    uint32_t name, type, addr, offset, size, link, entsize;
  };
  const Header headers[] = {
      {},
      {sn[0], 1, 0x08000000, offsets[1], 0x20, 0, 0},
      {sn[1], 1, 0x20000000, offsets[2], 0x10, 0, 0},
      {sn[2], 8, 0x20000040, 0x40, 0x400, 0, 0},  // NOBITS: no bytes in the file
      {sn[3], 2, 0, symOff, uint32_t(symtab.size()), kStrtab, 16},
      {sn[4], 3, 0, strOff, uint32_t(strtab.size()), 0, 0},
      {sn[5], 3, 0, shstrOff, uint32_t(shstrtab.size()), 0, 0},
  };
  // Appending nothing only aligns the end of the file and gives the offset at which the first
  // section header will go.
  uint32_t shoff = append({});
  for (const Header& h : headers) {
    Bytes e(40);
    // Each pair is a byte offset within the 40-byte section header and its value; fields not
    // listed stay zero. The first pair names its type so that the type of the whole list can be
    // deduced.
    for (auto [at, v] : {std::pair{0, h.name},
                         {4, h.type},
                         {12, h.addr},
                         {16, h.offset},
                         {20, h.size},
                         {24, h.link},
                         {36, h.entsize}})
      put32(e, at, v);
    // A header is 40 bytes, a multiple of four, so no padding gets between entries and the table
    // stays contiguous.
    append(e);
  }
  put32(b, 32, shoff);
  put16(b, 46, 40);
  put16(b, 48, uint16_t(std::size(headers)));
  put16(b, 50, kShstrtab);
  return b;
}

// Finds the header through the table offset stored in the image itself, so it must be called while
// that field is still intact. In the default image section 4 is at 416 + 4 * 40 = 576.
size_t sectionHeader(const Bytes& b, unsigned i) { return get32(b, 32) + 40 * i; }

// Turns the outcome into text, so that success and each refusal can be compared in the same way.
// Only ElfError is caught: another exception type escapes and fails the test.
template <class F>
std::string failureOf(F f) {
  try {
    f();
  } catch (const ElfError& e) {
    return e.what();
  }
  return "(accepted)";
}
std::string failure(const Bytes& file) {
  return failureOf([&] { parseElf(file, "IMAGE"); });
}

TEST(ElfImage, MiniImageGivesChunksVectorsSymbolsAndSections) {
  Mini m;
  ElfImage image = parseElf(build(m), "IMAGE");
  EXPECT_EQ(image.entry, 0x08000009u);
  EXPECT_EQ(image.initialSp, 0x20000440u);
  EXPECT_EQ(image.resetVector, 0x08000009u);
  // The flash code and .data's copy behind it; neither the unwind table nor the stack.
  ASSERT_EQ(image.chunks.size(), 2u);
  EXPECT_EQ(image.chunks[0].addr, 0x08000000u);
  EXPECT_EQ(image.chunks[0].bytes, m.segments[1].data);
  EXPECT_EQ(image.chunks[1].addr, 0x08000020u);
  EXPECT_EQ(image.chunks[1].bytes, m.segments[2].data);

  using Entry = std::pair<std::string, ElfImage::Symbol>;
  // Flattens names, addresses and sizes, in hex, into one string, so a single comparison covers
  // content, order and the absence of extra entries. The unnamed symbols and the empty section
  // header must not show up in it.
  auto list = [](const std::vector<Entry>& v) {
    std::string s;
    char buf[40];
    for (const auto& [n, sym] : v) {
      std::snprintf(buf, sizeof buf, "@%x+%x ", sym.addr, sym.size);
      s += n + buf;
    }
    return s;
  };
  EXPECT_EQ(list(image.symbols),
            "Reset_Handler@8000009+10 _Z13platform_haltv@8000019+4 _Z13platform_putc@800001d+2 ");
  EXPECT_EQ(list(image.sections),
            ".isr_vector@8000000+20 .data@20000000+10 .co_stack@20000040+400 .symtab@0+50 "
            ".strtab@0+34 .shstrtab@0+37 ");
  // The lookup accepts the beginning of a name, so this text fits both platform symbols and the
  // earlier one in the table is returned. Sections, by contrast, are looked up by the full name.
  ASSERT_TRUE(image.symbol("_Z13platform_"));  // the first match
  EXPECT_EQ(image.symbol("_Z13platform_")->addr, 0x08000019u);
  EXPECT_FALSE(image.symbol("_Z13platform_halt_"));
  ASSERT_TRUE(image.section(".co_stack"));
  EXPECT_EQ(image.section(".co_stack")->size, 0x400u);
  EXPECT_FALSE(image.section(".co_stac"));  // names match whole
}

TEST(ElfImage, StrippedImageLoadsWithoutSymbols) {
  Mini m;
  m.withSections = false;
  ElfImage image = parseElf(build(m), "IMAGE");
  EXPECT_EQ(image.chunks.size(), 2u);
  EXPECT_TRUE(image.symbols.empty());
  EXPECT_TRUE(image.sections.empty());

  Bytes b = build(Mini());
  put16(b, 50, 0);  // sections without names: symbols still count
  image = parseElf(b, "IMAGE");
  EXPECT_TRUE(image.sections.empty());
  EXPECT_EQ(image.symbols.size(), 3u);
}

TEST(ElfImage, VectorTableLimits) {
  struct Case {
    uint32_t sp, reset;
    const char* error;  // nullptr: accepted
  };
  // The end of a RAM area is accepted and its base refused, since the stack grows down and a push
  // lowers the pointer before storing. A reset vector needs bit 0 set: 0x080FFFFF means code at
  // 0x080FFFFE, while 0x08100001 means code just past flash.
  const Case cases[] = {
      {0x20020000, 0x080FFFFF, nullptr},  // the top of SRAM; the last halfword of flash
      {0x20000004, 0x08000001, nullptr},
      {0x20000000, 0x08000009, "IMAGE: initial stack pointer 0x20000000 is not in SRAM or CCM"},
      {0x20020004, 0x08000009, "IMAGE: initial stack pointer 0x20020004 is not in SRAM or CCM"},
      {0x10000400, 0x08000009, nullptr},  // a stack in the core-coupled RAM
      {0x10010000, 0x08000009, nullptr},  // from its top
      {0x10010004, 0x08000009, "IMAGE: initial stack pointer 0x10010004 is not in SRAM or CCM"},
      {0x20000400, 0x08000008, "IMAGE: reset vector 0x08000008 is not a Thumb address in flash"},
      {0x20000400, 0x08100001, "IMAGE: reset vector 0x08100001 is not a Thumb address in flash"},
      {0x20000400, 0x07FFFFFF, "IMAGE: reset vector 0x07ffffff is not a Thumb address in flash"},
      {0x20000400, 0x20000001, "IMAGE: reset vector 0x20000001 is not a Thumb address in flash"},
  };
  for (const Case& c : cases) {
    Mini m;
    m.vectors(c.sp, c.reset);
    // Keeps the entry in step with the reset vector, so the refusals come from the vector limits
    // and not from the entry check. Clearing bit 0 also shows that an even entry is accepted.
    m.entry = c.reset & ~1u;
    EXPECT_EQ(failure(build(m)), c.error ? c.error : "(accepted)") << std::hex << c.sp;
  }
}

// One way to spoil an image. `mini` changes the description before it is built, so offsets and
// sizes still agree; `bytes` patches the finished file, for values build() would not write. Either
// may be null.
struct Mutation {
  const char* what;
  void (*mini)(Mini&);
  void (*bytes)(Bytes&);
  const char* error;
};

// In the patches, 52 + 64 is the program header of segment 2, with the file offset at +4, file
// size at +16 and memory size at +20. Section headers have the offset at +16, size at +20, link at
// +24 and entry size at +36. Several values sit right at a limit: the section names take 55 bytes,
// so a name at 55 is outside, and a size of 54 cuts off the last terminator. The symbol names do
// the same at 52 and 51.
const Mutation kMutations[] = {
    {"short file", nullptr, [](Bytes& b) { b.resize(3); }, "IMAGE: not an ELF file"},
    {"magic", nullptr, [](Bytes& b) { b[1] = 'e'; }, "IMAGE: not an ELF file"},
    {"64-bit", nullptr, [](Bytes& b) { b[4] = 2; },
     "IMAGE: a 64-bit ELF; the board runs 32-bit ARM images"},
    {"class", nullptr, [](Bytes& b) { b[4] = 0; }, "IMAGE: unknown ELF class 0"},
    {"big-endian", nullptr, [](Bytes& b) { b[5] = 2; },
     "IMAGE: big-endian; the board runs little-endian images"},
    {"encoding", nullptr, [](Bytes& b) { b[5] = 3; }, "IMAGE: unknown ELF data encoding 3"},
    {"ident version", nullptr, [](Bytes& b) { b[6] = 0; }, "IMAGE: ELF version 0, not 1"},
    {"truncated header", nullptr, [](Bytes& b) { b.resize(51); }, "IMAGE: truncated ELF header"},
    {"machine", nullptr, [](Bytes& b) { put16(b, 18, 62); },
     "IMAGE: built for machine 62, not ARM"},
    {"relocatable", nullptr, [](Bytes& b) { put16(b, 16, 1); },
     "IMAGE: not an executable (ELF type 1)"},
    {"version", nullptr, [](Bytes& b) { put32(b, 20, 2); }, "IMAGE: ELF version 2, not 1"},
    {"phentsize", nullptr, [](Bytes& b) { put16(b, 42, 56); },
     "IMAGE: program header entries of 56 bytes, not 32"},
    {"phoff wraps", nullptr, [](Bytes& b) { put32(b, 28, 0xFFFFFFF0); },
     "IMAGE: program header table lies outside the file"},
    {"phnum", nullptr, [](Bytes& b) { put16(b, 44, 0xFFFF); },
     "IMAGE: program header table lies outside the file"},
    {"no program headers", nullptr,
     [](Bytes& b) {
       put16(b, 42, 0);  // no entries, no entry size needed
       put16(b, 44, 0);
     },
     "IMAGE: no vector table at 0x08000000"},
    {"segment offset", nullptr, [](Bytes& b) { put32(b, 52 + 64 + 4, uint32_t(b.size()) - 8); },
     "IMAGE: segment 2 (0x08000020..0x08000030) has bytes outside the file"},
    {"segment offset+size wraps", nullptr,
     [](Bytes& b) {
       // The sum 0xFFFFFFF8 + 0x10 is 8 in 32 bits, which would seem to lie inside the file. The
       // check has to hold without wrapping.
       put32(b, 52 + 64 + 4, 0xFFFFFFF8);
       put32(b, 52 + 64 + 16, 0x10);
     },
     "IMAGE: segment 2 (0x08000020..0x08000030) has bytes outside the file"},
    {"file bytes beyond memory", nullptr, [](Bytes& b) { put32(b, 52 + 64 + 20, 8); },
     "IMAGE: segment 2 has 16 file bytes for 8 bytes of memory"},
    {"segment outside", [](Mini& m) { m.segments[1].vaddr = m.segments[1].paddr = 0x30000000; },
     nullptr, "IMAGE: segment 1 at 0x30000000..0x30000020 lies outside flash, CCM and SRAM"},
    {"load straddles flash end", [](Mini& m) { m.segments[2].paddr = 0x080FFFF8; }, nullptr,
     "IMAGE: segment 2 loads at 0x080ffff8..0x08100008, outside flash, CCM and SRAM"},
    {"load in neither", [](Mini& m) { m.segments[2].paddr = 0x40000000; }, nullptr,
     "IMAGE: segment 2 loads at 0x40000000..0x40000010, outside flash, CCM and SRAM"},
    {"stack past SRAM", [](Mini& m) { m.segments[3].vaddr = 0x2001FF00; }, nullptr,
     "IMAGE: segment 3 at 0x2001ff00..0x20020300 lies outside flash, CCM and SRAM"},
    {"memory wraps", [](Mini& m) { m.segments[3].vaddr = 0xFFFFFF00; }, nullptr,
     "IMAGE: segment 3 at 0xffffff00..0x100000300 lies outside flash, CCM and SRAM"},
    {"vector table elsewhere",
     [](Mini& m) { m.segments[1].vaddr = m.segments[1].paddr = 0x08000100; }, nullptr,
     "IMAGE: no vector table at 0x08000000"},
    {"vector table cut short", [](Mini& m) { m.segments[1].data.resize(7); }, nullptr,
     "IMAGE: no vector table at 0x08000000"},
    {"entry", [](Mini& m) { m.entry = 0x08000010; }, nullptr,
     "IMAGE: entry 0x08000010 is not the reset vector 0x08000009"},
    {"shentsize", nullptr, [](Bytes& b) { put16(b, 46, 0); },
     "IMAGE: section header entries of 0 bytes, not 40"},
    {"shoff", nullptr, [](Bytes& b) { put32(b, 32, get32(b, 32) + 1); },
     "IMAGE: section header table lies outside the file"},
    {"shoff wraps", nullptr, [](Bytes& b) { put32(b, 32, 0xFFFFFFF0); },
     "IMAGE: section header table lies outside the file"},
    {"shstrndx", nullptr, [](Bytes& b) { put16(b, 50, 7); },
     "IMAGE: section name table index 7 is out of range"},
    {"shstrtab outside", nullptr,
     [](Bytes& b) { put32(b, sectionHeader(b, kShstrtab) + 20, 0x10000); },
     "IMAGE: section name table (section 6) lies outside the file"},
    {"shstrtab is NOBITS", nullptr,
     [](Bytes& b) {
       // Section 3 claims 0x400 bytes at offset 0x40, more than the file holds. With 8 bytes the
       // range would fit, so the refusal must come from the section's type and not from its
       // bounds.
       put32(b, sectionHeader(b, 3) + 20, 8);
       put16(b, 50, 3);
     },
     "IMAGE: section name table (section 3) has no bytes in the file"},
    {"section name outside", nullptr, [](Bytes& b) { put32(b, sectionHeader(b, 2), 55); },
     "IMAGE: section name lies outside its string table"},
    {"section name unterminated", nullptr,
     [](Bytes& b) { put32(b, sectionHeader(b, kShstrtab) + 20, 54); },
     "IMAGE: section name runs past the end of its string table"},
    {"symtab outside", nullptr,
     [](Bytes& b) { put32(b, sectionHeader(b, kSymtab) + 16, 0xFFFFFFC0); },
     "IMAGE: symbol table (section 4) lies outside the file"},
    {"symtab entsize", nullptr, [](Bytes& b) { put32(b, sectionHeader(b, kSymtab) + 36, 24); },
     "IMAGE: symbol table entries of 24 bytes, not 16"},
    {"symtab link none", nullptr, [](Bytes& b) { put32(b, sectionHeader(b, kSymtab) + 24, 0); },
     "IMAGE: symbol table (section 4) has no string table"},
    {"symtab link range", nullptr, [](Bytes& b) { put32(b, sectionHeader(b, kSymtab) + 24, 9); },
     "IMAGE: symbol table (section 4) has no string table"},
    {"symtab link not strings", nullptr,
     [](Bytes& b) { put32(b, sectionHeader(b, kSymtab) + 24, 1); },
     "IMAGE: symbol table (section 4) has no string table"},
    {"strtab outside", nullptr,
     [](Bytes& b) { put32(b, sectionHeader(b, kStrtab) + 16, uint32_t(b.size())); },
     "IMAGE: symbol string table (section 5) lies outside the file"},
    {"symbol name outside", nullptr,
     [](Bytes& b) { put32(b, get32(b, sectionHeader(b, kSymtab) + 16) + 32, 52); },
     "IMAGE: symbol name lies outside its string table"},
    {"symbol name unterminated", nullptr,
     [](Bytes& b) { put32(b, sectionHeader(b, kStrtab) + 20, 51); },
     "IMAGE: symbol name runs past the end of its string table"},
};

TEST(ElfImage, EachDefectHasItsMessage) {
  for (const Mutation& m : kMutations) {
    // Each row starts from a fresh image, so one defect can't hide another.
    Mini mini;
    if (m.mini) m.mini(mini);
    Bytes b = build(mini);
    if (m.bytes) m.bytes(b);
    EXPECT_EQ(failure(b), m.error) << m.what;
  }
}

// Hostile input: any cut or any byte overwritten gives an answer, never a stray read.
TEST(ElfImage, DamagedImagesAreRejectedOrRead) {
  const Bytes valid = build(Mini());
  // Every shorter prefix must be refused, even one that lacks a single byte, because the section
  // header table ends exactly at the end of the file.
  for (size_t n = 0; n < valid.size(); ++n) {
    std::string why = failure(Bytes(valid.begin(), valid.begin() + n));
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix. "(accepted)" fails it too.
    EXPECT_EQ(why.rfind("IMAGE: ", 0), 0u) << n << ": " << why;
  }
  for (size_t i = 0; i < valid.size(); ++i) {
    for (uint8_t v : {0x00, 0x7F, 0x80, 0xFF}) {
      Bytes b = valid;
      b[i] = v;
      // The result is ignored, since some overwrites are harmless, such as one in the code bytes
      // or one that writes the value already there. What is checked is that parsing ends normally
      // or with ElfError.
      failure(b);
    }
  }
}

TEST(ElfImage, LoadReadsTheFileAndNamesIt) {
  // The process id keeps test runs going on at the same time from using each other's file.
  std::string path = ::testing::TempDir() + "elf_image_" + std::to_string(::getpid()) + ".elf";
  // Captures path by reference, so the last check below, which points path at a directory, goes
  // through the same lambda.
  auto load = [&path] { return failureOf([&path] { loadElf(path); }); };
  Bytes valid = build(Mini());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before loadElf opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(valid.data()), std::streamsize(valid.size()));
  EXPECT_EQ(loadElf(path).chunks[0].bytes, Mini().segments[1].data);
  // Twenty bytes keep the identification intact but fall short of the 52-byte header.
  ASSERT_EQ(::truncate(path.c_str(), 20), 0);
  EXPECT_EQ(load(), path + ": truncated ELF header");
  // One byte over the limit. Extending the file this way needs no data written.
  ASSERT_EQ(::truncate(path.c_str(), (64 << 20) + 1), 0);  // sparse
  EXPECT_EQ(load(), path + ": larger than 64 MiB; not an image for a 1 MiB flash");
  ::unlink(path.c_str());
  EXPECT_EQ(load(), "cannot read " + path + ": No such file or directory");
  path = ::testing::TempDir();
  EXPECT_EQ(load(), "cannot read " + path + ": Is a directory");
}

TEST(ElfImage, FirmwareImage) {
  std::string here = __FILE__;  // .../tests/cpu/test_elf_image.cpp
  std::string path = here.substr(0, here.rfind("/tests/")) + "/build/bin/firmware.elf";
  // The firmware comes from a separate build, so its absence skips the test and doesn't fail it.
  if (::access(path.c_str(), R_OK) != 0) GTEST_SKIP() << path << " not built";
  ElfImage image = loadElf(path);
  // The entry may be given with or without the Thumb bit, while the reset vector must have it;
  // setting the bit makes the two comparable.
  EXPECT_EQ(image.entry | 1, image.resetVector);
  auto stack = image.section(".co_stack");
  ASSERT_TRUE(stack);
  EXPECT_EQ(stack->size, 2048u);
  EXPECT_GT(image.initialSp, stack->addr);  // the stack starts inside .co_stack, at its top
  EXPECT_LE(image.initialSp, stack->addr + stack->size);
  // Allows the linker script to start the stack up to 8 bytes below the end: with 2048 bytes,
  // offsets 2040 to 2048 pass.
  EXPECT_GE(image.initialSp, stack->addr + stack->size - 8);
  // The name is given without its parameter suffix, which the lookup by beginning permits.
  auto halt = image.symbol("_Z13platform_halt");
  ASSERT_TRUE(halt);
  EXPECT_EQ(halt->addr & 1, 1u);  // Thumb code
  auto vectors = image.section(".isr_vector");
  ASSERT_TRUE(vectors);
  ASSERT_FALSE(image.chunks.empty());
  // The vector table must come first in the first chunk, since the core reads its initial stack
  // pointer and reset address from there.
  EXPECT_EQ(image.chunks[0].addr, vectors->addr);
  EXPECT_GE(image.chunks[0].bytes.size(), vectors->size);
  // .data's initial values follow the code in flash.
  auto data = image.section(".data");
  ASSERT_TRUE(data);
  ASSERT_EQ(image.chunks.size(), 2u);
  EXPECT_EQ(image.chunks[1].bytes.size(), data->size);
  // A chunk carries the load address, not the address the data has at run time. The top byte tells
  // the two apart: 0x08 for flash, 0x20 for SRAM.
  EXPECT_EQ(image.chunks[1].addr & 0xFF000000, 0x08000000u);
}

}  // namespace
