/*
 * Reads and writes PNG files through libpng's simplified png_image API. Reading first opens the
 * file to learn the picture's size, then decodes it as 8-bit RGBA into a buffer sized for that
 * format. Writing describes the pixels and encodes them in one call.
 */
#include "tests/support/Png.h"

#include <png.h>

#include <cstring>

namespace tiralo::testing {

bool readPng(const std::string& path, Picture& out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // The output format must be set before PNG_IMAGE_SIZE below, which sizes the buffer from it: a
  // 3x2 picture gets 3*2*4 = 24 bytes.
  image.format = PNG_FORMAT_RGBA;
  out.width = image.width;
  out.height = image.height;
  out.rgba.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  return true;
}

bool writePng(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height,
              int channels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  // Any channel count other than 1 is written as RGBA.
  image.format = channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGBA;
  return png_image_write_to_file(&image, path.c_str(), 0, pixels, 0, nullptr) != 0;
}

}  // namespace tiralo::testing
