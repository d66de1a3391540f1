#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::control {

// A JSON value, as the control protocol needs it. Numbers keep whether they were written as
// integers: board times in nanoseconds and addresses must come back exactly.
class Json {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, Real, String, Array, Object };
  using Array = std::vector<Json>;
  using Object = std::map<std::string, Json>;

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : kind_(Kind::Bool), bool_(b) {}
  Json(int v) : kind_(Kind::Int), int_(v) {}
  Json(unsigned v) : kind_(Kind::Int), int_(v) {}
  Json(int64_t v) : kind_(Kind::Int), int_(v) {}
  Json(uint64_t v) : kind_(Kind::Int), int_(int64_t(v)) {}
  Json(double v) : kind_(Kind::Real), real_(v) {}
  Json(const char* s) : kind_(Kind::String), string_(s) {}
  Json(std::string s) : kind_(Kind::String), string_(std::move(s)) {}
  Json(Array a) : kind_(Kind::Array), array_(std::make_shared<Array>(std::move(a))) {}
  Json(Object o) : kind_(Kind::Object), object_(std::make_shared<Object>(std::move(o))) {}

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isInt() const { return kind_ == Kind::Int; }
  bool isNumber() const { return kind_ == Kind::Int || kind_ == Kind::Real; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isObject() const { return kind_ == Kind::Object; }

  bool asBool() const { return bool_; }
  int64_t asInt() const { return int_; }
  double asNumber() const { return kind_ == Kind::Int ? double(int_) : real_; }
  const std::string& asString() const { return string_; }
  const Array& asArray() const { return *array_; }
  const Object& asObject() const { return *object_; }
  // A member of an object; nullptr when absent or when this is no object.
  const Json* find(const std::string& key) const;

  // Compact, on one line: what the protocol sends.
  std::string dump() const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  int64_t int_ = 0;
  double real_ = 0;
  std::string string_;
  std::shared_ptr<Array> array_;
  std::shared_ptr<Object> object_;
};

struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Strict RFC 8259 text: one value, nothing after it but white space; no comments, trailing
// commas, single quotes, leading zeros, NaN, lone surrogates or control characters in strings;
// a duplicated key is refused, and so is nesting deeper than 64. Strings must be UTF-8.
Json parseJson(const std::string& text);

}  // namespace sim::control
