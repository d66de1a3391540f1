// The disk layer over the card driver, the controller models and a card: argument checks,
// which driver path each request takes, control codes, and sectors the driver's 32-bit byte
// addresses cannot reach.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "Libraries/FatFS/diskio.h"
#include "Libraries/FatFS/ff.h"
#include "User/main.h"
#include "User/sdcard.h"
#include "board_fixture.h"
#include "fat_image.h"
#include "fat_tools.h"
#include "run_board.h"
#include "app/card_options.h"
#include "sim/parts/sdcard.h"
#include "stm32f4xx.h"

namespace {

class DiskTest : public BoardTest {
 protected:
  // A card of `bytes` (in memory, or a sparse file for large ones) in the slot; or the image
  // file `path`, written in place.
  void insert(uint64_t bytes, sim::SdConfig config = {}, const std::string& path = {}) {
    std::shared_ptr<sim::SdImage> image;
    if (!path.empty()) {
      image = std::make_shared<sim::SdImage>(path, false);
    } else if (bytes <= (64u << 20)) {
      std::vector<uint8_t> content(bytes);
      for (size_t i = 0; i < content.size(); ++i)
        content[i] = uint8_t(i / 512);  // the sector's number
      image = std::make_shared<sim::SdImage>(std::move(content));
    } else {
      std::string path = tempPath("sparse.img");
      int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, off_t(bytes)), 0);
      close(fd);
      image = std::make_shared<sim::SdImage>(path, true);
    }
    card_ =
        std::make_unique<sim::SdCard>(image, std::move(config), [this] { return board().now(); });
    card_->onLog([this](const sim::SdLogEntry& e) {
      if (e.kind == sim::SdLogEntry::Command) commands_.push_back({e.index, e.argument});
    });
    board().sdio.attach(card_.get());
    board().setTimeLimit(100 * sim::kFsPerSecond);  // 65535 power-up trials take 48 s
    SystemInit();
    NVIC_Configuration();
  }
  // Commands since the last call, as (index, argument).
  std::vector<std::pair<int, uint32_t>> taken() { return std::exchange(commands_, {}); }

  std::unique_ptr<sim::SdCard> card_;
  std::vector<std::pair<int, uint32_t>> commands_;
  alignas(4) BYTE buf_[512 * 4] = {};
};

TEST_F(DiskTest, ArgumentChecksComeFirst) {
  insert(8u << 20);
  ASSERT_EQ(disk_initialize(0), 0);
  taken();
  struct Case {
    BYTE drv, count;
    DRESULT read, write;
  };
  const Case cases[] = {
      {0, 0, RES_PARERR, RES_PARERR}, {1, 0, RES_PARERR, RES_PARERR}, {1, 1, RES_ERROR, RES_ERROR}};
  for (const auto& c : cases) {
    EXPECT_EQ(disk_read(c.drv, buf_, 0, c.count), c.read) << int(c.drv) << "/" << int(c.count);
    EXPECT_EQ(disk_write(c.drv, buf_, 0, c.count), c.write) << int(c.drv) << "/" << int(c.count);
  }
  EXPECT_EQ(disk_initialize(1), STA_NOINIT);
  EXPECT_EQ(disk_status(1), STA_NOINIT);
  EXPECT_EQ(disk_status(0), 0);
  EXPECT_EQ(disk_ioctl(1, CTRL_SYNC, nullptr), RES_ERROR);
  EXPECT_TRUE(taken().empty()) << "nothing reaches the card";
  EXPECT_EQ(get_fattime(), 0u);
}

TEST_F(DiskTest, SingleAndMultiBlockPaths) {
  insert(8u << 20);  // standard capacity: byte addresses
  ASSERT_EQ(disk_initialize(0), 0);
  taken();
  ASSERT_EQ(disk_read(0, buf_, 1, 1), RES_OK);
  EXPECT_EQ(taken(), (std::vector<std::pair<int, uint32_t>>{{16, 512}, {17, 512}}));
  EXPECT_EQ(buf_[0], 1) << "sector 1's first byte";
  ASSERT_EQ(disk_read(0, buf_, 3, 4), RES_OK);
  EXPECT_EQ(taken(), (std::vector<std::pair<int, uint32_t>>{{16, 512}, {18, 3 * 512}, {12, 0}}));
  for (int s = 0; s < 4; ++s) EXPECT_EQ(buf_[512 * s + 511], uint8_t(3 + s)) << s;

  for (auto& b : buf_) b = 0xC3;
  ASSERT_EQ(disk_write(0, buf_, 2, 1), RES_OK);
  EXPECT_EQ(taken(), (std::vector<std::pair<int, uint32_t>>{{24, 1024}}));
  ASSERT_EQ(disk_write(0, buf_, 5, 2), RES_OK);
  auto cmds = taken();
  ASSERT_GE(cmds.size(), 6u);
  EXPECT_EQ(std::vector(cmds.begin(), cmds.begin() + 6),
            (std::vector<std::pair<int, uint32_t>>{
                {16, 512}, {13, 0x12340000}, {55, 0x12340000}, {23, 2}, {25, 5 * 512}, {12, 0}}));
  alignas(4) BYTE back[512 * 2];
  ASSERT_EQ(disk_read(0, back, 5, 2), RES_OK);
  EXPECT_EQ(std::vector(back, back + 1024), std::vector(buf_, buf_ + 1024));
}

TEST_F(DiskTest, ControlCodes) {
  insert(8u << 20);
  ASSERT_EQ(disk_initialize(0), 0);
  EXPECT_EQ(disk_ioctl(0, CTRL_SYNC, nullptr), RES_OK);
  DWORD value = 0;
  EXPECT_EQ(disk_ioctl(0, GET_SECTOR_COUNT, &value), RES_OK);
  EXPECT_EQ(value, DWORD(8u << 20) / 512) << "sectors of the card";
  EXPECT_EQ(disk_ioctl(0, GET_BLOCK_SIZE, &value), RES_OK);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(disk_ioctl(0, GET_SECTOR_SIZE, &value), RES_PARERR);
  EXPECT_EQ(disk_ioctl(0, 9, &value), RES_PARERR);
  // While the controller's data path receives, the sync request says so and does not wait.
  SDIO_DataInitTypeDef data{SD_DATA_TIMEOUT_CYCLES, 512, 0x90, 0x2, 0, 1};
  SDIO_DataConfig(&data);
  EXPECT_EQ(disk_ioctl(0, CTRL_SYNC, nullptr), RES_ERROR);
}

TEST_F(DiskTest, InitialisationStatus) {
  struct Case {
    const char* fault;  // empty: none
    DSTATUS status;
  };
  const Case cases[] = {
      {"", 0},
      {"acmd6:timeout", STA_NOINIT | STA_NODISK},  // the bus-width step fails after selection
      {"cmd7:timeout", STA_NOINIT},
      {"busy", STA_NOINIT},
  };
  for (const auto& c : cases) {
    makeBoard({});
    sim::SdConfig config;
    if (*c.fault) config.faults.push_back(app::parseSdFault(c.fault));
    insert(8u << 20, config);
    EXPECT_EQ(disk_initialize(0), c.status) << c.fault;
  }
}

TEST_F(DiskTest, SectorsPastFourGibibytesNeverReachTheCard) {
  insert(uint64_t(8) << 30);  // high capacity
  ASSERT_EQ(disk_initialize(0), 0);
  taken();
  ASSERT_EQ(disk_read(0, buf_, 0x7FFFFF, 1), RES_OK);  // the last reachable sector
  EXPECT_EQ(taken(), (std::vector<std::pair<int, uint32_t>>{{16, 512}, {17, 0x7FFFFF}}));
  EXPECT_EQ(disk_read(0, buf_, 0x800000, 1), RES_ERROR);
  EXPECT_EQ(disk_read(0, buf_, 0x7FFFFF, 2), RES_ERROR) << "the second sector would wrap";
  EXPECT_EQ(disk_write(0, buf_, 0x800001, 1), RES_ERROR);
  EXPECT_TRUE(taken().empty()) << "a wrapped address would hit sector 0 or 1";
  DWORD sectors = 0;
  EXPECT_EQ(disk_ioctl(0, GET_SECTOR_COUNT, &sectors), RES_OK);
  EXPECT_EQ(sectors, DWORD((uint64_t(8) << 30) / 512)) << "the whole card, past 4 GiB too";
}

// The whole write path on the board: the volume module, the disk layer, the driver in DMA
// mode with its polled single-block writes, the controller and the card, into an image file
// that the real tools then read.
TEST_F(DiskTest, FilesWrittenThroughTheCardPassFsckAndReadBackWithMtools) {
  std::string image = tempPath("written.img");
  makeFatImage(image, 16, 8192, {{"OLD.TXT", "old"}});
  insert(0, {}, image);
  static FATFS fs;
  static FIL f;
  ASSERT_EQ(f_mount(0, &fs), FR_OK);
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += "line " + std::to_string(i) + " of a file that spans clusters\n";
  UINT bw = 0;
  ASSERT_EQ(f_open(&f, "A long name written on the board.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  ASSERT_EQ(f_write(&f, text.data(), UINT(text.size()), &bw), FR_OK);
  ASSERT_EQ(bw, text.size());
  ASSERT_EQ(f_close(&f), FR_OK);
  ASSERT_EQ(f_mkdir("NEWDIR"), FR_OK);
  ASSERT_EQ(f_unlink("OLD.TXT"), FR_OK);
  card_->flush();

  int rc = -1;
  EXPECT_EQ(fattest::type_file(image, "/A long name written on the board.txt", &rc), text);
  EXPECT_EQ(rc, 0);
  std::string out;
  EXPECT_EQ(fattest::sh("fsck.fat -n " + fattest::quote(image) + " 2>&1", &out), 0) << out;
  EXPECT_EQ(fattest::sh("mdir -b -i " + fattest::quote(image) + " ::/ 2>&1", &out), 0);
  EXPECT_EQ(out, "::/A long name written on the board.txt\n::/NEWDIR/\n") << out;
}

}  // namespace
