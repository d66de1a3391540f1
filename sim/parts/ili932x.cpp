/*
 * Turns the active-low reset line into a flag and archives everything but the fixed id.
 */
#include "sim/parts/ili932x.h"

#include "sim/core/state.h"

namespace sim {

void Ili932x::resetLine(bool level) {
  reset_ = !level;
  if (reset_) index_ = 0;
}

void Ili932x::RegisterWrite::state(StateArchive& a) { a(reg, value); }

void Ili932x::state(StateArchive& a) { a(reset_, pf7_, index_, writes_); }

}  // namespace sim
