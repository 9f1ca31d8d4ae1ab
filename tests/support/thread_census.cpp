#include "thread_census.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vexaryco_test {

std::vector<std::int64_t> live_thread_ids() {
  std::vector<std::int64_t> ids;
  DIR* const tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ids.push_back(std::strtoll(entry->d_name, nullptr, 10));
  }
  (void)closedir(tasks);
  return ids;
}

namespace {

// The "Threads:" line of /proc/self/status: exact, unlike a directory listing.
std::size_t kernel_thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

}  // namespace

std::size_t threads_besides(const std::vector<std::int64_t>& known) {
  const std::vector<std::int64_t> now = live_thread_ids();
  const auto unknown = static_cast<std::size_t>(std::count_if(
      now.begin(), now.end(),
      [&](std::int64_t id) { return std::find(known.begin(), known.end(), id) == known.end(); }));
  if (unknown != 0) return unknown;
  const std::size_t counted = kernel_thread_count();
  return counted > known.size() ? counted - known.size() : 0;
}

std::int64_t kernel_thread_id() { return static_cast<std::int64_t>(syscall(SYS_gettid)); }

bool is_asleep(std::int64_t kernel_id) {
  std::ifstream stat("/proc/self/task/" + std::to_string(kernel_id) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "pid (name) state ...": the name may hold spaces, the state follows the
  // last parenthesis.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

}  // namespace vexaryco_test
