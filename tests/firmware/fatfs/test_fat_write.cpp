// Writing: sequences of operations on FAT12/16/32 images; each result must pass fsck.fat -n
// and read back through mtools byte for byte. Every write is one sector from a word-aligned
// buffer, and every written file ends in a flush of the disk.
#include <cstring>
#include <functional>
#include <map>

#include "fat_fixture.h"

namespace fattest {
namespace {

// Writes data in chunks of `chunk` bytes, from a source misaligned by `skew` bytes.
FRESULT write_file(const char* path, const std::string& data,
                   BYTE mode = FA_WRITE | FA_CREATE_ALWAYS, size_t chunk = 1 << 20,
                   size_t skew = 0) {
  // Opens, writes in pieces and closes, returning the first error met. With empty data the loop
  // body is never entered, so the open and close alone leave a file of zero length.
  FIL f;
  FRESULT r = f_open(&f, path, mode);
  if (r != FR_OK) return r;
  // The source gets `skew` filler bytes in front and the writes start behind them, so a skew of 1
  // moves every source address by one byte without changing what is written.
  std::string src = std::string(skew, '-') + data;
  for (size_t o = 0; o < data.size() && r == FR_OK; o += chunk) {
    // The last piece is cut to what remains: 512 bytes in chunks of 511 go out as 511 and then 1.
    UINT n = UINT(std::min(chunk, data.size() - o)), bw = 0;
    r = f_write(&f, src.data() + skew + o, n, &bw);
    // A full volume shows as FR_OK with fewer bytes written. It is turned into FR_DENIED here, so
    // callers can test for a full disk or a full directory with one code.
    if (r == FR_OK && bw != n) r = FR_DENIED;
  }
  // The file is closed after a failed write too, but an error from the write wins over the result
  // of the close.
  FRESULT c = f_close(&f);
  return r != FR_OK ? r : c;
}

// The module takes this name in code page 936 bytes. The sequence's file map spells the same name
// in UTF-8, as it is handed to mtools.
const char kChineseCp936[] = "\xB2\xE2\xCA\xD4\xCE\xC4\xBC\xFE.txt";
// A long-name entry holds 13 characters, and 22 + 4 = 26 fills exactly two, which leaves no room
// for a terminator or padding.
const std::string kName26 = std::string(22, 'w') + ".txt";  // two long-name parts, both full

// One scenario. The test runs `prepare` on the image file, mounts it, runs `ops`, and then
// compares the saved image with `files` and `gone`. An empty `prepare` is skipped.
struct Seq {
  const char* name;
  std::function<void(const std::string& img)> prepare;  // mtools, before the module
  std::function<void()> ops;                            // the module (EXPECTs inside)
  std::map<std::string, std::string> files;             // path as mtools names it -> bytes
  std::vector<std::string> gone;
};

// The sequence's `ops` fills this and the test body reads it afterwards in place of the map's
// entry for log.txt. It has to be assigned afresh at the start of the sequence, because the same
// process may run it for several FAT types.
std::string g_tail;  // contents built up by the overwrite sequence

// The interleaved sequence: pieces of at least one cluster on every volume of the tests.
constexpr size_t kTurns = 8, kPieceA = 16384, kPieceB = 4096;
// Must stay above kSeqs, as kName26 must: the table copies both while it is being initialised, and
// objects in one source file are initialised from top to bottom. The patch covers bytes 1000 to
// 1004 and leaves the length unchanged.
const std::string kPatchedA = pattern(kTurns * kPieceA, 11).replace(1000, 5, "PATCH");

// The position in this table is the test parameter, and the name becomes part of the test name.
// Names must therefore still differ once everything but letters and digits has been replaced by
// underscores.
const Seq kSeqs[] = {
    {"short names and sizes",
     nullptr,
     [] {
       EXPECT_EQ(write_file("HELLO.TXT", "hello world"), FR_OK);
       EXPECT_EQ(write_file("EMPTY.TXT", ""), FR_OK);
       // 1000 is no multiple of the 512-byte sector, so most of the 70 writes start and end inside
       // a sector and the pieces have to be joined there.
       EXPECT_EQ(write_file("BIG.BIN", pattern(70000, 1), FA_WRITE | FA_CREATE_ALWAYS, 1000),
                 FR_OK);
       EXPECT_EQ(write_file("ALIGNED.BIN", pattern(8192, 2)), FR_OK);
       // The source address is one byte off. The test later demands that no unaligned buffer
       // reached the disk, so this data cannot be passed on directly.
       EXPECT_EQ(write_file("ODD.BIN", pattern(5000, 3), FA_WRITE | FA_CREATE_ALWAYS, 1 << 20, 1),
                 FR_OK);
       // The second write brings the single byte that completes the sector.
       EXPECT_EQ(write_file("SECT.BIN", pattern(512, 4), FA_WRITE | FA_CREATE_ALWAYS, 511), FR_OK);
       // The refused creation must leave the old file alone; the size of 11 checked below would
       // show a truncation or the new content.
       EXPECT_EQ(write_file("HELLO.TXT", "x", FA_WRITE | FA_CREATE_NEW), FR_EXIST);
       FILINFO fi{};
       // The lower-case path has to find the upper-case entry.
       EXPECT_EQ(f_stat("hello.txt", &fi), FR_OK);
       EXPECT_EQ(fi.fsize, 11u);
       // A FAT date packs the years since 1980 from bit 9 up, the month from bit 5 and the day
       // into the low five bits. The check needs a clock that gives the module a fixed date.
       EXPECT_EQ(fi.fdate, 44 << 9 | 5 << 5 | 17);
       EXPECT_EQ(fi.fattrib, AM_ARC);
     },
     {{"HELLO.TXT", "hello world"},
      {"EMPTY.TXT", ""},
      {"BIG.BIN", pattern(70000, 1)},
      {"ALIGNED.BIN", pattern(8192, 2)},
      {"ODD.BIN", pattern(5000, 3)},
      {"SECT.BIN", pattern(512, 4)}},
     {}},
    {"long names and aliases",
     nullptr,
     [] {
       EXPECT_EQ(write_file("Long File Name.txt", "long"), FR_OK);
       EXPECT_EQ(write_file(kChineseCp936, "zh"), FR_OK);
       // This name fits 8.3 except for its case. It should take no long-name entry, which is why
       // its `lfname` is expected to be empty below while `fname` is still in lower case.
       EXPECT_EQ(write_file("lower.txt", "lower"), FR_OK);
       // All eight names shorten to the same first six characters, so their aliases compete for
       // the same numbers.
       for (int i = 0; i < 8; i++)
         EXPECT_EQ(
             write_file(("Same Prefix " + std::to_string(i) + ".txt").c_str(), std::to_string(i)),
             FR_OK);
       // 57 + 4 = 61 characters is the longest name accepted; the next line, with 62, is refused.
       EXPECT_EQ(write_file((std::string(57, 'n') + ".txt").c_str(), "61"), FR_OK);
       EXPECT_EQ(write_file((std::string(58, 'n') + ".txt").c_str(), "62"), FR_INVALID_NAME);
       EXPECT_EQ(write_file("bad|name", "x"), FR_INVALID_NAME);
       // aliases: numbered while taken, distinct past the plain numbers, the case flags kept
       std::vector<Row> rows = list_dir("");
       std::vector<std::string> sfn;
       for (const Row& r : rows) sfn.push_back(r.fname);
       // 1 + 1 + 1 + 8 + 1 names were accepted, and the two refused ones must have left no entry.
       // The assertion also guards the fixed indices used below.
       ASSERT_EQ(sfn.size(), 12u);
       EXPECT_EQ(sfn[0], "LONGFI~1.TXT");
       EXPECT_EQ(rows[0].lfname, "Long File Name.txt");
       EXPECT_EQ(rows[1].lfname, kChineseCp936);
       EXPECT_EQ(sfn[2], "lower.txt");
       EXPECT_EQ(rows[2].lfname, "");
       // Entries 3 to 7 are the first five of the eight and carry the numbers 1 to 5. For the
       // other three only distinctness is demanded.
       for (int i = 0; i < 5; i++)
         EXPECT_EQ(sfn[3 + i], "SAMEPR~" + std::to_string(i + 1) + ".TXT");
       // Sorting destroys the directory order, so it has to follow the checks by index. After it,
       // equal aliases would be neighbours and std::unique would return something before the end.
       std::sort(sfn.begin(), sfn.end());
       EXPECT_EQ(std::unique(sfn.begin(), sfn.end()), sfn.end());
       EXPECT_EQ(read_file("LONG FILE NAME.TXT"), "long");
       // a name of whole parts: its last part carries no end mark
       EXPECT_EQ(write_file(kName26.c_str(), "26"), FR_OK);
       // Nothing was deleted in this directory, so the newest file is expected as the last one
       // listed.
       EXPECT_EQ(list_dir("").back().lfname, kName26);
       // more aliases than plain numbers reach
       ASSERT_EQ(f_mkdir("Many"), FR_OK);
       // Each of these names needs two long-name entries and one short one, 96 bytes in all. The
       // 120 files take 11520 bytes, so the directory also has to grow over several clusters.
       for (int i = 0; i < 120; i++)
         EXPECT_EQ(write_file(("Many/Same Prefix " + std::to_string(i) + ".txt").c_str(), "m"),
                   FR_OK)
             << i;
       std::vector<std::string> many;
       for (const Row& r : list_dir("Many")) many.push_back(r.fname);
       ASSERT_EQ(many.size(), 120u);
       std::sort(many.begin(), many.end());
       EXPECT_EQ(std::unique(many.begin(), many.end()), many.end());
     },
     {{"Long File Name.txt", "long"},
      {kName26, "26"},
      {"Many/Same Prefix 119.txt", "m"},
      {"测试文件.txt", "zh"},
      {"lower.txt", "lower"},
      {"Same Prefix 0.txt", "0"},
      {"Same Prefix 7.txt", "7"},
      {std::string(57, 'n') + ".txt", "61"}},
     {}},
    {"directories",
     nullptr,
     [] {
       EXPECT_EQ(f_mkdir("Dir One"), FR_OK);
       EXPECT_EQ(f_mkdir("Dir One/Sub"), FR_OK);
       // Differs from the existing directory only in case, so it counts as the same name.
       EXPECT_EQ(f_mkdir("dir one"), FR_EXIST);
       EXPECT_EQ(f_mkdir("nodir/x"), FR_NO_PATH);
       EXPECT_EQ(write_file("Dir One/Sub/deep.txt", "deep"), FR_OK);
       for (int i = 0; i < 40; i++)  // past one cluster of entries: the directory grows
         EXPECT_EQ(
             write_file(("Dir One/entry number " + std::to_string(i)).c_str(), std::to_string(i)),
             FR_OK);
       FILINFO fi{};
       EXPECT_EQ(f_stat("Dir One/Sub", &fi), FR_OK);
       EXPECT_EQ(fi.fattrib, AM_DIR);
       // Sub and the 40 files. The dot entries are not listed, and deep.txt belongs to Sub.
       EXPECT_EQ(list_dir("Dir One").size(), 41u);
       FIL f;
       // A directory cannot be opened as a file: reading reports that there is no such file, while
       // opening for writing is denied instead of creating a second entry of that name.
       EXPECT_EQ(f_open(&f, "Dir One", FA_READ), FR_NO_FILE);
       EXPECT_EQ(f_open(&f, "Dir One", FA_WRITE | FA_OPEN_ALWAYS), FR_DENIED);
     },
     {{"Dir One/Sub/deep.txt", "deep"},
      {"Dir One/entry number 0", "0"},
      {"Dir One/entry number 39", "39"}},
     {}},
    {"rename and unlink",
     [](const std::string& img) {
       // These entries are made by mtools, so the module has to rename and delete entries it did
       // not write itself.
       put_file(img, "old.txt", pattern(3000, 5));
       put_file(img, "keep.txt", pattern(9000, 6));
       sh("mmd -i " + quote(img) + " ::D1 ::D2 ::E");
       put_file(img, "D1/x.txt", "x");
       put_file(img, "D2/y.txt", "y");
     },
     [] {
       EXPECT_EQ(f_rename("old.txt", "New Name.txt"), FR_OK);
       // Moving a directory to another parent also means that its `..` entry has to name the new
       // parent.
       EXPECT_EQ(f_rename("D1", "D2/D1 moved"), FR_OK);
       // D1 already lies in D2 by now, so the target is inside the directory being moved. Carrying
       // this out would cut the branch off from the root.
       EXPECT_EQ(f_rename("D2", "D2/D1 moved/inside"), FR_INVALID_NAME);  // below itself
       EXPECT_EQ(f_rename("keep.txt", "D2/y.txt"), FR_EXIST);
       EXPECT_EQ(f_rename("nothere", "x"), FR_NO_FILE);
       // This also shows that the refused rename above left keep.txt under its old name.
       EXPECT_EQ(f_unlink("keep.txt"), FR_OK);
       EXPECT_EQ(f_unlink("D2"), FR_DENIED);  // not empty
       EXPECT_EQ(f_unlink("E"), FR_OK);
       EXPECT_EQ(f_unlink("E"), FR_NO_FILE);
       EXPECT_EQ(read_file("d2/d1 moved/x.txt"), "x");
     },
     {{"New Name.txt", pattern(3000, 5)}, {"D2/D1 moved/x.txt", "x"}, {"D2/y.txt", "y"}},
     {"old.txt", "keep.txt", "D1/x.txt", "E"}},
    {"overwrite, append, seek",
     [](const std::string& img) { put_file(img, "log.txt", pattern(10000, 7)); },
     [] {
       EXPECT_EQ(write_file("log.txt", pattern(100, 8)), FR_OK);  // truncates, frees the rest
       g_tail = pattern(100, 8);
       FIL f;
       UINT bw;
       ASSERT_EQ(f_open(&f, "log.txt", FA_WRITE | FA_OPEN_ALWAYS), FR_OK);
       // FA_OPEN_ALWAYS keeps the 100 bytes and starts at offset 0, so appending needs this seek.
       // The file is 3100 bytes long afterwards.
       ASSERT_EQ(f_lseek(&f, f.fsize), FR_OK);
       std::string more = pattern(3000, 9);
       ASSERT_EQ(f_write(&f, more.data(), UINT(more.size()), &bw), FR_OK);
       g_tail += more;
       ASSERT_EQ(f_lseek(&f, 50), FR_OK);
       ASSERT_EQ(f_write(&f, "MID", 3, &bw), FR_OK);
       g_tail.replace(50, 3, "MID");
       // Synchronises with the file still open; the write that follows has to work on the same
       // handle.
       ASSERT_EQ(f_sync(&f), FR_OK);
       // 2049 is 4 * 512 + 1, one byte into a sector. The six bytes end at 2055, inside the 3100,
       // so the size must not change.
       ASSERT_EQ(f_lseek(&f, 2049), FR_OK);
       ASSERT_EQ(f_write(&f, "AT2049", 6, &bw), FR_OK);
       g_tail.replace(2049, 6, "AT2049");
       ASSERT_EQ(f_close(&f), FR_OK);
       ASSERT_EQ(f_open(&f, "log.txt", FA_READ), FR_OK);
       EXPECT_EQ(f_lseek(&f, 1 << 20), FR_OK);  // reading: clipped to the size
       EXPECT_EQ(f.fptr, g_tail.size());
       char b[8];
       EXPECT_EQ(f_write(&f, b, 1, &bw), FR_DENIED);
       // The clipped seek left the position at the end of the file, where a read would return
       // nothing.
       EXPECT_EQ(f_lseek(&f, 2049), FR_OK);
       UINT br;
       EXPECT_EQ(f_read(&f, b, 6, &br), FR_OK);
       EXPECT_EQ(std::string(b, br), "AT2049");
       f_close(&f);
     },
     {{"log.txt", ""}},  // filled in from g_tail
     {}},
    {"interleaved chains, a read over unwritten data",
     nullptr,
     [] {
       // written by turns, A's chain runs in pieces with B's clusters between them
       FIL a, b;
       UINT bw, br;
       ASSERT_EQ(f_open(&a, "A.BIN", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
       ASSERT_EQ(f_open(&b, "B.BIN", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
       const std::string da = pattern(kTurns * kPieceA, 11), db = pattern(kTurns * kPieceB, 12);
       // Both files stay open and draw clusters from the same FAT in turn. With clusters of 4096
       // bytes, for example, A takes four and B one in each round.
       for (size_t t = 0; t < kTurns; t++) {
         ASSERT_EQ(f_write(&a, da.data() + t * kPieceA, kPieceA, &bw), FR_OK);
         ASSERT_EQ(f_write(&b, db.data() + t * kPieceB, kPieceB, &bw), FR_OK);
       }
       ASSERT_EQ(f_close(&a), FR_OK);
       ASSERT_EQ(f_close(&b), FR_OK);
       // A request of 65536 bytes spans four of A's pieces, so one read has to follow the chain
       // across the gaps that B's clusters left.
       EXPECT_EQ(read_file("A.BIN", nullptr, 1 << 16), da);  // whole clusters straight in
       // a sector changed in the file's buffer only, then read with the sectors around it
       ASSERT_EQ(f_open(&a, "A.BIN", FA_READ | FA_WRITE), FR_OK);
       ASSERT_EQ(f_lseek(&a, 1000), FR_OK);
       // The five bytes lie within the second sector, which covers 512 to 1023. No sync or close
       // follows, so the read below must return them all the same.
       ASSERT_EQ(f_write(&a, "PATCH", 5, &bw), FR_OK);
       ASSERT_EQ(f_lseek(&a, 0), FR_OK);
       std::vector<char> got(4 * kPieceA);
       ASSERT_EQ(f_read(&a, got.data(), UINT(got.size()), &br), FR_OK);
       EXPECT_EQ(std::string(got.data(), br), kPatchedA.substr(0, got.size()));
       ASSERT_EQ(f_close(&a), FR_OK);
     },
     {{"A.BIN", kPatchedA}, {"B.BIN", pattern(kTurns* kPieceB, 12)}},
     {}},
};

class FatWriteBase : public FatTest {
 protected:
  // The order matters: the volume is unmounted, the RAM disk is written back to the image file,
  // and only then can the host's tools see the result. The module is left without a volume, so a
  // test that goes on has to mount the image again.
  void check(const std::string& img) {
    f_mount(0, nullptr);
    ramdisk::save(img);
    std::string out;
    EXPECT_EQ(sh("fsck.fat -n " + quote(img) + " 2>&1", &out), 0) << out;
  }
};

// The parameter is the FAT type followed by an index into kSeqs.
class FatWriteTest : public FatWriteBase,
                     public ::testing::WithParamInterface<std::tuple<int, int>> {};
class FatVolumeTest : public FatWriteBase, public ::testing::WithParamInterface<int> {};

TEST_P(FatWriteTest, SequenceLeavesAVolumeTheToolsAgreeWith) {
  const Seq& s = kSeqs[std::get<1>(GetParam())];
  std::string img = volume(std::get<0>(GetParam()));
  // The mtools commands change the image file, so they have to run before it is mounted.
  if (s.prepare) s.prepare(img);
  mount(img);
  s.ops();
  EXPECT_EQ(ramdisk::stats.multi_writes, 0u);
  EXPECT_EQ(ramdisk::stats.unaligned, 0u);
  EXPECT_GT(ramdisk::stats.syncs, 0u);
  check(img);
  // The pair is taken by copy, so `bytes` can be replaced for log.txt without touching the
  // constant table.
  for (auto [path, bytes] : s.files) {
    if (path == "log.txt") bytes = g_tail;
    int rc;
    EXPECT_EQ(type_file(img, path, &rc), bytes) << path;
    // The exit code tells a missing file from an empty one; for EMPTY.TXT the output would be the
    // same in both cases.
    EXPECT_EQ(rc, 0) << path;
  }
  for (const std::string& path : s.gone) {
    int rc;
    type_file(img, path, &rc);
    EXPECT_NE(rc, 0) << path << " still there";
  }
}

// Three FAT types with six sequences make 18 tests. A new entry in kSeqs is picked up through
// std::size.
INSTANTIATE_TEST_SUITE_P(Fat, FatWriteTest,
                         ::testing::Combine(::testing::Values(12, 16, 32),
                                            ::testing::Range(0, int(std::size(kSeqs)))),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // "rename and unlink" on FAT16 becomes FAT16_rename_and_unlink.
                           std::string n = "FAT" + std::to_string(std::get<0>(info.param)) + "_";
                           for (const char* p = kSeqs[std::get<1>(info.param)].name; *p; p++)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// Filling the volume: the last write comes back short, the volume stays sound, and the free
// count goes back to where it was once the file is gone.
TEST_P(FatVolumeTest, FullVolumeGivesShortWrite) {
  int fat = GetParam();
  // The number of clusters decides the FAT type, and at one sector per cluster it is close to the
  // number of sectors. 34 MiB has 69632 sectors, above the 65525 clusters FAT32 needs; 3 MiB has
  // 6144, above the 4085 for FAT16; 1 MiB has 2048 and stays FAT12.
  std::string img = make_image(dir_, fat,
                               fat == 32   ? 34 * 1024
                               : fat == 16 ? 3 * 1024
                                           : 1024,
                               "-s 1");
  mount(img);
  DWORD free0 = 0;
  FATFS* fsp;
  ASSERT_EQ(f_getfree("", &free0, &fsp), FR_OK);
  EXPECT_EQ(fsp, &fs_);
  FIL f;
  ASSERT_EQ(f_open(&f, "FILL.BIN", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  std::vector<char> chunk(1 << 16, 'z');
  UINT bw = 0;
  uint64_t total = 0;
  // A full volume ends the loop through a short count, not an error. If the free space is a
  // multiple of 64 KiB, the last write returns a count of 0 and ends it as well.
  do {
    ASSERT_EQ(f_write(&f, chunk.data(), UINT(chunk.size()), &bw), FR_OK);
    total += bw;
  } while (bw == chunk.size());
  ASSERT_EQ(f_close(&f), FR_OK);
  // Every cluster that was free must have gone into the file, with none lost or counted twice.
  EXPECT_EQ(total, uint64_t(free0) * fs_.csize * 512);
  // Starts at 1 so that the expected 0 has to come from the call.
  DWORD nfree = 1;
  EXPECT_EQ(f_getfree("", &nfree, &fsp), FR_OK);
  EXPECT_EQ(nfree, 0u);
  EXPECT_EQ(write_file("MORE.TXT", "x"), FR_DENIED);  // the entry fits, its cluster does not
  check(img);
  // check() unmounted the volume. After this mount the deletions work from what was saved, not
  // from state the module still held.
  mount(img);
  EXPECT_EQ(f_unlink("FILL.BIN"), FR_OK);
  // The failed write left its directory entry behind, so there is an empty file to delete.
  EXPECT_EQ(f_unlink("MORE.TXT"), FR_OK);
  EXPECT_EQ(f_getfree("", &nfree, &fsp), FR_OK);
  EXPECT_EQ(nfree, free0);
  check(img);
}

// The fixed root of FAT12/16 refuses a file past its last entry; the FAT32 root grows.
TEST_P(FatVolumeTest, RootDirectoryLimit) {
  int fat = GetParam();
  std::string img = volume(fat, fat == 32 ? "" : "-r 16");
  mount(img);
  FILINFO fi;
  ASSERT_EQ(f_stat("NONE", &fi), FR_NO_FILE);  // mounts
  // The limit is taken from the mounted volume, not from the option passed to the formatter, so it
  // is valid only after the f_stat above. For FAT32, 1000 merely stands above the 70 files tried.
  int room = fat == 32 ? 1000 : fs_.n_rootdir;
  if (fat != 32) {
    // Makes sure that 70 files really do pass the limit.
    EXPECT_LE(room, 64);
  }
  for (int i = 0; i < 70; i++) {
    // Upper-case 8.3 names take one entry each, so the file number can be compared with the number
    // of entries directly.
    FRESULT want = i >= room ? FR_DENIED : FR_OK;
    EXPECT_EQ(write_file(("F" + std::to_string(i) + ".TXT").c_str(), "r"), want) << i;
  }
  check(img);
  // Reads the last file that fitted: F15 with 16 entries, F69 on FAT32.
  EXPECT_EQ(type_file(img, "F" + std::to_string(std::min(room, 70) - 1) + ".TXT"), "r");
}

INSTANTIATE_TEST_SUITE_P(Fat, FatVolumeTest, ::testing::Values(12, 16, 32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

TEST_F(FatTest, WriteProtectedCardRefusesWrites) {
  std::string img = make_image(dir_, 16, 16 * 1024);
  put_file(img, "R.TXT", "read only card");
  mount(img);
  // Has to come before the first file operation, which is when the volume is really mounted. Only
  // the protect bit is set, not the one for a missing initialisation, so reading must go on
  // working.
  ramdisk::init_answer = ramdisk::status_answer = STA_PROTECT;
  EXPECT_EQ(write_file("NEW.TXT", "x"), FR_WRITE_PROTECTED);
  EXPECT_EQ(f_mkdir("D"), FR_WRITE_PROTECTED);
  EXPECT_EQ(f_unlink("R.TXT"), FR_WRITE_PROTECTED);
  EXPECT_EQ(read_file("R.TXT"), "read only card");
  // The refusals have to come before anything is sent to the disk.
  EXPECT_EQ(ramdisk::stats.writes, 0u);
}

TEST_F(FatTest, ReadOnlyAttributeRefusesWrites) {
  std::string img = make_image(dir_, 12, 4096);
  put_file(img, "RO.TXT", "ro");
  sh("mattrib -i " + quote(img) + " +r ::RO.TXT");
  mount(img);
  // FA_CREATE_ALWAYS would truncate the file, so the attribute has to be checked first; the
  // content read at the end proves that it was.
  EXPECT_EQ(write_file("RO.TXT", "x"), FR_DENIED);
  EXPECT_EQ(write_file("RO.TXT", "x", FA_WRITE), FR_DENIED);
  EXPECT_EQ(f_unlink("RO.TXT"), FR_DENIED);
  EXPECT_EQ(read_file("RO.TXT"), "ro");
}

}  // namespace
}  // namespace fattest
