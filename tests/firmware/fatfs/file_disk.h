#pragma once
// The image file under fattool.
namespace filedisk {
extern const char* path;
extern bool writable;
extern unsigned reads, read_sectors, writes;
}  // namespace filedisk
