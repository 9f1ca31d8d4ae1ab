// The layer's end of a thread, watched by a TSD destructor (the destructor
// of a thread-specific data key), and the fork child handler (pthread_atfork)
// that keeps a forked child's thread id right. See thread.cpp for the two steps of a thread's
// end.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "linux/backend.h"
#include "linux/stop_signal.h"
#include "linux/thread_record.h"

namespace rysystem {
namespace linux_backend {
namespace {

// The layer's end of one of its threads: the last it touches of the record.
void end_layer_thread(SystemThread* thread) {
  // The stop's signal may come as late as this thread's exit (a copy sent
  // before the stopper saw an answer), when the last reference below may
  // have freed the record. From here on the handler finds no record and lets
  // it pass.
  calling_thread = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // The stack's memory goes with the record, freed by whoever lets go of
  // it last: a stopped thread may have been cut off inside the allocator.
  // A joiner already waiting in pthread_join lets go of the thread's
  // reference for it once the kernel is done with the thread, and the stack
  // stays in use until then; otherwise the thread takes the stack back and
  // lets go itself.
  const bool left_to_joiner = leave_signal_stack_to_joiner(thread);
  const bool stack_let_go = !left_to_joiner && take_back_signal_stack(thread);
  mark_ended(thread);
  // A stopper waiting for an answer comes out at once; none waits unless a
  // stop was requested before the mark, in the order of mark_ended's, for
  // the stopper looks at the mark after its request.
  if (thread->stop_requested.load(std::memory_order_seq_cst)) answer(thread);
  if (stack_let_go) release_reference(thread);
}

}  // namespace

// The end of any thread that locked a mutex or that the layer started, from
// the TSD destructor, which runs on every way a thread
// ends (its routine returns, pthread_exit, a stop; the main thread's
// pthread_exit too), once the thread_local destructors have run. Code that
// runs after it and locks again watches again, and comes here again.
void end_thread() {
  release_owned_mutexes();
  if (SystemThread* const self = calling_thread) end_layer_thread(self);
}

namespace {

extern "C" void on_thread_end(void*) { end_thread(); }

pthread_once_t end_watch_once = PTHREAD_ONCE_INIT;
pthread_key_t end_watch_key;
std::atomic<bool> have_end_watch{false};

// A forked child's only thread asks its kernel id again; its owner id and
// what it owns it keeps. Whoever waited for it in the parent (a joiner, a
// sleeper on its end mark) is not in the child: its record says so, so that
// a wait or a stop of it in the child joins it.
extern "C" void after_fork_in_child() {
  current_thread_id = 0;
  SystemThread* const self = calling_thread;
  if (self == nullptr) return;
  self->kernel_id.store(thread_id());
  const std::uint32_t joined = self->joined.load(std::memory_order_relaxed);
  if (joined == SystemThread::joining || joined == SystemThread::joining_awaited) {
    self->joined.store(SystemThread::not_joined, std::memory_order_relaxed);
  }
  self->end_awaited.store(0, std::memory_order_relaxed);
}

// Unloading the library (or the process's exit) takes the watch away, so
// that no thread that ends later calls into code that is gone.
__attribute__((destructor)) void forget_end_watch() {
  if (have_end_watch) (void)pthread_key_delete(end_watch_key);  // fails only for a key not made
  have_end_watch = false;
}

extern "C" void make_end_watch() {
  have_end_watch = pthread_key_create(&end_watch_key, &on_thread_end) == 0;
  // Fails only when memory runs out; the child would then go on with the
  // parent's kernel id for its thread, which only a stop of it reads.
  (void)pthread_atfork(nullptr, nullptr, &after_fork_in_child);
}

}  // namespace

bool watch_thread_end() {
  (void)pthread_once(&end_watch_once, &make_end_watch);
  // The value only has to be other than null; the destructor reads the
  // thread's own records.
  return have_end_watch && pthread_setspecific(end_watch_key, &owner_self) == 0;
}

}  // namespace linux_backend
}  // namespace rysystem
