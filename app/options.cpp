#include "app/options.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "app/card_options.h"
#include "app/vcd_recorder.h"

namespace app {

namespace {

struct OptionRow {
  const char* name;
  const char* argument;  // nullptr: a flag
  std::string help;
  std::function<void(Options&, const std::string&)> apply;
  // The files the option names once parsed, each one role in the check that no file serves
  // two; empty for an option that names none.
  std::function<std::vector<std::string>(const Options&)> files = {};
};

// An option whose value is a file, kept in `field`. With `dashIsStdio`, "-" names a standard
// stream, not a file.
OptionRow fileOption(const char* name, const char* argument, std::string help,
                     std::string Options::*field, bool dashIsStdio = false) {
  return {name, argument, std::move(help),
          [field](Options& o, const std::string& v) { o.*field = v; },
          [field, dashIsStdio](const Options& o) {
            const std::string& path = o.*field;
            return dashIsStdio && path == "-" ? std::vector<std::string>{}
                                              : std::vector<std::string>{path};
          }};
}

std::string limitText(double limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", limit);
  return text;
}

// A number in (0, max], or [0, max] with `zero`, written in decimal digits.
double number(const std::string& name, const std::string& text, bool zero, double max,
              const char* unit) {
  double v = 0;
  if (!decimal(text, v) || !(zero ? v >= 0 : v > 0) || !(v <= max))
    throw UsageError(name + " needs a number of " + unit + (zero ? " from 0" : " above 0") +
                     " up to " + limitText(max) + ", not '" + text + "'");
  return v;
}

// Decimal or 0x hex; a leading 0 is not octal.
uint16_t word16(const std::string& name, const std::string& text) {
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string digits = hex ? text.substr(2) : text;
  unsigned long v = 0;
  bool ok = !digits.empty() && digits.size() <= 5;
  for (char c : digits) {
    int d = c >= '0' && c <= '9'          ? c - '0'
            : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
    if (d < 0)
      ok = false;
    else
      v = v * (hex ? 16 : 10) + unsigned(d);
  }
  if (!ok || v > 0xFFFF)
    throw UsageError(name + " needs a 16-bit value, decimal or 0x hex such as 0x9325, not '" +
                     text + "'");
  return uint16_t(v);
}

// The window's hold is real time, not board time: no bound but the number's own.
double nonNegativeNumber(const std::string& name, const std::string& text) {
  double v = 0;
  if (!decimal(text, v) || !std::isfinite(v))
    throw UsageError(name + " needs a number of at least 0, not '" + text + "'");
  return v;
}

const std::vector<OptionRow>& table() {
  static const std::vector<OptionRow> rows = {
      fileOption("--image", "FILE.elf",
                 "run the flash image FILE.elf (build/bin/firmware.elf, made by 'make firmware') "
                 "in an emulated Cortex-M4 instead of the firmware built for the PC; the end of "
                 "the run also reports the "
                 "instructions executed, the emulated instructions per second and the stack's "
                 "high-water mark",
                 &Options::image),
      {"--gdb", "[HOST:]PORT",
       "with --image: wait for GDB on TCP PORT (127.0.0.1 unless HOST is named; 0: any free "
       "port, said on standard error), halted at the reset vector; board time stands still "
       "while the debugger holds the core",
       [](Options& o, const std::string& v) {
         auto colon = v.rfind(':');
         std::string port = colon == std::string::npos ? v : v.substr(colon + 1);
         if (colon != std::string::npos) o.gdbHost = v.substr(0, colon);
         long n = port.empty() || port.size() > 5 ? -1 : 0;
         for (char c : port) n = c >= '0' && c <= '9' && n >= 0 ? n * 10 + (c - '0') : -1;
         if (n < 0 || n > 65535 || o.gdbHost.empty())
           throw UsageError("--gdb needs [HOST:]PORT with a port of 0 to 65535, not '" + v + "'");
         o.gdbPort = int(n);
       }},
      {"--control", "PATH|tcp:[HOST:]PORT",
       "let a program drive the board over a control socket (newline-delimited JSON; see the "
       "README's Scenario tests): a Unix socket made at PATH (mode 0600), or a TCP port "
       "(127.0.0.1 unless HOST is named; 0: any free port, said on standard error); the board "
       "stands from power-on until the client lets it run",
       [](Options& o, const std::string& v) {
         if (v.rfind("tcp:", 0) == 0) {
           auto colon = v.rfind(':');
           std::string port = v.substr(colon + 1);
           long n = port.empty() || port.size() > 5 ? -1 : 0;
           for (char c : port) n = c >= '0' && c <= '9' && n >= 0 ? n * 10 + (c - '0') : -1;
           if (n < 0 || n > 65535 || (colon > 3 && colon == 4))
             throw UsageError("--control needs tcp:[HOST:]PORT with a port of 0 to 65535, not '" +
                              v + "'");
         }
         o.control = v;
       },
       [](const Options& o) {
         return o.control.rfind("tcp:", 0) == 0 ? std::vector<std::string>{}
                                                : std::vector<std::string>{o.control};
       }},
      {"--no-crystal", nullptr, "a board without the 8 MHz crystal (the system runs on 16 MHz)",
       [](Options& o, const std::string&) { o.crystal = false; }},
      fileOption("--trace", "FILE",
                 "write one line per bus access: board time, address, width, R/W, value",
                 &Options::trace),
      {"--time-limit", "SECONDS",
       "end a run that has not stopped after this much board time (default 3600, at most 18446)",
       [](Options& o, const std::string& v) {
         o.timeLimitSeconds = number("--time-limit", v, false, kMaxBoardSeconds, "seconds");
       }},
      fileOption("--panel", "FILE.png",
                 "write the panel as it is at the end of the run to a PNG picture",
                 &Options::panelPng),
      fileOption("--panel-raw", "FILE",
                 "write the panel at the end of the run as raw RGB565 (800x480 words, "
                 "little-endian, by rows)",
                 &Options::panelRaw),
      {"--snapshot", "MS:FILE.png",
       "write the panel as it stands at MS milliseconds of board time to a PNG picture "
       "(repeatable)",
       [](Options& o, const std::string& v) { o.snapshots.push_back(parseSnapshot(v)); },
       [](const Options& o) {
         std::vector<std::string> paths;
         for (const auto& s : o.snapshots) paths.push_back(s.path);
         return paths;
       }},
      {"--panel-id", "VALUE",
       "the panel's identification answer, decimal or 0x hex (default 0x0000; 0x9320 or 0x9325: an "
       "ILI932x)",
       [](Options& o, const std::string& v) { o.panelId = word16("--panel-id", v); }},
      fileOption("--console", "FILE",
                 "write the console's output bytes, exactly as sent, to FILE ('-' or none: "
                 "standard output)",
                 &Options::console, true),
      {"--console-charset", "cp936|raw",
       "on a terminal, show the console's code page 936 text in the terminal's character set "
       "(cp936, the default) or send the bytes as they are (raw); files and pipes always get "
       "the bytes exactly as sent",
       [](Options& o, const std::string& v) {
         if (v != "cp936" && v != "raw")
           throw UsageError("--console-charset takes cp936 or raw, not '" + v + "'");
         o.consoleRaw = v == "raw";
       }},
      fileOption("--uart-in", "FILE",
                 "type FILE's bytes into the console at 115200 baud, the first as soon as the "
                 "receiver is enabled ('-': standard input); bytes that come before the firmware "
                 "has read the one before are lost to overrun, as on the board, and counted at "
                 "the end",
                 &Options::uartIn, true),
      {"--uart-at", "MS",
       "start typing the --uart-in bytes at MS milliseconds of board time instead",
       [](Options& o, const std::string& v) {
         o.uartAtMs = number("--uart-at", v, true, kMaxBoardSeconds * 1000, "milliseconds");
       }},
      {"--uart", "pty",
       "put the console on a pseudo-terminal, whose path goes to standard error: the board starts "
       "when a terminal opens it, keeps board time to real time and ends when the terminal closes "
       "it; with --console FILE both get the output",
       [](Options& o, const std::string& v) {
         if (v != "pty") throw UsageError("--uart takes 'pty', not '" + v + "'");
         o.uartPty = true;
       }},
      fileOption("--sd", "IMAGE",
                 "put a card in the SD slot whose content is the image file IMAGE (read and "
                 "written in place; a read-only file is a write-protected card); without it the "
                 "slot is empty",
                 &Options::sdImage),
      {"--no-card", nullptr, "leave the SD slot empty, whatever --sd says",
       [](Options& o, const std::string&) { o.noCard = true; }},
      {"--card", "KIND",
       "the card's kind: " + sdKindChoices() +
           " (sdsc-v1 gives no answer to CMD8; default: sdhc for images over 2 GiB, else "
           "sdsc-v2)",
       [](Options& o, const std::string& v) {
         parseSdKind(v);
         o.cardKind = v;
       }},
      {"--sd-fault", "FAULT",
       "make the card fail on purpose (repeatable); see the fault list below",
       [](Options& o, const std::string& v) { o.sdFaults.push_back(v); }},
      {"--sd-snapshot", nullptr, "keep the card's writes in memory: the image file stays as it was",
       [](Options& o, const std::string&) { o.sdSnapshot = true; }},
      fileOption("--sd-log", "FILE",
                 "write one line per card command (board time, command, argument, response, "
                 "state before -> after) and per data block",
                 &Options::sdLog),
      fileOption("--touch", "FILE",
                 "press the touch panel as FILE says, one press a line: 'press X Y' (screen "
                 "position) or 'press-raw RX RY' (converter values), then 'at-poll N hold-polls "
                 "M' (seen by M reads of the pen-down line from the Nth since reset) or 'at-ms T "
                 "hold-ms D' (board time); '#' starts a comment. A press that begins while "
                 "another is held moves the finger to its place, and the panel is released "
                 "when that later press ends",
                 &Options::touchScript),
      {"--window", nullptr,
       "show the panel in a window while the firmware runs, board time kept to real time; closing "
       "the window ends the run (exit status 0)",
       [](Options& o, const std::string&) { o.window = true; }},
      {"--window-hold", "SECONDS",
       "keep the window open this long after the run has ended (default: until it is closed; 0: "
       "close it at once)",
       [](Options& o, const std::string& v) {
         o.windowHoldSeconds = nonNegativeNumber("--window-hold", v);
       }},
      fileOption("--vcd", "FILE",
                 "record the board's lines as a Value Change Dump, each change at its board time, "
                 "for GTKWave or sigrok-cli's protocol decoders (the lines are listed below)",
                 &Options::vcd),
      {"--vcd-lines", "LIST",
       "the lines --vcd records: groups and GROUP.LINE names, comma-separated (default: every "
       "group but fsmc)",
       [](Options& o, const std::string& v) { o.vcdLines = v; }},
      {"--vcd-window", "FROM:TO",
       "record only the changes from FROM to TO milliseconds of board time",
       [](Options& o, const std::string& v) {
         VcdWindow w = parseVcdWindow(v);
         o.vcdFrom = w.from;
         o.vcdTo = w.to;
         o.vcdWindow = true;
       }},
      {"--help", nullptr, "show this help", [](Options& o, const std::string&) { o.help = true; }},
  };
  return rows;
}

// Two options naming one file would read what the other writes, or mix two outputs. An
// existing regular file is known by its device and inode (links, other spellings); a new one
// by its normalised path. Devices such as /dev/null may serve several roles.
void refuseSharedPaths(const Options& o) {
  struct Key {
    std::string role, path, id;
  };
  std::vector<Key> seen;
  for (const auto& row : table()) {
    if (!row.files) continue;
    const std::string role = row.name;
    for (const std::string& path : row.files(o)) {
      if (path.empty()) continue;
      std::string id;
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) continue;
        id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      } else {
        std::error_code ec;
        id = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec)
                 .lexically_normal()
                 .string();
        if (ec) id = path;
      }
      for (const auto& k : seen)
        if (k.id == id)
          throw UsageError(k.role + " '" + k.path + "' and " + role + " '" + path +
                           "' are the same file; give each its own");
      seen.push_back({role, path, id});
    }
  }
}

// `text` in lines of at most `width` columns, the ones after the first indented by `indent`.
std::string wrapped(const std::string& text, size_t indent, size_t width) {
  std::string out, line;
  for (size_t at = 0; at < text.size();) {
    size_t space = text.find(' ', at);
    std::string word = text.substr(at, space == std::string::npos ? std::string::npos : space - at);
    at = space == std::string::npos ? text.size() : space + 1;
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

bool known(const std::string& name) {
  for (const auto& s : table())
    if (name == s.name) return true;
  return false;
}

}  // namespace

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    const OptionRow* spec = nullptr;
    for (const auto& s : table())
      if (arg == s.name) spec = &s;
    if (!spec) throw UsageError("unknown option '" + arg + "' (see --help)");
    if (spec->argument) {
      if (!inlineValue) {
        if (i + 1 >= argc) throw UsageError(arg + " needs " + spec->argument);
        value = argv[++i];
        // "--sd --console x": the value forgotten, not a file named --console.
        if (value.rfind("--", 0) == 0 && known(value.substr(0, value.find('='))))
          throw UsageError(arg + " needs " + spec->argument + " before the next option, not '" +
                           value + "'");
      }
      if (value.empty())
        throw UsageError(arg + " needs " + spec->argument + ", not an empty value");
    } else if (inlineValue) {
      throw UsageError(arg + " takes no value");
    }
    spec->apply(o, value);
  }
  if (o.uartAtMs >= 0 && o.uartIn.empty()) throw UsageError("--uart-at needs --uart-in");
  if (o.windowHoldSeconds >= 0 && !o.window) throw UsageError("--window-hold needs --window");
  if (o.sdImage.empty()) {
    // Without a card they would be ignored, and the run taken for one with that card.
    if (o.sdSnapshot) throw UsageError("--sd-snapshot needs --sd");
    if (!o.sdFaults.empty()) throw UsageError("--sd-fault needs a card (--sd IMAGE)");
    if (!o.cardKind.empty()) throw UsageError("--card needs a card (--sd IMAGE)");
  }
  if (o.vcd.empty() && (!o.vcdLines.empty() || o.vcdWindow))
    throw UsageError(std::string(o.vcdWindow ? "--vcd-window" : "--vcd-lines") + " needs --vcd");
  if (o.gdbPort >= 0 && o.image.empty())
    throw UsageError("--gdb needs --image: the debugger works on the flash image");
  if (o.uartPty && !o.uartIn.empty())
    throw UsageError("--uart-in and --uart pty both type into the console; choose one");
  if (!o.control.empty() && o.gdbPort >= 0)
    throw UsageError("--control and --gdb both drive the run; choose one");
  if (!o.control.empty() && o.uartPty)
    throw UsageError("--control and --uart pty both type into the console; choose one");
  refuseSharedPaths(o);
  return o;
}

std::vector<std::string> optionNames() {
  std::vector<std::string> names;
  for (const auto& r : table()) names.push_back(r.name);
  return names;
}

bool decimal(const std::string& text, double& value) {
  size_t digits = 0, points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '.')
      ++points;
    else
      return false;
  }
  if (digits == 0 || points > 1) return false;
  value = std::strtod(text.c_str(), nullptr);
  return true;
}

SnapshotSpec parseSnapshot(const std::string& spec) {
  auto colon = spec.find(':');
  std::string ms = spec.substr(0, colon);
  double at = 0;
  if (colon == std::string::npos || !decimal(ms, at) || colon + 1 == spec.size())
    throw UsageError("--snapshot needs MS:FILE.png, e.g. 4400:screen.png, not '" + spec + "'");
  double max = kMaxBoardSeconds * 1000;
  if (!(at <= max))
    throw UsageError("--snapshot needs a board time of at most " + limitText(max) + " ms, not '" +
                     ms + "'");
  return {sim::fromMillis(at), spec.substr(colon + 1)};
}

std::string helpText() {
  std::string text =
      "usage: board [OPTION]...\n"
      "Runs the firmware on the simulated board from reset until the system stops.\n"
      "The last line on standard error says how the run ended. Exit status: 0 when main\n"
      "returned (or the window or terminal was closed), 3 when the system halted\n"
      "otherwise, 2 for bad usage or an unreadable file, 1 for an output that could not\n"
      "be written or an internal error, 130 and 143 for a run ended by SIGINT and SIGTERM\n"
      "(every output is written first). Times and durations are decimal numbers.\n\nOptions:\n";
  for (const auto& s : table()) {
    std::string left =
        std::string("  ") + s.name + (s.argument ? std::string(" ") + s.argument : "");
    if (left.size() < 24)
      left.resize(24, ' ');
    else
      left += "\n" + std::string(24, ' ');
    text += left + wrapped(s.help, 24, 100) + "\n";
  }
  text +=
      std::string("\nLines that --vcd records (--vcd-lines takes groups and GROUP.LINE names):\n") +
      kVcdLineHelp;
  text += std::string("\n") + kSdFaultHelp;
  return text;
}

}  // namespace app
