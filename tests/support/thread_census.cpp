#include "thread_census.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace vexaryco_test {

std::size_t live_threads() {
  DIR* const tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  (void)closedir(tasks);
  return count;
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
