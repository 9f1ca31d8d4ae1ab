// Writes a picture as a PNG file through libpng.
#ifndef MANDELBROT_PNG_WRITER_H
#define MANDELBROT_PNG_WRITER_H

#include <string>

#include "image.h"

// Writes `image` to `path`, or leaves `path` as it was: the file is written
// under a temporary name in the same folder and renamed into place only once
// complete. On failure returns false with a one-line reason in `error`, and
// no temporary file remains.
bool write_png(const Image& image, const std::string& path, std::string& error);

#endif  // MANDELBROT_PNG_WRITER_H
