/*
 * Both writers gather the whole frame of 16-bit pixels in a byte buffer, hand it to the stream in
 * one call and flush, so that an error held back by buffering still shows in the result. The
 * stream stays open for the caller.
 */
#include "app/panel_output.h"

#include <png.h>

#include <vector>

namespace app {

using sim::Ssd1963;

bool writePanelPng(const Ssd1963& panel, std::FILE* f) {
  std::vector<uint8_t> rgb;
  rgb.reserve(size_t(Ssd1963::kWidth) * Ssd1963::kHeight * 3);
  for (uint16_t v : panel.frame()) {
    // Widen each field, repeating its top bits, so that full scale stays full scale.
    unsigned r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
    // Example: 31 gives 248 | 7 = 255 and 16 gives 128 | 4 = 132.
    rgb.push_back(uint8_t((r << 3) | (r >> 2)));
    rgb.push_back(uint8_t((g << 2) | (g >> 4)));
    rgb.push_back(uint8_t((b << 3) | (b >> 2)));
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = Ssd1963::kWidth;
  image.height = Ssd1963::kHeight;
  image.format = PNG_FORMAT_RGB;
  // A row stride of 0 means tightly packed rows, as the loop built them.
  bool ok = png_image_write_to_stdio(&image, f, 0, rgb.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok && std::fflush(f) == 0;
}

bool writePanelRaw(const Ssd1963& panel, std::FILE* f) {
  std::vector<uint8_t> bytes;
  bytes.reserve(panel.frame().size() * 2);
  for (uint16_t v : panel.frame()) {
    // Shifts fix the byte order whatever the host's own: 0xF800 is written as 00 F8.
    bytes.push_back(uint8_t(v));
    bytes.push_back(uint8_t(v >> 8));
  }
  return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fflush(f) == 0;
}

}  // namespace app
