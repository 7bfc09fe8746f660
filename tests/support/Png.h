// PNG files to and from 8-bit RGBA or grey pixels (libpng), for tests and inspection tools.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tiralo::testing {

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // row-major, 4 bytes per pixel
};

// Any PNG (grey, palette, 16-bit, alpha or not) as RGBA; false when unreadable.
bool readPng(const std::string& path, Picture& out);
// Writes one 8-bit channel (channels = 1) or RGBA (channels = 4).
bool writePng(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height,
              int channels);

}  // namespace tiralo::testing
