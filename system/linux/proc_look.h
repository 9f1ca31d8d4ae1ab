// What the kernel tells through /proc (proc(5)) of another thread of this
// process, for the forced stop: whether it sleeps and where (the system call
// and its return address), and what becomes of the stop's signal there. Read
// with plain system calls: no allocation, no lock. Internal to the Linux
// backend.
#ifndef RYSYSTEM_LINUX_PROC_LOOK_H
#define RYSYSTEM_LINUX_PROC_LOOK_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace rysystem {
namespace linux_backend {

// The files of /proc/self/task/<id> that the looks read, each opened at its
// first read and read again from its start (pread): the kernel makes the
// text anew at each read, so only the first read of a file pays for its
// path's lookup, and the closes wait for close(), which a stopper calls once
// its signal is on its way. A descriptor stays bound to the thread it was
// opened for: once that thread has ended, it reads nothing, even where the
// id has been given to a new thread. Plain system calls; one thread uses an
// object at a time.
class TaskFiles {
 public:
  enum File { syscall, status, count };

  explicit TaskFiles(pid_t id) : id_(id) {}
  ~TaskFiles() { close(); }
  TaskFiles(const TaskFiles&) = delete;
  TaskFiles& operator=(const TaskFiles&) = delete;

  pid_t id() const { return id_; }
  // The files of thread `id` from now on; those of another thread are closed.
  void bind(pid_t id);
  // Reads `file` into `text`; an empty text when it cannot be read.
  void read(File file, char* text, std::size_t size);
  void close();

 private:
  pid_t id_;
  int descriptors_[count] = {-1, -1};
};

// Where the kernel has thread `id` of this process: running (or ready to
// run), asleep with the return address of its system call, or unknown (no
// /proc, or the thread is gone).
struct Look {
  enum Kind { unknown, running, asleep } kind;
  std::uintptr_t pc;  // the program counter: where its system call returns to
  long call;  // the system call it sleeps in; -1 for a sleep outside one
};

Look look_at(TaskFiles& files);
// The same look, keeping the text read in `text` (an empty one when it could
// not be read), for signal_fate_while_still.
Look look_at(TaskFiles& files, char* text, std::size_t size);

// Whether the looks can read /proc at all: the calling thread's own
// /proc/self/task/N/syscall opens. It does not in a process that set
// PR_SET_DUMPABLE to 0 as an ordinary user (the files become root's), in a
// chroot or mount namespace without /proc, or on a kernel without the file;
// a look that reads "unknown" then says nothing of the target.
bool proc_readable();

// The look in the text of /proc/self/task/N/syscall: "running"; "-1 sp pc"
// for a sleep outside a system call; "nr arg1 ... arg6 sp pc" for a sleep in
// system call nr, the numbers in hex but nr; anything else is unknown.
Look parse_syscall_file(const char* text);

// Whether system call `call` may block indefinitely: it waits for something
// that may never come (a lock, data, a signal, time). A thread asleep in any
// other call (memory mapped or given back, a page read in) is inside a short
// piece of the runtime's own work, maybe holding one of its locks, and comes
// out by itself.
bool may_block_indefinitely(long call);

// Whether a look says the thread is blocked indefinitely, or cannot say.
bool blocked_indefinitely(const Look& look);

// What /proc says of the stop's signal for thread `id`: whether the thread
// blocks it, whether a copy waits for it, and whether the C library blocks
// every signal for a moment (momentary: see parse_status_file).
struct SignalState {
  bool known;
  bool blocked;
  bool waiting;
  bool momentary = false;
};

SignalState signal_state(TaskFiles& files);

// What the text of /proc/self/task/N/status says of `signal`: blocked when
// its bit is set in SigBlk, waiting when set in SigPnd (the thread's own
// queue) or ShdPnd (the process's). A field that is missing says no.
// Momentary when SigBlk holds the C library's own cancellation signal
// (signal 32): the C library blocks every signal, that one too, for a
// moment of its own work (around a thread's creation, at a thread's end),
// while pthread_sigmask() and sigprocmask() never let a program block it.
SignalState parse_status_file(const char* text, int signal);

// Whether the text of /proc/self/task/N/status says that the thread runs or
// is ready to run ("State: R"): it sleeps in no call.
bool status_says_running(const char* text);

// What would become of the stop's signal, sent to a thread now.
enum class Fate {
  delivered,    // the layer's handler runs: the thread does not block it
  kept,         // the body's: blocked, or in the set of a sigwait() it sleeps in
  unsure,       // the thread moved between two reads, has another signal to take first,
                // or is in a moment of the C library with every signal blocked
  look_closer,  // (fate_from only) a file that was not given is needed
};

// Reads the thread's status file and, when it sleeps with the signal
// unblocked, its syscall file, both twice, and the set of a sigwait() it
// sleeps in.
Fate signal_fate(TaskFiles& files);

// Reads the thread's status file into `text`; an empty text when it cannot.
void read_status_file(TaskFiles& files, char* text, std::size_t size);

// The fate from one read of the thread's status file, `status`, made after a
// look at its call whose text is `call_before` and before one whose text is
// `call` (look_at), for a caller that knows the thread did not run from
// before the status was read to after `call` was: what the kernel showed
// then held still, and one read of each file says what two would.
Fate signal_fate_while_still(const char* status, const char* call_before, const char* call);

// Reads `size` bytes of this process's memory at `address`; false when they
// are not mapped (the reader must not fault).
using MemoryReader = bool (*)(std::uintptr_t address, void* into, std::size_t size);

// The fate on the texts as read, in this order: the status file, the
// syscall file, the status file again, the syscall file again. A null text
// is one not read yet (the answer is look_closer when it is needed); an
// empty one could not be read. The signal counts as deliverable when /proc
// cannot be read at all, or the syscall file cannot (a process that is not
// dumpable), since nothing then says otherwise.
Fate fate_from(const char* status, const char* call, const char* status_again, const char* call_again,
               int signal, MemoryReader read);

// The set of signals a thread asleep in rt_sigtimedwait (sigwait(),
// sigwaitinfo(), sigtimedwait()) waits for, as its syscall file gives it:
// the address of the set (the first argument) and its size (the fourth).
// False for a thread asleep in any other call, or a text that is not a
// look at a call.
bool parse_signal_wait(const char* text, std::uintptr_t& set, std::size_t& size);

}  // namespace linux_backend
}  // namespace rysystem

#endif  // RYSYSTEM_LINUX_PROC_LOOK_H
