#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/time.h"

namespace app {

// A file due at a board time (--snapshot MS:FILE.png, --save-state MS:FILE), taken apart.
struct TimedFile {
  sim::Femtos at;
  std::string path;
};
using SnapshotSpec = TimedFile;

// Everything the `board` command can be told. New options go into the table in options.cpp,
// which also writes --help.
struct Options {
  bool help = false;
  bool version = false;  // --version: the board's and its libraries' versions
  bool crystal = true;
  std::string trace;               // file for one line per bus access
  double timeLimitSeconds = 3600;  // board time after which a run that never stops is ended
  sim::Femtos timeLimit = 3600 * sim::kFsPerSecond;  // the same, exactly as written
  std::string panelPng;       // the panel at the end of the run, as a picture
  std::string panelRaw;       // ... as RGB565 words
  uint16_t panelId = 0x0000;  // the panel controller's answer to the identification read
  std::string console;        // file for the console's output; empty or "-": standard output
  bool consoleRaw = false;    // the console's bytes untouched on a terminal too
  std::string uartIn;         // file whose bytes are typed into the console ("-": standard input)
  double uartAtMs = -1;  // board time of the first typed byte; negative: when the receiver is on
  bool uartPty = false;  // the console on a pseudo-terminal
  bool window = false;   // the panel in a live window
  double windowHoldSeconds = -1;  // how long the window stays after the run; negative: until closed
  std::string sdImage;            // the card's image file; empty: the slot is empty
  bool noCard = false;            // the slot is empty, whatever --sd says
  std::string cardKind;           // sdsc-v1, sdsc-v2, sdhc; empty: by the image's size
  std::vector<std::string> sdFaults;  // --sd-fault texts for the card
  bool sdSnapshot = false;  // the card's writes stay in memory, the image file is untouched
  std::string sdLog;        // file for one line per card command and data block
  std::vector<SnapshotSpec> snapshots;  // the panel at a board time
  std::string touchScript;              // file of scripted presses on the touch panel
  std::string image;     // the flash image (ELF) to run in the CPU emulator; empty: the PC build
  std::string vcd;       // file for the board's lines as a Value Change Dump
  std::string vcdLines;  // the lines it records; empty: the default groups
  sim::Femtos vcdFrom = 0, vcdTo = ~sim::Femtos(0);  // the board times it records
  bool vcdWindow = false;
  std::string coverage;               // with --image: the LCOV tracefile of what the run executed
  bool coverageBranches = false;      // ... with the conditional branches' directions
  std::string gdbHost = "127.0.0.1";  // where the GDB stub listens
  int gdbPort = -1;                   // its TCP port (0: one the system chooses); -1: no stub
  size_t historyMiB = 256;            // what the stub keeps to go back through
  bool historyGiven = false;
  std::string control;  // the control socket: a Unix socket's path or tcp:[HOST:]PORT; empty: none
  std::vector<TimedFile> saveStates;  // with --image: the board's state at a board time
  std::string loadState;              // with --image: the state the run starts from
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Checks every option, and that no file is named for two roles; a UsageError otherwise.
Options parseOptions(int argc, char** argv);
std::string helpText();
// Every option's name, as --help lists them.
std::vector<std::string> optionNames();

// The board clock counts femtoseconds in 64 bits: no board time beyond this many seconds.
constexpr double kMaxBoardSeconds = 18446;

// A number written as decimal digits with at most one '.' (no sign, exponent, hex, inf or
// nan): false for anything else.
bool decimal(const std::string& text, double& value);

// A board time in milliseconds as every millisecond option takes it: decimal (see above), at
// most the board clock's range. False for anything else.
bool boardMillis(const std::string& text, double& ms);

// --vcd-window FROM:TO, taken apart; a UsageError when malformed.
struct VcdWindowSpec {
  sim::Femtos from, to;
};
VcdWindowSpec parseVcdWindow(const std::string& spec);

// The board's lines as --vcd-lines names them, from its probes (for --help and messages).
std::string vcdLineList();

// A decimal number (see above) of `unit`s as femtoseconds, exactly to the femtosecond (the
// digits beyond it rounded); `text` must be decimal.
sim::Femtos decimalFemtos(const std::string& text, sim::Femtos unit);

// Takes --snapshot's MS:FILE.png apart; a UsageError when it is malformed.
SnapshotSpec parseSnapshot(const std::string& spec);
// The same for any option's MS:FILE (`shape` and `example` in the message).
TimedFile parseTimedFile(const std::string& option, const std::string& shape,
                         const std::string& example, const std::string& spec);

}  // namespace app
