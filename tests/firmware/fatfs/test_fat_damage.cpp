// Damaged volumes: every field and link the module reads is checked; each damage ends the
// operation with an error code (run under the sanitizers as well: no access outside a buffer).
#include <algorithm>
#include <cstring>
#include <functional>
#include <span>

#include "fat_fixture.h"

namespace fattest {
namespace {

using Image = std::vector<uint8_t>;

// Low byte first, as FAT stores its numbers. Working byte by byte also serves fields at odd
// offsets, such as the root entry count at 17.
uint16_t get16(const Image& m, size_t o) { return uint16_t(m[o] | m[o + 1] << 8); }
void put16(Image& m, size_t o, unsigned v) {
  m[o] = uint8_t(v);
  m[o + 1] = uint8_t(v >> 8);
}
void put32(Image& m, size_t o, uint32_t v) {
  put16(m, o, v & 0xFFFF);
  put16(m, o + 2, v >> 16);
}

// The layout of a FAT12/16 test image, read from its boot sector.
size_t fat_at(const Image& m) { return get16(m, 14) * 512u; }
// The root directory starts right after the last FAT copy: m[16] copies of get16(m, 22) sectors
// each. FAT32 keeps its FAT size at offset 36 instead, so the FAT32 test works out its own
// offsets.
size_t root_at(const Image& m) { return fat_at(m) + m[16] * get16(m, 22) * 512u; }
size_t data_at(const Image& m) { return root_at(m) + get16(m, 17) * 32u; }
// Two 12-bit entries share three bytes, so entry c starts at byte c + c / 2. Cluster 2 is the low
// 12 bits of the word at byte 3; cluster 3 is the high 12 bits of the word at byte 4.
unsigned fat12(const Image& m, unsigned c) {
  unsigned v = get16(m, fat_at(m) + c + c / 2);
  return c & 1 ? v >> 4 : v & 0xFFF;
}
// Writes the entry in every FAT copy and keeps the four bits that belong to the neighbouring
// entry. val must fit 12 bits, or an even entry would spill into its neighbour. Setting cluster 3
// to 0xABC turns the word at byte 4 into 0xABC0 plus its old low four bits.
void set_fat12(Image& m, unsigned c, unsigned val) {
  for (size_t base = fat_at(m); base < root_at(m); base += get16(m, 22) * 512u) {
    size_t o = base + c + c / 2;
    unsigned v = get16(m, o);
    v = c & 1 ? (v & 0x000F) | val << 4 : (v & 0xF000) | val;
    put16(m, o, v);
  }
}
// Offset of the first place the 11 name bytes occur. The search covers raw bytes rather than
// directories, so sfn must be in the stored form: eight characters and three, padded with blanks,
// no dot.
size_t entry(const Image& m, const char* sfn, size_t from = 0) {
  auto it = std::search(m.begin() + long(from), m.end(), sfn, sfn + 11);
  EXPECT_NE(it, m.end()) << sfn;
  return size_t(it - m.begin());
}
unsigned first_clust(const Image& m, const char* sfn) { return get16(m, entry(m, sfn) + 26); }
// Follows n links from the first cluster, so n = 0 gives the first and n = 5 the last of a chain
// of six. The links are not checked; call it while the chain is still intact that far.
unsigned nth_clust(const Image& m, const char* sfn, unsigned n) {
  unsigned c = first_clust(m, sfn);
  while (n--) c = fat12(m, c);
  return c;
}

enum Op { kList, kListSub, kRead, kReadSub, kUnlink };

// Handing &res to list_dir and read_file makes them return the code instead of expecting FR_OK
// themselves, so an expected error does not fail the test there.
FRESULT run(Op op) {
  FRESULT res = FR_OK;
  switch (op) {
    case kList:
      list_dir("", 128, &res);
      break;
    case kListSub:
      list_dir("SUB", 128, &res);
      break;
    case kRead:
      read_file("A.TXT", &res);
      break;
    case kReadSub:
      read_file("SUB/F01.TXT", &res);
      break;
    case kUnlink:
      res = f_unlink("A.TXT");
      break;
  }
  return res;
}

// One case: spoil edits the raw image before it is mounted, then op must return exactly want.
struct Damage {
  const char* what;
  std::function<void(Image&)> spoil;
  Op op;
  FRESULT want;
};

// Each damage on its own copy of the image, mounted afresh.
void expect_results(const Image& pristine, std::span<const Damage> cases, FATFS* fs) {
  for (const Damage& c : cases) {
    Image m = pristine;
    c.spoil(m);
    ramdisk::reset(m);
    // Mounting just registers the work area, so it succeeds even on an empty image; the damage
    // shows in the operation that follows.
    ASSERT_EQ(f_mount(0, fs), FR_OK);
    EXPECT_EQ(run(c.op), c.want) << c.what;
  }
}

TEST_F(FatTest, DamagedVolumesGiveErrorCodes) {
  // 1-sector clusters: A.TXT has a chain of 6, SUB holds exactly one full cluster of entries
  std::string img = make_image(dir_, 12, 1024, "-s 1");
  put_file(img, "A.TXT", std::string(3000, 'a'));
  ASSERT_EQ(sh("mmd -i " + quote(img) + " ::SUB"), 0);
  // With "." and ".." the 14 files make 16 entries of 32 bytes, exactly 512. No free entry ends
  // the listing inside the cluster, so the module has to follow SUB's link, which the directory
  // loop case relies on.
  for (int i = 1; i <= 14; i++) {
    char n[16];
    std::snprintf(n, sizeof n, "SUB/F%02d.TXT", i);
    put_file(img, n, "f");
  }
  const Image pristine = ramdisk::load(img);
  ASSERT_EQ(fat12(pristine, first_clust(pristine, "SUB        ")), 0xFFFu)
      << "SUB spans one cluster";

  // Offsets below 512 are boot sector fields; 26 and 28 in a directory entry are the first cluster
  // and the file size. Chain positions count from 0: ending the chain at position 2 leaves three
  // clusters, 1536 bytes, for a file of 3000.
  const Damage cases[] = {
      {"sector size 1024", [](Image& m) { put16(m, 11, 1024); }, kList, FR_NO_FILESYSTEM},
      {"no sectors per cluster", [](Image& m) { m[13] = 0; }, kList, FR_NO_FILESYSTEM},
      {"3 sectors per cluster", [](Image& m) { m[13] = 3; }, kList, FR_NO_FILESYSTEM},
      {"FAT size 0", [](Image& m) { put16(m, 22, 0); }, kList, FR_NO_FILESYSTEM},
      {"no FAT", [](Image& m) { m[16] = 0; }, kList, FR_NO_FILESYSTEM},
      {"no reserved sector", [](Image& m) { put16(m, 14, 0); }, kList, FR_NO_FILESYSTEM},
      {"volume shorter than its FATs", [](Image& m) { put16(m, 19, 8); }, kList, FR_NO_FILESYSTEM},
      {"root entries not whole sectors", [](Image& m) { put16(m, 17, get16(m, 17) + 1); }, kList,
       FR_NO_FILESYSTEM},
      {"root past the volume's end", [](Image& m) { put16(m, 17, 0xFFF0); }, kList,
       FR_NO_FILESYSTEM},
      {"FAT too small for the clusters", [](Image& m) { put16(m, 22, 1); }, kList,
       FR_NO_FILESYSTEM},
      {"no boot signature", [](Image& m) { m[510] = 0; }, kList, FR_NO_FILESYSTEM},
      {"first cluster past the end",
       [](Image& m) { put16(m, entry(m, "A       TXT") + 26, 0xFF0); }, kRead, FR_INT_ERR},
      {"link past the end", [](Image& m) { set_fat12(m, nth_clust(m, "A       TXT", 1), 0xF00); },
       kRead, FR_INT_ERR},
      {"free cluster inside the chain",
       [](Image& m) { set_fat12(m, nth_clust(m, "A       TXT", 2), 0); }, kRead, FR_INT_ERR},
      {"chain shorter than the file",
       [](Image& m) { set_fat12(m, nth_clust(m, "A       TXT", 2), 0xFFF); }, kRead, FR_INT_ERR},
      {"chain loop, huge size",
       [](Image& m) {
         set_fat12(m, nth_clust(m, "A       TXT", 5), first_clust(m, "A       TXT"));
         // With the true size of 3000 the read would stop after six clusters and never go round
         // the loop.
         put32(m, entry(m, "A       TXT") + 28, 0x7FFFFFFF);
       },
       kRead, FR_INT_ERR},
      {"chain loop, freed",
       [](Image& m) {
         // The size can stay as it is here, because freeing follows the links and not the file
         // size.
         set_fat12(m, nth_clust(m, "A       TXT", 5), first_clust(m, "A       TXT"));
       },
       kUnlink, FR_INT_ERR},
      {"directory chain into itself",
       [](Image& m) { set_fat12(m, first_clust(m, "SUB        "), first_clust(m, "SUB        ")); },
       kListSub, FR_INT_ERR},
      {"directory at cluster 0", [](Image& m) { put16(m, entry(m, "SUB        ") + 26, 0); },
       kReadSub, FR_INT_ERR},
      {"directory past the end", [](Image& m) { put16(m, entry(m, "SUB        ") + 26, 0xFFE); },
       kListSub, FR_INT_ERR},
      {"image cut after the root", [](Image& m) { m.resize(data_at(m)); }, kRead, FR_DISK_ERR},
      {"image cut in the FAT", [](Image& m) { m.resize(fat_at(m) + 512); }, kRead, FR_DISK_ERR},
      {"image of one sector", [](Image& m) { m.resize(512); }, kList, FR_DISK_ERR},
      {"empty image", [](Image& m) { m.clear(); }, kList, FR_DISK_ERR},
  };
  expect_results(pristine, cases, &fs_);
  // the same operations on the intact image succeed
  for (Op op : {kList, kListSub, kRead, kReadSub, kUnlink}) {
    // A new copy for each operation, since the unlink changes the disk's contents.
    ramdisk::reset(pristine);
    ASSERT_EQ(f_mount(0, &fs_), FR_OK);
    EXPECT_EQ(run(op), FR_OK) << op;
  }
}

// The cluster range ends at the volume's last cluster: a chain may lead to it, and is read and
// freed through it; a link to the number after it is a damaged chain, reported and never
// followed (the sector such a cluster would have is made unreadable, so that a read of it
// would show as a disk error instead).
TEST_F(FatTest, ClusterRangeEndsAtTheLastCluster) {
  std::string img = make_image(dir_, 12, 1024, "-s 1");
  const std::string text = pattern(1000, 5);  // two clusters
  put_file(img, "A.TXT", text);
  const Image pristine = ramdisk::load(img);
  // One sector per cluster, so the sectors after the root directory are the cluster count.
  // Numbering starts at 2, which makes the last cluster clusters + 1: 100 clusters would be
  // numbers 2 to 101.
  const unsigned clusters = (get16(pristine, 19) * 512u - unsigned(data_at(pristine))) / 512u;
  const unsigned last = clusters + 1;
  auto sector = [&](unsigned c) { return data_at(pristine) / 512 + (c - 2); };
  const struct {
    const char* what;
    unsigned second;  // where A.TXT's second cluster is moved to
    Op op;
    FRESULT want;
  } cases[] = {
      {"read through the last cluster", last, kRead, FR_OK},
      {"freed through the last cluster", last, kUnlink, FR_OK},
      {"read through the one after it", last + 1, kRead, FR_INT_ERR},
      {"freed through the one after it", last + 1, kUnlink, FR_INT_ERR},
  };
  for (const auto& c : cases) {
    Image m = pristine;
    // The old second cluster has to be read before the first one's link is overwritten, or its
    // data could no longer be found for the copy below.
    const unsigned first = first_clust(m, "A       TXT"), old = fat12(m, first);
    set_fat12(m, first, c.second);
    set_fat12(m, old, 0);
    // A target inside the range gets an end mark and the file's second sector. For the number
    // after it, the link alone is the damage.
    if (c.second <= last) {
      set_fat12(m, c.second, 0xFFF);
      std::copy_n(m.begin() + long(sector(old) * 512), 512,
                  m.begin() + long(sector(c.second) * 512));
    }
    m.resize(std::max(m.size(), (sector(last + 1) + 1) * 512));
    ramdisk::reset(m);
    // Set after reset, which clears the fault switches.
    ramdisk::fail_read_at = int64_t(sector(last + 1));
    ASSERT_EQ(f_mount(0, &fs_), FR_OK);
    FRESULT res = FR_OK;
    if (c.op == kRead) {
      std::string got = read_file("A.TXT", &res);
      if (c.want == FR_OK) {
        EXPECT_EQ(got, text) << c.what;
      }
    } else {
      res = run(c.op);
    }
    EXPECT_EQ(res, c.want) << c.what;
    // The module's figure includes the two reserved entries 0 and 1, hence last + 1.
    EXPECT_EQ(fs_.n_fatent, last + 1) << "the volume's clusters, as the module counts them";
    if (c.op == kUnlink && c.want == FR_OK) {
      EXPECT_EQ(fat12(ramdisk::image, last), 0u) << "the last cluster freed";
    }
  }
}

// After a FAT12 end whose entry straddles two FAT sectors the module prefers clusters whose
// half-written link is an end mark; on a volume where every free one of those is taken (here
// marked as lost clusters), an append still gets a cluster, an ordinary one.
TEST_F(FatTest, AppendAfterAStraddlingEndWhenNoPreferredClusterIsFree) {
  std::string img = make_image(dir_, 12, 512, "-s 1");
  // 340 full clusters end the file at cluster 341, whose entry starts at byte 341 + 170 = 511, the
  // last of a FAT sector.
  const std::string text = pattern(340 * 512, 3), more = pattern(600, 4);
  put_file(img, "ODD.BIN", text);  // clusters 2 to 341
  Image m = ramdisk::load(img);
  ASSERT_EQ(nth_clust(m, "ODD     BIN", 339), 341u);
  const unsigned clusters = (get16(m, 19) * 512u - unsigned(data_at(m))) / 512u;
  // Takes the free clusters whose low four bits are 8 or more. The first half of a link from 341
  // replaces just the low four bits of 0xFFF: for 0x158 that leaves 0xFF8, still an end mark, but
  // for 0x156 it leaves 0xFF6, which is not.
  for (unsigned c = 342; c < clusters + 2; c++)
    if (fat12(m, c) == 0 && (c & 0xF) >= 8) set_fat12(m, c, 0xFFF);
  ramdisk::reset(m);
  ASSERT_EQ(f_mount(0, &fs_), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "ODD.BIN", FA_WRITE), FR_OK);
  // The size is a whole number of clusters, so the first byte written here already needs a new
  // one.
  ASSERT_EQ(f_lseek(&f, f.fsize), FR_OK);
  UINT bw = 0;
  ASSERT_EQ(f_write(&f, more.data(), UINT(more.size()), &bw), FR_OK);
  EXPECT_EQ(bw, more.size());
  ASSERT_EQ(f_close(&f), FR_OK);
  EXPECT_TRUE(read_file("ODD.BIN") == text + more) << "the file read back";
  // Taken from the disk's image after the close, so it is the link as written, not the module's
  // buffered view.
  const unsigned next = fat12(ramdisk::image, 341);
  EXPECT_LT(next & 0xF, 8u) << next;
  EXPECT_NE((next + next / 2) % 512, 511u) << next << " straddles";
}

TEST_F(FatTest, DamagedFat32BootRecord) {
  std::string img = make_image(dir_, 32, 40 * 1024, "-s 1");
  const Image pristine = ramdisk::load(img);
  const Damage cases[] = {
      {"root cluster past the end", [](Image& m) { put32(m, 44, 0x0FFFFFF0); }, kList,
       FR_NO_FILESYSTEM},
      {"root cluster 1", [](Image& m) { put32(m, 44, 1); }, kList, FR_NO_FILESYSTEM},
      {"FAT32 with root entries", [](Image& m) { put16(m, 17, 512); }, kList, FR_NO_FILESYSTEM},
      {"unknown version", [](Image& m) { put16(m, 42, 1); }, kList, FR_NO_FILESYSTEM},
      {"huge FAT", [](Image& m) { put32(m, 36, 0x7FFFFFFF); }, kList, FR_NO_FILESYSTEM},
      {"root chain into itself",
       [](Image& m) {
         size_t fat = get16(m, 14) * 512u;
         // Entry 2, at four bytes an entry, is the root's first cluster and now links to itself in
         // each FAT copy. Reading 16 bits of the size at 36 is enough: 81920 sectors of 512 bytes
         // need at most about 640 FAT sectors.
         for (unsigned k = 0; k < m[16]; k++) put32(m, fat + k * get16(m, 36) * 512u + 2 * 4, 2);
         // A first byte of 0 would end the listing. With all 16 entries of the sector marked as
         // used, the module must go on to the looping link.
         for (size_t o = 0; o < 512; o += 32)
           m[(get16(m, 14) + m[16] * get16(m, 36)) * 512u + o] = 'X';
       },
       kList, FR_INT_ERR},
  };
  expect_results(pristine, cases, &fs_);
}

TEST_F(FatTest, DiskErrorsArePassedOn) {
  std::string img = make_image(dir_, 16, 16 * 1024);
  put_file(img, "A.TXT", std::string(3000, 'a'));
  const Image m = ramdisk::load(img);
  // A sector number, as the fault switches expect, not a byte offset. Clusters count from 2, and
  // m[13] is the sectors in each.
  const size_t data = data_at(m) / 512 + (first_clust(m, "A       TXT") - 2) * m[13];
  const struct {
    const char* what;
    size_t sector;
    bool write;
    Op op;
  } cases[] = {
      {"boot sector", 0, false, kList},
      {"first FAT sector", fat_at(m) / 512, false, kRead},  // more than one 2 KiB cluster: a link
      {"root directory", root_at(m) / 512, false, kList},
      {"file data", data, false, kRead},
      {"root directory written back", root_at(m) / 512, true, kUnlink},
  };
  for (const auto& c : cases) {
    // The reset drops the previous case's fault, so exactly one sector fails, for reading or for
    // writing.
    ramdisk::reset(m);
    (c.write ? ramdisk::fail_write_at : ramdisk::fail_read_at) = int64_t(c.sector);
    ASSERT_EQ(f_mount(0, &fs_), FR_OK);
    EXPECT_EQ(run(c.op), FR_DISK_ERR) << c.what;
  }
}

}  // namespace
}  // namespace fattest
