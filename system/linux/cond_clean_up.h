// Condition-variable waits that a stop jumps over, on Linux with glibc. The
// stop leaves the routine by siglongjmp, which runs the cancellation
// clean-up that each skipped pthread_cond_wait registered: it takes the
// thread off the condition variable's waiters and locks the wait's mutex
// again. The stopped thread gives that mutex back. Internal to the Linux
// backend.
#ifndef RYSYSTEM_LINUX_COND_CLEAN_UP_H
#define RYSYSTEM_LINUX_COND_CLEAN_UP_H

namespace rysystem {
namespace linux_backend {

struct SystemThread;

// Set on the layer's probe thread, whose wait the clean-up is learned from;
// the stop's handler then calls learn_from_probe() instead.
extern __thread bool probing_cond_wait __attribute__((tls_model("initial-exec")));

// On the probe, from the stop's handler while it waits: finds the clean-up
// whose argument names the probe's condition variable and mutex.
// Async-signal-safe.
void learn_from_probe();

// Learns the condition variable's clean-up from a wait of the layer's own,
// once per process: the first time a stop may end a thread inside the
// runtime, and again at a later such stop if no probe thread could be
// started then. If the clean-up is not found, a stop in such a wait leaves
// its mutex locked.
void learn_cond_clean_up_once();

// Whether a probe has run and learned nothing (the C library's wait no
// longer uses the clean-up chain read here): a stop in such a wait then
// leaves its mutex locked.
bool cond_clean_up_unknown();

// Whether a probe has run (learning the clean-up or not); false while no
// probe thread could be started yet.
bool cond_clean_up_tried();

// From the stop's handler on the thread about to leave: notes the mutexes of
// the condition-variable waits the jump is to skip. Async-signal-safe.
void note_cond_waits(SystemThread* self);

// After the jump, on the stopped thread: gives back what the clean-ups
// locked.
void give_back_cond_mutexes(SystemThread* self);

}  // namespace linux_backend
}  // namespace rysystem

#endif  // RYSYSTEM_LINUX_COND_CLEAN_UP_H
