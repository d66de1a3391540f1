#pragma once
// The FAT volume module: FAT12/16/32 on one logical drive (0) of 512-byte sectors, long names
// read and written, delivered in code page 936. All state lives in the caller's objects and in
// a few module buffers; nothing is allocated.
#include "Libraries/FatFS/integer.h"

typedef uint16_t WCHAR;

enum FRESULT : uint8_t {
  FR_OK = 0,
  FR_DISK_ERR = 1,
  FR_INT_ERR = 2,
  FR_NOT_READY = 3,
  FR_NO_FILE = 4,
  FR_NO_PATH = 5,
  FR_INVALID_NAME = 6,
  FR_DENIED = 7,
  FR_EXIST = 8,
  FR_INVALID_OBJECT = 9,
  FR_WRITE_PROTECTED = 10,
  FR_INVALID_DRIVE = 11,
  FR_NOT_ENABLED = 12,
  FR_NO_FILESYSTEM = 13,
  FR_MKFS_ABORTED = 14,
  FR_TIMEOUT = 15,
};

// File open modes
constexpr BYTE FA_READ = 0x01;
constexpr BYTE FA_OPEN_EXISTING = 0x00;
constexpr BYTE FA_WRITE = 0x02;
constexpr BYTE FA_CREATE_NEW = 0x04;
constexpr BYTE FA_CREATE_ALWAYS = 0x08;
constexpr BYTE FA_OPEN_ALWAYS = 0x10;

// Directory entry attributes
constexpr BYTE AM_RDO = 0x01;
constexpr BYTE AM_HID = 0x02;
constexpr BYTE AM_SYS = 0x04;
constexpr BYTE AM_VOL = 0x08;
constexpr BYTE AM_LFN = 0x0F;
constexpr BYTE AM_DIR = 0x10;
constexpr BYTE AM_ARC = 0x20;

// FAT types (FATFS::fs_type)
constexpr BYTE FS_FAT12 = 1;
constexpr BYTE FS_FAT16 = 2;
constexpr BYTE FS_FAT32 = 3;

// Longest long name handled, in UTF-16 units.
constexpr UINT FF_MAX_LFN = 61;

struct FATFS {
  BYTE fs_type;  // 0: not mounted
  BYTE csize;    // sectors per cluster
  BYTE n_fats;
  BYTE wflag;     // win differs from the card
  BYTE fsi_flag;  // FSInfo needs writing
  BYTE pad;
  WORD id;         // mount generation, invalidates stale file and directory objects
  WORD n_rootdir;  // root entries (FAT12/16)
  DWORD n_fatent;  // clusters + 2
  DWORD fsize;     // sectors per FAT
  DWORD volbase;
  DWORD fatbase;
  DWORD dirbase;  // root sector (FAT12/16) or root cluster (FAT32)
  DWORD database;
  DWORD fsi_sect;    // 0: none
  DWORD last_clust;  // allocation hint
  DWORD free_clust;  // 0xFFFFFFFF: unknown
  DWORD winsect;
  alignas(4) BYTE win[512];
};

struct FIL {
  FATFS* fs;  // null: not open
  WORD id;
  BYTE flag;
  BYTE err;  // sticky error after a failed access
  DWORD fptr;
  DWORD fsize;
  DWORD sclust;
  DWORD clust;     // cluster holding byte fptr - 1
  DWORD dsect;     // sector in buf, 0: none
  DWORD dir_sect;  // where the directory entry lies
  WORD dir_ofs;
  alignas(4) BYTE buf[512];
};

struct DIR {
  FATFS* fs;
  WORD id;
  WORD index;    // entry index in the directory
  DWORD sclust;  // 0: the fixed root of FAT12/16
  DWORD clust;
  DWORD sect;    // 0: end of directory
  WORD lfn_idx;  // first entry of the found object's long name, 0xFFFF: none
  BYTE sfn[12];  // 8.3 name of the last path segment and its flags
};

struct FILINFO {
  DWORD fsize;
  WORD fdate;
  WORD ftime;
  BYTE fattrib;
  char fname[13];  // 8.3 name with a dot
  char* lfname;    // caller's buffer for the long name (CP936), may be null
  UINT lfsize;     // its size in bytes
};

FRESULT f_mount(BYTE drive, FATFS* fs);
FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
FRESULT f_lseek(FIL* fp, DWORD ofs);
FRESULT f_sync(FIL* fp);
FRESULT f_close(FIL* fp);
FRESULT f_opendir(DIR* dp, const TCHAR* path);
FRESULT f_readdir(DIR* dp, FILINFO* fno);  // fno null: back to the first entry
FRESULT f_stat(const TCHAR* path, FILINFO* fno);
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
FRESULT f_unlink(const TCHAR* path);
FRESULT f_mkdir(const TCHAR* path);
FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new);

// Code page 936 (cc936.cpp): dir 1 OEM -> Unicode, dir 0 Unicode -> OEM; 0 when unmapped.
// A double-byte OEM code is lead << 8 | trail.
WCHAR ff_convert(WCHAR chr, UINT dir);
