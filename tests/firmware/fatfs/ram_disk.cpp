// The disk interface over a byte vector: sectors past its end fail as a short card would.
#include "ram_disk.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ramdisk {

std::vector<uint8_t> image;
DSTATUS init_answer = 0;
DSTATUS status_answer = 0;
int64_t fail_read_at = -1;
int64_t fail_write_at = -1;
Stats stats;
int64_t cut_at_write = -1;
// what the sectors written since the cut held before, in the order of the writes
std::vector<std::pair<DWORD, std::vector<uint8_t>>> dropped;

// Clears the switches and the saved sectors along with the counters, so that nothing from an
// earlier image can be put back into the new one.
void reset(std::vector<uint8_t> img) {
  image = std::move(img);
  cut_at_write = -1;
  dropped.clear();
  init_answer = 0;
  status_answer = 0;
  fail_read_at = fail_write_at = -1;
  stats = Stats{};
}

// Goes from the newest saved sector to the oldest, because a sector may have been written more
// than once. If it held A and then took B and C, the list has A, B; restoring B first and A last
// leaves A, the content before the cut.
void power_cut() {
  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it)
    std::memcpy(image.data() + uint64_t(it->first) * 512, it->second.data(), 512);
  dropped.clear();
  cut_at_write = -1;
}

std::vector<uint8_t> load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void save(const std::string& path) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace ramdisk

using namespace ramdisk;

namespace {

// fail_at hits a transfer that covers that sector anywhere: with 10, sectors 8 to 10 fail but 8 to
// 9 pass. A negative value turns the switch off. The sum is done in 64 bits so that a huge sector
// number can't wrap back into the image.
bool in_range(DWORD sector, BYTE count, int64_t fail_at) {
  if (fail_at >= 0 && fail_at >= int64_t(sector) && fail_at < int64_t(sector) + count) return false;
  return (uint64_t(sector) + count) * 512 <= image.size();
}

}  // namespace

DSTATUS disk_initialize(BYTE drv) {
  stats.inits++;
  return drv ? STA_NOINIT : init_answer;
}

DSTATUS disk_status(BYTE drv) { return drv ? STA_NOINIT : status_answer; }

DRESULT disk_read(BYTE drv, BYTE* buff, DWORD sector, BYTE count) {
  if (!count) return RES_PARERR;
  if (drv) return RES_ERROR;
  stats.reads++;
  stats.read_sectors += count;
  // Counted before the range check, so requests that fail show up in the statistics too.
  if (reinterpret_cast<uintptr_t>(buff) % 4) stats.unaligned++;
  if (!in_range(sector, count, fail_read_at)) return RES_ERROR;
  std::memcpy(buff, image.data() + uint64_t(sector) * 512, count * 512u);
  return RES_OK;
}

DRESULT disk_write(BYTE drv, const BYTE* buff, DWORD sector, BYTE count) {
  if (!count) return RES_PARERR;
  if (drv) return RES_ERROR;
  // stats.writes is raised further down, so here it is still this write's number from 0, and a cut
  // at 0 takes in the first write. Passing -1 leaves the fault switch out and checks only that the
  // old bytes exist to be saved.
  if (cut_at_write >= 0 && int64_t(stats.writes) >= cut_at_write && in_range(sector, count, -1)) {
    for (BYTE k = 0; k < count; k++) {
      const uint8_t* old = image.data() + (uint64_t(sector) + k) * 512;
      dropped.emplace_back(sector + k, std::vector<uint8_t>(old, old + 512));
    }
  }
  stats.writes++;
  if (count != 1) stats.multi_writes++;
  if (reinterpret_cast<uintptr_t>(buff) % 4) stats.unaligned++;
  // A failing request copies nothing, not even the sectors ahead of the bad one.
  if (!in_range(sector, count, fail_write_at)) return RES_ERROR;
  std::memcpy(image.data() + uint64_t(sector) * 512, buff, count * 512u);
  return RES_OK;
}

DRESULT disk_ioctl(BYTE drv, BYTE ctrl, void*) {
  if (drv) return RES_ERROR;
  if (ctrl == CTRL_SYNC) {
    stats.syncs++;
    return RES_OK;
  }
  return RES_PARERR;
}

// 2024-05-17 13:45:30, so stamps are visible to the tools.
DWORD get_fattime(void) {
  // Seconds are stored in steps of two, so 15 stands for 30.
  return DWORD(44) << 25 | 5u << 21 | 17u << 16 | 13u << 11 | 45u << 5 | 15u;
}
