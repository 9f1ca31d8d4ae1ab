// What the kernel tells through /proc (proc(5)) of another thread of this
// process, for the forced stop: where it sleeps, and what becomes of the
// stop's signal there. Read with plain system calls: no allocation, no lock.
// Internal to the Linux backend.
#ifndef RYSYSTEM_LINUX_PROC_LOOK_H
#define RYSYSTEM_LINUX_PROC_LOOK_H

#include <sys/types.h>

#include <cstdint>

namespace rysystem {
namespace linux_backend {

// Where the kernel has thread `id` of this process: running (or ready to
// run), asleep with the place its system call returns to, or unknown (no
// /proc, or the thread is gone).
struct Look {
  enum Kind { unknown, running, asleep } kind;
  std::uintptr_t place;
  long call;  // the system call it sleeps in; -1 for a sleep outside one
};

Look look_at(pid_t id);

// Whether system call `call` waits for something that may never come (a
// lock, data, a signal, time): a thread asleep in one waits there for good.
// A thread asleep in any other call (memory mapped or given back, a page
// read in) is inside a short piece of the runtime's own work, maybe holding
// one of its locks, and comes out by itself.
bool waits_for_good(long call);

// Whether a look says the thread waits for good, or cannot say.
bool stuck_in_a_wait(const Look& look);

// What /proc says of the stop's signal for thread `id`: whether the thread
// blocks it, and whether a copy waits for it.
struct SignalState {
  bool known;
  bool blocked;
  bool waiting;
};

SignalState signal_state(pid_t id);

}  // namespace linux_backend
}  // namespace rysystem

#endif  // RYSYSTEM_LINUX_PROC_LOOK_H
