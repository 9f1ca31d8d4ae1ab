/*
 * Turns argument strings into settings in one left-to-right pass that stops at the first bad
 * argument. A number is stored only once it has passed its checks, so a rejected one leaves the
 * old setting, but settings accepted earlier in the pass stay changed after a failure. A repeated
 * option overrides its earlier value.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>

namespace {

constexpr int kMostWorkers = 1024;
constexpr int kSmallestSide = 8;
constexpr int kLargestSide = 16384;

// A whole number from `low` to `high`, the whole text and nothing else.
bool parse_number(const std::string& text, int low, int high, int& value) {
  // strtol would skip leading blanks and accept a sign, so " 42" and "+42" have to be turned away
  // here.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // strtol sets errno on overflow but does not clear it on success, so an older error would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || number < low || number > high) return false;
  value = static_cast<int>(number);
  return true;
}

bool parse_size(const std::string& text, int& width, int& height) {
  const std::size_t x = text.find('x');
  if (x == std::string::npos) return false;
  // "800x600x2" fails because the height text "600x2" has characters left over. With "800x5" the
  // width is already stored when the height fails.
  return parse_number(text.substr(0, x), kSmallestSide, kLargestSide, width) &&
         parse_number(text.substr(x + 1), kSmallestSide, kLargestSide, height);
}

}  // namespace

bool parse_options(const std::vector<std::string>& arguments, int cores, Options& options,
                   std::string& error) {
  options.max_workers = cores;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (name == "--help" || name == "-h") {
      // Parsing goes on, so a bad argument after --help still fails the call.
      options.help = true;
      continue;
    }
    if (name != "--workers" && name != "--size" && name != "--out") {
      error = "unknown argument '" + name + "' (try --help)";
      return false;
    }
    if (i + 1 == arguments.size()) {
      error = name + " needs a value (try --help)";
      return false;
    }
    // Taken as the value whatever it looks like: "--out --help" names a file called --help.
    const std::string& value = arguments[++i];
    if (name == "--workers") {
      if (!parse_number(value, 1, kMostWorkers, options.max_workers)) {
        error = "--workers takes a whole number from 1 to " + std::to_string(kMostWorkers) +
                ", not '" + value + "'";
        return false;
      }
    } else if (name == "--size") {
      if (!parse_size(value, options.width, options.height)) {
        error = "--size takes WIDTHxHEIGHT, each from " + std::to_string(kSmallestSide) + " to " +
                std::to_string(kLargestSide) + ", not '" + value + "'";
        return false;
      }
    } else {
      if (value.empty()) {
        error = "--out needs a file name";
        return false;
      }
      options.out = value;
    }
  }
  return true;
}

std::string usage(const std::string& program) {
  // The size and file defaults repeat the initial values in Options, so change both together.
  return "Usage: " + program + " [--workers N] [--size WxH] [--out FILE]\n"
         "\n"
         "Renders the Mandelbrot set with a RyCoTaskManager, in bands of rows,\n"
         "once for each worker count 1, 2, 4, ... up to N, and prints the wall time and\n"
         "speedup of each run. Writes the picture as a PNG.\n"
         "\n"
         "  --workers N  the largest worker count to measure (default: the CPUs this process may use)\n"
         "  --size WxH   picture size in pixels (default: 1200x800)\n"
         "  --out FILE   where to write the picture (default: mandelbrot.png)\n"
         "  --help       print this text\n"
         "\n"
         "Exit status: 0 done, 1 the picture could not be written, 2 bad arguments.\n";
}
