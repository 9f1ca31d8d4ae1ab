// Writes a picture as a PNG file through libpng.
#ifndef MANDELBROT_PNG_WRITER_H
#define MANDELBROT_PNG_WRITER_H

#include <cstdio>
#include <string>

#include "image.h"

// Writes `image` as a PNG into `file`, open for writing, which the caller
// closes. On failure returns false with libpng's one-line reason in `error`.
bool write_png(const Image& image, std::FILE* file, std::string& error);

#endif  // MANDELBROT_PNG_WRITER_H
