#pragma once
#include <optional>
#include <string>

namespace sim::control {

std::string base64(const std::string& bytes);
// Lower-case hex digits, two a byte; fromHex takes either case and refuses odd lengths.
std::string toHex(const std::string& bytes);
std::optional<std::string> fromHex(const std::string& hex);
// FIPS 180-4 SHA-256, in lower-case hex, as sha256sum prints it.
std::string sha256Hex(const std::string& bytes);

}  // namespace sim::control
