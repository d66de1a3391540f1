#pragma once
// Helpers for the VCD tests: a recording into a temporary file, and the tools nobody here
// wrote that read it back.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "sim/record/vcd_writer.h"

namespace vcdtest {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A recording's text, kept in memory.
struct TextOutput : sim::record::Output {
  void write(const char* data, size_t n) override { text.append(data, n); }
  std::string text;
};

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh path in the test's temporary directory.
inline std::string tempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/vcdtest_" + std::to_string(getpid()) + "_" + name;
}

// Standard output of `command` (standard error goes along with it when `withErrors`).
inline std::string run(const std::string& command, bool withErrors = false) {
  std::string full = command + (withErrors ? " 2>&1" : " 2>/dev/null");
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(full.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// The annotations of one decoder row, one per line, as sigrok-cli prints them without the
// decoder's name. `samplePs`: the sample period the file's picoseconds are cut to; stretches
// with no change are cut to 2000 samples, longer than any frame these decoders time.
inline std::string decode(const std::string& vcd, unsigned samplePs, const std::string& decoder,
                          const std::string& annotation) {
  std::string out = run("SIGROKDECODE_DIR='" VCD_DECODERS "' sigrok-cli -I vcd:downsample=" +
                        std::to_string(samplePs) + ":compress=2000 -i '" + vcd + "' -P " + decoder +
                        " -A " + annotation);
  // "uart-1: 48" -> "48"
  std::string rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(": ");
    rows += (colon == std::string::npos ? line : line.substr(colon + 2)) + "\n";
  }
  return rows;
}

// The commands the host sent on an SD bus as sigrok-cli's sdcard_sd decoder reads them, one
// "CMD<index> 0x<argument>" a line. The decoder runs through decoders/sdcard_sd_again, which
// only lends it the two handlers it lacks for a CMD55 after a CMD55, where it would stop.
inline std::string hostCommands(const std::string& vcd, unsigned samplePs, const std::string& cmd,
                                const std::string& clk) {
  std::istringstream fields(decode(vcd, samplePs, "sdcard_sd_again:cmd=" + cmd + ":clk=" + clk,
                                   "sdcard_sd_again=fields"));
  std::string commands, line;
  bool host = false;
  while (std::getline(fields, line)) {
    if (line.rfind("Transmission: ", 0) == 0) host = line == "Transmission: host";
    if (!host) continue;
    if (line.rfind("Command: ", 0) == 0)  // "Command: SEND_IF_COND (8)"
      commands += "CMD" + line.substr(line.rfind('(') + 1, line.rfind(')') - line.rfind('(') - 1);
    if (line.rfind("Argument: ", 0) == 0) commands += " " + line.substr(10) + "\n";
  }
  return commands;
}

// sigrok-cli's hex annotations as bytes.
inline std::string hexBytes(const std::string& text) {
  std::string bytes;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) bytes += char(std::stoul(line, nullptr, 16));
  return bytes;
}

}  // namespace vcdtest
