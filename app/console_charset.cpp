/*
 * Converts code page 936 output for the terminal byte by byte; the only thing carried from one
 * call to the next is a waiting lead byte. terminalCharset tells whether conversion is wanted at
 * all, and flush must follow the last feed.
 */
#include "app/console_charset.h"

#include <iconv.h>
#include <langinfo.h>

#include <clocale>

namespace app {

Cp936Converter::Cp936Converter(const std::string& charset) {
  iconv_t cd = iconv_open(charset.c_str(), "CP936");
  if (cd != iconv_t(-1)) cd_ = cd;
}

Cp936Converter::~Cp936Converter() {
  if (cd_) iconv_close(iconv_t(cd_));
}

std::string Cp936Converter::feed(uint8_t byte) {
  if (lead_ < 0) {
    // 0x81..0xFE starts a pair; 0x80 and 0xFF stand alone, as ASCII does.
    if (byte >= 0x81 && byte <= 0xFE) {
      lead_ = byte;
      return "";
    }
    return std::string(1, char(byte));
  }
  char in[2] = {char(lead_), char(byte)};
  // Cleared before converting, so the feed call below sees no waiting byte and recurses only once:
  // 0x81 then a newline gives 0x81, then the newline.
  lead_ = -1;
  char out[16];
  char* inp = in;
  char* outp = out;
  size_t inLeft = 2, outLeft = sizeof out;
  iconv(iconv_t(cd_), nullptr, nullptr, nullptr, nullptr);
  if (iconv(iconv_t(cd_), &inp, &inLeft, &outp, &outLeft) == size_t(-1) || inLeft != 0) {
    // Not a pair: the lead byte as it came, and the second taken afresh.
    std::string raw(1, in[0]);
    return raw + feed(byte);
  }
  return std::string(out, size_t(outp - out));
}

std::string Cp936Converter::flush() {
  if (lead_ < 0) return "";
  std::string raw(1, char(lead_));
  lead_ = -1;
  return raw;
}

std::string terminalCharset() {
  // Copied, because a later setlocale may overwrite the returned string, which is needed to
  // restore the locale.
  std::string saved = std::setlocale(LC_CTYPE, nullptr);
  std::string charset;
  if (std::setlocale(LC_CTYPE, "")) charset = nl_langinfo(CODESET);
  std::setlocale(LC_CTYPE, saved.c_str());
  if (charset == "ANSI_X3.4-1968" || charset == "GBK" || charset == "CP936" || charset == "GB18030")
    return "";
  return charset;
}

}  // namespace app
