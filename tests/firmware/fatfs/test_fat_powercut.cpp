// Power cuts: a sequence of writing steps on FAT12, FAT16 and FAT32, cut at every sector write
// in turn (that write and all later ones lost). After each cut the volume must mount, every file
// the steps before had synced must read back whole, nothing else may change, every FAT link must
// lead to a cluster in use (no value out of range, none to a free cluster, none to a cluster
// another link leads to), and fsck.fat -n may find at worst clusters nobody owns, a stale free
// count, a second FAT copy one write behind, or a size that does not fit the chain of the file
// being written. A move the directory cannot make in one write leaves, at one cut, both names on
// the file's clusters: fsck.fat's repair then keeps the data under the name it meets first.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <span>
#include <sstream>

#include "fat_fixture.h"

namespace fattest {
namespace {

constexpr const char* kDir = "<dir>";
using Tree = std::map<std::string, std::string>;  // path -> bytes, or kDir

// Everything below path as the module sees it, by long name where there is one.
bool walk(const std::string& path, Tree* tree, std::string* why) {
  DIR d;
  FRESULT r = f_opendir(&d, path.c_str());
  while (r == FR_OK) {
    FILINFO fi{};
    char lfn[128];
    fi.lfname = lfn;
    fi.lfsize = sizeof lfn;
    if ((r = f_readdir(&d, &fi)) != FR_OK || !fi.fname[0]) break;
    std::string p = (path.empty() ? "" : path + "/") + (lfn[0] ? lfn : fi.fname);
    if (fi.fattrib & AM_DIR) {
      (*tree)[p] = kDir;
      if (!walk(p, tree, why)) return false;
    } else {
      FRESULT rr;
      (*tree)[p] = read_file(p.c_str(), &rr);
      if (rr != FR_OK) {
        *why = p + ": read gives " + std::to_string(rr);
        return false;
      }
    }
  }
  if (r != FR_OK) *why = path + ": listing gives " + std::to_string(r);
  return r == FR_OK;
}

// A file caught in the step in flight: the old or the new bytes, sector by sector (a sector is
// written whole or not at all), at the old or the new size, or empty where the step creates it.
bool in_flight_ok(const std::string& got, const Tree& before, const Tree& after,
                  const std::string& path) {
  auto b = before.find(path), a = after.find(path);
  std::string ob = b == before.end() ? "" : b->second, nb = a == after.end() ? "" : a->second;
  if (got == ob || got == nb) return true;
  if (got.empty()) return b == before.end();
  if (ob == kDir || nb == kDir || (got.size() != ob.size() && got.size() != nb.size()))
    return false;
  auto sector = [](const std::string& s, size_t o) { return o < s.size() ? s.substr(o, 512) : ""; };
  for (size_t o = 0; o < got.size(); o += 512) {
    std::string g = sector(got, o);
    if (g != sector(ob, o) && g != sector(nb, o)) return false;
  }
  return true;
}

enum class Names {
  any,      // each path as in_flight_ok allows
  one,      // a rename: exactly one of the two paths exists at every cut
  both_ok,  // a move in two writes: one or both exist, each with the whole file
};

struct Step {
  const char* what;
  std::function<FRESULT(FIL&)> run;   // the module; the FIL lives across steps
  std::function<void(Tree&)> change;  // what the step does to the tree
  std::vector<std::string> touched;   // paths it may leave half done
  Names names = Names::any;
  // With both_ok: the path whose data fsck.fat -a keeps where both names share the clusters
  // (the other it truncates to nothing).
  std::string keeps = "";
};

FRESULT write_at(FIL& f, const std::string& bytes) {
  UINT bw;
  FRESULT r = f_write(&f, bytes.data(), UINT(bytes.size()), &bw);
  return r == FR_OK && bw != bytes.size() ? FR_DENIED : r;
}

// Appends the bytes to the file at path, closed.
std::function<FRESULT(FIL&)> appending(const std::string& path, const std::string& bytes) {
  return [path, bytes](FIL& f) {
    FRESULT r = f_open(&f, path.c_str(), FA_WRITE);
    if (r == FR_OK) r = f_lseek(&f, f.fsize);
    if (r == FR_OK) r = write_at(f, bytes);
    return r == FR_OK ? f_close(&f) : r;
  };
}

// The FAT sector that holds cluster c's entry (the first, where it straddles two).
DWORD fat_sector(const FATFS& fs, DWORD c) {
  return (fs.fs_type == FS_FAT12 ? c + c / 2 : c * (fs.fs_type == FS_FAT16 ? 2 : 4)) / 512;
}

// A new file with these bytes, closed.
FRESULT create(FIL& f, const std::string& path, const std::string& bytes) {
  FRESULT r = f_open(&f, path.c_str(), FA_WRITE | FA_CREATE_NEW);
  if (r == FR_OK) r = write_at(f, bytes);
  return r == FR_OK ? f_close(&f) : r;
}

const std::string kLong = "A long file name.txt", kRenamed = "Renamed long name.txt";
// four entries: more than F1.TXT's sector has free, so they go into the next one
const std::string kFar = "Renamed out of its sector.txt", kMoved = "Sub dir/F2.TXT";
const std::string kInner = "Sub dir/inner file.txt";
// four entries each: with ".", ".." and the inner file's three, the third starts in the first
// sector of the directory and ends in a second cluster
std::string grown(int i) { return "Sub dir/entry " + std::to_string(i) + " of the directory.txt"; }

// f_rename from one path to another; where both names may stand at a cut, the old one is the
// name fsck.fat keeps the data under (its entry comes first).
Step renaming(const char* what, const std::string& from, const std::string& to, Names names) {
  return {what,
          [from, to](FIL&) { return f_rename(from.c_str(), to.c_str()); },
          [from, to](Tree& t) {
            t[to] = t[from];
            t.erase(from);
          },
          {from, to},
          names,
          names == Names::both_ok ? from : ""};
}

const Step kSteps[] = {
    {"create with a long name",
     [](FIL& f) { return create(f, kLong, pattern(3000, 1)); },
     [](Tree& t) { t[kLong] = pattern(3000, 1); },
     {kLong}},
    {"append, synced halfway",
     [](FIL& f) {
       FRESULT r = f_open(&f, kLong.c_str(), FA_WRITE);
       if (r == FR_OK) r = f_lseek(&f, f.fsize);
       if (r == FR_OK) r = write_at(f, pattern(1000, 2));
       return r == FR_OK ? f_sync(&f) : r;
     },
     [](Tree& t) { t[kLong] += pattern(1000, 2); },
     {kLong}},
    {"append past a cluster, closed",
     [](FIL& f) {
       FRESULT r = write_at(f, pattern(2600, 3));
       return r == FR_OK ? f_close(&f) : r;
     },
     [](Tree& t) { t[kLong] += pattern(2600, 3); },
     {kLong}},
    {"overwrite in the middle",
     [](FIL& f) {
       FRESULT r = f_open(&f, "KEEP.BIN", FA_WRITE);
       if (r == FR_OK) r = f_lseek(&f, 1000);
       if (r == FR_OK) r = write_at(f, pattern(1300, 4));
       return r == FR_OK ? f_close(&f) : r;
     },
     [](Tree& t) { t["KEEP.BIN"].replace(1000, 1300, pattern(1300, 4)); },
     {"KEEP.BIN"}},
    renaming("rename", kLong, kRenamed, Names::one),
    renaming("rename out of its sector", "F1.TXT", kFar, Names::both_ok),
    {"make a directory",
     [](FIL&) { return f_mkdir("Sub dir"); },
     [](Tree& t) { t["Sub dir"] = kDir; },
     {"Sub dir"}},
    {"create inside it",
     [](FIL& f) { return create(f, kInner, pattern(700, 5)); },
     [](Tree& t) { t[kInner] = pattern(700, 5); },
     {kInner}},
    {"grow the directory, a name across its sector boundary",
     [](FIL& f) {
       FRESULT r = FR_OK;
       for (int i = 0; i < 3 && r == FR_OK; i++) r = create(f, grown(i), pattern(100, 10 + i));
       return r;
     },
     [](Tree& t) {
       for (int i = 0; i < 3; i++) t[grown(i)] = pattern(100, 10 + i);
     },
     {grown(0), grown(1), grown(2)}},
    renaming("move to another directory", "F2.TXT", kMoved, Names::both_ok),
    {"delete",
     [](FIL&) { return f_unlink("OLD.TXT"); },
     [](Tree& t) { t.erase("OLD.TXT"); },
     {"OLD.TXT"}},
    // the new cluster's entry goes out before the link to it, in another sector: a cut between
    // the two leaves a lost cluster, not a link to a free one inside a synced file
    {"append to a file mcopy wrote, its link into another FAT sector",
     appending("STAY.TXT", pattern(700, 14)),
     [](Tree& t) { t["STAY.TXT"] += pattern(700, 14); },
     {"STAY.TXT"}},
};

// fsck.fat -n findings a cut may leave: clusters nobody owns, a stale free count, FAT copies
// apart (two copies cannot be written at once), a size that does not fit the chain of a file
// the step in flight touches; with shared_ok, two of its names on the same clusters. Returns the
// findings that are none of these.
std::string bad_findings(const std::string& out, const std::vector<std::string>& touched,
                         bool shared_ok) {
  static const std::regex harmless(
      "fsck\\.fat .*|Checking we can access the last sector.*|Boot sector contents:.*|"
      "Free cluster summary wrong.*|  Auto-correcting\\.|Leaving filesystem unchanged\\.|"
      "FATs differ but appear to be intact\\.|  Using first FAT\\.|"
      "Reclaimed [0-9]+ unused clusters? .*|Found [0-9]+ unused clusters? .*|"
      "Perform changes \\?.*|\\s*|.*, [0-9]+/[0-9]+ files, [0-9]+/[0-9]+ clusters");
  std::istringstream in(out);
  std::string line, bad, path;
  while (std::getline(in, line)) {
    if (std::regex_match(line, harmless)) continue;
    if (line[0] == '/') {  // a finding about this path (and the next: "/A  and", "/B") follows
      path = line.substr(1, line.ends_with("  and") ? line.size() - 6 : std::string::npos);
      if (shared_ok && std::find(touched.begin(), touched.end(), path) != touched.end()) continue;
      if (line.ends_with("  and")) bad += line + "\n";
      continue;
    }
    bool ours = std::find(touched.begin(), touched.end(), path) != touched.end();
    if (ours && std::regex_match(line, std::regex("  File size is .*|  Truncating file to .*|"
                                                  "  .*cluster chain length is .*")))
      continue;
    if (ours && shared_ok &&
        std::regex_match(line, std::regex("  share clusters\\.|  Truncating second to 0 bytes\\.")))
      continue;
    if (bad.size() < 1000) bad += (path.empty() ? "" : "/" + path + ": ") + line + "\n";
  }
  return bad;
}

// What is wrong with the links of one FAT copy of the mounted volume: values out of range,
// links to free clusters, clusters two links lead to. Empty when nothing is.
std::string bad_links(const FATFS& fs, const std::vector<uint8_t>& card, unsigned copy) {
  const uint8_t* fat = card.data() + (fs.fatbase + copy * fs.fsize) * 512;
  auto entry = [&](DWORD c) -> DWORD {
    switch (fs.fs_type) {
      case FS_FAT12: {
        DWORD v = fat[c + c / 2] | fat[c + c / 2 + 1] << 8;
        return c & 1 ? v >> 4 : v & 0xFFF;
      }
      case FS_FAT16:
        return DWORD(fat[c * 2] | fat[c * 2 + 1] << 8);
      default:
        return DWORD(fat[c * 4] | fat[c * 4 + 1] << 8 | fat[c * 4 + 2] << 16 |
                     fat[c * 4 + 3] << 24) &
               0x0FFFFFFF;
    }
  };
  const DWORD eoc = fs.fs_type == FS_FAT12 ? 0xFF8 : fs.fs_type == FS_FAT16 ? 0xFFF8 : 0x0FFFFFF8;
  std::vector<DWORD> from(fs.n_fatent, 0);
  std::string bad;
  auto say = [&](const std::string& what) {
    if (bad.size() < 1000) bad += "FAT " + std::to_string(copy + 1) + ": " + what + "\n";
  };
  for (DWORD c = 2; c < fs.n_fatent; c++) {
    DWORD v = entry(c);
    if (v == 0 || v >= eoc) continue;
    if (v < 2 || v >= fs.n_fatent) {
      say("cluster " + std::to_string(c) + " links to " + std::to_string(v) + ", out of range");
    } else if (entry(v) == 0) {
      say("cluster " + std::to_string(c) + " links to the free cluster " + std::to_string(v));
    } else if (from[v]) {
      say("clusters " + std::to_string(from[v]) + " and " + std::to_string(c) + " link to " +
          std::to_string(v));
    } else {
      from[v] = c;
    }
  }
  return bad;
}

class FatPowerCutTest : public FatTest {
 protected:
  // Runs the steps on img (holding the files of start; FAT32 without an allocation hint), then
  // runs them again cut at every sector write in turn and checks the volume each cut leaves.
  // check_end looks at the volume after the whole run, the last file still open in f.
  void every_cut(const std::string& img, const Tree& start, std::span<const Step> steps,
                 const std::function<void(FIL&)>& check_end = {});
};

void FatPowerCutTest::every_cut(const std::string& img, const Tree& start,
                                std::span<const Step> steps,
                                const std::function<void(FIL&)>& check_end) {
  std::vector<uint8_t> base = ramdisk::load(img);
  // the states after each step, and where each step's writes end
  std::vector<Tree> state = {start};
  std::vector<unsigned> ends;
  mount(img);
  FIL f;
  for (const Step& s : steps) {
    ASSERT_EQ(s.run(f), FR_OK) << s.what;
    ends.push_back(ramdisk::stats.writes);
    state.push_back(state.back());
    s.change(state.back());
  }
  Tree got;
  std::string why;
  ASSERT_TRUE(walk("", &got, &why)) << why;
  ASSERT_EQ(got, state.back());
  if (check_end) check_end(f);
  const unsigned total = ends.back();

  ramdisk::reset(base);
  int fd = open(img.c_str(), O_RDWR);  // fsck's copy: base, with the cut image's sectors
  ASSERT_GE(fd, 0);
  const std::string repaired = img + ".repaired";
  std::vector<unsigned> both(steps.size(), 0);  // cuts that leave both names of a move
  for (unsigned cut = 0; cut < total; cut++) {
    size_t step = std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin();
    const Step& s = steps[step];
    SCOPED_TRACE("cut at write " + std::to_string(cut) + " of " + std::to_string(total) +
                 ", in step \"" + s.what + "\"");
    ramdisk::stats = {};
    ramdisk::cut_at_write = cut;
    ASSERT_EQ(f_mount(0, &fs_), FR_OK);
    for (size_t i = 0; i <= step; i++) steps[i].run(f);
    ramdisk::power_cut();
    const std::vector<uint8_t>& card = ramdisk::image;

    ASSERT_EQ(f_mount(0, &fs_), FR_OK);
    got.clear();
    ASSERT_TRUE(walk("", &got, &why)) << why;
    for (unsigned copy = 0; copy < fs_.n_fats; copy++) EXPECT_EQ(bad_links(fs_, card, copy), "");
    const Tree &before = state[step], &after = state[step + 1];
    Tree rest = got, want = before;
    size_t names = 0;
    for (const std::string& p : s.touched) {
      auto g = got.find(p);
      names += g != got.end();
      if (s.names == Names::both_ok) {
        EXPECT_TRUE(g == got.end() || g->second == (before.count(p) ? before : after).at(p))
            << p << ": " << g->second.size() << " bytes";
      } else {
        EXPECT_TRUE(in_flight_ok(g == got.end() ? "" : g->second, before, after, p) &&
                    (g != got.end() || !before.count(p) || !after.count(p)))
            << p << " half written: "
            << (g == got.end() ? "gone" : std::to_string(g->second.size()) + " bytes");
      }
      rest.erase(p);
      want.erase(p);
    }
    EXPECT_EQ(rest, want) << "files the step does not touch";
    if (s.names == Names::one) {
      EXPECT_EQ(names, 1u) << "a renamed file";
    }
    if (s.names == Names::both_ok) {
      EXPECT_GE(names, 1u) << "a moved file";
    }

    std::vector<size_t> changed;
    for (size_t o = 0; o < card.size(); o += 512)
      if (std::memcmp(card.data() + o, base.data() + o, 512) != 0) changed.push_back(o);
    for (size_t o : changed) ASSERT_EQ(pwrite(fd, card.data() + o, 512, off_t(o)), 512);
    std::string out;
    int rc = sh("fsck.fat -n " + quote(img) + " 2>&1", &out);
    if (rc != 0) {
      EXPECT_EQ(bad_findings(out, s.touched, s.names == Names::both_ok), "") << out;
    }
    if (s.names == Names::both_ok && names == 2) {  // what the repair makes of the two names
      both[step]++;
      ASSERT_EQ(sh("cp " + quote(img) + " " + quote(repaired)), 0);
      sh("fsck.fat -a " + quote(repaired) + " 2>&1", &out);
      for (const std::string& p : s.touched) {
        int trc = 0;
        std::string bytes = type_file(repaired, "/" + p, &trc);
        EXPECT_EQ(bytes, p == s.keeps ? (before.count(p) ? before : after).at(p) : "")
            << p << " after fsck.fat -a:\n"
            << out;
      }
    }
    for (size_t o : changed) {  // both back to the volume before the steps
      ASSERT_EQ(pwrite(fd, base.data() + o, 512, off_t(o)), 512);
      std::memcpy(ramdisk::image.data() + o, base.data() + o, 512);
    }
  }
  close(fd);
  for (size_t i = 0; i < steps.size(); i++) {
    if (steps[i].names == Names::both_ok) {
      EXPECT_GT(both[i], 0u) << steps[i].what << ": no cut leaves both names";
    }
  }
  std::cout << "[ cuts     ] " << total << " cut points\n";
}

class FatPowerCutEveryType : public FatPowerCutTest, public ::testing::WithParamInterface<int> {};

TEST_P(FatPowerCutEveryType, EveryCutLeavesASoundVolume) {
  int fat = GetParam();
  // the smallest volumes of their kind, with one-sector clusters: chains cross FAT sectors soon
  std::string img = make_image(dir_, fat,
                               fat == 32   ? 33 * 1024 + 512
                               : fat == 16 ? 2 * 1024 + 256
                                           : 512,
                               "-s 1");
  // the long file's chain is to cross a FAT sector boundary: on FAT12 at the entry that
  // straddles two sectors (cluster 341), else at the first cluster of the second FAT sector
  const DWORD boundary = fat == 12 ? 341 : fat == 16 ? 256 : 128;
  // 20: the clusters of the three files before it (the junk is freed, the short files lie past it)
  const size_t fill = (boundary - 5 - 20 - (fat == 32)) * 512;
  put_file(img, "STAY.TXT", pattern(1500, 6));
  put_file(img, "KEEP.BIN", pattern(6000, 7));
  put_file(img, "OLD.TXT", pattern(2500, 8));
  put_file(img, "FILL.BIN", pattern(fill, 9));
  put_file(img, "JUNK.BIN", pattern(64 * 1024, 13));  // free clusters hold old bytes, as on a card
  // eight more short names: the long file's entries end the root's first sector, the free
  // entries after them are in the second
  for (int i = 1; i <= 8; i++) put_file(img, "F" + std::to_string(i) + ".TXT", "f");
  ASSERT_EQ(sh("mdel -i " + quote(img) + " ::JUNK.BIN"), 0);
  if (fat == 32) {  // no allocation hint: the module starts where FAT12 and FAT16 do
    std::vector<uint8_t> base = ramdisk::load(img);
    size_t fsinfo = (base[48] | base[49] << 8) * 512u;
    std::memset(&base[fsinfo + 492], 0xFF, 4);
    ramdisk::image = base;
    ramdisk::save(img);
  }
  Tree start = {{"STAY.TXT", pattern(1500, 6)},
                {"KEEP.BIN", pattern(6000, 7)},
                {"OLD.TXT", pattern(2500, 8)},
                {"FILL.BIN", pattern(fill, 9)}};
  for (int i = 1; i <= 8; i++) start["F" + std::to_string(i) + ".TXT"] = "f";
  every_cut(img, start, kSteps, [&](FIL& f) {
    ASSERT_EQ(f_open(&f, kRenamed.c_str(), FA_READ), FR_OK);
    ASSERT_EQ(f_lseek(&f, f.fsize), FR_OK);
    ASSERT_LT(f.sclust, boundary);
    ASSERT_GT(f.clust, boundary);
    ASSERT_EQ(f_open(&f, "STAY.TXT", FA_READ), FR_OK);
    ASSERT_EQ(f_lseek(&f, 1536), FR_OK);
    const DWORD old_end = f.clust;
    ASSERT_EQ(f_lseek(&f, 1537), FR_OK);
    EXPECT_NE(fat_sector(fs_, f.clust), fat_sector(fs_, old_end)) << old_end << " -> " << f.clust;
  });
}

// Appending to files another tool wrote whose last cluster's FAT12 entry straddles two FAT
// sectors (mcopy takes clusters in order, 341 and 682 among them): the link to the new cluster
// goes out in two sector writes. The first free clusters (from 688, 0x2B0) are ones whose
// half-written link would be out of range (0xFF0 and up after the odd end, 0xFB0 and up after
// the even one).
TEST_F(FatPowerCutTest, AppendAfterAnEndWhoseEntryStraddlesTwoFatSectors) {
  std::string img = make_image(dir_, 12, 512, "-s 1");
  const Tree start = {{"ODD.BIN", pattern(340 * 512, 1)},   // clusters 2 to 341
                      {"EVEN.BIN", pattern(341 * 512, 2)},  // 342 to 682
                      {"PAD.BIN", pattern(5 * 512, 3)}};    // 683 to 687
  for (const char* name : {"ODD.BIN", "EVEN.BIN", "PAD.BIN"}) put_file(img, name, start.at(name));
  const Step steps[] = {
      {"append after the odd end",
       appending("ODD.BIN", pattern(600, 4)),
       [](Tree& t) { t["ODD.BIN"] += pattern(600, 4); },
       {"ODD.BIN"}},
      {"append after the even end",
       appending("EVEN.BIN", pattern(600, 5)),
       [](Tree& t) { t["EVEN.BIN"] += pattern(600, 5); },
       {"EVEN.BIN"}},
  };
  every_cut(img, start, steps, [&](FIL& f) {
    struct End {
      const char* path;
      DWORD clusters, last;
    };
    for (End e : {End{"ODD.BIN", 340, 341}, End{"EVEN.BIN", 341, 682}}) {
      ASSERT_EQ(f_open(&f, e.path, FA_READ), FR_OK);
      ASSERT_EQ(f_lseek(&f, e.clusters * 512), FR_OK);
      EXPECT_EQ(f.clust, e.last) << e.path << ": its old end is where mcopy put it";
      f_close(&f);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Fat, FatPowerCutEveryType, ::testing::Values(12, 16, 32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

}  // namespace
}  // namespace fattest
