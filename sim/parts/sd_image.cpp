/*
 * Reads and writes a card's content from memory, from a file in place, or from a file with an
 * overlay laid over it. A write goes through writeBlock, which keeps the block's earlier content
 * in original_ before put stores the new one. identity, journal and restore share that map: the
 * first hashes the image as if nothing had been written, the second lists the blocks the map
 * names, and the last uses it to undo writes a journal lacks. The map is ordered by block number,
 * and the journal's checks and searches depend on that order.
 */
#include "sim/parts/sd_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sim/core/state.h"

namespace sim {

namespace {

std::string sizeProblem(uint64_t size) {
  if (size == 0) return "the image is empty";
  if (size % SdImage::kBlock != 0)
    return "size " + std::to_string(size) + " bytes is not a whole number of 512-byte blocks";
  return "";
}

}  // namespace

SdImage::SdImage(const std::string& path, bool snapshot) : name_(path), snapshot_(snapshot) {
  // Known before it is opened: opening a FIFO would wait for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) fail("not a regular file");
  // The mode bits decide too: root may open any file for writing.
  const bool writable = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
  if (!snapshot && writable) fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // fd_ is still -1 here both when the open failed and when it was not tried, so errno counts only
  // in the first case. A refusal for lack of rights falls through to a read-only open.
  if (fd_ < 0) {
    if (!snapshot && writable && errno != EACCES && errno != EROFS && errno != EPERM)
      fail(std::strerror(errno));
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(std::strerror(errno));
    // Snapshot writes never reach the file, so only a plain read-only file protects the card.
    writeProtected_ = !snapshot;
  }
  if (::fstat(fd_, &st) != 0) {
    // close may change errno, so it is saved first. The destructor does not run when a constructor
    // throws, so the descriptor must be closed here.
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    fail(std::strerror(e));
  }
  size_ = uint64_t(st.st_size);
  // st_size does not give a block device's size, so the end is sought instead. A failed seek
  // counts as size 0, which sizeProblem then refuses.
  if (S_ISBLK(st.st_mode)) {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    size_ = end > 0 ? uint64_t(end) : 0;
  }
  fileSize_ = size_;
  if (std::string problem = sizeProblem(size_); !problem.empty()) {
    ::close(fd_);
    fd_ = -1;
    fail(problem);
  }
}

// size_ and fileSize_ are declared before memory_, so both read the length before the vector is
// moved away. An empty vector is refused, so a non-empty memory_ can tell the other methods which
// kind of image this is.
SdImage::SdImage(std::vector<uint8_t> bytes, bool writeProtected)
    : name_("(memory)"),
      writeProtected_(writeProtected),
      size_(bytes.size()),
      fileSize_(bytes.size()),
      memory_(std::move(bytes)) {
  if (std::string problem = sizeProblem(size_); !problem.empty()) fail(problem);
}

void SdImage::setCapacity(uint64_t bytes) {
  if (bytes < fileSize_) fail("a card smaller than its image");
  size_ = bytes;
  if (!memory_.empty()) memory_.resize(bytes);
}

SdImage::~SdImage() {
  if (fd_ >= 0) ::close(fd_);
}

void SdImage::fail(const std::string& what) const {
  throw SdImageError("SD card image " + name_ + ": " + what);
}

void SdImage::readFile(uint64_t offset, uint8_t* dst, size_t n) const {
  while (n > 0) {
    ssize_t got = ::pread(fd_, dst, n, off_t(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(std::string("read failed: ") + std::strerror(errno));
    }
    if (got == 0) {  // past the file's end (or it shrank under us): zeros
      std::memset(dst, 0, n);
      return;
    }
    dst += got;
    offset += uint64_t(got);
    n -= size_t(got);
  }
}

void SdImage::read(uint64_t offset, uint8_t* dst, size_t n) const {
  if (!memory_.empty()) {
    std::memcpy(dst, memory_.data() + offset, n);
    return;
  }
  if (overlay_.empty()) return readFile(offset, dst, n);
  // Snapshot: the file's bytes, with the blocks written since laid over them.
  while (n > 0) {
    uint64_t block = offset / kBlock;
    size_t in = size_t(offset % kBlock);
    // Each pass stays within one block: 100 bytes from offset 1000 are 24 from block 1 (at 488)
    // and 76 from block 2.
    size_t take = std::min(n, size_t(kBlock) - in);
    auto it = overlay_.find(block);
    if (it != overlay_.end())
      std::memcpy(dst, it->second.data() + in, take);
    else
      readFile(offset, dst, take);
    dst += take;
    offset += take;
    n -= take;
  }
}

void SdImage::writeBlock(uint64_t block, const uint8_t* src) {
  // Only the first write to a block saves its content; later ones must not replace what the run
  // found.
  if (auto [it, first] = original_.try_emplace(block); first)
    read(block * kBlock, it->second.data(), kBlock);
  put(block, src);
}

void SdImage::put(uint64_t block, const uint8_t* src) {
  if (!memory_.empty()) {
    std::memcpy(memory_.data() + block * kBlock, src, kBlock);
    return;
  }
  if (snapshot_) {
    std::memcpy(overlay_[block].data(), src, kBlock);
    return;
  }
  size_t done = 0;
  while (done < kBlock) {
    ssize_t put = ::pwrite(fd_, src + done, kBlock - done, off_t(block * kBlock + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      fail(std::string("write failed: ") + std::strerror(errno));
    }
    done += size_t(put);
  }
}

const Sha256::Digest& SdImage::identity() {
  if (identity_) return *identity_;
  Sha256 h;
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t at = 0; at < fileSize_; at += chunk.size()) {
    const size_t n = size_t(std::min<uint64_t>(chunk.size(), fileSize_ - at));
    // This gives the content as it is now; the loop below puts the found content back over it.
    // With at = 1048576 the search starts at block 2048, and a written block 2050 lands at byte
    // 1024 of the chunk.
    read(at, chunk.data(), n);
    // The blocks the run has written, as they were.
    for (auto it = original_.lower_bound(at / kBlock);
         it != original_.end() && it->first * kBlock < at + n; ++it)
      std::memcpy(chunk.data() + (it->first * kBlock - at), it->second.data(), kBlock);
    h.update(chunk.data(), n);
  }
  identity_ = h.finish();
  return *identity_;
}

void SdImage::Journal::Block::state(StateArchive& a) {
  a(number);
  a.bytes(bytes.data(), bytes.size());
}

void SdImage::Journal::state(StateArchive& a) { a(identity, blocks); }

SdImage::Journal SdImage::journal() {
  Journal j;
  j.identity = identity();
  for (const auto& [block, was] : original_) {
    j.blocks.emplace_back();
    j.blocks.back().number = block;
    read(block * kBlock, j.blocks.back().bytes.data(), kBlock);
  }
  return j;
}

void SdImage::checkJournal(const Journal& j) {
  if (j.identity != identity())
    throw StateError("SD card image " + name_ +
                     " is not the image the state was saved with (its content differs; a run "
                     "that wrote to it changed it: load the state with a copy of the image as "
                     "that run found it)");
  // Strictly rising numbers rule out duplicates and let restore use a binary search.
  for (size_t i = 0; i < j.blocks.size(); ++i)
    if (j.blocks[i].number >= blocks() || (i && j.blocks[i].number <= j.blocks[i - 1].number))
      throw StateError("the card's written blocks are out of order or past its end");
}

void SdImage::restore(const Journal& j) {
  checkJournal(j);
  // Written since the state was taken: back to what they held.
  for (auto it = original_.begin(); it != original_.end();) {
    auto at = std::lower_bound(
        j.blocks.begin(), j.blocks.end(), it->first,
        [](const Journal::Block& b, uint64_t number) { return b.number < number; });
    if (at != j.blocks.end() && at->number == it->first) {
      ++it;
      continue;
    }
    // put rather than writeBlock, as the entry is dropped next and the block then counts as
    // unwritten.
    put(it->first, it->second.data());
    it = original_.erase(it);
  }
  // writeBlock also records the found content of journal blocks this run has not written yet, so a
  // later journal or restore includes them.
  for (const Journal::Block& b : j.blocks) writeBlock(b.number, b.bytes.data());
  // A write past the file's end made it longer; taken back, the file is as long as it was then.
  if (fd_ >= 0 && !snapshot_) {
    // With a file of 8 blocks and block 9 written, the length is (9 + 1) * 512 = 5120 bytes, not
    // 4096.
    uint64_t length = fileSize_;
    if (!original_.empty()) length = std::max(length, (original_.rbegin()->first + 1) * kBlock);
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > length &&
        ::ftruncate(fd_, off_t(length)) != 0)
      fail(std::string("write failed: ") + std::strerror(errno));
  }
}

}  // namespace sim
