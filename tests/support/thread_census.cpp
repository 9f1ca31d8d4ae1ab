#include "thread_census.h"

#if defined(_WIN32)
// Windows: the kernel's thread list of the process (a tool-help snapshot),
// and a thread counts as asleep when it uses no processor time over a short
// look.
#include <windows.h>
#include <tlhelp32.h>

namespace vexaryco_test {

std::size_t live_threads() {
  HANDLE const snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD process = GetCurrentProcessId();
  std::size_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more != 0; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != process) continue;
    // A thread that has ended stays listed while a handle to it is open.
    HANDLE const thread = OpenThread(SYNCHRONIZE, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    if (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) ++count;
    (void)CloseHandle(thread);
  }
  (void)CloseHandle(snapshot);
  return count;
}

std::int64_t kernel_thread_id() { return static_cast<std::int64_t>(GetCurrentThreadId()); }

namespace {

bool processor_time(HANDLE thread, ULONGLONG* total) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (GetThreadTimes(thread, &creation, &exit, &kernel, &user) == 0) return false;
  *total = (static_cast<ULONGLONG>(kernel.dwHighDateTime) << 32 | kernel.dwLowDateTime) +
           (static_cast<ULONGLONG>(user.dwHighDateTime) << 32 | user.dwLowDateTime);
  return true;
}

}  // namespace

bool is_asleep(std::int64_t kernel_id) {
  HANDLE const thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(kernel_id));
  if (thread == nullptr) return false;
  ULONGLONG before = 0;
  ULONGLONG after = 0;
  bool asleep = processor_time(thread, &before);
  if (asleep) {
    Sleep(50);
    asleep = processor_time(thread, &after) && after == before;
  }
  (void)CloseHandle(thread);
  return asleep;
}

}  // namespace vexaryco_test
#else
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
#endif
