/*
 * Turns the board command's line into one Options value, and writes its help from the same table
 * of option rows, so parsing, help and the list of names cannot drift apart. Parsing takes the
 * arguments from left to right, finds each one's row and lets the row's function check the text
 * and store it. Only after the last argument come the checks between options, then the check that
 * no file serves two roles, which asks the rows again for the files they ended up naming.
 * Malformed input leaves as a UsageError, so a caller gets either a complete Options or an
 * exception. The number and time parsers further down are shared by the rows, and text goes
 * through the decimal check before it is converted.
 */
#include "app/options.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "app/card_options.h"
#include "sim/board/stm32f407.h"
#include "sim/record/vcd_recorder.h"

namespace app {

namespace {

// What a file option's file is to the run, for the check that no file serves two roles.
enum class FileRole {
  Input,    // read ("-": standard input, where the option says so)
  Stream,   // written as the run goes ("-": standard output)
  Picture,  // written whole at its time, through a temporary file: never standard output
};

// One option as parsing, help and the shared-file check see it. The rows are built by position, so
// a new member belongs at the end with a default, or every row that lists its values shifts.
struct OptionRow {
  const char* name;
  // Decides how the option is parsed: with a name here a value is required, with nullptr a value
  // is refused. The text itself is shown in the help and in the error for a missing value.
  const char* argument;  // nullptr: a flag
  std::string help;
  // Checks the value and stores it, throwing UsageError when it is malformed. A flag's function
  // receives an empty string.
  std::function<void(Options&, const std::string&)> apply;
  // The files the option names once parsed, each one role in the check that no file serves
  // two; empty for an option that names none.
  std::function<std::vector<std::string>(const Options&)> files = {};
  // Looked at only when `files` is set, so the default does no harm in rows that name no file.
  FileRole role = FileRole::Input;
  bool dashIsStdio = false;       // "-" names the standard stream of its direction, not a file
  const char* whole = "picture";  // what a Picture option writes whole
};

// An option whose value is a file, kept in `field`.
OptionRow fileOption(const char* name, const char* argument, std::string help,
                     std::string Options::*field, FileRole role, bool dashIsStdio = false) {
  // Both functions capture the pointer to member by value, so the row can outlive this call. A
  // field still empty is handed on as an empty path, which refuseSharedPaths skips. A Stream
  // option takes "-" whatever the caller passed; an Input option must ask for it.
  return {name,
          argument,
          std::move(help),
          [field](Options& o, const std::string& v) { o.*field = v; },
          [field](const Options& o) { return std::vector<std::string>{o.*field}; },
          role,
          dashIsStdio || role == FileRole::Stream};
}

// Prints without decimals or exponent, so the millisecond limit reads 18446000 in a message.
std::string limitText(double limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", limit);
  return text;
}

// A number in (0, max], or [0, max] with `zero`, written in decimal digits.
double number(const std::string& name, const std::string& text, bool zero, double max,
              const char* unit) {
  // decimal() must come first, as it sets v only when the text is well formed. A digit string too
  // long for a double becomes infinity and fails the comparison with max.
  double v = 0;
  if (!decimal(text, v) || !(zero ? v >= 0 : v > 0) || !(v <= max))
    throw UsageError(name + " needs a number of " + unit + (zero ? " from 0" : " above 0") +
                     " up to " + limitText(max) + ", not '" + text + "'");
  return v;
}

// Decimal or 0x hex; a leading 0 is not octal.
uint16_t word16(const std::string& name, const std::string& text) {
  // The size test leaves a bare "0x" to the decimal path, where the 'x' is refused.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string digits = hex ? text.substr(2) : text;
  unsigned long v = 0;
  // Five digits are enough for 65535 and keep v far from overflow: the largest, 0xFFFFF, still
  // fits and is refused by the range check below. Six digits are refused even when they are
  // leading zeros.
  bool ok = !digits.empty() && digits.size() <= 5;
  for (char c : digits) {
    int d = c >= '0' && c <= '9'          ? c - '0'
            : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
    // The loop runs on after a bad character, but ok never becomes true again, so the value
    // gathered meanwhile is not used.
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
  // With no upper bound to catch it, a digit string that overflows to infinity has to be refused
  // by isfinite.
  double v = 0;
  if (!decimal(text, v) || !std::isfinite(v))
    throw UsageError(name + " needs a number of at least 0, not '" + text + "'");
  return v;
}

// The rows are built on the first call and stay for the life of the program, so parseOptions may
// keep a pointer to one. Their order is the order of --help and of optionNames(). A repeated
// option overwrites its earlier value, unless its function appends to a list or refuses the
// repeat.
const std::vector<OptionRow>& table() {
  static const std::vector<OptionRow> rows = {
      fileOption("--image", "FILE.elf",
                 "run the flash image FILE.elf (build/bin/firmware.elf, made by 'make firmware') "
                 "in an emulated Cortex-M4 instead of the firmware built for the PC; the end of "
                 "the run also reports the "
                 "instructions executed, the emulated instructions per second and the stack's "
                 "high-water mark",
                 &Options::image, FileRole::Input),
      {"--gdb", "[HOST:]PORT",
       "with --image: wait for GDB on TCP PORT (127.0.0.1 unless HOST is named; 0: any free "
       "port, said on standard error), halted at the reset vector; board time stands still "
       "while the debugger holds the core",
       [](Options& o, const std::string& v) {
         // One stub, on one port: a second --gdb would silently replace the first.
         if (o.gdbPort >= 0) throw UsageError("--gdb is given once");
         // Splitting at the last colon keeps an IPv6 host whole: [::1]:3333 gives host [::1] and
         // port 3333. Without a colon the whole text is the port and the host keeps its default;
         // ":3333" leaves an empty host, refused below.
         auto colon = v.rfind(':');
         std::string port = colon == std::string::npos ? v : v.substr(colon + 1);
         if (colon != std::string::npos) o.gdbHost = v.substr(0, colon);
         // An IPv6 literal stands in brackets: [::1]:3333.
         if (o.gdbHost.size() > 2 && o.gdbHost.front() == '[' && o.gdbHost.back() == ']')
           o.gdbHost = o.gdbHost.substr(1, o.gdbHost.size() - 2);
         // -1 marks a bad port and sticks, since each further digit counts only while n is not
         // negative. At most five digits get in, so n stays at or below 99999 until the range
         // check.
         long n = port.empty() || port.size() > 5 ? -1 : 0;
         for (char c : port) n = c >= '0' && c <= '9' && n >= 0 ? n * 10 + (c - '0') : -1;
         if (n < 0 || n > 65535 || o.gdbHost.empty() ||
             o.gdbHost.find_first_of("[]") != std::string::npos)
           throw UsageError("--gdb needs [HOST:]PORT with a port of 0 to 65535, not '" + v + "'");
         o.gdbPort = int(n);
       }},
      {"--history", "MB",
       "with --gdb: keep at most MB megabytes (default 256) of the board's states to go back "
       "through with reverse-step, reverse-continue and the like; 0: keep none (reverse "
       "execution refused)",
       [](Options& o, const std::string& v) {
         // The conversion to size_t drops a fraction, so 1.9 keeps 1 MB. The bound is 1048576.
         o.historyMiB = size_t(number("--history", v, true, 1 << 20, "megabytes"));
         // The default size is a valid answer too, so only this flag tells parseOptions that the
         // option was given and --gdb is required.
         o.historyGiven = true;
       }},
      {"--control", "PATH|tcp:[HOST:]PORT",
       "let a program drive the board over a control socket (newline-delimited JSON; see the "
       "README's Scenario tests): a Unix socket made at PATH (mode 0600), or a TCP port "
       "(127.0.0.1 unless HOST is named; 0: any free port, said on standard error); the board "
       "stands from power-on until the client lets it run",
       [](Options& o, const std::string& v) {
         // Only the tcp: form is checked here; any other text is taken as a socket path.
         if (v.rfind("tcp:", 0) == 0) {
           // The last colon starts the port. In tcp:3333 it is the prefix's own, at index 3, and
           // no host was named; in tcp::3333 it is at index 4, which means an empty host and is
           // refused.
           auto colon = v.rfind(':');
           std::string port = v.substr(colon + 1);
           long n = port.empty() || port.size() > 5 ? -1 : 0;
           for (char c : port) n = c >= '0' && c <= '9' && n >= 0 ? n * 10 + (c - '0') : -1;
           if (n < 0 || n > 65535 || (colon > 3 && colon == 4))
             throw UsageError("--control needs tcp:[HOST:]PORT with a port of 0 to 65535, not '" +
                              v + "'");
         }
         // Kept whole, prefix included, because the prefix is what tells a TCP address from a path
         // later, as in the function below.
         o.control = v;
       },
       [](const Options& o) {
         // A TCP address is no file, so it takes no part in the shared-file check.
         return o.control.rfind("tcp:", 0) == 0 ? std::vector<std::string>{}
                                                : std::vector<std::string>{o.control};
       }},
      fileOption("--coverage", "FILE",
                 "with --image: write an LCOV tracefile (for genhtml) of the image's source "
                 "lines and functions the run executed, with their counts, when the run ends",
                 &Options::coverage, FileRole::Picture),
      {"--save-state", "MS:FILE",
       "with --image: write the whole board's state (core, memories, every peripheral and part, "
       "what is scheduled) as it stands at MS milliseconds of board time to FILE, for "
       "--load-state (repeatable); taken where the core is between two instructions, at MS or "
       "just after",
       [](Options& o, const std::string& v) {
         o.saveStates.push_back(parseTimedFile("--save-state", "MS:FILE", "2000:board.state", v));
       },
       [](const Options& o) {
         // One path for each use of the option, so two states written to the same regular file
         // collide just as two different options would.
         std::vector<std::string> paths;
         for (const auto& s : o.saveStates) paths.push_back(s.path);
         return paths;
       },
       FileRole::Picture, false, "state"},
      fileOption("--load-state", "FILE",
                 "with --image: start the run from a state --save-state wrote (with the same "
                 "flash image and card image, the rest of the command line as wanted) instead of "
                 "from reset; the run's outputs begin at the state's board time (the console "
                 "file holds what is printed from then on)",
                 &Options::loadState, FileRole::Input),
      {"--coverage-branches", nullptr,
       "with --coverage: each conditional branch too, how often it was taken and not taken",
       [](Options& o, const std::string&) { o.coverageBranches = true; }},
      {"--no-crystal", nullptr, "a board without the 8 MHz crystal (the system runs on 16 MHz)",
       [](Options& o, const std::string&) { o.crystal = false; }},
      fileOption("--trace", "FILE",
                 "write one line per bus access: board time, address, width, R/W, value ('-': "
                 "standard output)",
                 &Options::trace, FileRole::Stream),
      {"--time-limit", "SECONDS",
       "end a run that has not stopped after this much board time (default 3600, at most 18446)",
       [](Options& o, const std::string& v) {
         o.timeLimitSeconds = number("--time-limit", v, false, kMaxBoardSeconds, "seconds");
         // The same text is converted a second time, in integers, because a double cannot hold
         // every femtosecond at this size. number() has to run first: decimalFemtos checks neither
         // the characters nor the range.
         o.timeLimit = decimalFemtos(v, sim::kFsPerSecond);
       }},
      fileOption("--panel", "FILE.png",
                 "write the panel as it is at the end of the run to a PNG picture",
                 &Options::panelPng, FileRole::Picture),
      fileOption("--panel-raw", "FILE",
                 "write the panel at the end of the run as raw RGB565 (800x480 words, "
                 "little-endian, by rows)",
                 &Options::panelRaw, FileRole::Picture),
      {"--snapshot", "MS:FILE.png",
       "write the panel as it stands at MS milliseconds of board time to a PNG picture "
       "(repeatable)",
       [](Options& o, const std::string& v) { o.snapshots.push_back(parseSnapshot(v)); },
       [](const Options& o) {
         std::vector<std::string> paths;
         for (const auto& s : o.snapshots) paths.push_back(s.path);
         return paths;
       },
       FileRole::Picture},
      {"--panel-id", "VALUE",
       "the panel's identification answer, decimal or 0x hex (default 0x0000; 0x9320 or 0x9325: an "
       "ILI932x)",
       [](Options& o, const std::string& v) { o.panelId = word16("--panel-id", v); }},
      fileOption("--console", "FILE",
                 "write the console's output bytes, exactly as sent, to FILE ('-' or none: "
                 "standard output)",
                 &Options::console, FileRole::Stream),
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
                 &Options::uartIn, FileRole::Input, true),
      {"--uart-at", "MS",
       "start typing the --uart-in bytes at MS milliseconds of board time instead",
       [](Options& o, const std::string& v) {
         // Zero or more also means "given": parseOptions tells by the sign whether --uart-in is
         // needed.
         if (!boardMillis(v, o.uartAtMs))
           throw UsageError("--uart-at needs a number of milliseconds from 0 up to " +
                            limitText(kMaxBoardSeconds * 1000) + ", not '" + v + "'");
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
                 &Options::sdImage, FileRole::Input),
      {"--no-card", nullptr, "leave the SD slot empty, whatever --sd says",
       [](Options& o, const std::string&) { o.noCard = true; }},
      {"--card", "KIND",
       "the card's kind: " + sdKindChoices() +
           " (sdsc-v1 gives no answer to CMD8; default: sdhc for images over 2 GiB, else "
           "sdsc-v2)",
       [](Options& o, const std::string& v) {
         parseSdKind(v);
         // The text is stored, not the parsed kind, so an empty string still means that the option
         // was not given.
         o.cardKind = v;
       }},
      {"--sd-fault", "FAULT",
       "make the card fail on purpose (repeatable); see the fault list below",
       [](Options& o, const std::string& v) { o.sdFaults.push_back(v); }},
      {"--sd-snapshot", nullptr, "keep the card's writes in memory: the image file stays as it was",
       [](Options& o, const std::string&) { o.sdSnapshot = true; }},
      fileOption("--sd-log", "FILE",
                 "write one line per card command (board time, command, argument, response, "
                 "state before -> after) and per data block ('-': standard output)",
                 &Options::sdLog, FileRole::Stream),
      fileOption("--touch", "FILE",
                 "press the touch panel as FILE says, one press a line: 'press X Y' (screen "
                 "position) or 'press-raw RX RY' (converter values), then 'at-poll N hold-polls "
                 "M' (seen by M reads of the pen-down line from the Nth since reset) or 'at-ms T "
                 "hold-ms D' (board time); '#' starts a comment ('-': standard input). A press "
                 "that begins while "
                 "another is held moves the finger to its place, and the panel is released "
                 "when that later press ends",
                 &Options::touchScript, FileRole::Input, true),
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
                 "for GTKWave or sigrok-cli's protocol decoders (the lines are listed below; '-': "
                 "standard output)",
                 &Options::vcd, FileRole::Stream),
      {"--vcd-lines", "LIST",
       "the lines --vcd records: groups and GROUP.LINE names, comma-separated (default: the "
       "groups of one-bit lines, all but core and fsmc)",
       [](Options& o, const std::string& v) { o.vcdLines = v; }},
      {"--vcd-window", "FROM:TO",
       "record only the changes from FROM to TO milliseconds of board time",
       [](Options& o, const std::string& v) {
         // Parsed into a local first, so a malformed window throws before any of the three fields
         // changes.
         VcdWindowSpec w = parseVcdWindow(v);
         o.vcdFrom = w.from;
         o.vcdTo = w.to;
         // Without --vcd the window would have no effect; this flag lets parseOptions notice that,
         // whatever the order of the two options.
         o.vcdWindow = true;
       }},
      {"--help", nullptr, "show this help", [](Options& o, const std::string&) { o.help = true; }},
      {"--version", nullptr,
       "show the board's version and those of the libraries it loaded (CPU emulator, "
       "disassembler, pictures, window), each as it reports itself",
       [](Options& o, const std::string&) { o.version = true; }},
  };
  return rows;
}

// Two options naming one file would read what the other writes, or mix two outputs. A file
// that exists is known by its device and inode, whatever the spelling (links, /dev/stdout,
// /dev/fd/1, /proc/self/fd/1), a new one by its normalised path. A regular file serves one
// role; a device, pipe or terminal may be read by one option and written by another (the
// console's terminal), but takes one output only. /dev/null takes any number.
void refuseSharedPaths(const Options& o) {
  // One use of a file. `who` is its wording in the error message; two uses are of the same file
  // when their ids are equal.
  struct Key {
    std::string who, id;
    bool output, regular;
  };
  struct stat null {};
  // If /dev/null cannot be examined, nothing is exempted and it is treated like any other device.
  bool haveNull = ::stat("/dev/null", &null) == 0;
  auto identity = [&](const struct stat& st, bool& regular) {
    regular = S_ISREG(st.st_mode);
    // The device number is compared, not the path, so another name for the null device counts too.
    // The empty id makes add() skip it.
    if (haveNull && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev) return std::string();
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  std::vector<Key> seen;
  // Refuses a use that clashes with an earlier one, otherwise remembers it. For equal ids, two
  // uses of a regular file clash, as do two outputs of any kind: --trace and --vcd on one pipe are
  // refused, while reading and writing one terminal passes.
  auto add = [&](Key k) {
    if (k.id.empty()) return;
    for (const auto& s : seen)
      if (s.id == k.id && ((s.regular && k.regular) || (s.output && k.output) ||
                           (!s.output && !k.output && k.id == "stdin")))
        throw UsageError(s.who + " and " + k.who + " are the same file; give each its own");
    seen.push_back(std::move(k));
  };
  // The console with no file goes to standard output.
  if (o.console.empty() && !o.uartPty) {
    // Examining descriptor 1 finds where standard output really leads, so a shell redirection into
    // a file that another option names is noticed. If the descriptor is closed there is nothing to
    // compare.
    struct stat st {};
    bool regular = false;
    if (::fstat(1, &st) == 0)
      add({"the console (standard output, with no --console)", identity(st, regular), true,
           regular});
  }
  for (const auto& row : table()) {
    if (!row.files) continue;
    // Stream and Picture both write, so they count alike here.
    const bool output = row.role != FileRole::Input;
    for (const std::string& path : row.files(o)) {
      // An option that was not given yields an empty path.
      if (path.empty()) continue;
      std::string who = std::string(row.name) + " '" + path + "'";
      // Tested before the "-" handling below, where it would otherwise be taken for a file named
      // "-".
      if (path == "-" && row.role == FileRole::Picture)
        throw UsageError(std::string(row.name) + " writes its " + row.whole +
                         " whole into a file, not to standard output ('-')");
      struct stat st {};
      bool regular = false;
      if (path == "-" && row.dashIsStdio) {
        if (!output) {
          // Standard input gets a fixed id in place of a device and inode. Two options reading "-"
          // would each get part of the bytes, so add() has a clause of its own for it: --uart-in -
          // with --touch - is refused.
          add({who + " (standard input)", "stdin", false, false});
        } else if (::fstat(1, &st) == 0) {
          add({who + " (standard output)", identity(st, regular), true, regular});
        }
        continue;
      }
      std::string id;
      if (::stat(path.c_str(), &st) == 0) {
        id = identity(st, regular);
      } else {
        // A file not there yet has no inode. Links in the part of the path that exists are
        // resolved and the rest is tidied, so out/../a.vcd and a.vcd give one id even when out
        // does not exist.
        std::error_code ec;
        id = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec)
                 .lexically_normal()
                 .string();
        // If the path cannot be resolved, its spelling is compared instead, which still catches
        // the same text given twice.
        if (ec) id = path;
        // Counting it as regular makes any second use clash, also one that reads what the other is
        // about to create.
        regular = true;  // a new file
      }
      add({who, id, output, regular});
    }
  }
}

// `text` in lines of at most `width` columns, the ones after the first indented by `indent`.
std::string wrapped(const std::string& text, size_t indent, size_t width) {
  // Fills each line greedily, word by word. The width includes the indent: 24 and 100 leave 76
  // characters for text. The caller must already have put the first line at the indent, and adds
  // the final newline.
  std::string out, line;
  for (size_t at = 0; at < text.size();) {
    size_t space = text.find(' ', at);
    std::string word = text.substr(at, space == std::string::npos ? std::string::npos : space - at);
    at = space == std::string::npos ? text.size() : space + 1;
    // The test for an empty line lets a word wider than the space stand alone and overrun, without
    // a blank line before it.
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

// Matches the full name only; parseOptions cuts off any "=value" before asking.
bool known(const std::string& name) {
  for (const auto& s : table())
    if (name == s.name) return true;
  return false;
}

}  // namespace

// Works in two passes: the loop applies the options one by one, and the checks between options
// follow, so their order on the command line does not matter to those checks.
Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    // Only the first '=' splits, so --sd=a=b names the file a=b. An argument without the leading
    // dashes is left whole and fails as an unknown option.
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
        // Takes the next argument as the value and steps over it. The check below applies to this
        // form only, so a file that really bears an option's name can still be given as
        // --sd=--console.
        value = argv[++i];
        // "--sd --console x": the value forgotten, not a file named --console.
        if (value.rfind("--", 0) == 0 && known(value.substr(0, value.find('='))))
          throw UsageError(arg + " needs " + spec->argument + " before the next option, not '" +
                           value + "'");
      }
      // Covers both --sd= and a quoted empty argument. Because of this, an empty string in Options
      // can stand for "not given", as the checks below assume.
      if (value.empty())
        throw UsageError(arg + " needs " + spec->argument + ", not an empty value");
    } else if (inlineValue) {
      throw UsageError(arg + " takes no value");
    }
    spec->apply(o, value);
  }
  // From here on, an option that would have no effect without another is refused, not ignored, so
  // a forgotten option does not pass for a different run.
  if (o.uartAtMs >= 0 && o.uartIn.empty()) throw UsageError("--uart-at needs --uart-in");
  if (o.windowHoldSeconds >= 0 && !o.window) throw UsageError("--window-hold needs --window");
  if (o.sdImage.empty()) {
    // Without a card they would be ignored, and the run taken for one with that card.
    if (o.sdSnapshot) throw UsageError("--sd-snapshot needs --sd");
    if (!o.sdFaults.empty()) throw UsageError("--sd-fault needs a card (--sd IMAGE)");
    if (!o.cardKind.empty()) throw UsageError("--card needs a card (--sd IMAGE)");
  }
  // When both are given without --vcd, the message names --vcd-window.
  if (o.vcd.empty() && (!o.vcdLines.empty() || o.vcdWindow))
    throw UsageError(std::string(o.vcdWindow ? "--vcd-window" : "--vcd-lines") + " needs --vcd");
  // Port 0 is a valid request for any free port, so "given" is 0 or more and -1 means no debugger.
  if (o.gdbPort >= 0 && o.image.empty())
    throw UsageError("--gdb needs --image: the debugger works on the flash image");
  if (o.historyGiven && o.gdbPort < 0)
    throw UsageError("--history needs --gdb: it is what the debugger goes back through");
  if (!o.coverage.empty() && o.image.empty())
    throw UsageError(
        "--coverage needs --image: it counts the flash image's code (the PC build's coverage is "
        "gcc's: make coverage)");
  if (o.coverageBranches && o.coverage.empty())
    throw UsageError("--coverage-branches needs --coverage FILE");
  if (o.uartPty && !o.uartIn.empty())
    throw UsageError("--uart-in and --uart pty both type into the console; choose one");
  // Both state options have the same two conditions, so one loop checks them and puts the right
  // name in the message.
  for (const auto& [given, name] :
       {std::pair{!o.saveStates.empty(), "--save-state"}, {!o.loadState.empty(), "--load-state"}}) {
    if (!given) continue;
    if (o.image.empty())
      throw UsageError(std::string(name) +
                       " needs --image: the firmware built for the PC runs as host code, whose "
                       "state is not the board's to save");
    if (o.gdbPort >= 0)
      throw UsageError(std::string(name) +
                       " and --gdb: the debugger runs the image from reset; choose one");
  }
  if (!o.control.empty() && o.uartPty)
    throw UsageError("--control and --uart pty both type into the console; choose one");
  // Last, because it needs the final value of each file option and asks the file system about
  // them; simpler mistakes are reported first.
  refuseSharedPaths(o);
  return o;
}

std::vector<std::string> optionNames() {
  std::vector<std::string> names;
  for (const auto& r : table()) names.push_back(r.name);
  return names;
}

// Counts digits and points, so "5." and ".5" pass while "", "." and "1.2.3" do not. `value` is
// left alone on failure. There is no limit on the size: a very long number may come back as
// infinity, which callers must bound.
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

VcdWindowSpec parseVcdWindow(const std::string& spec) {
  auto colon = spec.find(':');
  double from = 0, to = 0;
  // The missing colon is tested first, since the second substr relies on its position. Splitting
  // at the first colon sends any further one into TO, where it is no digit and is refused. An
  // empty window such as 250:250 is refused too.
  if (colon == std::string::npos || !boardMillis(spec.substr(0, colon), from) ||
      !boardMillis(spec.substr(colon + 1), to) || !(from < to))
    throw UsageError(
        "--vcd-window needs FROM:TO in board milliseconds, FROM below TO, e.g. 0:250, not '" +
        spec + "'");
  return {sim::fromMillis(from), sim::fromMillis(to)};
}

std::string vcdLineList() {
  // Builds a whole board just to read the names of its lines, so the list follows the board
  // itself; this is costlier than returning a fixed text.
  sim::Stm32f407Board board;
  return sim::record::lineList(board);
}

// Works in integers throughout, since a double would lose the last digits of a long time. `unit`
// should be a power of ten, so that dividing by ten stays exact. Overflow is not detected: the
// caller bounds the number first.
sim::Femtos decimalFemtos(const std::string& text, sim::Femtos unit) {
  sim::Femtos whole = 0, fraction = 0, scale = unit;
  size_t point = text.find('.');
  // Without a point, find gives npos and the minimum becomes the text's length, so all digits are
  // whole ones.
  for (size_t i = 0; i < std::min(point, text.size()); ++i)
    whole = whole * 10 + sim::Femtos(text[i] - '0');
  bool roundUp = false;
  if (point != std::string::npos)
    for (size_t i = point + 1; i < text.size(); ++i) {
      // Each decimal is worth a tenth of the one before. With a unit of 1000, 1.2345 adds 200, 30
      // and 4; the 5 then finds scale at 1 and rounds up, giving 1235.
      if (scale >= 10) {
        scale /= 10;
        fraction += sim::Femtos(text[i] - '0') * scale;
      } else if (scale == 1) {
        roundUp = text[i] >= '5';  // the first digit past the femtosecond
        // Zero ends the work: later digits match neither branch, so only the first digit beyond
        // the femtosecond decides the rounding.
        scale = 0;
      }
    }
  return whole * unit + fraction + (roundUp ? 1 : 0);
}

bool boardMillis(const std::string& text, double& ms) {
  // The limit is 18446000 ms. `ms` is set even when the number is well formed but too large, so
  // use it only after true.
  return decimal(text, ms) && ms <= kMaxBoardSeconds * 1000;
}

SnapshotSpec parseSnapshot(const std::string& spec) {
  return parseTimedFile("--snapshot", "MS:FILE.png", "4400:screen.png", spec);
}

TimedFile parseTimedFile(const std::string& option, const std::string& shape,
                         const std::string& example, const std::string& spec) {
  // The first colon ends the time, so the path may hold colons: 2000:a:b names the file a:b.
  auto colon = spec.find(':');
  std::string ms = spec.substr(0, colon);
  double at = 0;
  // The last condition refuses "2000:", a time with no file name.
  if (colon == std::string::npos || !decimal(ms, at) || colon + 1 == spec.size())
    throw UsageError(option + " needs " + shape + ", e.g. " + example + ", not '" + spec + "'");
  double max = kMaxBoardSeconds * 1000;
  // The range is tested apart from the form, so that a well-formed but too late time, such as
  // 20000000, gets a message naming the limit, not the expected shape.
  if (!boardMillis(ms, at))
    throw UsageError(option + " needs a board time of at most " + limitText(max) + " ms, not '" +
                     ms + "'");
  return {sim::fromMillis(at), spec.substr(colon + 1)};
}

std::string helpText() {
  std::string text =
      "usage: board [OPTION]...\n"
      "Runs the firmware on the simulated board from reset until the system stops.\n"
      "The last line on standard error says how the run ended. Exit status: 0 when main\n"
      "returned (or the window or terminal was closed), 3 when the system halted\n"
      "otherwise, 2 for bad usage, an unreadable input or an output that cannot be opened\n"
      "(the run does not start), 1 for an output that could not be written to its end, a\n"
      "snapshot or VCD window the run never reached, a card image that failed during the\n"
      "run or an internal error, 130 and 143 for a run ended by SIGINT and SIGTERM (every\n"
      "output is written first). Times and durations are decimal numbers.\n\nOptions:\n";
  // One entry for each row, in the table's order, with the help text starting at column 24.
  for (const auto& s : table()) {
    std::string left =
        std::string("  ") + s.name + (s.argument ? std::string(" ") + s.argument : "");
    // A name of 24 characters or more gets its own line, so at least one space always separates
    // name and help. "  --save-state MS:FILE" has 22 and is padded; "  --snapshot MS:FILE.png" has
    // exactly 24 and breaks.
    if (left.size() < 24)
      left.resize(24, ' ');
    else
      left += "\n" + std::string(24, ' ');
    text += left + wrapped(s.help, 24, 100) + "\n";
  }
  // This part of the help builds a board through vcdLineList(), so helpText() does more than join
  // strings.
  text += "\nLines that --vcd records (--vcd-lines takes groups and GROUP.LINE names):\n" +
          vcdLineList() +
          "A multi-bit line's bits are one-bit lines as well: GROUP.LINEn is bit n (fsmc.d3), and\n"
          "GROUP:bits the group with each multi-bit line as its bits (fsmc:bits: d0 ... d15).\n";
  text += std::string("\n") + kSdFaultHelp;
  return text;
}

}  // namespace app
