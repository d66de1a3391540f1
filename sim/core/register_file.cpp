/*
 * Serves bus accesses to a peripheral from its table of rows: the offset is looked up in a word
 * index, byte lanes are cut out or merged, and the row's hooks run around the stored value. A read
 * works out its value before its side effect runs; a write stores first and then calls its hook.
 * Holes read as zero and swallow writes.
 */
#include "sim/core/register_file.h"

#include <stdexcept>

#include "sim/core/state.h"

namespace sim {

RegisterFile::RegisterFile(std::string name, uint32_t span, std::vector<Register> rows)
    : name_(std::move(name)), rows_(std::move(rows)), values_(rows_.size()), index_(span / 4, -1) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].offset % 4 != 0 || rows_[i].offset / 4 >= index_.size())
      throw std::logic_error(name_ + ": register row outside its block");
    index_[rows_[i].offset / 4] = int16_t(i);
  }
  reset();
}

void RegisterFile::state(StateArchive& a) {
  for (uint32_t& v : values_) a(v);
}

// Sets the stored values directly and runs no hook, so the constructor can call it while the
// owning model is still being built.
void RegisterFile::reset() {
  for (size_t i = 0; i < rows_.size(); ++i) values_[i] = rows_[i].reset;
}

void RegisterFile::noRegister() const { throw std::out_of_range(name_ + ": no register"); }

// A halfword at offset 2 gives 0xFFFF0000. Size 4 is a case of its own because shifting a 32-bit
// value by 32 is undefined.
static uint32_t laneMask(uint32_t offset, unsigned size) {
  uint32_t m = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
  return m << (8 * (offset & 3));
}

uint32_t RegisterFile::word(size_t i) const {
  const Register& r = rows_[i];
  return r.shows ? r.shows(values_[i]) : values_[i];
}

// The lanes of a word that an access of `size` at `offset` returns.
static uint32_t lanes(const Register& r, uint32_t word, uint32_t offset, unsigned size) {
  if (r.writeOnly) return 0;
  return (word & laneMask(offset, size)) >> (8 * (offset & 3));
}

std::optional<uint32_t> RegisterFile::peek(uint32_t offset, unsigned size) {
  int i = slot(offset);
  if (i < 0) return 0;  // reserved locations read as zero
  return lanes(rows_[size_t(i)], word(size_t(i)), offset, size);
}

uint32_t RegisterFile::read(uint32_t offset, unsigned size) {
  int i = slot(offset);
  if (i < 0) return 0;
  const Register& r = rows_[size_t(i)];
  uint32_t v = word(size_t(i));
  if (r.onRead) r.onRead(v);  // sees the whole register, whatever lanes were read
  return lanes(r, v, offset, size);
}

void RegisterFile::write(uint32_t offset, unsigned size, uint32_t value) {
  int slotIndex = slot(offset);
  if (slotIndex < 0) return;  // writes to reserved locations are ignored
  size_t i = size_t(slotIndex);
  const Register* r = &rows_[i];
  uint32_t lanes = laneMask(offset, size);
  uint32_t written = (value << (8 * (offset & 3))) & lanes;
  uint32_t old = values_[i];
  uint32_t keep = r->writable & lanes;
  uint32_t v = (old & ~keep) | (written & keep);
  v &= ~(written & r->clearOnOne);
  // Masked with the lanes: bytes the access left out are zero in `written` and would otherwise
  // clear their bits.
  v &= ~(~written & lanes & r->clearOnZero);
  values_[i] = v;
  // The hook finds the new value already stored and may still change it through at().
  if (r->onWrite) r->onWrite(old, written, lanes);
}

}  // namespace sim
