// Bytes from a debugger, any bytes: the session frames, checks and answers them over a fake
// port. Nothing may crash, leak, hang or write outside what it owns.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fake_port.h"
#include "sim/debug/stub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakePort port;
  size_t polled = 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first half is fed as the debugger's packets, the second comes while the core runs.
  std::string_view first = input.substr(0, size / 2), later = input.substr(size / 2);
  sim::debug::Session session(
      port, [](std::string_view) {},
      [&]() -> int { return polled < later.size() ? uint8_t(later[polled++]) : -1; });
  session.feed(first);
  session.feed(later.substr(std::min(polled, later.size())));
  return 0;
}
