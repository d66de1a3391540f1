#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/sha256.h"
#include "sim/core/time.h"

namespace sim::record {

// What a state belongs to: the flash image it ran (the ELF file's SHA-256) and the card image
// as the run found it (nullopt: the slot was empty). A state loads only into a run of both.
struct StateIdentity {
  Sha256::Digest image{};
  std::optional<Sha256::Digest> card;
};

// A saved board state as a file holds it: whose it is, the board time it was taken at, and
// the board's sections (StateSections::save()).
struct SavedState {
  StateIdentity identity;
  Femtos at = 0;
  std::vector<uint8_t> sections;
};

// A file that is not a state this run can load: the words say why (no file name, no prefix).
struct StateFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file's format version; a file of another is refused, not converted.
constexpr uint32_t kStateFormat = 1;

// The file: a header (magic, format version, the identity, the board time, the sections'
// length, their compressed length and the stream's CRC-32; a CRC-32 of all that), then the
// sections as one zlib stream.
std::vector<uint8_t> encodeState(const SavedState& state);

// Everything is checked before the sections are given back: magic, version, the header's
// CRC, the lengths, the zlib stream and its checksum, then that `run` is the identity the
// state was taken with. A StateFileError otherwise.
SavedState decodeState(const std::vector<uint8_t>& file, const StateIdentity& run);

// A file's SHA-256; a StateFileError with strerror's words when it cannot be read.
Sha256::Digest fileDigest(const std::string& path);

}  // namespace sim::record
