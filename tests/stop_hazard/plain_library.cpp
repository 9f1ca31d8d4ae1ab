// A library the stop-hazard program loads and unloads after each stop: the
// loader must still work. Its thread_local with a destructor has the loader
// register it on first use.
#include <string>

namespace {

struct Counted {
  int uses = 0;
  ~Counted() { uses = -1; }
};

thread_local Counted counted;

}  // namespace

extern "C" __attribute__((visibility("default"))) int stop_hazard_plain_call(int value) {
  ++counted.uses;
  const std::string text = std::to_string(value);
  return std::stoi(text) + 1;
}
