/*
 * Tracks the active-low reset input and reselects register 0 on reset.
 */
#include "sim/parts/ili932x.h"

namespace sim {

void Ili932x::resetLine(bool level) {
  reset_ = !level;
  if (reset_) index_ = 0;
}

}  // namespace sim
