/*
 * Builds FAT images and moves files in and out of them by running mkfs.fat and mtools through the
 * shell. The helpers assemble one command line, pass its paths through quote() and hand it to
 * sh(), which returns the exit code and the captured output. make_image and put_file turn a failed
 * command into an exception, while type_file leaves the code to the caller.
 */
#include "fat_tools.h"

#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fattest {

// Nothing can be escaped inside single quotes, so a quote in s closes the string, adds an escaped
// quote and reopens it: a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string temp_dir() {
  char tmpl[] = "/tmp/fattest.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  return tmpl;
}

int sh(const std::string& cmd, std::string* out) {
  std::string full = "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 LANG=C.UTF-8 LC_ALL=C.UTF-8 " + cmd;
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = pclose(p);
  if (out) *out = text;
  // A shell ended by a signal has no exit code and gives -1, as a failed popen does.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string make_image(const std::string& dir, int fat, unsigned kib, const std::string& extra) {
  static int n = 0;
  std::string img = dir + "/v" + std::to_string(n++) + ".img";
  std::string out;
  int rc = sh("mkfs.fat -C -S 512 -F " + std::to_string(fat) + " " + extra + " " + quote(img) +
                  " " + std::to_string(kib) + " 2>&1",
              &out);
  if (rc != 0) throw std::runtime_error("mkfs.fat failed: " + out);
  return img;
}

void put_file(const std::string& img, const std::string& path, const std::string& bytes) {
  std::string src = img + ".src";
  std::ofstream(src, std::ios::binary | std::ios::trunc) << bytes;
  std::string out;
  if (sh("mcopy -o -i " + quote(img) + " " + quote(src) + " " + quote("::" + path) + " 2>&1", &out))
    throw std::runtime_error("mcopy failed: " + out);
  unlink(src.c_str());
}

std::string type_file(const std::string& img, const std::string& path, int* rc) {
  std::string out;
  int r = sh("mtype -i " + quote(img) + " " + quote("::" + path), &out);
  if (rc) *rc = r;
  return out;
}

}  // namespace fattest
