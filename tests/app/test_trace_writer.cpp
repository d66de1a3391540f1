// The bus trace's lines, as --trace writes them.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/trace_writer.h"

namespace {

// Prints each access to an in-memory stream and compares the whole line, padding and newline
// included.
TEST(TraceWriter, LineForEachWidth) {
  // Size in bytes sets the hex digits too: 2 gives 16 and 0xF800. 63 * kFsPerMicro / 1000 is 63
  // ns, so 0.000063 ms.
  const std::pair<sim::Access, const char*> cases[] = {
      {{63 * sim::kFsPerMicro / 1000, 0xE000ED88, 4, false, 0},
       "0.000063 ms 0xE000ED88 32 R 0x00000000\n"},
      {{1234 * sim::kFsPerMilli, 0x60020000, 2, true, 0xF800},
       "1234.000000 ms 0x60020000 16 W 0xF800\n"},
      {{sim::kFsPerMilli / 2, 0x40011004, 1, true, 0x41}, "0.500000 ms 0x40011004  8 W 0x41\n"},
  };
  for (const auto& [access, line] : cases) {
    char buf[128] = {};
    std::FILE* f = fmemopen(buf, sizeof buf, "w");
    ASSERT_NE(f, nullptr);
    app::writeTraceLine(f, access);
    // Closing flushes the buffered text into buf, so the comparison must come after it.
    std::fclose(f);
    EXPECT_STREQ(buf, line);
  }
}

}  // namespace
