// Reading volumes that mkfs.fat and mtools made: listings, long names in code page 936,
// opening by short and long name, the caller's errors, sectors read.
#include <cstring>

#include "fat_fixture.h"

namespace fattest {
namespace {

const char kChinese[] = "\xB2\xE2\xCA\xD4\xCE\xC4\xBC\xFE.txt";  // the name below in CP936

class FatReadTest : public FatTest, public ::testing::WithParamInterface<int> {
 protected:
  // One image per FAT type with names of every kind the reader must tell apart.
  std::string sample_image() {
    std::string img = volume(GetParam(), "-n VOLLABEL");
    put_file(img, "readme.txt", "hello\n");
    put_file(img, "NOEXT", "x");
    EXPECT_EQ(sh("mattrib -i " + quote(img) + " -a ::NOEXT"), 0);
    put_file(img, "gone.txt", "deleted");
    put_file(img, "Mixed Case Name.Text", pattern(5000, 1));
    put_file(img, "测试文件.txt", "\xE4\xB8\xAD\n");
    EXPECT_EQ(sh("mmd -i " + quote(img) + " ::sub"), 0);
    put_file(img, "sub/inner.txt", pattern(1500, 2));
    put_file(img, "UPPER.TXT", pattern(600, 3));
    put_file(img, "lower.TXT", "");
    EXPECT_EQ(sh("mdel -i " + quote(img) + " ::gone.txt"), 0);
    return img;
  }
};

TEST_P(FatReadTest, ListingMatchesWhatWasPut) {
  mount(sample_image());
  std::vector<Row> want = {
      {"readme.txt", "", AM_ARC, 6},
      {"NOEXT", "", 0, 1},
      {"MIXEDC~1.TEX", "Mixed Case Name.Text", AM_ARC, 5000},
      {"____.TXT", kChinese, AM_ARC, 4},
      {"sub", "", AM_DIR, 0},
      {"UPPER.TXT", "", AM_ARC, 600},
      {"lower.TXT", "", AM_ARC, 0},
  };
  EXPECT_EQ(list_dir(""), want);
  EXPECT_EQ(list_dir("sub"), (std::vector<Row>{{"inner.txt", "", AM_ARC, 1500}}));
  EXPECT_EQ(list_dir("0:/sub/"), list_dir("/sub"));
}

TEST_P(FatReadTest, FilesReadBackByEveryName) {
  mount(sample_image());
  struct Case {
    const char* path;
    std::string bytes;
  } cases[] = {
      {"readme.txt", "hello\n"},
      {"README.TXT", "hello\n"},
      {"MIXEDC~1.TEX", pattern(5000, 1)},
      {"mixed case name.text", pattern(5000, 1)},
      {kChinese, "\xE4\xB8\xAD\n"},
      {"sub/inner.txt", pattern(1500, 2)},
      {"0:/SUB/INNER.TXT", pattern(1500, 2)},
      {"UPPER.TXT", pattern(600, 3)},
      {"lower.txt", ""},
  };
  for (const Case& c : cases) {
    // word-aligned, odd and sector-sized chunks take the direct and the buffered paths
    for (UINT chunk : {4096u, 1000u, 512u, 7u})
      EXPECT_EQ(read_file(c.path, nullptr, chunk), c.bytes) << c.path << " " << chunk;
  }
  // an unaligned destination still gets whole sectors right
  FIL f;
  ASSERT_EQ(f_open(&f, "MIXEDC~1.TEX", FA_READ), FR_OK);
  std::vector<char> buf(5001);
  UINT br = 0;
  ASSERT_EQ(f_read(&f, buf.data() + 1, 5000, &br), FR_OK);
  EXPECT_EQ(std::string(buf.data() + 1, br), pattern(5000, 1));
  EXPECT_EQ(ramdisk::stats.unaligned, 0u);
  f_close(&f);
}

TEST_P(FatReadTest, CallerErrors) {
  mount(sample_image());
  struct Case {
    const char* path;
    FRESULT res;
  } cases[] = {
      {"nothere.txt", FR_NO_FILE},  {"nodir/x.txt", FR_NO_PATH},
      {"sub", FR_NO_FILE},          {"1:readme.txt", FR_INVALID_DRIVE},
      {"readme.txt/x", FR_NO_PATH}, {"bad*name", FR_INVALID_NAME},
      {"", FR_INVALID_NAME},        {"gone.txt", FR_NO_FILE},
      {"sub/", FR_NO_FILE},
  };
  for (const Case& c : cases) {
    FIL f;
    EXPECT_EQ(f_open(&f, c.path, FA_READ), c.res) << c.path;
    UINT br = 77;
    char b[4];
    EXPECT_EQ(f_read(&f, b, 4, &br), FR_INVALID_OBJECT) << c.path;
    EXPECT_EQ(br, 0u);
  }
  DIR d;
  EXPECT_EQ(f_opendir(&d, "readme.txt"), FR_NO_PATH);
  EXPECT_EQ(f_opendir(&d, "nodir"), FR_NO_PATH);
  FIL zero{};
  UINT br = 5;
  EXPECT_EQ(f_read(&zero, &br, 1, &br), FR_INVALID_OBJECT);
  EXPECT_EQ(br, 0u);
}

INSTANTIATE_TEST_SUITE_P(Fat, FatReadTest, ::testing::Values(12, 16, 32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

TEST_F(FatTest, MountingWaitsForFirstAccessAndFollowsDiskStatus) {
  std::string img = make_image(dir_, 12, 1024);
  put_file(img, "A.TXT", "a");
  ramdisk::reset(ramdisk::load(img));
  EXPECT_EQ(f_mount(1, &fs_), FR_INVALID_DRIVE);
  DIR d;
  EXPECT_EQ(f_opendir(&d, ""), FR_NOT_ENABLED);
  ASSERT_EQ(f_mount(0, &fs_), FR_OK);
  EXPECT_EQ(ramdisk::stats.inits + ramdisk::stats.reads, 0u);  // registering touches nothing

  ramdisk::init_answer = STA_NOINIT;
  EXPECT_EQ(f_opendir(&d, ""), FR_NOT_READY);
  ramdisk::init_answer = 0;
  EXPECT_EQ(f_opendir(&d, ""), FR_OK);  // tries again on the next access
  EXPECT_EQ(ramdisk::stats.inits, 2u);
  EXPECT_EQ(read_file("a.txt"), "a");
  EXPECT_EQ(ramdisk::stats.inits, 2u);  // mounted: disk_status only

  FIL f;
  ASSERT_EQ(f_open(&f, "A.TXT", FA_READ), FR_OK);
  ramdisk::status_answer = STA_NOINIT;  // the card went away: the next access mounts again
  ramdisk::init_answer = STA_NOINIT;
  char b;
  UINT br;
  EXPECT_EQ(f_read(&f, &b, 1, &br), FR_NOT_READY);
  EXPECT_EQ(f_opendir(&d, ""), FR_NOT_READY);
  ramdisk::status_answer = ramdisk::init_answer = 0;
  EXPECT_EQ(f_opendir(&d, ""), FR_OK);
  EXPECT_EQ(f_read(&f, &b, 1, &br), FR_INVALID_OBJECT);  // opened on the old mount
}

TEST_F(FatTest, BootRecordBehindPartitionTable) {
  std::string vol = make_image(dir_, 16, 16 * 1024);
  put_file(vol, "IN.TXT", "partitioned");
  std::vector<uint8_t> disk(2048 * 512, 0);
  std::vector<uint8_t> v = ramdisk::load(vol);
  disk.insert(disk.end(), v.begin(), v.end());
  uint8_t* pe = disk.data() + 446;
  pe[4] = 0x06;                // FAT16
  pe[8] = 0x00, pe[9] = 0x08;  // starts at sector 2048
  uint32_t n = uint32_t(v.size() / 512);
  std::memcpy(pe + 12, &n, 4);
  disk[510] = 0x55, disk[511] = 0xAA;
  ramdisk::reset(disk);
  ASSERT_EQ(f_mount(0, &fs_), FR_OK);
  EXPECT_EQ(read_file("in.txt"), "partitioned");
}

// Long names: the 61-unit limit, characters outside the code page, the caller's buffer size,
// and the link between a long name and its short entry.
TEST_F(FatTest, LongNameDelivery) {
  std::string img = make_image(dir_, 16, 16 * 1024);
  std::string n61 = std::string(57, 'L') + ".txt", n62 = std::string(58, 'L') + ".txt";
  std::string n26 = std::string(22, 'w') + ".txt";  // whole parts: no end mark in the last
  struct Case {
    std::string put;  // UTF-8 for mtools
    UINT lfsize;
    std::string want;  // CP936 as delivered
  } cases[] = {
      {n61, 128, n61},
      {n62, 128, ""},
      {"Ωαβ.txt", 128, "\xA6\xB8\xA6\xC1\xA6\xC2.txt"},
      {"한국.txt", 128, ""},
      {"abcdefghij.txt", 15, "abcdefghij.txt"},
      {"abcdefghij2.txt", 15, ""},
      {"测试文件.txt", 13, kChinese},
      {"测试文件2.txt", 13, ""},
      {"checksum broken name.txt", 128, ""},
      {"sequence broken name.txt", 128, ""},
      {"intact long name.txt", 128, "intact long name.txt"},
      {n26, 128, n26},
  };
  for (const Case& c : cases) put_file(img, c.put, c.put);
  ramdisk::reset(ramdisk::load(img));
  auto entry = [](const char* sfn) {  // offset of a short entry in the image
    auto it = std::search(ramdisk::image.begin(), ramdisk::image.end(), sfn, sfn + 11);
    EXPECT_NE(it, ramdisk::image.end()) << sfn;
    return size_t(it - ramdisk::image.begin());
  };
  for (size_t back : {32, 64})
    ramdisk::image[entry("CHECKS~1TXT") - back + 13] ^=
        0x5A;                                        // both parts agree, the short entry does not
  ramdisk::image[entry("SEQUEN~1TXT") - 32] = 0x03;  // sequence 1 turned into 3
  ASSERT_EQ(f_mount(0, &fs_), FR_OK);
  std::vector<Row> all = list_dir("", 128);
  ASSERT_EQ(all.size(), std::size(cases));
  for (size_t i = 0; i < all.size(); i++) {
    std::vector<Row> rows = list_dir("", cases[i].lfsize);
    EXPECT_EQ(rows[i].lfname, cases[i].want) << cases[i].put << " lfsize " << cases[i].lfsize;
    EXPECT_NE(rows[i].fname, "");
    FRESULT r;
    EXPECT_EQ(read_file(rows[i].fname.c_str(), &r), cases[i].put)
        << rows[i].fname;  // by short name
  }
  // opening by long name works where the name is whole, and only there
  FIL f;
  EXPECT_EQ(f_open(&f, n61.c_str(), FA_READ), FR_OK);
  EXPECT_EQ(f_open(&f, n26.c_str(), FA_READ), FR_OK);
  EXPECT_EQ(f_open(&f, n62.c_str(), FA_READ), FR_INVALID_NAME);
  EXPECT_EQ(f_open(&f, "INTACT LONG NAME.TXT", FA_READ), FR_OK);
  EXPECT_EQ(f_open(&f, "checksum broken name.txt", FA_READ), FR_NO_FILE);
  EXPECT_EQ(f_open(&f, "sequence broken name.txt", FA_READ), FR_NO_FILE);
  EXPECT_EQ(f_open(&f, kChinese, FA_READ), FR_OK);

  // no buffer, or a size of 0: nothing is written there
  DIR d;
  ASSERT_EQ(f_opendir(&d, ""), FR_OK);
  FILINFO fi{};
  char lfn[4] = "abc";
  fi.lfname = lfn;
  fi.lfsize = 0;
  ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
  EXPECT_STREQ(lfn, "abc");
  fi.lfname = nullptr;
  fi.lfsize = 100;
  ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
  EXPECT_NE(fi.fname[0], 0);
}

// A walk of the root directory reads each of its sectors once: boot sector plus ceil(N/16)
// directory sectors on FAT16, nothing more.
TEST_F(FatTest, RootWalkReadsEachSectorOnce) {
  std::string img = make_image(dir_, 16, 16 * 1024);
  std::string args;
  std::string src = dir_ + "/F";
  for (int i = 0; i < 100; i++) {
    std::string name = dir_ + "/F" + std::to_string(i) + ".TXT";
    sh("echo " + std::to_string(i) + " > " + quote(name));
    args += " " + quote(name);
  }
  ASSERT_EQ(sh("mcopy -i " + quote(img) + args + " ::"), 0);
  mount(img);
  EXPECT_EQ(list_dir("").size(), 100u);
  EXPECT_EQ(ramdisk::stats.read_sectors, 1u + (100 + 15) / 16);
}

}  // namespace
}  // namespace fattest

namespace fattest {
namespace {

// A file mtools puts under a plain name, whose 8.3 entry is then patched to bytes mtools would
// not write.
struct PatchedName {
  const char* put;   // as mtools writes it
  const char* sfn;   // its 8.3 entry, patched into
  const char* raw;   // these bytes
  BYTE ntres;        // case flags
  const char* want;  // listed name
};

// Puts the files on img, patches their entries and leaves the image on the RAM disk and in img.
template <size_t N>
void put_patched(const std::string& img, const PatchedName (&cases)[N]) {
  for (const PatchedName& c : cases) put_file(img, c.put, c.put);
  ramdisk::reset(ramdisk::load(img));
  for (const PatchedName& c : cases) {
    auto it = std::search(ramdisk::image.begin(), ramdisk::image.end(), c.sfn, c.sfn + 11);
    ASSERT_NE(it, ramdisk::image.end()) << c.sfn;
    std::memcpy(&*it, c.raw, 11);
    if (it[0] == 0xE5) it[0] = 0x05;  // a first byte of 0xE5 is stored as 0x05
    it[12] = c.ntres;
  }
  ramdisk::save(img);
}

// Each listed by its name, in order, and read back by that name.
template <size_t N>
void expect_listed_and_open(const std::vector<Row>& rows, const PatchedName (&cases)[N]) {
  ASSERT_EQ(rows.size(), N);
  for (size_t i = 0; i < N; i++) {
    EXPECT_EQ(rows[i].fname, cases[i].want);
    EXPECT_EQ(read_file(rows[i].fname.c_str()), cases[i].put) << cases[i].put;
  }
}

// Entries whose 8.3 names are not code page 936 text (written under another code page): each is
// listed, and the name it is listed by opens it, as the directory dump does. Such bytes match
// only an entry's own 8.3 bytes; no entry is made from them.
TEST_F(FatTest, ShortNamesOutsideTheCodePageOpenByTheirListedName) {
  ASSERT_EQ(ff_convert(0xAAA1, 1), 0);  // a pair the code page lacks
  std::string img = make_image(dir_, 12, 1024);
  const PatchedName cases[] = {
      {"AXBC.TXT", "AXBC    TXT",
       "A\x80"
       "BC    TXT",
       0x08,
       "a\x80"
       "bc.TXT"},
      {"YYZ.TXT", "YYZ     TXT", "\xAA\xA1Z     TXT", 0x18, "\xAA\xA1z.txt"},
      {"QWZ.TXT", "QWZ     TXT", "Q\x81!     TXT", 0, "Q\x81!.TXT"},
      {"E.XYZ", "E       XYZ", "\x80       \xFFY\x80", 0, "\x80.\xFFY\x80"},
      {"F.TXT", "F       TXT",
       "\xE5"
       "0      TXT",
       0,
       "\xE5"
       "0.TXT"},
  };
  put_patched(img, cases);
  ASSERT_EQ(f_mount(0, &fs_), FR_OK);
  std::vector<Row> rows = list_dir("");
  expect_listed_and_open(rows, cases);
  EXPECT_EQ(read_file("A\x80"
                      "BC.TXT"),
            "AXBC.TXT");
  FIL f;
  EXPECT_EQ(f_open(&f, "A\x81.TXT", FA_READ), FR_NO_FILE);
  EXPECT_EQ(f_open(&f,
                   "A\x80"
                   "BCDEFGHI.TXT",
                   FA_READ),
            FR_INVALID_NAME);  // no 8.3 name
  EXPECT_EQ(f_open(&f, "A\x80.TXT", FA_WRITE | FA_CREATE_ALWAYS), FR_INVALID_NAME);
  EXPECT_EQ(f_mkdir("D\x80"), FR_INVALID_NAME);
  EXPECT_EQ(f_rename(rows[0].fname.c_str(), "B\x80.TXT"), FR_INVALID_NAME);
  EXPECT_EQ(f_unlink(rows[2].fname.c_str()), FR_OK);
  EXPECT_EQ(list_dir("").size(), std::size(cases) - 1);
}

// Another tool may write an 8.3 name with a blank inside it (fsck.fat takes it): only the
// blanks at the end of the body and of the extension pad, so the name is listed with its inner
// blanks and opens by what is listed, in either case; a name that differs by a blank does not.
TEST_F(FatTest, ShortNamesWithBlanksInsideOpenByTheirListedName) {
  std::string img = make_image(dir_, 12, 1024);
  const PatchedName cases[] = {
      {"XQA.TXT", "XQA     TXT", "X A     TXT", 0, "X A.TXT"},
      {"AQQQQQQB.TXT", "AQQQQQQBTXT", "A      BTXT", 0, "A      B.TXT"},
      {"ABQ.TQX", "ABQ     TQX", "AB Q    T X", 0x18, "ab q.t x"},
      {"NQE", "NQE        ", "N E        ", 0, "N E"},
      {"CQ.TQ", "CQ      TQ ", "C\x81 D    T Z", 0, "C\x81 D.T Z"},
  };
  put_patched(img, cases);
  std::string out;
  EXPECT_EQ(sh("fsck.fat -n " + quote(img) + " 2>&1", &out), 0) << out;
  ASSERT_EQ(f_mount(0, &fs_), FR_OK);
  expect_listed_and_open(list_dir(""), cases);
  EXPECT_EQ(read_file("x a.txt"), "XQA.TXT");
  EXPECT_EQ(read_file("AB Q.T X"), "ABQ.TQX");
  FIL f;
  for (const char* near : {"XA.TXT", "X  A.TXT", "X.TXT", "X A .TXT", "A B.TXT", "N  E"})
    EXPECT_EQ(f_open(&f, near, FA_READ), FR_NO_FILE) << near;
  // a new name with a blank still gets a numbered alias and its long name
  ASSERT_EQ(f_open(&f, "Y B.TXT", FA_WRITE | FA_CREATE_NEW), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  EXPECT_EQ(list_dir("").back(), (Row{"YB~1.TXT", "Y B.TXT", AM_ARC, 0}));
  EXPECT_EQ(f_open(&f, "X A.TXT", FA_WRITE | FA_CREATE_NEW), FR_EXIST);
}

}  // namespace
}  // namespace fattest
