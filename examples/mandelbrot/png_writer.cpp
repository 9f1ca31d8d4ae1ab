/*
 * Describes the image to libpng's simplified API and has one call encode it into the caller's
 * stream.
 */
#include "png_writer.h"

#include <png.h>

#include <cstring>

bool write_png(const Image& image, std::FILE* file, std::string& error) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  // Stride 0 means rows packed without padding, three bytes a pixel.
  if (png_image_write_to_stdio(&png, file, 0, image.rgb.data(), 0, nullptr) == 0) {
    error = png.message;
    png_image_free(&png);
    return false;
  }
  return true;
}
