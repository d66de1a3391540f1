/*
 * Stores a card's blocks in one of three places: a file written in place, a read-only file with an
 * in-memory overlay, or a byte vector. The constructors settle the place, the size and write
 * protection; read and writeBlock then choose by whether memory_ is empty and whether there is an
 * overlay or snapshot. File access repeats partial transfers until the whole range is done.
 */
#include "sim/parts/sd_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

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
  if (fd_ < 0) {
    // Only a refusal of write permission falls back to read-only; other errors are reported. The
    // first two tests keep errno from being read when no open was tried.
    if (!snapshot && writable && errno != EACCES && errno != EROFS && errno != EPERM)
      fail(std::strerror(errno));
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(std::strerror(errno));
    // Snapshot writes never reach the file, so only a plain read-only file protects the card.
    writeProtected_ = !snapshot;
  }
  if (::fstat(fd_, &st) != 0) {
    // Saved because close may overwrite errno. The descriptor is closed by hand since a throwing
    // constructor runs no destructor.
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    fail(std::strerror(e));
  }
  size_ = uint64_t(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    // A block device reports no useful st_size, so its end is found by seeking.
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

SdImage::SdImage(std::vector<uint8_t> bytes, bool writeProtected)
    : name_("(memory)"),
      writeProtected_(writeProtected),
      size_(bytes.size()),
      fileSize_(bytes.size()),
      memory_(std::move(bytes)) {
  // Refusing size 0 also keeps memory_ non-empty, which is how the other methods recognise a
  // memory image.
  if (std::string problem = sizeProblem(size_); !problem.empty()) fail(problem);
}

void SdImage::setCapacity(uint64_t bytes) {
  if (bytes < fileSize_) fail("a card smaller than its image");
  // The file itself is not extended here; a memory image is filled up with zeros.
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
    // Stops at the block's end, as each block may come from a different place: 600 bytes from
    // offset 700 go as 324 from block 1, then 276 from block 2.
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

// Write protection is not checked here, so the caller must.
void SdImage::writeBlock(uint64_t block, const uint8_t* src) {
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

}  // namespace sim
