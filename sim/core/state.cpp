/*
 * Turns a board's models into one flat byte string and back. Saving runs each registered function
 * against an archive of its own and frames the result with a header; loading walks those headers,
 * finds the model by name and runs the same function over just that section's bytes. Input that
 * does not fit is refused with a StateError, and sections before the bad one have by then been
 * loaded.
 */
#include "sim/core/state.h"

namespace sim {

namespace {

void put(std::vector<uint8_t>& out, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

}  // namespace

void StateArchive::bytes(void* p, size_t n) {
  if (!isLoading()) {
    put(out_, p, n);
    return;
  }
  // The position never passes the size, so the subtraction cannot wrap, whereas adding a huge n to
  // the position could.
  if (n > size_ - pos_) throw StateError("a section ends before its fields do");
  // An empty field may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) std::memcpy(p, in_ + pos_, n);
  pos_ += n;
}

void StateArchive::finish() const {
  if (isLoading() && pos_ != size_)
    throw StateError("a section holds " + std::to_string(size_ - pos_) +
                     " bytes more than its fields");
}

size_t StateArchive::checkedCount(uint64_t n, size_t minBytes) const {
  // Dividing keeps a huge count from overflowing a product: with 10 bytes left and a minimum of 1,
  // a count of 11 throws before the caller resizes anything.
  if (minBytes && n > (size_ - pos_) / minBytes)
    throw StateError("a section counts more elements than it holds");
  return size_t(n);
}

void StateSections::add(std::string name, uint32_t version, Fn fn) {
  for (const Section& s : sections_)
    if (s.name == name) throw std::logic_error("two models save state as '" + name + "'");
  sections_.push_back({std::move(name), version, std::move(fn)});
}

void StateSections::remove(const std::string& name) {
  std::erase_if(sections_, [&](const Section& s) { return s.name == name; });
}

std::vector<std::string> StateSections::names() const {
  std::vector<std::string> names;
  for (const Section& s : sections_) names.push_back(s.name);
  return names;
}

// A count of sections, then each: name length (u16), name, version (u32), length (u64), the fields.
std::vector<uint8_t> StateSections::save() const {
  StateArchive out = StateArchive::saving();
  uint32_t count = uint32_t(sections_.size());
  out(count);
  for (const Section& s : sections_) {
    // The fields go to a separate archive first, since their length has to be written ahead of
    // them.
    StateArchive fields = StateArchive::saving(s.version);
    s.fn(fields);
    uint16_t nameLength = uint16_t(s.name.size());
    uint32_t version = s.version;
    uint64_t length = fields.saved().size();
    out(nameLength);
    out.bytes(const_cast<char*>(s.name.data()), s.name.size());
    out(version, length);
    out.bytes(const_cast<uint8_t*>(fields.saved().data()), fields.saved().size());
  }
  return out.saved();
}

void StateSections::load(const std::vector<uint8_t>& state) const {
  uint32_t count = 0;
  StateArchive head = StateArchive::loading(state.data(), state.size(), 0);
  head(count);
  size_t pos = sizeof count;
  std::vector<bool> seen(sections_.size());
  for (uint32_t n = 0; n < count; ++n) {
    StateArchive header = StateArchive::loading(state.data() + pos, state.size() - pos, 0);
    uint16_t nameLength = 0;
    header(nameLength);
    std::string name(nameLength, '\0');
    header.bytes(name.data(), name.size());
    uint32_t version = 0;
    uint64_t length = 0;
    header(version, length);
    // Width of the header just read: a three-letter name takes 2 + 3 + 4 + 8 = 17 bytes, so the
    // first section's fields start at 4 + 17 = 21. Those reads were bounds-checked, so start
    // cannot exceed the state's size below.
    size_t start = pos + 2 + nameLength + 4 + 8;
    if (length > state.size() - start)
      throw StateError("section '" + name + "' runs past the end of the state");
    size_t i = 0;
    while (i < sections_.size() && sections_[i].name != name) ++i;
    if (i == sections_.size())
      throw StateError("the state holds '" + name + "', which this board does not have");
    if (seen[i]) throw StateError("the state holds '" + name + "' twice");
    seen[i] = true;
    const Section& s = sections_[i];
    if (version > s.version)
      throw StateError("section '" + name + "' is of version " + std::to_string(version) +
                       ", newer than this board's " + std::to_string(s.version));
    // The archive gets the stored version, not the model's, so the function can tell an older
    // layout.
    StateArchive fields = StateArchive::loading(state.data() + start, size_t(length), version);
    try {
      s.fn(fields);
      fields.finish();
    } catch (const StateError& e) {
      throw StateError("section '" + name + "': " + e.what());
    }
    pos = start + size_t(length);
  }
  if (pos != state.size()) throw StateError("the state goes on after its last section");
}

}  // namespace sim
