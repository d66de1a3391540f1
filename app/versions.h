#pragma once
#include <string>

namespace app {

// --version: the board's own version, then each run-time library it loaded as the library
// reports itself (name, version, the file it came from).
std::string versionText();

}  // namespace app
