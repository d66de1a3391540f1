/*
 * Reads and writes JSON text for the Json value type. parseJson() runs a recursive-descent Parser
 * over the text with one shared position, at_, and each rule leaves that position just after what
 * it consumed. Errors leave by exception, so no partial value gets out. Json::dump() goes the
 * other way, walking the value recursively and appending to a single string.
 */
#include "sim/control/json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim::control {

// The pointer goes into the shared object, so it is good only while that object lives and the
// member stays in it.
const Json* Json::find(const std::string& key) const {
  if (kind_ != Kind::Object) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &it->second;
}

namespace {

void dumpString(const std::string& s, std::string& out) {
  out += '"';
  // Unsigned, so that bytes from 0x80 up miss the control-character test and are copied as they
  // are; their UTF-8 is not checked here.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

void dumpTo(const Json& v, std::string& out) {
  switch (v.kind()) {
    case Json::Kind::Null:
      out += "null";
      break;
    case Json::Kind::Bool:
      out += v.asBool() ? "true" : "false";
      break;
    case Json::Kind::Int:
      out += std::to_string(v.asInt());
      break;
    case Json::Kind::Real: {
      double d = v.asNumber();
      // JSON has no spelling for infinity or NaN, so they go out as null and read back as null.
      if (!std::isfinite(d)) {
        out += "null";
        break;
      }
      char text[32];
      // 17 significant digits are enough for a double to read back as the same value; the longest
      // such text is 24 characters.
      std::snprintf(text, sizeof text, "%.17g", d);
      out += text;
      break;
    }
    case Json::Kind::String:
      dumpString(v.asString(), out);
      break;
    case Json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Json& e : v.asArray()) {
        if (!first) out += ',';
        first = false;
        dumpTo(e, out);
      }
      out += ']';
      break;
    }
    case Json::Kind::Object: {
      out += '{';
      bool first = true;
      // Members come out in the map's key order, not in the order they were added or parsed.
      for (const auto& [k, e] : v.asObject()) {
        if (!first) out += ',';
        first = false;
        dumpString(k, out);
        out += ':';
        dumpTo(e, out);
      }
      out += '}';
      break;
    }
  }
}

// Used for one text and one call of document(). The rules call each other by the character at at_;
// value() skips white space before a value, and the callers skip it after.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  Json document() {
    Json v = value(0);
    space();
    if (at_ != s_.size()) fail("text after the value");
    return v;
  }

 private:
  // Bounds the recursion, and with it the stack a hostile or broken text can use. The outermost
  // container has depth 0, so 64 nested brackets pass and the 65th fails.
  static constexpr int kMaxDepth = 64;

  [[noreturn]] void fail(const std::string& what) {
    throw JsonError(what + " at byte " + std::to_string(at_));
  }
  void space() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
  }
  // Moves at_ only on a match, so value() can try one word after another from the same place. Near
  // the end of the text compare() sees a shorter piece, which does not match.
  bool literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    if (s_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }

  Json value(int depth) {
    space();
    if (at_ >= s_.size()) fail("a value expected");
    char c = s_[at_];
    if ((c == '{' || c == '[') && depth >= kMaxDepth) fail("nesting deeper than 64");
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') return Json(string());
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (literal("true")) return Json(true);
    if (literal("false")) return Json(false);
    if (literal("null")) return Json();
    fail("a value expected");
  }

  Json object(int depth) {
    ++at_;
    Json::Object members;
    space();
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return Json(std::move(members));
    }
    for (;;) {
      space();
      // After a comma the loop comes back here, so a trailing comma fails: the '}' is not a quote.
      if (at_ >= s_.size() || s_[at_] != '"') fail("a member name expected");
      std::string key = string();
      space();
      if (at_ >= s_.size() || s_[at_] != ':') fail("':' expected");
      ++at_;
      Json v = value(depth + 1);
      // emplace() leaves an existing member alone and reports false, which turns a repeated key
      // into an error instead of a silent choice between two values.
      if (!members.emplace(std::move(key), std::move(v)).second) fail("a member named twice");
      space();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < s_.size() && s_[at_] == '}') {
        ++at_;
        return Json(std::move(members));
      }
      fail("',' or '}' expected");
    }
  }

  Json array(int depth) {
    ++at_;
    Json::Array items;
    space();
    if (at_ < s_.size() && s_[at_] == ']') {
      ++at_;
      return Json(std::move(items));
    }
    for (;;) {
      // An empty array was dealt with above, so a value must stand here; "[1,]" fails inside
      // value() at the ']'.
      items.push_back(value(depth + 1));
      space();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < s_.size() && s_[at_] == ']') {
        ++at_;
        return Json(std::move(items));
      }
      fail("',' or ']' expected");
    }
  }

  // First checks the grammar by hand, then converts the exact slice, because strtoll and strtod
  // accept forms that JSON does not, such as a leading '+' or hex.
  Json number() {
    size_t start = at_;
    bool integer = true;
    if (s_[at_] == '-') ++at_;
    auto digits = [&] {
      size_t from = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      return at_ - from;
    };
    // A leading zero stands alone: for "01" the number ends after the 0, and the caller then fails
    // on the 1.
    if (at_ < s_.size() && s_[at_] == '0') {
      ++at_;
    } else if (digits() == 0) {
      fail("a digit expected");
    }
    if (at_ < s_.size() && s_[at_] == '.') {
      integer = false;
      ++at_;
      if (digits() == 0) fail("a digit expected after '.'");
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      integer = false;
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (digits() == 0) fail("a digit expected in the exponent");
    }
    std::string text = s_.substr(start, at_ - start);
    if (integer) {
      // strtoll reports overflow through errno and does not reset it on success, so an old error
      // would make a good integer look too large.
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(text.c_str(), &end, 10);
      if (errno == 0) return Json(int64_t(v));
      // Beyond 64 bits: kept as a real number, which a command taking integers refuses.
    }
    double d = std::strtod(text.c_str(), nullptr);
    // "1e400" overflows to infinity and is refused here; a number too small for a double passes as
    // zero or nearly so.
    if (!std::isfinite(d)) fail("a number out of range");
    return Json(d);
  }

  // Expects at_ just after the 'u'. The length is checked once up front, so the loop can index
  // freely.
  unsigned hex4() {
    if (at_ + 4 > s_.size()) fail("four hex digits expected");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[at_++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) fail("a hex digit expected");
      v = v * 16 + unsigned(d);
    }
    return v;
  }

  // Encodes one code point in one to four bytes. Callers pass no surrogates and nothing above
  // 0x10FFFF: string() sorts out the pairs first.
  static void utf8(unsigned cp, std::string& out) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | cp >> 6);
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | cp >> 12);
      out += char(0x80 | (cp >> 6 & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | cp >> 18);
      out += char(0x80 | (cp >> 12 & 0x3F));
      out += char(0x80 | (cp >> 6 & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  // One UTF-8 sequence taken over as it stands, checked: no overlong forms, no surrogates.
  void rawUtf8(std::string& out) {
    unsigned char c = uint8_t(s_[at_]);
    // 0xC0 and 0xC1 could only begin overlong two-byte forms and are left out, so the range check
    // below needs to test only the longer ones.
    int more = c >= 0xC2 && c <= 0xDF   ? 1
               : c >= 0xE0 && c <= 0xEF ? 2
               : c >= 0xF0 && c <= 0xF4 ? 3
                                        : -1;
    if (more < 0) fail("a byte that is not UTF-8");
    if (at_ + size_t(more) >= s_.size()) fail("a truncated UTF-8 sequence");
    // Drops the length marker from the first byte. For E2 82 AC this leaves 2, then 2 << 6 | 2 =
    // 130, then 130 << 6 | 0x2C = 0x20AC, the euro sign.
    unsigned cp = c & (0x3F >> more);
    for (int i = 1; i <= more; ++i) {
      unsigned char k = uint8_t(s_[at_ + i]);
      if ((k & 0xC0) != 0x80) fail("a byte that is not UTF-8");
      cp = cp << 6 | (k & 0x3F);
    }
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      fail("a byte that is not UTF-8");
    out.append(s_, at_, size_t(more) + 1);
    at_ += size_t(more) + 1;
  }

  // Expects at_ on the opening quote and leaves it after the closing one. Serves both member names
  // and values.
  std::string string() {
    ++at_;
    std::string out;
    for (;;) {
      if (at_ >= s_.size()) fail("an unterminated string");
      unsigned char c = uint8_t(s_[at_]);
      if (c == '"') {
        ++at_;
        return out;
      }
      if (c < 0x20) fail("a control character in a string");
      if (c >= 0x80) {
        rawUtf8(out);
        continue;
      }
      ++at_;
      if (c != '\\') {
        out += char(c);
        continue;
      }
      if (at_ >= s_.size()) fail("an unterminated string");
      char e = s_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = hex4();
          // A low half may come only after a high one, which takes it in the branch below; met
          // here, it has no partner.
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("a lone surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) fail("a lone surrogate");
            unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("a lone surrogate");
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8(cp, out);
          break;
        }
        default:
          fail("an unknown escape");
      }
    }
  }

  // A reference, not a copy: the text has to outlive the parser, which it does in parseJson().
  const std::string& s_;
  size_t at_ = 0;
};

}  // namespace

std::string Json::dump() const {
  std::string out;
  dumpTo(*this, out);
  return out;
}

Json parseJson(const std::string& text) { return Parser(text).document(); }

}  // namespace sim::control
