// Reads of /proc about another thread of this process (proc_look.h).
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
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

// Opens file `name` of /proc/self/task/<id>; -1 when it cannot.
int open_task_file(pid_t id, const char* name) {
  char path[64];
  (void)std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(id), name);
  return ::open(path, O_RDONLY | O_CLOEXEC);
}

// Reads what `file` holds from its start into `text`; false when it cannot.
bool read_from_start(int file, char* text, std::size_t size) {
  const ssize_t got = ::pread(file, text, size - 1, 0);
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

void TaskFiles::bind(pid_t id) {
  if (id == id_) return;
  close();
  id_ = id;
}

void TaskFiles::read(File file, char* text, std::size_t size) {
  static const char* const names[count] = {"syscall", "status"};
  int& descriptor = descriptors_[file];
  if (descriptor < 0 && id_ != 0) descriptor = open_task_file(id_, names[file]);
  if (descriptor < 0 || !read_from_start(descriptor, text, size)) text[0] = '\0';
}

void TaskFiles::close() {
  for (int& descriptor : descriptors_) {
    if (descriptor >= 0) (void)::close(descriptor);  // only read from: nothing to lose
    descriptor = -1;
  }
}

Look look_at(TaskFiles& files) {
  char text[256];
  return look_at(files, text, sizeof text);
}

Look look_at(TaskFiles& files, char* text, std::size_t size) {
  files.read(TaskFiles::syscall, text, size);
  return parse_syscall_file(text);
}

bool proc_readable() {
  TaskFiles own(static_cast<pid_t>(::syscall(SYS_gettid)));
  char text[256];
  own.read(TaskFiles::syscall, text, sizeof text);
  return text[0] != '\0';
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

// A mask of the status file, in hex; 0 for a field that is missing.
unsigned long long mask_of(const char* text, const char* field) {
  const char* const at = std::strstr(text, field);
  if (at == nullptr) return 0;
  return std::strtoull(at + std::strlen(field), nullptr, 16);
}

bool has(unsigned long long mask, int signal) { return signal >= 1 && signal <= 64 && ((mask >> (signal - 1)) & 1u) != 0; }

bool mask_has(const char* text, const char* field, int signal) { return has(mask_of(text, field), signal); }

// What the status file says for the signal's fate: SigBlk (which, while the
// thread sleeps in rt_sigtimedwait, the kernel has cleared of the signals it
// waits for), any signal pending that the thread does not block (it takes
// that first: a handler runs, or a sigwait() returns), and whether it runs
// or is ready to.
struct StatusSeen {
  bool known;
  bool blocked;
  bool pending_unblocked;
  bool running;
  bool momentary;
};

// The C library's cancellation signal, SIGRTMIN before the C library takes
// its own signals off: blocked only by the C library itself.
constexpr int c_library_signal = 32;

StatusSeen status_seen(const char* text, int signal) {
  if (text[0] == '\0' || std::strstr(text, "SigBlk:") == nullptr) return {false, false, false, false, false};
  const unsigned long long blocked = mask_of(text, "SigBlk:");
  const unsigned long long pending = mask_of(text, "SigPnd:") | mask_of(text, "ShdPnd:");
  const char* state = std::strstr(text, "State:");
  if (state != nullptr) {
    state += 6;
    while (*state == ' ' || *state == '\t') ++state;
  }
  return {true, has(blocked, signal), (pending & ~blocked) != 0, state != nullptr && *state == 'R',
          has(blocked, c_library_signal)};
}

// Whether a thread asleep in rt_sigtimedwait waits for `signal`: a set that
// cannot be read counts as holding it.
bool waits_for(std::uintptr_t set, std::size_t size, int signal, MemoryReader read) {
  unsigned long long words = 0;
  if (size < sizeof words || !read(set, &words, sizeof words)) return true;
  return has(words, signal);
}

// Reads this process's memory without a fault: the set lies on another
// thread's stack, which may be gone by now.
bool read_this_process(std::uintptr_t address, void* into, std::size_t size) {
  iovec local{into, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

}  // namespace

SignalState signal_state(TaskFiles& files) {
  char text[2048];
  files.read(TaskFiles::status, text, sizeof text);
  if (text[0] == '\0') return {false, false, false};
  return parse_status_file(text, stop_signal());
}

SignalState parse_status_file(const char* text, int signal) {
  return {true, mask_has(text, "SigBlk:", signal),
          mask_has(text, "SigPnd:", signal) || mask_has(text, "ShdPnd:", signal),
          mask_has(text, "SigBlk:", c_library_signal)};
}

bool status_says_running(const char* text) { return status_seen(text, 0).running; }

bool parse_signal_wait(const char* text, std::uintptr_t& set, std::size_t& size) {
  // "nr arg1 arg2 arg3 arg4 arg5 arg6 sp pc"; the arguments in hex.
  char* at = nullptr;
  if (std::strtol(text, &at, 10) != SYS_rt_sigtimedwait || at == text) return false;
  unsigned long long words[8] = {};
  for (unsigned long long& word : words) {
    char* after = nullptr;
    word = std::strtoull(at, &after, 16);
    if (after == at) return false;
    at = after;
  }
  set = static_cast<std::uintptr_t>(words[0]);
  size = static_cast<std::size_t>(words[3]);
  return true;
}

// A thread that takes signals with sigwait() or a signalfd holds the signal
// blocked, except while it sleeps in rt_sigtimedwait: the kernel then clears
// the waited-for signals from its mask, and SigBlk shows the signal
// unblocked although the call would return it. The syscall file tells that
// sleep, with the set's address in this process. Each read is a moment: a
// thread that sleeps with the signal unblocked is read again, and counts as
// such only when both looks at its call are the same and the status between
// them says the same.
Fate fate_from(const char* status, const char* call, const char* status_again, const char* call_again,
               int signal, MemoryReader read) {
  if (status == nullptr) return Fate::look_closer;
  const StatusSeen first = status_seen(status, signal);
  if (!first.known) return Fate::delivered;
  // Blocked for a moment of the C library's own: what the thread's mask
  // will be is not known yet.
  if (first.blocked) return first.momentary ? Fate::unsure : Fate::kept;
  if (first.pending_unblocked) return Fate::unsure;
  if (first.running) return Fate::delivered;
  if (call == nullptr) return Fate::look_closer;
  const Look where = parse_syscall_file(call);
  if (where.kind == Look::unknown) return Fate::delivered;
  if (where.kind == Look::running) return Fate::unsure;  // woken since the status was read
  std::uintptr_t set = 0;
  std::size_t size = 0;
  if (parse_signal_wait(call, set, size) && waits_for(set, size, signal, read)) return Fate::kept;
  if (status_again == nullptr || call_again == nullptr) return Fate::look_closer;
  const StatusSeen second = status_seen(status_again, signal);
  if (!second.known || second.blocked || second.pending_unblocked || second.running ||
      std::strcmp(call, call_again) != 0) {
    return Fate::unsure;
  }
  return Fate::delivered;
}

Fate signal_fate(TaskFiles& files) {
  char status[2048];
  char call[256];
  char status_again[2048];
  char call_again[256];
  const int signal = stop_signal();
  files.read(TaskFiles::status, status, sizeof status);
  Fate fate = fate_from(status, nullptr, nullptr, nullptr, signal, &read_this_process);
  if (fate != Fate::look_closer) return fate;
  files.read(TaskFiles::syscall, call, sizeof call);
  fate = fate_from(status, call, nullptr, nullptr, signal, &read_this_process);
  if (fate != Fate::look_closer) return fate;
  files.read(TaskFiles::status, status_again, sizeof status_again);
  files.read(TaskFiles::syscall, call_again, sizeof call_again);
  return fate_from(status, call, status_again, call_again, signal, &read_this_process);
}

void read_status_file(TaskFiles& files, char* text, std::size_t size) { files.read(TaskFiles::status, text, size); }

Fate signal_fate_while_still(const char* status, const char* call_before, const char* call) {
  return fate_from(status, call_before, status, call, stop_signal(), &read_this_process);
}

}  // namespace linux_backend
}  // namespace rysystem
