#pragma once
#include <cstdio>

#include "sim/parts/ssd1963.h"

namespace app {

// The panel as a PNG picture (8-bit RGB, 800 x 480). Returns false when it cannot be written.
bool writePanelPng(const sim::Ssd1963& panel, std::FILE* f);
// The frame memory as it is: 800 x 480 RGB565 words, little-endian, row by row from the
// top-left pixel.
bool writePanelRaw(const sim::Ssd1963& panel, std::FILE* f);

}  // namespace app
