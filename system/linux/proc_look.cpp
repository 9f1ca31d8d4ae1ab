// Reads of /proc about another thread of this process (proc_look.h).
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linux/proc_look.h"
#include "linux/stop_signal.h"

namespace rysystem {
namespace linux_backend {
namespace {

// Reads a small file of /proc into `text` with plain system calls (no
// allocation, no lock); false when it cannot.
bool read_proc(const char* path, char* text, std::size_t size) {
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  const ssize_t got = ::read(file, text, size - 1);
  (void)::close(file);  // a descriptor only read from: nothing to lose
  if (got <= 0) return false;
  text[got] = '\0';
  return true;
}

}  // namespace

bool may_block_indefinitely(long call) {
  static const long waits[] = {
      SYS_read, SYS_write, SYS_readv, SYS_writev, SYS_pread64, SYS_pwrite64, SYS_futex,
      SYS_nanosleep, SYS_clock_nanosleep, SYS_ppoll, SYS_pselect6, SYS_epoll_pwait, SYS_wait4,
      SYS_waitid, SYS_rt_sigsuspend, SYS_rt_sigtimedwait, SYS_accept, SYS_accept4, SYS_connect,
      SYS_recvfrom, SYS_recvmsg, SYS_recvmmsg, SYS_sendto, SYS_sendmsg, SYS_msgrcv, SYS_msgsnd,
      SYS_semop, SYS_semtimedop, SYS_io_getevents, SYS_mq_timedreceive, SYS_mq_timedsend,
      SYS_flock, SYS_fcntl,
#if defined(SYS_poll)
      SYS_poll,
#endif
#if defined(SYS_select)
      SYS_select,
#endif
#if defined(SYS_pause)
      SYS_pause,
#endif
#if defined(SYS_epoll_wait)
      SYS_epoll_wait,
#endif
  };
  for (const long wait : waits) {
    if (call == wait) return true;
  }
  return false;
}

Look look_at(pid_t id) {
  char path[64];
  (void)std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(id));
  char text[256];
  if (!read_proc(path, text, sizeof text)) return {Look::unknown, 0, -1};
  return parse_syscall_file(text);
}

bool proc_readable() {
  char path[64];
  (void)std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(::syscall(SYS_gettid)));
  char text[256];
  return read_proc(path, text, sizeof text);
}

Look parse_syscall_file(const char* text) {
  if (std::strncmp(text, "running", 7) == 0) return {Look::running, 0, -1};
  // "nr arg... sp pc", or "-1 sp pc" for a sleep outside a system call.
  char* after_call = nullptr;
  const long call = std::strtol(text, &after_call, 10);
  const char* const last = std::strrchr(text, ' ');
  if (after_call == text || last == nullptr || last < after_call) return {Look::unknown, 0, -1};
  char* after_pc = nullptr;
  const std::uintptr_t pc = static_cast<std::uintptr_t>(std::strtoull(last + 1, &after_pc, 16));
  if (after_pc == last + 1 || (*after_pc != '\0' && *after_pc != '\n')) return {Look::unknown, 0, -1};
  return {Look::asleep, pc, call};
}

bool blocked_indefinitely(const Look& look) {
  return look.kind == Look::unknown || (look.kind == Look::asleep && may_block_indefinitely(look.call));
}

namespace {

bool mask_has(const char* text, const char* field, int signal) {
  const char* const at = std::strstr(text, field);
  if (at == nullptr) return false;
  const unsigned long long mask = std::strtoull(at + std::strlen(field), nullptr, 16);
  return signal <= 64 && ((mask >> (signal - 1)) & 1u) != 0;
}

}  // namespace

SignalState signal_state(pid_t id) {
  char path[64];
  (void)std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(id));
  char text[2048];
  if (!read_proc(path, text, sizeof text)) return {false, false, false};
  return parse_status_file(text, stop_signal());
}

SignalState parse_status_file(const char* text, int signal) {
  return {true, mask_has(text, "SigBlk:", signal),
          mask_has(text, "SigPnd:", signal) || mask_has(text, "ShdPnd:", signal)};
}

}  // namespace linux_backend
}  // namespace rysystem
