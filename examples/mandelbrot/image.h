// An RGB picture, 8 bits per channel, rows top to bottom.
#ifndef MANDELBROT_IMAGE_H
#define MANDELBROT_IMAGE_H

#include <cstdint>
#include <vector>

struct Image {
  Image(int w, int h)
      : width(w), height(h), rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3) {}

  std::uint8_t* row(int y) { return rgb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3; }

  int width;
  int height;
  std::vector<std::uint8_t> rgb;
};

#endif  // MANDELBROT_IMAGE_H
