#pragma once
// Making and checking FAT images with the system's own tools (mkfs.fat, mtools, fsck.fat).
#include <string>
#include <vector>

namespace fattest {

// A fresh directory for one test's files.
std::string temp_dir();
// Runs a shell command (mtools settings in place); its exit code, standard output in *out.
int sh(const std::string& cmd, std::string* out = nullptr);
// mkfs.fat -C with 512-byte sectors: fat 12, 16 or 32, size in KiB, more options in extra.
std::string make_image(const std::string& dir, int fat, unsigned kib,
                       const std::string& extra = "");
// Copies bytes onto the image as the file ::path (mcopy).
void put_file(const std::string& img, const std::string& path, const std::string& bytes);
// A file's bytes as mtype reads them; its exit code in *rc.
std::string type_file(const std::string& img, const std::string& path, int* rc = nullptr);
std::string quote(const std::string& s);

}  // namespace fattest
