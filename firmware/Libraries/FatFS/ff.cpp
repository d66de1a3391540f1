// The FAT volume module. Everything read from the card is checked before it is used: a damaged
// volume ends an operation with an error code, never with an access outside a buffer or a walk
// without end. Sectors go through one window per volume and one buffer per file; data reads of
// whole sectors go straight into the caller's buffer when it is word aligned (the disk layer
// hands it to DMA as it is), writes go one sector at a time.
//
// Writes come in an order a power cut may stop anywhere: a file's data before its FAT links
// (both copies) before its directory entry before FSInfo; a directory's new cluster cleared
// before the chain leads to it; a name's entries in one sector, so they appear and go in one
// write, a rename within a directory too where the sector has room. A cut leaves at worst lost
// clusters, a stale free count, a second FAT copy behind the first, or the file being written
// at its last synced size; but a rename into another sector or directory writes the new name
// before it removes the old, so one cut leaves both on the file's clusters, and an append after
// an end whose FAT12 entry straddles two sectors, on a volume with no cluster free whose
// half-written link is an end mark, may leave that link out of range.
#include "Libraries/FatFS/ff.h"

#include <cstdint>
#include <cstring>

#include "Libraries/FatFS/diskio.h"

namespace {

constexpr UINT kSS = 512;
constexpr DWORD kDiskErr = 0xFFFFFFFF;  // get_fat: the FAT could not be read
constexpr DWORD kEoc = 0x0FFFFFFF;      // get_fat: end of chain
constexpr DWORD kUnknown = 0xFFFFFFFF;  // free count or allocation hint not known
constexpr DWORD kMaxDirEntries = 65536;
constexpr WORD kNoLfn = 0xFFFF;

// FIL::flag beyond the open mode
constexpr BYTE FA__WRITTEN = 0x20;
constexpr BYTE FA__DIRTY = 0x40;

// DIR::sfn[11]: how the path segment maps onto an 8.3 name
constexpr BYTE NS_LOSS = 0x01;  // the 8.3 form lost something: a numbered alias is needed
constexpr BYTE NS_LFN = 0x02;   // a long name entry is needed
constexpr BYTE NS_LAST = 0x04;  // last segment of the path
constexpr BYTE NS_BODY = 0x08;  // body all lower case (the entry's case flag)
constexpr BYTE NS_EXT = 0x10;   // extension all lower case
constexpr BYTE NS_RAW = 0x20;   // not code page 936 text: only an entry's 8.3 bytes match it

// Directory entry fields
constexpr UINT DIR_Attr = 11;
constexpr UINT DIR_NTres = 12;
constexpr UINT DIR_CrtTime = 14;
constexpr UINT DIR_LstAccDate = 18;
constexpr UINT DIR_FstClusHI = 20;
constexpr UINT DIR_WrtTime = 22;
constexpr UINT DIR_WrtDate = 24;
constexpr UINT DIR_FstClusLO = 26;
constexpr UINT DIR_FileSize = 28;
constexpr UINT LDIR_Chksum = 13;
constexpr BYTE LLE = 0x40;  // first entry of a long name (its last part)
constexpr BYTE kLfnUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Boot sector fields
constexpr UINT BS_JmpBoot = 0;
constexpr UINT BPB_BytsPerSec = 11;
constexpr UINT BPB_SecPerClus = 13;
constexpr UINT BPB_RsvdSecCnt = 14;
constexpr UINT BPB_NumFATs = 16;
constexpr UINT BPB_RootEntCnt = 17;
constexpr UINT BPB_TotSec16 = 19;
constexpr UINT BPB_FATSz16 = 22;
constexpr UINT BPB_TotSec32 = 32;
constexpr UINT BPB_FATSz32 = 36;
constexpr UINT BPB_FSVer = 42;
constexpr UINT BPB_RootClus = 44;
constexpr UINT BPB_FSInfo = 48;
constexpr UINT BS_FilSysType = 54;
constexpr UINT BS_FilSysType32 = 82;
constexpr UINT BS_55AA = 510;
constexpr UINT MBR_Table = 446;  // four partition entries of 16 bytes
constexpr UINT PTE_System = 4;
constexpr UINT PTE_StLba = 8;
// FSInfo sector fields
constexpr UINT FSI_LeadSig = 0;
constexpr UINT FSI_StrucSig = 484;
constexpr UINT FSI_Free_Count = 488;
constexpr UINT FSI_Nxt_Free = 492;
constexpr UINT FSI_TrailSig = 508;

FATFS* g_fs;  // the work area of drive 0
WORD g_fsid;

// A long name in UTF-16.
struct LongName {
  WCHAR w[FF_MAX_LFN + 1] = {};
  int len = -1;  // -1: none (the entry has no whole long name)
};

// The scratch of one path lookup: the segment being looked up or created, and the long name of
// the entry the directory walk stands at. One static instance, as the firmware keeps all its
// state static (the stack stays small); interface calls hand it down explicitly.
struct NameWork {
  LongName seg;
  LongName ent;
  // The segment as an 8.3 name with its inner blanks kept, where only they kept it from being
  // one: a name another tool wrote that way is listed and opened with them.
  BYTE sfn_blanks[11] = {};
  bool has_sfn_blanks = false;
};
constinit NameWork g_name_work;

WORD ld_word(const BYTE* p) { return WORD(p[0] | p[1] << 8); }
DWORD ld_dword(const BYTE* p) {
  return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}
void st_word(BYTE* p, WORD v) {
  p[0] = BYTE(v);
  p[1] = BYTE(v >> 8);
}
void st_dword(BYTE* p, DWORD v) {
  st_word(p, WORD(v));
  st_word(p + 2, WORD(v >> 16));
}

bool is_lead(UINT c) { return c >= 0x81 && c <= 0xFE; }
bool is_trail(UINT c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }
bool aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % 4 == 0; }

bool is_fsinfo(const BYTE* f) {
  return ld_dword(f + FSI_LeadSig) == 0x41615252 && ld_dword(f + FSI_StrucSig) == 0x61417272 &&
         ld_dword(f + FSI_TrailSig) == 0xAA550000;
}

// ---- Sector window -------------------------------------------------------------------------

FRESULT sync_window(FATFS* fs) {
  if (!fs->wflag) return FR_OK;
  DWORD s = fs->winsect;
  if (disk_write(0, fs->win, s, 1) != RES_OK) return FR_DISK_ERR;
  fs->wflag = 0;
  if (s - fs->fatbase < fs->fsize) {  // a FAT sector: every copy gets it
    for (BYTE n = 1; n < fs->n_fats; n++) {
      s += fs->fsize;
      if (disk_write(0, fs->win, s, 1) != RES_OK) return FR_DISK_ERR;
    }
  }
  return FR_OK;
}

FRESULT move_window(FATFS* fs, DWORD sect) {
  if (sect == fs->winsect) return FR_OK;
  FRESULT res = sync_window(fs);
  if (res != FR_OK) return res;
  if (disk_read(0, fs->win, sect, 1) != RES_OK) {
    fs->winsect = kUnknown;
    return FR_DISK_ERR;
  }
  fs->winsect = sect;
  return FR_OK;
}

// Writes back the window and the FSInfo sector, then flushes the disk.
FRESULT sync_fs(FATFS* fs) {
  FRESULT res = sync_window(fs);
  if (res == FR_OK && fs->fs_type == FS_FAT32 && fs->fsi_flag && fs->fsi_sect) {
    res = move_window(fs, fs->fsi_sect);
    if (res == FR_OK) {
      BYTE* w = fs->win;
      // only a sector that still is an FSInfo sector is rewritten
      if (is_fsinfo(w)) {
        st_dword(w + FSI_Free_Count, fs->free_clust);
        st_dword(w + FSI_Nxt_Free, fs->last_clust);
        fs->wflag = 1;
        res = sync_window(fs);
      }
      fs->fsi_flag = 0;
    }
  }
  if (res == FR_OK && disk_ioctl(0, CTRL_SYNC, nullptr) != RES_OK) res = FR_DISK_ERR;
  return res;
}

// ---- FAT -----------------------------------------------------------------------------------

DWORD clust2sect(const FATFS* fs, DWORD clst) { return fs->database + (clst - 2) * fs->csize; }

// FAT entry of clst: kEoc for any end-of-chain mark, kDiskErr when unreadable, 1 for a cluster
// number outside the volume.
DWORD get_fat(FATFS* fs, DWORD clst) {
  if (clst < 2 || clst >= fs->n_fatent) return 1;
  switch (fs->fs_type) {
    case FS_FAT12: {
      UINT bc = clst + clst / 2;
      if (move_window(fs, fs->fatbase + bc / kSS) != FR_OK) return kDiskErr;
      UINT v = fs->win[bc % kSS];
      bc++;
      if (move_window(fs, fs->fatbase + bc / kSS) != FR_OK) return kDiskErr;
      v |= UINT(fs->win[bc % kSS]) << 8;
      v = (clst & 1) ? v >> 4 : v & 0xFFF;
      return v >= 0xFF8 ? kEoc : v;
    }
    case FS_FAT16: {
      if (move_window(fs, fs->fatbase + clst / (kSS / 2)) != FR_OK) return kDiskErr;
      DWORD v = ld_word(fs->win + clst % (kSS / 2) * 2);
      return v >= 0xFFF8 ? kEoc : v;
    }
    default: {
      if (move_window(fs, fs->fatbase + clst / (kSS / 4)) != FR_OK) return kDiskErr;
      DWORD v = ld_dword(fs->win + clst % (kSS / 4) * 4) & 0x0FFFFFFF;
      return v >= 0x0FFFFFF8 ? kEoc : v;
    }
  }
}

FRESULT put_fat(FATFS* fs, DWORD clst, DWORD val) {
  if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
  FRESULT res;
  switch (fs->fs_type) {
    case FS_FAT12: {
      UINT bc = clst + clst / 2;
      if ((res = move_window(fs, fs->fatbase + bc / kSS)) != FR_OK) return res;
      BYTE* p = fs->win + bc % kSS;
      *p = (clst & 1) ? BYTE((*p & 0x0F) | (val << 4)) : BYTE(val);
      fs->wflag = 1;
      bc++;
      if ((res = move_window(fs, fs->fatbase + bc / kSS)) != FR_OK) return res;
      p = fs->win + bc % kSS;
      *p = (clst & 1) ? BYTE(val >> 4) : BYTE((*p & 0xF0) | ((val >> 8) & 0x0F));
      break;
    }
    case FS_FAT16:
      if ((res = move_window(fs, fs->fatbase + clst / (kSS / 2))) != FR_OK) return res;
      st_word(fs->win + clst % (kSS / 2) * 2, WORD(val));
      break;
    default: {
      if ((res = move_window(fs, fs->fatbase + clst / (kSS / 4))) != FR_OK) return res;
      BYTE* p = fs->win + clst % (kSS / 4) * 4;
      st_dword(p, (val & 0x0FFFFFFF) | (ld_dword(p) & 0xF0000000));  // top bits are reserved
      break;
    }
  }
  fs->wflag = 1;
  return FR_OK;
}

// The link after clst: kEoc at the end of the chain; 0 with *res set when the link is damaged
// or unreadable.
DWORD next_clust(FATFS* fs, DWORD clst, FRESULT* res) {
  DWORD v = get_fat(fs, clst);
  if (v == kEoc) return kEoc;
  if (v == kDiskErr) {
    *res = FR_DISK_ERR;
    return 0;
  }
  if (v < 2 || v >= fs->n_fatent) {
    *res = FR_INT_ERR;
    return 0;
  }
  return v;
}

// A FAT12 entry whose bytes lie in two FAT sectors: a power cut between the two writes that
// change it leaves a value that is neither the old nor the new one.
bool straddles(const FATFS* fs, DWORD clst) {
  return fs->fs_type == FS_FAT12 && (clst + clst / 2) % kSS == kSS - 1;
}

// Linking an end clst whose entry straddles two FAT sectors to ncl: put_fat writes the sector
// with the entry's low part first, so a cut in between leaves the new low part under the end
// mark's high part (0xFF for an odd cluster, whose low part is one nibble; 0xF for an even one,
// whose low part is a byte). That is an end mark again only for some ncl; for any other it is a
// value out of range or a link to an unrelated cluster, whichever order the two sectors go in.
bool half_link_ends(const FATFS* fs, DWORD clst, DWORD ncl) {
  if (!straddles(fs, clst)) return true;
  return (clst & 1) ? (ncl & 0xF) >= 0x8 : (ncl & 0xFF) >= 0xF8;
}

// Takes a free cluster and links it after clst (0: starts a new chain). 0 with *res set on
// failure, FR_DENIED when the volume is full. A cluster whose entry straddles two FAT sectors is
// taken only when no other is free: linking on from it could not survive a power cut. After an
// end that straddles (another tool may have left one), a cluster whose half-written link is an
// end mark goes first; only when none is free may a cut leave that link out of range.
DWORD create_chain(FATFS* fs, DWORD clst, FRESULT* res) {
  DWORD ncl = fs->last_clust, spare = 0, plain = 0;
  if (ncl < 2 || ncl >= fs->n_fatent) ncl = 1;
  for (DWORD n = 2; n <= fs->n_fatent; n++) {
    if (n == fs->n_fatent) {  // round the volume once
      ncl = plain ? plain : spare;
      if (!ncl) break;
    } else {
      if (++ncl >= fs->n_fatent) ncl = 2;
      DWORD v = get_fat(fs, ncl);
      if (v == kDiskErr) {
        *res = FR_DISK_ERR;
        return 0;
      }
      if (v != 0) continue;
      if (straddles(fs, ncl)) {
        if (!spare) spare = ncl;
        continue;
      }
      if (clst && !half_link_ends(fs, clst, ncl)) {
        if (!plain) plain = ncl;
        continue;
      }
    }
    FRESULT r = put_fat(fs, ncl, kEoc);
    if (r == FR_OK && clst) r = put_fat(fs, clst, ncl);
    if (r != FR_OK) {
      *res = r;
      return 0;
    }
    fs->last_clust = ncl;
    if (fs->free_clust != kUnknown) fs->free_clust = fs->free_clust ? fs->free_clust - 1 : kUnknown;
    fs->fsi_flag = 1;
    return ncl;
  }
  *res = FR_DENIED;
  return 0;
}

// Frees the chain from clst; a chain has at most n_fatent - 2 links, so a loop ends too.
FRESULT remove_chain(FATFS* fs, DWORD clst) {
  for (DWORD n = 2; n < fs->n_fatent; n++) {
    DWORD v = get_fat(fs, clst);
    if (v == kDiskErr) return FR_DISK_ERR;
    if (v < 2) return FR_INT_ERR;  // a free cluster inside a chain
    FRESULT res = put_fat(fs, clst, 0);
    if (res != FR_OK) return res;
    if (fs->free_clust != kUnknown)
      fs->free_clust = fs->free_clust < fs->n_fatent - 2 ? fs->free_clust + 1 : kUnknown;
    fs->fsi_flag = 1;
    if (v == kEoc) return FR_OK;
    if (v >= fs->n_fatent) return FR_INT_ERR;
    clst = v;
  }
  return FR_INT_ERR;
}

// Zeroes a cluster; the window is left holding its first sector.
FRESULT clear_cluster(FATFS* fs, DWORD clst) {
  FRESULT res = sync_window(fs);
  if (res != FR_OK) return res;
  std::memset(fs->win, 0, kSS);
  DWORD s = clust2sect(fs, clst);
  for (UINT n = fs->csize; n-- > 0;) {
    if (disk_write(0, fs->win, s + n, 1) != RES_OK) {
      fs->winsect = kUnknown;
      return FR_DISK_ERR;
    }
  }
  fs->winsect = s;
  return FR_OK;
}

DWORD ld_clust(const FATFS* fs, const BYTE* d) {
  DWORD c = ld_word(d + DIR_FstClusLO);
  if (fs->fs_type == FS_FAT32) c |= DWORD(ld_word(d + DIR_FstClusHI)) << 16;
  return c;
}

void st_clust(BYTE* d, DWORD c) {
  st_word(d + DIR_FstClusLO, WORD(c));
  st_word(d + DIR_FstClusHI, WORD(c >> 16));
}

bool valid_clust(const FATFS* fs, DWORD c) { return c >= 2 && c < fs->n_fatent; }

// ---- Directories ---------------------------------------------------------------------------

BYTE* dir_ptr(DIR* dp) { return dp->fs->win + (dp->index % 16) * 32; }

FRESULT dir_sdi(DIR* dp, UINT idx) {
  FATFS* fs = dp->fs;
  dp->index = WORD(idx);
  DWORD clst = dp->sclust;
  if (clst == 0) {  // the fixed root of FAT12/16
    if (idx >= fs->n_rootdir) return FR_INT_ERR;
    dp->clust = 0;
    dp->sect = fs->dirbase + idx / 16;
    return FR_OK;
  }
  UINT per_clust = fs->csize * 16u;
  FRESULT res = FR_OK;
  while (idx >= per_clust) {
    clst = next_clust(fs, clst, &res);
    if (clst == kEoc) return FR_INT_ERR;
    if (!clst) return res;
    idx -= per_clust;
  }
  dp->clust = clst;
  dp->sect = clust2sect(fs, clst) + idx / 16;
  return FR_OK;
}

// Steps to the next entry. FR_NO_FILE at the end of the directory (dp->sect becomes 0); with
// stretch the directory grows by a cleared cluster instead, FR_DENIED when it cannot.
FRESULT dir_next(DIR* dp, bool stretch) {
  FATFS* fs = dp->fs;
  if (!dp->sect) return FR_NO_FILE;
  DWORD i = DWORD(dp->index) + 1;
  if (i % 16 == 0) {
    if (dp->sclust == 0) {
      if (i >= fs->n_rootdir) {
        dp->sect = 0;
        return stretch ? FR_DENIED : FR_NO_FILE;
      }
      dp->sect++;
    } else if ((i / 16) % fs->csize == 0) {
      FRESULT res = FR_OK;
      DWORD clst = next_clust(fs, dp->clust, &res);
      if (!clst) return res;
      if (clst == kEoc) {
        if (!stretch || i >= kMaxDirEntries) {
          dp->sect = 0;
          return stretch ? FR_DENIED : FR_NO_FILE;
        }
        // cleared before the chain leads to it: a power cut in between leaves a lost cluster,
        // not a directory of old bytes
        clst = create_chain(fs, 0, &res);
        if (!clst) return res;
        if ((res = clear_cluster(fs, clst)) != FR_OK) return res;
        if ((res = put_fat(fs, dp->clust, clst)) != FR_OK) return res;
      } else if (i >= kMaxDirEntries) {
        return FR_INT_ERR;  // longer than any directory may be: the chain runs into itself
      }
      dp->clust = clst;
      dp->sect = clust2sect(fs, clst);
    } else {
      dp->sect++;
    }
  }
  dp->index = WORD(i);
  return FR_OK;
}

BYTE sum_sfn(const BYTE* d) {
  BYTE s = 0;
  for (UINT i = 0; i < 11; i++) s = BYTE(((s & 1) << 7) + (s >> 1) + d[i]);
  return s;
}

// Takes the 13 units of one long-name entry with sequence number n into ent. Returns false for
// an entry that cannot belong to a well-formed name.
bool pick_lfn(const BYTE* d, UINT n, bool first, UINT* len, LongName& ent) {
  if (ld_word(d + DIR_FstClusLO) != 0) return false;
  UINT i = (n - 1) * 13;
  bool ended = false;
  for (UINT k = 0; k < 13; k++, i++) {
    WCHAR w = ld_word(d + kLfnUnits[k]);
    if (ended) continue;
    if (w == 0) {
      if (!first || i == 0) return false;  // only the name's last part may end early
      ended = true;
      *len = i;
      continue;
    }
    if (i < FF_MAX_LFN) ent.w[i] = w;
  }
  if (first && !ended) *len = n * 13;
  return true;
}

// Moves dp to the next object entry at or after its position, passing over deleted entries,
// volume labels, dot entries and long-name parts, and gathers the object's long name into ent.
// FR_NO_FILE at the end of the directory.
FRESULT dir_read(DIR* dp, LongName& ent) {
  FATFS* fs = dp->fs;
  UINT ord = 0xFF, len = 0;  // ord: sequence number still expected; 0xFF none
  BYTE sum = 0;
  WORD lfn_idx = kNoLfn;
  FRESULT res = FR_NO_FILE;
  while (dp->sect) {
    if ((res = move_window(fs, dp->sect)) != FR_OK) return res;
    const BYTE* d = dir_ptr(dp);
    BYTE c = d[0];
    if (c == 0) {
      dp->sect = 0;
      return FR_NO_FILE;
    }
    BYTE a = d[DIR_Attr] & 0x3F;
    if (c == 0xE5) {
      ord = 0xFF;
    } else if (a == AM_LFN) {
      UINT n = c & 0x3F;
      if (c & LLE) {
        if (n >= 1 && n <= 20 && pick_lfn(d, n, true, &len, ent)) {
          sum = d[LDIR_Chksum];
          lfn_idx = dp->index;
          ord = n - 1;
        } else {
          ord = 0xFF;
        }
      } else if (ord != 0xFF && ord != 0 && n == ord && d[LDIR_Chksum] == sum &&
                 pick_lfn(d, n, false, &len, ent)) {
        ord--;
      } else {
        ord = 0xFF;
      }
    } else if ((a & AM_VOL) || c == '.') {
      ord = 0xFF;
    } else {
      bool whole = ord == 0 && sum == sum_sfn(d);
      dp->lfn_idx = whole ? lfn_idx : kNoLfn;
      ent.len = whole && len <= FF_MAX_LFN ? int(len) : -1;
      return FR_OK;
    }
    if ((res = dir_next(dp, false)) != FR_OK) return res;
  }
  return res;
}

bool lfn_matches(const LongName& seg, const LongName& ent) {
  if (seg.len <= 0 || ent.len != seg.len) return false;
  for (int i = 0; i < seg.len; i++) {
    WCHAR a = ent.w[i], b = seg.w[i];
    if (a >= 'a' && a <= 'z') a -= 0x20;
    if (b >= 'a' && b <= 'z') b -= 0x20;
    if (a != b) return false;
  }
  return true;
}

// Finds the path segment in dp->sfn / nw.seg in the directory; with sfn_only just its 8.3 name.
FRESULT dir_find(DIR* dp, NameWork& nw, bool sfn_only) {
  FRESULT res = dir_sdi(dp, 0);
  while (res == FR_OK) {
    if ((res = dir_read(dp, nw.ent)) != FR_OK) return res;
    const BYTE* d = dir_ptr(dp);
    if (!sfn_only && lfn_matches(nw.seg, nw.ent)) return FR_OK;
    if (!(dp->sfn[11] & NS_LOSS) && std::memcmp(d, dp->sfn, 11) == 0) return FR_OK;
    if (!sfn_only && nw.has_sfn_blanks && std::memcmp(d, nw.sfn_blanks, 11) == 0) return FR_OK;
    res = dir_next(dp, false);
  }
  return res;
}

// Finds n free entries in a row within one sector (a name's entries are written at once, so a
// power cut cannot leave a part of them); dp is left at the last of them.
FRESULT dir_alloc(DIR* dp, UINT n) {
  FATFS* fs = dp->fs;
  FRESULT res = dir_sdi(dp, 0);
  UINT run = 0;
  bool past_end = false;  // everything after the end mark counts as free
  while (res == FR_OK) {
    if ((res = move_window(fs, dp->sect)) != FR_OK) break;
    BYTE* d = dir_ptr(dp);
    if (d[0] == 0) past_end = true;
    if (past_end || d[0] == 0xE5) {
      if (++run == n) return FR_OK;
    } else {
      run = 0;
    }
    if (dp->index % 16 == 15 && run) {  // the run does not fit in this sector
      if (past_end) {  // the entries skipped after the end mark may not hide the new ones
        for (UINT k = 0; k < run; k++) d[-int(32 * k)] = 0xE5;
        fs->wflag = 1;
      }
      run = 0;
    }
    res = dir_next(dp, true);
  }
  return res == FR_NO_FILE ? FR_DENIED : res;
}

void gen_numname(BYTE* dst, const BYTE* src, UINT seq, const LongName& seg) {
  std::memcpy(dst, src, 11);
  if (seq > 5) {  // past a few plain numbers a hash of the long name keeps the tries apart
    DWORD h = seq;
    for (int i = 0; i < seg.len; i++) h = h * 31 + seg.w[i];
    seq = (h ^ (h >> 16)) & 0xFFFF;
  }
  BYTE ns[8];
  UINT i = 7;
  do {
    BYTE c = BYTE(seq % 16 + '0');
    if (c > '9') c += 7;
    ns[i--] = c;
    seq /= 16;
  } while (seq && i > 0);
  ns[i] = '~';
  UINT j = 0;
  for (; j < i && dst[j] != ' '; j++) {
    if (is_lead(dst[j])) {
      if (j == i - 1) break;  // a character is not split by the tail
      j++;
    }
  }
  do {
    dst[j++] = i < 8 ? ns[i++] : ' ';
  } while (j < 8);
}

void put_lfn(BYTE* d, UINT ord, BYTE sum, const LongName& seg) {
  std::memset(d, 0, 32);
  d[DIR_Attr] = AM_LFN;
  d[LDIR_Chksum] = sum;
  UINT i = (ord - 1) * 13;
  for (UINT k = 0; k < 13; k++, i++) {
    UINT len = UINT(seg.len);
    WCHAR w = i < len ? seg.w[i] : i == len ? 0 : 0xFFFF;
    st_word(d + kLfnUnits[k], w);
  }
  d[0] = BYTE(ord | (ord * 13 >= UINT(seg.len) ? LLE : 0));
}

// Marks the object dp stands at, with its long name, as deleted.
FRESULT dir_remove(DIR* dp) {
  FATFS* fs = dp->fs;
  UINT last = dp->index;
  UINT first = dp->lfn_idx != kNoLfn ? dp->lfn_idx : last;
  FRESULT res = FR_OK;
  if (first / 16 == last / 16)  // one sector: no walk from the start of the chain
    dp->index = WORD(first);
  else
    res = dir_sdi(dp, first);
  while (res == FR_OK) {
    if ((res = move_window(fs, dp->sect)) != FR_OK) break;
    dir_ptr(dp)[0] = 0xE5;
    fs->wflag = 1;
    if (dp->index >= last) break;
    res = dir_next(dp, false);
  }
  return res;
}

// A run of n entries in the sector of old's entries, old's own counted as free; dp is left at
// the last of them. false when they do not fit there.
bool alloc_in_sector(DIR* dp, UINT n, DIR* old) {
  UINT first = old->lfn_idx != kNoLfn ? old->lfn_idx : old->index;
  if (first / 16 != old->index / 16) return false;
  dp->index = WORD(old->index / 16 * 16);
  dp->clust = old->clust;
  dp->sect = old->sect;
  if (move_window(dp->fs, dp->sect) != FR_OK) return false;
  UINT run = 0;
  bool past_end = false;
  for (UINT k = 0; k < 16; k++, dp->index++) {
    BYTE c = dir_ptr(dp)[0];
    if (c == 0) past_end = true;
    bool own = dp->index >= first && dp->index <= old->index;
    run = past_end || c == 0xE5 || own ? run + 1 : 0;
    if (run == n) return true;
  }
  return false;
}

// Creates the entries for the segment in dp->sfn / nw.seg; the window is left at its 8.3 entry.
// With old, an object of the same directory being renamed: where the new entries fit into the
// sector of old's, old's are removed and the new ones written in that sector alone, so one write
// renames (*old_gone is then true).
FRESULT dir_register(DIR* dp, NameWork& nw, DIR* old = nullptr, bool* old_gone = nullptr) {
  FATFS* fs = dp->fs;
  if (dp->sfn[11] & NS_RAW) return FR_INVALID_NAME;  // no entry is made from such bytes
  BYTE sn[12];
  std::memcpy(sn, dp->sfn, 12);
  FRESULT res = FR_OK;
  if (sn[11] & NS_LOSS) {
    UINT seq;
    for (seq = 1; seq < 100; seq++) {
      gen_numname(dp->sfn, sn, seq, nw.seg);
      dp->sfn[11] = 0;
      if ((res = dir_find(dp, nw, true)) != FR_OK) break;
    }
    if (seq == 100) return FR_DENIED;
    if (res != FR_NO_FILE) return res;
  }
  UINT ne = (sn[11] & NS_LFN) ? (UINT(nw.seg.len) + 12) / 13 + 1 : 1;
  if (old && alloc_in_sector(dp, ne, old)) {
    if ((res = dir_remove(old)) != FR_OK) return res;
    *old_gone = true;
  } else if ((res = dir_alloc(dp, ne)) != FR_OK) {
    return res;
  }
  // the run lies in one sector: no walk from the start of the chain, no other sector touched
  dp->index = WORD(dp->index - (ne - 1));
  if ((res = move_window(fs, dp->sect)) != FR_OK) return res;
  BYTE sum = sum_sfn(dp->sfn);
  for (; ne > 1; ne--, dp->index++) put_lfn(dir_ptr(dp), ne - 1, sum, nw.seg);
  BYTE* d = dir_ptr(dp);
  std::memset(d, 0, 32);
  std::memcpy(d, dp->sfn, 11);
  d[DIR_NTres] = sn[11] & (NS_BODY | NS_EXT);
  fs->wflag = 1;
  dp->sfn[11] = sn[11];
  return FR_OK;
}

// Reads the path segment at p into seg (UTF-16) and counts the bytes it takes in *n. *raw: the
// segment holds bytes that are not code page 936 text (a byte that pairs with nothing, or a pair
// the code page lacks), as an entry written under another code page may; such a name is only
// matched against an entry's 8.3 bytes.
FRESULT decode_segment(const BYTE* p, UINT* n, LongName& seg, bool* raw) {
  UINT si = 0, di = 0;
  *raw = false;
  for (;;) {
    UINT w = p[si];
    if (w < ' ' || w == '/' || w == '\\') break;
    si++;
    if (is_lead(w) && is_trail(p[si])) {
      w = ff_convert(WCHAR(w << 8 | p[si++]), 1);
      if (!w) *raw = true;
    } else if (w >= 0x80) {
      *raw = true;
    } else if (std::strchr("\"*:<>?|\x7F", int(w))) {
      return FR_INVALID_NAME;
    }
    if (!*raw) {
      if (di >= FF_MAX_LFN) return FR_INVALID_NAME;
      seg.w[di++] = WCHAR(w);
    }
  }
  *n = si;
  while (di && (seg.w[di - 1] == ' ' || seg.w[di - 1] == '.')) di--;
  seg.len = *raw ? -1 : int(di);
  if (!*raw) seg.w[di] = 0;
  return FR_OK;
}

// Moves *path past the segment of n bytes and the separators after it; NS_LAST when nothing
// follows.
BYTE skip_segment(const TCHAR** path, UINT n) {
  const BYTE* p = reinterpret_cast<const BYTE*>(*path) + n;
  BYTE cf = 0;
  if (*p >= ' ') {
    while (*p == '/' || *p == '\\') p++;
    if (*p < ' ') cf |= NS_LAST;
  } else {
    cf |= NS_LAST;
  }
  *path = reinterpret_cast<const TCHAR*>(p);
  return cf;
}

// One part (body or extension) of the 8.3 form of seg.w[from, end) into sfn[i, lim). Returns
// bit 0 for upper-case letters, bit 1 for lower-case ones; NS_LOSS / NS_LFN go into *cf. With
// blanks, a blank inside the part is kept (one at its end would read as padding).
BYTE put_sfn_part(const LongName& seg, UINT from, UINT end, BYTE* sfn, UINT i, UINT lim, BYTE* cf,
                  bool blanks) {
  BYTE b = 0;
  for (UINT j = from; j < end; j++) {
    UINT c = seg.w[j];
    if (c == ' ' && blanks && j + 1 < end && i < lim) {
      sfn[i++] = ' ';
      continue;
    }
    if (c == ' ' || c == '.') {
      *cf |= NS_LOSS | NS_LFN;
      continue;
    }
    if (i >= lim) {
      *cf |= NS_LOSS | NS_LFN;
      break;
    }
    if (c >= 0x80) {
      *cf |= NS_LFN;
      c = ff_convert(WCHAR(c), 0);
    }
    if (c >= 0x100) {
      if (i + 2 > lim) {
        *cf |= NS_LOSS | NS_LFN;
        break;
      }
      sfn[i++] = BYTE(c >> 8);
      sfn[i++] = BYTE(c);
      continue;
    }
    if (c == 0 || std::strchr("+,;=[]", int(c))) {
      c = '_';
      *cf |= NS_LOSS | NS_LFN;
    } else if (c >= 'A' && c <= 'Z') {
      b |= 1;
    } else if (c >= 'a' && c <= 'z') {
      b |= 2;
      c -= 0x20;
    }
    sfn[i++] = BYTE(c);
  }
  return b;
}

// The 8.3 form of seg and its flags (cf holds the flags so far) into sfn[0..11]; with blanks,
// the blanks inside the body and the extension are kept.
FRESULT make_sfn(const LongName& seg, BYTE* sfn, BYTE cf, bool blanks = false) {
  UINT len = UINT(seg.len);
  std::memset(sfn, ' ', 11);
  UINT k = 0;
  while (seg.w[k] == ' ' || seg.w[k] == '.') k++;
  if (k) cf |= NS_LOSS | NS_LFN;
  UINT xi = len;  // the extension's dot
  for (UINT j = len; j > k; j--) {
    if (seg.w[j - 1] == '.') {
      xi = j - 1;
      break;
    }
  }
  BYTE body = put_sfn_part(seg, k, xi, sfn, 0, 8, &cf, blanks);
  BYTE ext = put_sfn_part(seg, xi + 1, len, sfn, 8, 11, &cf, blanks);
  if (sfn[0] == ' ') return FR_INVALID_NAME;
  if (sfn[0] == 0xE5) sfn[0] = 0x05;
  if (body == 3 || ext == 3) cf |= NS_LFN;  // mixed case
  if (!(cf & NS_LFN)) {
    if (body == 2) cf |= NS_BODY;
    if (ext == 2) cf |= NS_EXT;
  }
  sfn[11] = cf;
  return FR_OK;
}

// The 8.3 bytes an entry must hold to be listed as the n bytes at p (body, dot, extension, as
// get_fileinfo delivers them), with NS_RAW added to cf.
FRESULT make_raw_sfn(const BYTE* p, UINT n, BYTE* sfn, BYTE cf) {
  while (n && (p[n - 1] == ' ' || p[n - 1] == '.')) n--;
  UINT xi = n;
  for (UINT j = n; j > 0; j--) {
    if (p[j - 1] == '.') {
      xi = j - 1;
      break;
    }
  }
  if (xi == 0 || xi > 8 || n - xi > 4) return FR_INVALID_NAME;
  std::memset(sfn, ' ', 11);
  for (UINT part = 0; part < 2; part++) {
    UINT i = part ? 8 : 0;
    bool trail = false;
    for (UINT j = part ? xi + 1 : 0; j < (part ? n : xi); j++) {
      BYTE c = p[j];
      if (trail) {  // the second byte of a pair keeps its case
        trail = false;
      } else if (is_lead(c)) {
        trail = true;
      } else if (c >= 'a' && c <= 'z') {
        c -= 0x20;
      }
      sfn[i++] = c;
    }
  }
  if (sfn[0] == 0xE5) sfn[0] = 0x05;
  sfn[11] = cf | NS_RAW;
  return FR_OK;
}

// Turns the next path segment into nw.seg (UTF-16) and dp->sfn (8.3 form and flags).
FRESULT create_name(DIR* dp, const TCHAR** path, NameWork& nw) {
  const BYTE* p = reinterpret_cast<const BYTE*>(*path);
  UINT n;
  bool raw;
  FRESULT res = decode_segment(p, &n, nw.seg, &raw);
  if (res != FR_OK) return res;
  BYTE cf = skip_segment(path, n);
  nw.has_sfn_blanks = false;
  if (raw) return make_raw_sfn(p, n, dp->sfn, cf);
  if (!nw.seg.len) return FR_INVALID_NAME;
  if ((res = make_sfn(nw.seg, dp->sfn, cf)) != FR_OK || !(dp->sfn[11] & NS_LOSS)) return res;
  BYTE kept[12];
  if (make_sfn(nw.seg, kept, cf, true) == FR_OK && !(kept[11] & NS_LOSS)) {
    std::memcpy(nw.sfn_blanks, kept, 11);
    nw.has_sfn_blanks = true;
  }
  return FR_OK;
}

DWORD root_clust(const FATFS* fs) { return fs->fs_type == FS_FAT32 ? fs->dirbase : 0; }

// Follows path from the root. On FR_OK dp stands at the object's entry (window loaded), or
// dp->sfn[0] is 0 when the path names the root itself.
FRESULT follow_path(DIR* dp, const TCHAR* path, NameWork& nw) {
  FATFS* fs = dp->fs;
  while (*path == '/' || *path == '\\') path++;
  dp->sclust = root_clust(fs);
  dp->lfn_idx = kNoLfn;
  if (BYTE(*path) < ' ') {
    dp->sfn[0] = 0;
    return dir_sdi(dp, 0);
  }
  for (;;) {
    FRESULT res = create_name(dp, &path, nw);
    if (res != FR_OK) return res;
    res = dir_find(dp, nw, false);
    bool last = dp->sfn[11] & NS_LAST;
    if (res != FR_OK) return (res == FR_NO_FILE && !last) ? FR_NO_PATH : res;
    if (last) return FR_OK;
    const BYTE* d = dir_ptr(dp);
    if (!(d[DIR_Attr] & AM_DIR)) return FR_NO_PATH;
    DWORD c = ld_clust(fs, d);
    if (!valid_clust(fs, c)) return FR_INT_ERR;
    dp->sclust = c;
  }
}

// The entry dp stands at, with ent, its long name as dir_read gathered it.
void get_fileinfo(DIR* dp, const LongName& ent, FILINFO* fno) {
  char* p = fno->fname;
  if (dp->sect) {
    const BYTE* d = dir_ptr(dp);
    BYTE nt = d[DIR_NTres];
    // only trailing blanks pad the body and the extension
    UINT body = 8, end = 11;
    while (body > 0 && d[body - 1] == ' ') body--;
    while (end > 8 && d[end - 1] == ' ') end--;
    bool trail = false;
    for (UINT i = 0; i < end; i++) {
      if (i >= body && i < 8) continue;
      BYTE c = d[i];
      if (i == 8) {
        *p++ = '.';
        trail = false;
      }
      if (i == 0 && c == 0x05) c = 0xE5;
      if (trail) {
        trail = false;
      } else if (is_lead(c)) {
        trail = true;
      } else if (c >= 'A' && c <= 'Z' && (nt & (i < 8 ? NS_BODY : NS_EXT))) {
        c += 0x20;
      }
      *p++ = char(c);
    }
    fno->fattrib = d[DIR_Attr];
    fno->fsize = ld_dword(d + DIR_FileSize);
    fno->fdate = ld_word(d + DIR_WrtDate);
    fno->ftime = ld_word(d + DIR_WrtTime);
  }
  *p = 0;
  if (fno->lfname && fno->lfsize) {
    UINT o = 0;
    if (dp->sect && ent.len > 0) {
      for (int i = 0; i < ent.len; i++) {
        WCHAR w = ff_convert(ent.w[i], 0);
        UINT need = w >= 0x100 ? 2 : 1;
        if (!w || o + need > fno->lfsize - 1) {  // not in the code page, or does not fit
          o = 0;
          break;
        }
        if (need == 2) fno->lfname[o++] = char(w >> 8);
        fno->lfname[o++] = char(w);
      }
    }
    fno->lfname[o] = 0;
  }
}

// ---- Mounting ------------------------------------------------------------------------------

enum BootKind { kVolume, kOther, kNoSignature, kUnreadable };

BootKind check_fs(FATFS* fs, DWORD sect) {
  if (move_window(fs, sect) != FR_OK) return kUnreadable;
  const BYTE* w = fs->win;
  if (ld_word(w + BS_55AA) != 0xAA55) return kNoSignature;
  if (w[BS_JmpBoot] != 0xEB && w[BS_JmpBoot] != 0xE9 && w[BS_JmpBoot] != 0xE8) return kOther;
  if (std::memcmp(w + BS_FilSysType, "FAT", 3) == 0 ||
      std::memcmp(w + BS_FilSysType32, "FAT32", 5) == 0)
    return kVolume;
  // no type string: a plausible parameter block still makes it a boot sector
  WORD bps = ld_word(w + BPB_BytsPerSec);
  BYTE spc = w[BPB_SecPerClus];
  if (bps >= 512 && bps <= 4096 && !(bps & (bps - 1)) && spc && !(spc & (spc - 1)) &&
      ld_word(w + BPB_RsvdSecCnt) && (w[BPB_NumFATs] == 1 || w[BPB_NumFATs] == 2))
    return kVolume;
  return kOther;
}

// Loads the volume's boot sector into the window: sector 0, or behind a partition table the
// first partition's first sector (its number in *bsect).
FRESULT find_boot_sector(FATFS* fs, DWORD* bsect) {
  *bsect = 0;
  BootKind kind = check_fs(fs, 0);
  if (kind == kOther) {
    const BYTE* pt = fs->win + MBR_Table;
    kind = kNoSignature;
    for (UINT i = 0; i < 4; i++, pt += 16) {
      if (pt[PTE_System]) {
        *bsect = ld_dword(pt + PTE_StLba);
        if (*bsect) kind = check_fs(fs, *bsect);
        break;
      }
    }
  }
  if (kind == kUnreadable) return FR_DISK_ERR;
  return kind == kVolume ? FR_OK : FR_NO_FILESYSTEM;
}

// What a boot sector declares, checked against itself and the FAT type its cluster count makes.
struct Layout {
  BYTE fmt, spc, nf;
  WORD rsv, nrd, fsinfo;
  DWORD fsz, ncl, rootclus, sysect;
};

FRESULT read_layout(const BYTE* w, DWORD bsect, Layout* v) {
  if (ld_word(w + BPB_BytsPerSec) != kSS) return FR_NO_FILESYSTEM;
  BYTE spc = w[BPB_SecPerClus];
  WORD rsv = ld_word(w + BPB_RsvdSecCnt);
  BYTE nf = w[BPB_NumFATs];
  WORD nrd = ld_word(w + BPB_RootEntCnt);
  WORD fsz16 = ld_word(w + BPB_FATSz16);
  uint64_t tot = ld_word(w + BPB_TotSec16) ? ld_word(w + BPB_TotSec16) : ld_dword(w + BPB_TotSec32);
  uint64_t fsz = fsz16 ? fsz16 : ld_dword(w + BPB_FATSz32);
  if (!spc || (spc & (spc - 1)) || !rsv || nf < 1 || nf > 2 || nrd % 16 || !fsz)
    return FR_NO_FILESYSTEM;
  uint64_t sysect = rsv + fsz * nf + nrd / 16;
  if (tot <= sysect || bsect + tot > 0xFFFFFFFFull) return FR_NO_FILESYSTEM;
  uint64_t ncl = (tot - sysect) / spc;
  if (!ncl) return FR_NO_FILESYSTEM;
  BYTE fmt = ncl < 4085 ? FS_FAT12 : ncl < 65525 ? FS_FAT16 : FS_FAT32;
  if (ncl > 0x0FFFFFF5) return FR_NO_FILESYSTEM;
  uint64_t need;  // bytes of FAT the clusters take
  DWORD rootclus = 0;
  if (fmt == FS_FAT32) {
    if (nrd || fsz16 || ld_word(w + BPB_FSVer)) return FR_NO_FILESYSTEM;
    rootclus = ld_dword(w + BPB_RootClus);
    if (rootclus < 2 || rootclus >= ncl + 2) return FR_NO_FILESYSTEM;
    need = (ncl + 2) * 4;
  } else {
    if (!nrd) return FR_NO_FILESYSTEM;
    need = fmt == FS_FAT16 ? (ncl + 2) * 2 : ((ncl + 2) * 3 + 1) / 2;
  }
  if (fsz * kSS < need) return FR_NO_FILESYSTEM;
  *v = {fmt,        spc,        nf,       rsv,          nrd, ld_word(w + BPB_FSInfo),
        DWORD(fsz), DWORD(ncl), rootclus, DWORD(sysect)};
  return FR_OK;
}

// The free count and allocation hint of a FAT32 volume's FSInfo sector, where it has a sound one.
FRESULT load_fsinfo(FATFS* fs, const Layout& v) {
  if (v.fsinfo < 1 || v.fsinfo >= v.rsv) return FR_OK;
  fs->fsi_sect = fs->volbase + v.fsinfo;
  if (move_window(fs, fs->fsi_sect) != FR_OK) return FR_DISK_ERR;
  const BYTE* f = fs->win;
  if (!is_fsinfo(f)) {
    fs->fsi_sect = 0;
    return FR_OK;
  }
  DWORD nfree = ld_dword(f + FSI_Free_Count), next = ld_dword(f + FSI_Nxt_Free);
  if (nfree <= v.ncl) fs->free_clust = nfree;
  if (next >= 2 && next < fs->n_fatent) fs->last_clust = next;
  return FR_OK;
}

FRESULT mount_volume(FATFS* fs) {
  fs->winsect = kUnknown;
  fs->wflag = 0;
  DWORD bsect;
  FRESULT res = find_boot_sector(fs, &bsect);
  if (res != FR_OK) return res;
  Layout v;
  if ((res = read_layout(fs->win, bsect, &v)) != FR_OK) return res;
  fs->csize = v.spc;
  fs->n_fats = v.nf;
  fs->n_rootdir = v.nrd;
  fs->n_fatent = v.ncl + 2;
  fs->fsize = v.fsz;
  fs->volbase = bsect;
  fs->fatbase = bsect + v.rsv;
  fs->database = bsect + v.sysect;
  fs->dirbase = v.fmt == FS_FAT32 ? v.rootclus : fs->fatbase + v.fsz * v.nf;
  fs->free_clust = kUnknown;
  fs->last_clust = kUnknown;
  fs->fsi_sect = 0;
  fs->fsi_flag = 0;
  if (v.fmt == FS_FAT32 && (res = load_fsinfo(fs, v)) != FR_OK) return res;
  fs->fs_type = v.fmt;
  if (++g_fsid == 0) ++g_fsid;
  fs->id = g_fsid;
  return FR_OK;
}

// Strips the drive prefix and makes sure the volume is mounted (mounting it when not).
FRESULT chk_mounted(const TCHAR** path, FATFS** rfs, bool wmode) {
  const TCHAR* p = *path;
  if (p && p[0] >= '0' && p[0] <= '9' && p[1] == ':') {
    if (p[0] != '0') return FR_INVALID_DRIVE;
    p += 2;
  }
  *path = p ? p : "";
  FATFS* fs = g_fs;
  *rfs = fs;
  if (!fs) return FR_NOT_ENABLED;
  if (fs->fs_type) {
    DSTATUS st = disk_status(0);
    if (!(st & STA_NOINIT)) return (wmode && (st & STA_PROTECT)) ? FR_WRITE_PROTECTED : FR_OK;
  }
  fs->fs_type = 0;
  DSTATUS st = disk_initialize(0);
  if (st & STA_NOINIT) return FR_NOT_READY;
  FRESULT res = mount_volume(fs);
  if (res == FR_OK && wmode && (st & STA_PROTECT)) res = FR_WRITE_PROTECTED;
  return res;
}

FRESULT validate(FATFS* fs, WORD id) {
  if (!fs || fs != g_fs || !fs->fs_type || fs->id != id) return FR_INVALID_OBJECT;
  if (disk_status(0) & STA_NOINIT) return FR_NOT_READY;
  return FR_OK;
}

// ---- Files ---------------------------------------------------------------------------------

// An open file of the current mount whose last access did not fail.
FRESULT validate_file(const FIL* fp) {
  if (!fp) return FR_INVALID_OBJECT;
  FRESULT res = validate(fp->fs, fp->id);
  return res == FR_OK && fp->err ? FRESULT(fp->err) : res;
}

// What a read and a write check first: no bytes moved yet, a valid file open for `mode`.
FRESULT begin_transfer(const FIL* fp, BYTE mode, UINT* count) {
  *count = 0;
  FRESULT res = validate_file(fp);
  if (res != FR_OK) return res;
  return fp->flag & mode ? FR_OK : FR_DENIED;
}

FRESULT flush_buf(FIL* fp) {
  if (fp->flag & FA__DIRTY) {
    if (disk_write(0, fp->buf, fp->dsect, 1) != RES_OK) return FR_DISK_ERR;
    fp->flag &= BYTE(~FA__DIRTY);
  }
  return FR_OK;
}

// Brings sector sect into the file's buffer; without read the old contents do not matter.
FRESULT load_buf(FIL* fp, DWORD sect, bool read) {
  if (fp->dsect == sect) return FR_OK;
  FRESULT res = flush_buf(fp);
  if (res != FR_OK) return res;
  if (read) {
    if (disk_read(0, fp->buf, sect, 1) != RES_OK) {
      fp->dsect = 0;
      return FR_DISK_ERR;
    }
  } else {
    std::memset(fp->buf, 0, kSS);
  }
  fp->dsect = sect;
  return FR_OK;
}

// The sector holding byte fptr. At a cluster boundary fp->clust moves on to the next cluster;
// with stretch the chain grows at its end (FR_DENIED when the volume is full).
FRESULT file_sector(FIL* fp, bool stretch, DWORD* sect) {
  FATFS* fs = fp->fs;
  DWORD bcs = DWORD(fs->csize) * kSS;
  if (fp->fptr % bcs == 0) {
    // a chain of more links than the volume has clusters: full when writing, a loop when not
    if (fp->fptr / bcs >= fs->n_fatent - 2) return stretch ? FR_DENIED : FR_INT_ERR;
    FRESULT res = FR_OK;
    DWORD cl;
    if (fp->fptr == 0) {
      cl = fp->sclust;
      if (!cl) {
        if (!stretch) return FR_INT_ERR;
        if (!(cl = create_chain(fs, 0, &res))) return res;
        fp->sclust = cl;
      }
    } else {
      cl = next_clust(fs, fp->clust, &res);
      if (!cl) return res;
      if (cl == kEoc) {
        if (!stretch) return FR_INT_ERR;  // the chain ends before the file does
        if (!(cl = create_chain(fs, fp->clust, &res))) return res;
      }
    }
    fp->clust = cl;
  }
  *sect = clust2sect(fs, fp->clust) + (fp->fptr % bcs) / kSS;
  return FR_OK;
}

FRESULT abort_file(FIL* fp, FRESULT res) {
  fp->err = res;
  return res;
}

}  // namespace

// ---- Interface -----------------------------------------------------------------------------

FRESULT f_mount(BYTE drive, FATFS* fs) {
  if (drive != 0) return FR_INVALID_DRIVE;
  if (g_fs) g_fs->fs_type = 0;
  if (fs) fs->fs_type = 0;
  g_fs = fs;
  return FR_OK;
}

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
  if (!fp) return FR_INVALID_OBJECT;
  fp->fs = nullptr;
  mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW;
  FATFS* fs;
  FRESULT res = chk_mounted(&path, &fs, mode & ~FA_READ);
  if (res != FR_OK) return res;
  DIR dj;
  dj.fs = fs;
  NameWork& nw = g_name_work;
  res = follow_path(&dj, path, nw);
  if (res == FR_OK && !dj.sfn[0]) res = FR_INVALID_NAME;
  BYTE* d = nullptr;
  if (mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW)) {
    if (res == FR_NO_FILE) {
      if ((res = dir_register(&dj, nw)) != FR_OK) return res;
      mode |= FA_CREATE_ALWAYS;
    } else if (res != FR_OK) {
      return res;
    } else {
      BYTE a = dir_ptr(&dj)[DIR_Attr];
      if (a & (AM_RDO | AM_DIR)) return FR_DENIED;
      if (mode & FA_CREATE_NEW) return FR_EXIST;
    }
    d = dir_ptr(&dj);
    if (mode & FA_CREATE_ALWAYS) {  // new or truncated: empty, stamped now
      DWORD tm = get_fattime();
      st_dword(d + DIR_CrtTime, tm);
      st_dword(d + DIR_WrtTime, tm);
      d[DIR_Attr] = AM_ARC;
      DWORD cl = ld_clust(fs, d);
      st_clust(d, 0);
      st_dword(d + DIR_FileSize, 0);
      fs->wflag = 1;
      if (cl) {
        if (!valid_clust(fs, cl)) return FR_INT_ERR;
        DWORD ds = fs->winsect;
        if ((res = remove_chain(fs, cl)) != FR_OK) return res;
        fs->last_clust = cl - 1;
        if ((res = move_window(fs, ds)) != FR_OK) return res;
      }
    }
  } else {
    if (res != FR_OK) return res;
    d = dir_ptr(&dj);
    if (d[DIR_Attr] & AM_DIR) return FR_NO_FILE;
    if ((mode & FA_WRITE) && (d[DIR_Attr] & AM_RDO)) return FR_DENIED;
  }
  if (mode & FA_CREATE_ALWAYS) mode |= FA__WRITTEN;
  fp->sclust = ld_clust(fs, d);
  fp->fsize = ld_dword(d + DIR_FileSize);
  if (fp->sclust ? !valid_clust(fs, fp->sclust) : fp->fsize != 0) return FR_INT_ERR;
  fp->dir_sect = fs->winsect;
  fp->dir_ofs = WORD(d - fs->win);
  fp->flag = mode & BYTE(~FA_CREATE_ALWAYS & ~FA_OPEN_ALWAYS & ~FA_CREATE_NEW);
  fp->err = 0;
  fp->fptr = 0;
  fp->clust = 0;
  fp->dsect = 0;
  fp->id = fs->id;
  fp->fs = fs;
  return FR_OK;
}

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
  UINT dummy;
  if (!br) br = &dummy;
  FRESULT res = begin_transfer(fp, FA_READ, br);
  if (res != FR_OK) return res;
  FATFS* fs = fp->fs;
  DWORD remain = fp->fsize - fp->fptr;
  if (btr > remain) btr = UINT(remain);
  BYTE* rbuf = static_cast<BYTE*>(buff);
  while (btr) {
    DWORD sect;
    if ((res = file_sector(fp, false, &sect)) != FR_OK) return abort_file(fp, res);
    UINT ofs = fp->fptr % kSS, rcnt;
    if (ofs == 0 && btr >= kSS && aligned(rbuf)) {  // whole sectors: no copy
      UINT csect = (fp->fptr / kSS) & (fs->csize - 1u);
      UINT cc = btr / kSS;
      if (cc > fs->csize - csect) cc = fs->csize - csect;
      // clusters that follow on the card join the transfer (a run only ascends: no loop)
      bool to_clust_end = csect + cc == fs->csize;
      while (to_clust_end && btr / kSS >= cc + fs->csize && cc + fs->csize <= 255) {
        FRESULT ignored = FR_OK;  // a bad link is reported when its cluster is due
        DWORD nx = next_clust(fs, fp->clust, &ignored);
        if (nx != fp->clust + 1) break;
        fp->clust = nx;
        cc += fs->csize;
      }
      if (disk_read(0, rbuf, sect, BYTE(cc)) != RES_OK) return abort_file(fp, FR_DISK_ERR);
      if ((fp->flag & FA__DIRTY) && fp->dsect - sect < cc)  // not yet on the card
        std::memcpy(rbuf + (fp->dsect - sect) * kSS, fp->buf, kSS);
      rcnt = cc * kSS;
    } else {
      if ((res = load_buf(fp, sect, true)) != FR_OK) return abort_file(fp, res);
      rcnt = kSS - ofs;
      if (rcnt > btr) rcnt = btr;
      std::memcpy(rbuf, fp->buf + ofs, rcnt);
    }
    rbuf += rcnt;
    fp->fptr += rcnt;
    *br += rcnt;
    btr -= rcnt;
  }
  return FR_OK;
}

FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
  UINT dummy;
  if (!bw) bw = &dummy;
  FRESULT res = begin_transfer(fp, FA_WRITE, bw);
  if (res != FR_OK) return res;
  FATFS* fs = fp->fs;
  if (DWORD(fp->fptr + btw) < fp->fptr) btw = UINT(0xFFFFFFFF - fp->fptr);  // 4 GiB - 1 at most
  const BYTE* wbuf = static_cast<const BYTE*>(buff);
  while (btw) {
    DWORD sect;
    res = file_sector(fp, true, &sect);
    if (res == FR_DENIED) break;  // volume full: a short count
    if (res != FR_OK) return abort_file(fp, res);
    UINT ofs = fp->fptr % kSS, wcnt;
    if (ofs == 0 && btw >= kSS) {
      UINT csect = (fp->fptr / kSS) & (fs->csize - 1u);
      UINT cc = btw / kSS;
      if (cc > fs->csize - csect) cc = fs->csize - csect;
      for (UINT k = 0; k < cc; k++) {
        const BYTE* src = wbuf + k * kSS;
        if (fp->dsect == sect + k || !aligned(src)) {  // through the buffer
          if (fp->dsect != sect + k && (res = flush_buf(fp)) != FR_OK) return abort_file(fp, res);
          std::memcpy(fp->buf, src, kSS);
          fp->dsect = sect + k;
          fp->flag &= BYTE(~FA__DIRTY);
          src = fp->buf;
        }
        if (disk_write(0, src, sect + k, 1) != RES_OK) return abort_file(fp, FR_DISK_ERR);
      }
      wcnt = cc * kSS;
    } else {
      if ((res = load_buf(fp, sect, fp->fptr - ofs < fp->fsize)) != FR_OK)
        return abort_file(fp, res);
      wcnt = kSS - ofs;
      if (wcnt > btw) wcnt = btw;
      std::memcpy(fp->buf + ofs, wbuf, wcnt);
      fp->flag |= FA__DIRTY;
    }
    wbuf += wcnt;
    fp->fptr += wcnt;
    *bw += wcnt;
    btw -= wcnt;
    if (fp->fptr > fp->fsize) fp->fsize = fp->fptr;
    fp->flag |= FA__WRITTEN;
  }
  return FR_OK;
}

FRESULT f_lseek(FIL* fp, DWORD ofs) {
  FRESULT res = validate_file(fp);
  if (res != FR_OK) return res;
  FATFS* fs = fp->fs;
  bool wr = fp->flag & FA_WRITE;
  if (ofs > fp->fsize && !wr) ofs = fp->fsize;
  if (ofs == 0) {
    fp->fptr = 0;
    return FR_OK;
  }
  DWORD bcs = DWORD(fs->csize) * kSS;
  DWORD target = (ofs - 1) / bcs;  // index of the cluster holding byte ofs - 1
  DWORD cur, cl;
  if (fp->fptr > 0 && (fp->fptr - 1) / bcs <= target) {
    cur = (fp->fptr - 1) / bcs;
    cl = fp->clust;
  } else {
    cur = 0;
    cl = fp->sclust;
    if (!cl) {  // an empty file opened for writing
      if (!(cl = create_chain(fs, 0, &res))) return res == FR_DENIED ? FR_OK : abort_file(fp, res);
      fp->sclust = cl;
      fp->flag |= FA__WRITTEN;
    }
  }
  while (cur < target) {
    if (cur >= fs->n_fatent) return abort_file(fp, FR_INT_ERR);
    DWORD nx = next_clust(fs, cl, &res);
    if (!nx) return abort_file(fp, res);
    if (nx == kEoc) {
      if (!wr) return abort_file(fp, FR_INT_ERR);
      if (!(nx = create_chain(fs, cl, &res))) {
        if (res != FR_DENIED) return abort_file(fp, res);
        ofs = (cur + 1) * bcs;  // volume full: stop at the end of what there is
        break;
      }
    }
    cl = nx;
    cur++;
  }
  fp->clust = cl;
  fp->fptr = ofs;
  if (ofs > fp->fsize) {
    fp->fsize = ofs;
    fp->flag |= FA__WRITTEN;
  }
  return FR_OK;
}

FRESULT f_sync(FIL* fp) {
  if (!fp) return FR_INVALID_OBJECT;
  FRESULT res = validate(fp->fs, fp->id);
  if (res != FR_OK) return res;
  if (!(fp->flag & FA__WRITTEN)) return FR_OK;
  FATFS* fs = fp->fs;
  if ((res = flush_buf(fp)) != FR_OK) return res;
  if ((res = move_window(fs, fp->dir_sect)) != FR_OK) return res;
  BYTE* d = fs->win + fp->dir_ofs;
  DWORD tm = get_fattime();
  d[DIR_Attr] |= AM_ARC;
  st_clust(d, fp->sclust);
  st_dword(d + DIR_FileSize, fp->fsize);
  st_dword(d + DIR_WrtTime, tm);
  st_word(d + DIR_LstAccDate, WORD(tm >> 16));
  fs->wflag = 1;
  fp->flag &= BYTE(~FA__WRITTEN);
  return sync_fs(fs);
}

FRESULT f_close(FIL* fp) {
  FRESULT res = f_sync(fp);
  if (res == FR_OK) fp->fs = nullptr;
  return res;
}

FRESULT f_opendir(DIR* dp, const TCHAR* path) {
  if (!dp) return FR_INVALID_OBJECT;
  FATFS* fs;
  dp->fs = nullptr;
  FRESULT res = chk_mounted(&path, &fs, false);
  if (res != FR_OK) return res;
  dp->fs = fs;
  NameWork& nw = g_name_work;
  res = follow_path(dp, path, nw);
  if (res == FR_OK && dp->sfn[0]) {
    const BYTE* d = dir_ptr(dp);
    if (!(d[DIR_Attr] & AM_DIR)) {
      res = FR_NO_PATH;
    } else {
      dp->sclust = ld_clust(fs, d);
      if (!valid_clust(fs, dp->sclust)) res = FR_INT_ERR;
    }
  }
  if (res == FR_OK) {
    dp->id = fs->id;
    res = dir_sdi(dp, 0);
  }
  if (res == FR_NO_FILE) res = FR_NO_PATH;
  if (res != FR_OK) dp->fs = nullptr;
  return res;
}

FRESULT f_readdir(DIR* dp, FILINFO* fno) {
  if (!dp) return FR_INVALID_OBJECT;
  FRESULT res = validate(dp->fs, dp->id);
  if (res != FR_OK) return res;
  if (!fno) return dir_sdi(dp, 0);
  LongName ent;
  res = dir_read(dp, ent);
  if (res == FR_NO_FILE) res = FR_OK;
  if (res != FR_OK) return res;
  get_fileinfo(dp, ent, fno);
  if (dp->sect) {
    res = dir_next(dp, false);
    if (res == FR_NO_FILE) res = FR_OK;
  }
  return res;
}

FRESULT f_stat(const TCHAR* path, FILINFO* fno) {
  FATFS* fs;
  FRESULT res = chk_mounted(&path, &fs, false);
  if (res != FR_OK) return res;
  DIR dj;
  dj.fs = fs;
  NameWork& nw = g_name_work;
  res = follow_path(&dj, path, nw);
  if (res == FR_OK && !dj.sfn[0]) res = FR_INVALID_NAME;
  if (res == FR_OK && fno) get_fileinfo(&dj, nw.ent, fno);
  return res;
}

FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
  FATFS* fs;
  FRESULT res = chk_mounted(&path, &fs, false);
  if (res != FR_OK) return res;
  if (fatfs) *fatfs = fs;
  if (fs->free_clust > fs->n_fatent - 2) {
    DWORD n = 0;
    for (DWORD c = 2; c < fs->n_fatent; c++) {
      DWORD v = get_fat(fs, c);
      if (v == kDiskErr) return FR_DISK_ERR;
      if (v == 0) n++;
    }
    fs->free_clust = n;
    fs->fsi_flag = 1;
  }
  if (nclst) *nclst = fs->free_clust;
  return FR_OK;
}

FRESULT f_unlink(const TCHAR* path) {
  FATFS* fs;
  FRESULT res = chk_mounted(&path, &fs, true);
  if (res != FR_OK) return res;
  DIR dj;
  dj.fs = fs;
  NameWork& nw = g_name_work;
  if ((res = follow_path(&dj, path, nw)) != FR_OK) return res;
  if (!dj.sfn[0]) return FR_INVALID_NAME;
  const BYTE* d = dir_ptr(&dj);
  if (d[DIR_Attr] & AM_RDO) return FR_DENIED;
  DWORD dclst = ld_clust(fs, d);
  if (dclst && !valid_clust(fs, dclst)) return FR_INT_ERR;
  if (d[DIR_Attr] & AM_DIR) {
    if (!dclst) return FR_INT_ERR;
    DIR sd;
    sd.fs = fs;
    sd.sclust = dclst;
    res = dir_sdi(&sd, 0);
    if (res == FR_OK) res = dir_read(&sd, nw.ent);
    if (res == FR_OK) return FR_DENIED;  // not empty
    if (res != FR_NO_FILE) return res;
  }
  if ((res = dir_remove(&dj)) != FR_OK) return res;
  if (dclst && (res = remove_chain(fs, dclst)) != FR_OK) return res;
  return sync_fs(fs);
}

FRESULT f_mkdir(const TCHAR* path) {
  FATFS* fs;
  FRESULT res = chk_mounted(&path, &fs, true);
  if (res != FR_OK) return res;
  DIR dj;
  dj.fs = fs;
  NameWork& nw = g_name_work;
  res = follow_path(&dj, path, nw);
  if (res == FR_OK) return FR_EXIST;
  if (res != FR_NO_FILE) return res;
  DWORD tm = get_fattime();
  DWORD dcl = create_chain(fs, 0, &res);
  if (!dcl) return res;
  if ((res = clear_cluster(fs, dcl)) != FR_OK) return res;
  BYTE* d = fs->win;  // the new directory's first sector: "." and ".."
  std::memset(d, ' ', 11);
  d[0] = '.';
  d[DIR_Attr] = AM_DIR;
  st_dword(d + DIR_CrtTime, tm);
  st_dword(d + DIR_WrtTime, tm);
  st_clust(d, dcl);
  std::memcpy(d + 32, d, 32);
  d[33] = '.';
  DWORD pcl = dj.sclust == root_clust(fs) ? 0 : dj.sclust;
  st_clust(d + 32, pcl);
  fs->wflag = 1;
  if ((res = dir_register(&dj, nw)) != FR_OK) {
    remove_chain(fs, dcl);
    return res;
  }
  d = dir_ptr(&dj);
  d[DIR_Attr] = AM_DIR;
  st_dword(d + DIR_CrtTime, tm);
  st_dword(d + DIR_WrtTime, tm);
  st_clust(d, dcl);
  fs->wflag = 1;
  return sync_fs(fs);
}

FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new) {
  FATFS* fs;
  FRESULT res = chk_mounted(&path_old, &fs, true);
  if (res != FR_OK) return res;
  if (path_new && path_new[0] >= '0' && path_new[0] <= '9' && path_new[1] == ':') {
    if (path_new[0] != '0') return FR_INVALID_DRIVE;
    path_new += 2;
  }
  if (!path_new) return FR_INVALID_NAME;
  DIR djo;
  djo.fs = fs;
  NameWork& nw = g_name_work;
  if ((res = follow_path(&djo, path_old, nw)) != FR_OK) return res;
  if (!djo.sfn[0]) return FR_INVALID_NAME;
  BYTE ent[32];
  std::memcpy(ent, dir_ptr(&djo), 32);
  DIR djn;
  djn.fs = fs;
  res = follow_path(&djn, path_new, nw);
  if (res == FR_OK) return FR_EXIST;
  if (res != FR_NO_FILE) return res;
  DWORD ocl = ld_clust(fs, ent);
  bool moved_dir = (ent[DIR_Attr] & AM_DIR) && djn.sclust != djo.sclust;
  if (moved_dir) {
    // a directory moved below itself would be cut off from the tree with all it holds
    DWORD c = djn.sclust;
    for (DWORD n = 0; c != root_clust(fs) && c != 0; n++) {
      if (c == ocl) return FR_INVALID_NAME;
      if (!valid_clust(fs, c) || n >= fs->n_fatent) return FR_INT_ERR;
      if ((res = move_window(fs, clust2sect(fs, c))) != FR_OK) return res;
      const BYTE* dd = fs->win + 32;
      if (dd[0] != '.' || dd[1] != '.') return FR_INT_ERR;
      c = ld_clust(fs, dd);
    }
  }
  bool old_gone = false;
  DIR* same_dir = djn.sclust == djo.sclust ? &djo : nullptr;
  if ((res = dir_register(&djn, nw, same_dir, &old_gone)) != FR_OK) return res;
  BYTE* d = dir_ptr(&djn);
  std::memcpy(d + 13, ent + 13, 19);  // times, cluster and size go along
  d[DIR_Attr] = ent[DIR_Attr] | AM_ARC;
  fs->wflag = 1;
  if (moved_dir && valid_clust(fs, ocl)) {
    if ((res = move_window(fs, clust2sect(fs, ocl))) != FR_OK) return res;
    BYTE* dd = fs->win + 32;
    if (dd[0] == '.' && dd[1] == '.') {
      st_clust(dd, djn.sclust == root_clust(fs) ? 0 : djn.sclust);
      fs->wflag = 1;
    }
  }
  if (!old_gone && (res = dir_remove(&djo)) != FR_OK) return res;
  return sync_fs(fs);
}
