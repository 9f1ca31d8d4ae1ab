// The demo's command line: what to render, how far to sweep the worker count,
// and where to write the picture.
#ifndef MANDELBROT_OPTIONS_H
#define MANDELBROT_OPTIONS_H

#include <string>
#include <vector>

struct Options {
  int width = 1200;
  int height = 800;
  int max_workers = 0;  // the sweep's last worker count; 0 until parsed
  std::string out = "mandelbrot.png";
  bool help = false;
};

// Reads the arguments after the program name. On success fills `options`
// (max_workers defaults to `cores`) and returns true; otherwise puts a
// one-line reason into `error` and returns false.
bool parse_options(const std::vector<std::string>& arguments, int cores, Options& options,
                   std::string& error);

// The --help text.
std::string usage(const std::string& program);

#endif  // MANDELBROT_OPTIONS_H
