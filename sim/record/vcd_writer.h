#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sim::record {

// Where a recording's text goes. Its owner opens it, closes it and checks it for errors.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(const char* text, size_t n) = 0;
};

// A C stream as an output.
class StreamOutput : public Output {
 public:
  explicit StreamOutput(std::FILE* f) : f_(f) {}
  void write(const char* text, size_t n) override { std::fwrite(text, 1, n, f_); }

 private:
  std::FILE* f_;
};

// The Value Change Dump format, and nothing else: the header, the values a file opens with,
// then changes under their time in picoseconds. Times only grow: a change or an end earlier
// than a time already written is a std::logic_error, never a file out of order.
class VcdWriter {
 public:
  struct Var {
    std::string scope, name;
    unsigned width;  // 1 to 31 bits
  };
  // A value that shows as 'z' (nothing drives the line).
  static constexpr uint32_t kFloating = 0xFFFFFFFFu;

  VcdWriter(Output& out, std::vector<Var> vars, const std::string& date);
  // The header, each var under its scope (consecutive vars of one scope share it).
  void header();
  // Every var's value at `ps`, which opens the changes: `values` in the vars' order.
  void dumpVars(uint64_t ps, const std::vector<uint32_t>& values);
  // Var `var` takes `value` at `ps`; written under the time when it differs from the last.
  void change(uint64_t ps, unsigned var, uint32_t value);
  // The file's last time: written when it is later than the last change.
  void end(uint64_t ps);
  // The last time written.
  uint64_t last() const { return writtenPs_; }
  // What the file shows for `var` now.
  uint32_t shown(unsigned var) const { return shown_[var]; }

 private:
  void stamp(uint64_t ps);
  void put(unsigned var, uint32_t value);
  Output& out_;
  std::vector<Var> vars_;
  std::vector<std::string> ids_;
  std::vector<uint32_t> shown_;
  std::string date_;
  bool stamped_ = false;
  uint64_t writtenPs_ = 0;
};

}  // namespace sim::record
