/*
 * Answers the same questions about the process's threads in two ways: through snapshots and thread
 * handles on Windows, through /proc elsewhere. A test takes live_thread_ids() first and later
 * passes it to threads_besides(), which counts the identifiers that are new. A thread passes its
 * own kernel_thread_id() to others, which can then ask is_asleep() about it.
 */
#include "thread_census.h"

#if defined(_WIN32)
// Windows: the kernel's thread list of the process (a tool-help snapshot),
// and a thread counts as asleep when it uses no processor time over a short
// look.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>

namespace vexaryco_test {

std::vector<std::int64_t> live_thread_ids() {
  std::vector<std::int64_t> ids;
  HANDLE const snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  const DWORD process = GetCurrentProcessId();
  THREADENTRY32 entry{};
  // Thread32First fails unless the size is filled in beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more != 0; more = Thread32Next(snapshot, &entry)) {
    // The snapshot covers the threads of the whole system, whatever process is asked for.
    if (entry.th32OwnerProcessID != process) continue;
    // A thread that has ended stays listed while a handle to it is open.
    HANDLE const thread = OpenThread(SYNCHRONIZE, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    // A thread handle is signalled once its thread ends, so a timeout on a zero wait means it is
    // still running.
    if (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) ids.push_back(entry.th32ThreadID);
    (void)CloseHandle(thread);
  }
  (void)CloseHandle(snapshot);
  return ids;
}

std::size_t threads_besides(const std::vector<std::int64_t>& known) {
  const std::vector<std::int64_t> now = live_thread_ids();
  return static_cast<std::size_t>(std::count_if(now.begin(), now.end(), [&](std::int64_t id) {
    return std::find(known.begin(), known.end(), id) == known.end();
  }));
}

std::int64_t kernel_thread_id() { return static_cast<std::int64_t>(GetCurrentThreadId()); }

namespace {

// Kernel and user time added up, each joined from two 32-bit halves. False when the times cannot
// be read, which is_asleep() takes as not asleep.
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
    // Equal totals over 50 ms count as sleep. This is inferred from processor use, so a thread
    // that was ready but never got to run looks the same.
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
    // Skips "." and ".."; the other entries are named by thread identifier.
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
    // The number starts after the 8 characters of "Threads:"; strtoull skips the blank before it.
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
  // Reached when the listing shows nothing new. With 3 known threads and a kernel count of 4, one
  // was missed and the answer is 1. The comparison keeps the unsigned subtraction from wrapping
  // when known threads have ended since.
  return counted > known.size() ? counted - known.size() : 0;
}

// The same number that names the thread's folder under /proc/self/task, so it can be compared with
// the listing and used in the path below.
std::int64_t kernel_thread_id() { return static_cast<std::int64_t>(syscall(SYS_gettid)); }

bool is_asleep(std::int64_t kernel_id) {
  std::ifstream stat("/proc/self/task/" + std::to_string(kernel_id) + "/stat");
  std::string line;
  // A thread that has gone has no stat file, so it counts as not asleep.
  if (!std::getline(stat, line)) return false;
  // "pid (name) state ...": the name may hold spaces, the state follows the
  // last parenthesis.
  const std::size_t close = line.rfind(')');
  // In "12 (my job) S 1" the state is two characters after the parenthesis. 'S' is an
  // interruptible sleep; a thread in uninterruptible sleep, 'D', is not counted as asleep.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

}  // namespace vexaryco_test
#endif
