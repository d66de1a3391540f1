#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/sha256.h"

namespace sim {

class StateArchive;

// The image file could not be read or written: a one-line message naming it.
struct SdImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The content of a card: 512-byte blocks in an image file, read and written in place (never
// loaded whole, so a large sparse file costs nothing), or in memory for tests. In snapshot
// mode the file is only read and the card's writes stay in an overlay in memory. A file that
// cannot be opened for writing, or whose mode gives no one the right to write it, makes a
// write-protected card. The card may be larger than the file (see setCapacity): the blocks
// past the file's end read as zeros, and writing one grows the file (or the overlay). Errors
// are SdImageError.
//
// From the first write on, the image keeps what each written block held before it: so that a
// saved state need hold only the blocks written since the run began (with their content then),
// and so that loading an earlier state can take later writes back.
class SdImage {
 public:
  static constexpr unsigned kBlock = 512;

  SdImage(const std::string& path, bool snapshot);
  explicit SdImage(std::vector<uint8_t> bytes, bool writeProtected = false);
  ~SdImage();
  SdImage(const SdImage&) = delete;
  SdImage& operator=(const SdImage&) = delete;

  // The card's size, and the file's.
  uint64_t size() const { return size_; }
  uint64_t blocks() const { return size_ / kBlock; }
  uint64_t fileBlocks() const { return fileSize_ / kBlock; }
  // The card holds `bytes` (at least the file's size): the rest lies past the file's end.
  void setCapacity(uint64_t bytes);
  bool writeProtected() const { return writeProtected_; }
  const std::string& name() const { return name_; }

  // `n` bytes from byte `offset` (the range lies inside the image).
  void read(uint64_t offset, uint8_t* dst, size_t n) const;
  // One block at block number `block`.
  void writeBlock(uint64_t block, const uint8_t* src);

  // The memory image's bytes (empty for a file), for tests.
  const std::vector<uint8_t>& bytes() const { return memory_; }

  // The SHA-256 of the image as the run found it (its first fileBlocks() blocks before any
  // write), computed at the first call: a run that never asks reads nothing for it.
  const Sha256::Digest& identity();
  // What a saved state holds of the image: its identity, and every block written since the run
  // began with its content now, by block number.
  struct Journal {
    struct Block {
      uint64_t number = 0;
      std::array<uint8_t, kBlock> bytes{};
      void state(StateArchive& a);
    };
    Sha256::Digest identity{};
    std::vector<Block> blocks;
    void state(StateArchive& a);
  };
  Journal journal();
  // Throws StateError unless `j` was taken of this image as this run found it, or names a
  // block the card does not have.
  void checkJournal(const Journal& j);
  // The image as it stood when `j` was taken: its blocks written back, and every block written
  // since (not in `j`) given back what it held before the run's first write to it.
  void restore(const Journal& j);

 private:
  void readFile(uint64_t offset, uint8_t* dst, size_t n) const;
  // One block into the memory, the overlay or the file, the journal left alone.
  void put(uint64_t block, const uint8_t* src);
  [[noreturn]] void fail(const std::string& what) const;

  std::string name_;
  int fd_ = -1;
  bool snapshot_ = false;
  bool writeProtected_ = false;
  uint64_t size_ = 0;
  uint64_t fileSize_ = 0;
  std::vector<uint8_t> memory_;
  std::map<uint64_t, std::array<uint8_t, kBlock>> overlay_;   // snapshot writes by block
  std::map<uint64_t, std::array<uint8_t, kBlock>> original_;  // written blocks, as found
  std::optional<Sha256::Digest> identity_;
};

}  // namespace sim
