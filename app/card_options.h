#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The card model's types, declared only: the option table reads this header, not the model.
namespace sim {
enum class SdKind : uint8_t;
struct SdFault;
}  // namespace sim

namespace app {

// --card KIND: the kinds as the card model names them, "sdsc-v1, sdsc-v2 or sdhc".
std::string sdKindChoices();
// A kind by its name; a UsageError for any other.
sim::SdKind parseSdKind(const std::string& name);

// --sd-fault FAULT: a failure on purpose; a UsageError quoting the text when it is malformed.
sim::SdFault parseSdFault(const std::string& spec);
// Every fault of one run: two that aim at the same event (one command, one block) are refused.
std::vector<sim::SdFault> parseSdFaults(const std::vector<std::string>& specs);
// The fault list at the end of --help.
extern const char* const kSdFaultHelp;

}  // namespace app
