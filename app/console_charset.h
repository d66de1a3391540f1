#pragma once
#include <cstdint>
#include <string>

namespace app {

// The dump's names are code page 936 text: on a terminal of another character set they are
// shown converted, a byte at a time as the port sends them. A lead byte waits for its second;
// a pair that does not convert, and a lead byte the output ends on, go out as they came.
class Cp936Converter {
 public:
  // False from ok() when the conversion to `charset` is not available.
  explicit Cp936Converter(const std::string& charset);
  ~Cp936Converter();
  Cp936Converter(const Cp936Converter&) = delete;
  Cp936Converter& operator=(const Cp936Converter&) = delete;

  bool ok() const { return cd_ != nullptr; }
  // What goes out for `byte` (nothing while a pair is half sent).
  std::string feed(uint8_t byte);
  // The half of a pair still waiting, as it came.
  std::string flush();

 private:
  void* cd_ = nullptr;  // iconv_t
  int lead_ = -1;
};

// The character set of the terminal the user sits at, from the locale (LC_ALL, LC_CTYPE,
// LANG); empty when it is plain ASCII or code page 936 itself: nothing to convert.
std::string terminalCharset();

}  // namespace app
