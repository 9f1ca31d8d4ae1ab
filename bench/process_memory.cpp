/*
 * Reads resident memory figures out of /proc/self, resets the kernel's peak figure, and runs a
 * shell command to collect its output. The memory functions report failure through their return
 * value, while the two process helpers end the program.
 */
#include "process_memory.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vexaryco_bench {
namespace {

// The colon after the name must match too, so a field whose name merely begins with the one asked
// for is passed over. strtol skips the padding and stops at the unit.
long status_field_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

long resident_kib() { return status_field_kib("VmRSS"); }
long peak_resident_kib() { return status_field_kib("VmHWM"); }

bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // Flushing makes the write happen now, so a refusal by the kernel shows in the stream state
  // tested next.
  clear.flush();
  return static_cast<bool>(clear);
}

std::string own_executable() {
  char path[4096];
  // readlink adds no terminator, so the returned length is what bounds the string built below.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    std::fprintf(stderr, "cannot find this program's path in /proc/self/exe\n");
    std::exit(EXIT_FAILURE);
  }
  return std::string(path, static_cast<std::size_t>(length));
}

std::string output_of(const std::string& command) {
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    std::fprintf(stderr, "benchmark suite stopped: cannot run %s\n", command.c_str());
    std::exit(EXIT_FAILURE);
  }
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = pclose(pipe);
  if (status != 0) {
    std::fprintf(stderr, "benchmark suite stopped: %s failed (status %d)\n", command.c_str(), status);
    std::exit(EXIT_FAILURE);
  }
  return output;
}

}  // namespace vexaryco_bench
