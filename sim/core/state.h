#pragma once
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

// A saved state that cannot be taken or put back: the words say why.
struct StateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One model's state, saved and loaded by the same function, which names its fields in order:
//
//   void Usart::state(StateArchive& a) { a(tdr_, shift_, shifting_, sending_); }
//
// Saving appends the fields to the model's section; loading reads them back in the same order,
// checked against the section's end. Integers, enums, bools and floats are stored little-endian
// at their own width; strings, vectors, deques, arrays, optionals and pairs hold their elements;
// a struct with a `state(StateArchive&)` member holds what that names. A model whose layout
// changes raises its section's version and reads older ones by `version()`.
class StateArchive {
 public:
  static StateArchive saving(uint32_t version = 0) {
    return StateArchive(nullptr, 0, version, false);
  }
  static StateArchive loading(const uint8_t* data, size_t size, uint32_t version) {
    return StateArchive(data, size, version, true);
  }

  bool isLoading() const { return loading_; }
  // The layout version of the section being loaded (when saving: the model's own).
  uint32_t version() const { return version_; }

  template <class... T>
  void operator()(T&... fields) {
    (field(fields), ...);
  }
  void bytes(void* p, size_t n);
  // Loading: every byte of the section was read (a model that reads less is out of step).
  void finish() const;
  const std::vector<uint8_t>& saved() const { return out_; }

 private:
  StateArchive(const uint8_t* in, size_t size, uint32_t version, bool loading)
      : in_(in), size_(size), version_(version), loading_(loading) {}

  template <class T>
  struct IsVectorLike : std::false_type {};
  template <class T, class A>
  struct IsVectorLike<std::vector<T, A>> : std::true_type {};
  template <class T, class A>
  struct IsVectorLike<std::deque<T, A>> : std::true_type {};

  template <class T>
  void field(T& v) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      uint8_t b = v ? 1 : 0;
      bytes(&b, 1);
      if (isLoading()) {
        if (b > 1) throw StateError("a flag holds " + std::to_string(b));
        v = b != 0;
      }
    } else if constexpr (std::is_enum_v<U>) {
      auto raw = static_cast<std::underlying_type_t<U>>(v);
      field(raw);
      v = static_cast<U>(raw);
    } else if constexpr (std::is_arithmetic_v<U>) {
      scalar(v);
    } else if constexpr (std::is_same_v<U, std::string>) {
      uint64_t n = v.size();
      field(n);
      if (isLoading()) v.resize(checkedCount(n, 1));
      bytes(v.data(), v.size());
    } else if constexpr (IsVectorLike<U>::value) {
      uint64_t n = v.size();
      field(n);
      if (isLoading()) {
        v.clear();
        v.resize(checkedCount(n, 1));
      }
      if constexpr (std::is_same_v<U, std::vector<uint8_t>>)
        bytes(v.data(), v.size());
      else
        for (auto& e : v) field(e);
    } else if constexpr (std::is_array_v<U>) {
      for (auto& e : v) field(e);
    } else if constexpr (requires {
                           std::tuple_size<U>::value;
                           v[0];
                         }) {  // std::array
      for (auto& e : v) field(e);
    } else if constexpr (requires {
                           v.has_value();
                           *v;
                         }) {  // std::optional
      bool has = v.has_value();
      field(has);
      if (isLoading()) {
        if (has)
          v.emplace();
        else
          v.reset();
      }
      if (has) field(*v);
    } else if constexpr (requires {
                           v.first;
                           v.second;
                         }) {
      field(v.first);
      field(v.second);
    } else {
      v.state(*this);
    }
  }

  template <class T>
  void scalar(T& v) {
    uint8_t b[sizeof(T)];
    if (isLoading()) {
      bytes(b, sizeof b);
      T r;
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&r, b, sizeof r);
      } else {
        uint8_t s[sizeof(T)];
        for (size_t i = 0; i < sizeof(T); ++i) s[i] = b[sizeof(T) - 1 - i];
        std::memcpy(&r, s, sizeof r);
      }
      v = r;
    } else {
      std::memcpy(b, &v, sizeof b);
      if constexpr (std::endian::native != std::endian::little)
        for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
      bytes(b, sizeof b);
    }
  }
  // A count read from the section: no more elements than bytes left (each takes one at least).
  size_t checkedCount(uint64_t n, size_t minBytes) const;

  const uint8_t* in_;
  size_t size_ = 0, pos_ = 0;
  uint32_t version_ = 0;
  bool loading_;
  std::vector<uint8_t> out_;
};

// The board's state as sections: every model with state registers one, under a name unique on
// the board, with its layout version and the function that names its fields. A state holds one
// section per model in registration order; loading gives each section to the model of its name.
// A model the state lacks (one added since it was saved) keeps the state it has; a section no
// model claims, or of a version newer than its model's, is refused.
class StateSections {
 public:
  using Fn = std::function<void(StateArchive&)>;
  void add(std::string name, uint32_t version, Fn fn);
  // A model that leaves the board before it (an emulated core rebuilt) takes its section along.
  void remove(const std::string& name);
  // Every section, each as name, version, length and bytes.
  std::vector<uint8_t> save() const;
  // Throws StateError (the model keeps what it had only where its section was never reached).
  void load(const std::vector<uint8_t>& state) const;
  // The names, in order (for tests and messages).
  std::vector<std::string> names() const;

 private:
  struct Section {
    std::string name;
    uint32_t version;
    Fn fn;
  };
  std::vector<Section> sections_;
};

}  // namespace sim
