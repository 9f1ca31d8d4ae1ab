#include "rycothread.h"

#include <memory>
#include <new>
#include <thread>

#include "rycothreadgroup.h"
#include "rycothreadrecord.h"
#include "vmbassertion.h"

namespace {

// The start routine of every system thread a RyCoThread starts.
rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE thread_entry(void* object) {
  if (VMB_REPORT_IF(object == nullptr)) return 0;
  static_cast<RyCoThread*>(object)->run();
  return 0;
}

// The record's handle lock: held for a few instructions, never across a wait,
// and only inside a stop hold, so that no stop leaves it taken.
class HandleLock {
 public:
  explicit HandleLock(RyCoThreadRecord* record) : record_(record) {
    while (record_->handle_lock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~HandleLock() { record_->handle_lock.clear(std::memory_order_release); }
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;

 private:
  RyCoThreadRecord* const record_;
};

// Another handle of the record's thread, for a caller that stops or waits
// for it while another thread may close the record's own; null when idle.
rysystem::Handle share_handle(RyCoThreadRecord* record) {
  HandleLock lock(record);
  return rysystem::duplicate_handle(record->handle.load(std::memory_order_relaxed));
}

// Puts `handle` in the record in place of the one it held, and returns that.
rysystem::Handle replace_handle(RyCoThreadRecord* record, rysystem::Handle handle) {
  HandleLock lock(record);
  return record->handle.exchange(handle, std::memory_order_acq_rel);
}

// The record lets go of `handle` if it still holds it; a start since may have
// replaced it.
void forget_handle(RyCoThreadRecord* record, rysystem::Handle handle) {
  rysystem::Handle forgotten = nullptr;
  {
    HandleLock lock(record);
    if (record->handle.load(std::memory_order_relaxed) == handle) {
      forgotten = record->handle.exchange(nullptr, std::memory_order_acq_rel);
    }
  }
  (void)rysystem::close_handle(forgotten);
}

// Whether the calling thread is the one that `record` holds as `handle`, or
// one that a start through the record under way created.
bool is_calling_thread_of(const RyCoThreadRecord* record, rysystem::Handle handle) {
  return record->starting.load(std::memory_order_acquire) != 0 ||
         (handle != nullptr && rysystem::is_calling_thread(handle));
}

// Lets `object` go of `record`; the last holder releases the handle and frees
// the record.
void release_record(RyCoThreadRecord* record, const RyCoThread* object) {
  if (record == nullptr) return;
  RyCoThread* expected = const_cast<RyCoThread*>(object);
  record->owner.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  if (record->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    (void)rysystem::close_handle(record->handle.exchange(nullptr, std::memory_order_acq_rel));
    RyCoGroupHold* hold = record->holds.load(std::memory_order_acquire);
    while (hold != nullptr) {
      RyCoGroupHold* const next = hold->next;
      delete hold;
      hold = next;
    }
    delete record;
  }
}

// start(). With `keep` set, also returns a handle of the new thread of the
// caller's own, to wait on and close; null when no thread was created. The
// record holds a second handle of it, made before the record shows it, so a
// later start through the record closes that one and never the caller's.
rysystem::Handle start_thread(RyCoThread& object, bool keep) {
  rysystem::StopHold stops_held;
  RyCoThreadRecord* const record = object.thread_record;
  if (VMB_REPORT_IF(record == nullptr)) return nullptr;
  RyCoThread* const owner = record->owner.load(std::memory_order_acquire);
  if (VMB_REPORT_IF(owner == nullptr)) return nullptr;
  record->starting.fetch_add(1, std::memory_order_acq_rel);
  const rysystem::Handle started = rysystem::create_thread(&thread_entry, owner);
  // Should the system refuse a second handle, the record holds none, as after
  // a refused start, and the caller still has the thread to wait for.
  const rysystem::Handle held =
      keep && started != nullptr ? rysystem::duplicate_handle(started) : started;
  (void)rysystem::close_handle(replace_handle(record, held));
  record->starting.fetch_sub(1, std::memory_order_acq_rel);
  return keep ? started : nullptr;
}

// The hold of `thread` in `record`, or null if it has none.
RyCoGroupHold* find_hold(RyCoThreadRecord* record, const RyCoThread* thread) {
  if (record == nullptr) return nullptr;
  for (RyCoGroupHold* hold = record->holds.load(std::memory_order_acquire); hold != nullptr;
       hold = hold->next) {
    if (hold->thread == thread) return hold;
  }
  return nullptr;
}

// The hold of `thread` in `record`, made if it has none. Throws
// std::bad_alloc, changing nothing, when it cannot be made.
RyCoGroupHold& hold_of(RyCoThreadRecord* record, const RyCoThread* thread) {
  if (RyCoGroupHold* const found = find_hold(record, thread)) return *found;
  auto* hold = new RyCoGroupHold(thread);
  hold->next = record->holds.load(std::memory_order_relaxed);
  while (!record->holds.compare_exchange_weak(hold->next, hold, std::memory_order_acq_rel)) {
  }
  return *hold;
}

}  // namespace

// Every operation holds stops for its own bookkeeping: a body stopped while it
// starts, stops or waits for another object, or copies or destroys one, is
// stopped once the operation is done. wait() lets a stop in while it blocks.

RyCoThread::RyCoThread() : thread_record(nullptr) {
  rysystem::StopHold stops_held;
  thread_record = new RyCoThreadRecord(this);
}

RyCoThread::RyCoThread(const RyCoThread& other) : thread_record(other.thread_record) {
  rysystem::StopHold stops_held;
  if (thread_record != nullptr) thread_record->holders.fetch_add(1, std::memory_order_relaxed);
}

RyCoThread& RyCoThread::operator=(const RyCoThread& other) {
  rysystem::StopHold stops_held;
  if (thread_record == other.thread_record) return *this;
  // The groups that hold this object keep holding it: its hold moves to the
  // record it uses from now on. Made first, so running out of memory changes
  // nothing.
  RyCoGroupHold* const held = find_hold(thread_record, this);
  if (held != nullptr && other.thread_record != nullptr) {
    const std::uint64_t groups = held->groups.load(std::memory_order_relaxed);
    if (groups != 0) {
      hold_of(other.thread_record, this).groups.fetch_add(groups, std::memory_order_relaxed);
      held->groups.store(0, std::memory_order_relaxed);
    }
  }
  if (other.thread_record != nullptr) {
    other.thread_record->holders.fetch_add(1, std::memory_order_relaxed);
  }
  release_record(thread_record, this);
  thread_record = other.thread_record;
  return *this;
}

// Destroying the object whose run() a thread still runs is reported: the
// body goes on with an object that is gone. A copy that shares the record
// runs no body of its own, and a body may destroy its own object on its way
// out. The look does not wait.
RyCoThread::~RyCoThread() {
  rysystem::StopHold stops_held;
  if (thread_record != nullptr && thread_record->owner.load(std::memory_order_acquire) == this) {
    const rysystem::Handle handle = share_handle(thread_record);
    (void)VMB_REPORT_IF(handle != nullptr && !rysystem::is_calling_thread(handle) &&
                        rysystem::thread_runs(handle));
    (void)rysystem::close_handle(handle);
  }
  release_record(thread_record, this);
  thread_record = nullptr;
}

void RyCoThread::start() { (void)start_thread(*this, /*keep=*/false); }

// How a stop reaches the body, holds off inside the toolkit's operations and
// gives up a stopped owner's mutexes is the system layer's (rysystem.h).
// The stop works on a handle of its own, so that another thread closing the
// record's handle meanwhile (stopping or starting the same object) cannot
// pull it away; once the thread has stopped, the record lets go of it unless
// a start has replaced it since.
void RyCoThread::stop() {
  rysystem::StopHold stops_held;
  if (VMB_REPORT_IF(thread_record == nullptr)) return;
  const rysystem::Handle handle = share_handle(thread_record);
  // A body stopping its own thread: reported, and the thread goes on, still
  // held, so that wait() still waits for it. Its start may not have stored
  // the handle yet.
  // The record keeps a thread that did not stop: one whose stopper, this
  // body, was itself stopped meanwhile (the thread still ends, and wait()
  // waits for it), or one the system would not stop.
  // What the stop ran into (a body that blocks the stop's signal, a program
  // that took the signal over, a sanitizer that holds it) is misuse to tell,
  // after the stop has done what it says.
  rysystem::StopTrouble trouble;
  if (!VMB_REPORT_IF(is_calling_thread_of(thread_record, handle)) && handle != nullptr &&
      rysystem::terminate_thread(handle, trouble)) {
    forget_handle(thread_record, handle);
  }
  (void)VMB_REPORT_IF(trouble.signal_blocked);
  (void)VMB_REPORT_IF(trouble.signal_taken);
  (void)VMB_REPORT_IF(trouble.waits_for_call);
  (void)VMB_REPORT_IF(trouble.runtime_in_program);
  (void)VMB_REPORT_IF(trouble.signal_queue_full);
  (void)VMB_REPORT_IF(trouble.proc_unreadable);
  // Linux: a stopped waiter's mutex stays locked; Windows: its condition variable still counts it.
  (void)VMB_REPORT_IF(trouble.cond_clean_up_unknown);
  (void)rysystem::close_handle(handle);
}

// The wait, too, is on a handle of its own, which the layer closes when the
// wait ends, also when a stop ends it.
void RyCoThread::wait() {
  rysystem::Handle handle = nullptr;
  {
    rysystem::StopHold stops_held;
    if (VMB_REPORT_IF(thread_record == nullptr)) return;
    handle = share_handle(thread_record);
  }
  if (handle != nullptr) (void)rysystem::wait_for_thread_and_close(handle);
}

// ---------------------------------------------------------------------------
// RyCoThreadGroup

namespace {

void take_hold(RyCoThread* thread) {
  if (thread == nullptr) return;
  // Every thread in a group has a hold: add_thread made it.
  if (RyCoGroupHold* const hold = find_hold(thread->thread_record, thread)) {
    hold->groups.fetch_add(1, std::memory_order_relaxed);
  }
}

// Lets go of one group's hold on `thread`; the last group deletes it.
void drop_hold(RyCoThread* thread) {
  if (thread == nullptr) return;
  RyCoGroupHold* const hold = find_hold(thread->thread_record, thread);
  if (hold == nullptr || hold->groups.fetch_sub(1, std::memory_order_acq_rel) == 1) delete thread;
}

}  // namespace

RyCoThreadGroup::RyCoThreadGroup() = default;

RyCoThreadGroup::RyCoThreadGroup(const RyCoThreadGroup& other) : thread_array(other.thread_array) {
  rysystem::StopHold stops_held;
  for (auto it = thread_array.begin(); it != thread_array.end(); ++it) take_hold(*it);
}

RyCoThreadGroup::~RyCoThreadGroup() {
  rysystem::StopHold stops_held;
  for (auto it = thread_array.begin(); it != thread_array.end(); ++it) {
    RyCoThread* const thread = *it;
    drop_hold(thread);
    *it = nullptr;
  }
}

RyCoThreadGroup& RyCoThreadGroup::operator=(const RyCoThreadGroup& other) {
  rysystem::StopHold stops_held;
  if (this == &other) return *this;
  // Both allocations come before any change: out of memory leaves the group
  // as it was.
  RyArray<RyCoThread*, RyAllocator<RyCoThread*>> dropped(thread_array);
  thread_array = other.thread_array;
  // Take the new holds before letting go of the old ones, so that a thread
  // held on both sides is never deleted in between.
  for (auto it = thread_array.begin(); it != thread_array.end(); ++it) take_hold(*it);
  for (auto it = dropped.begin(); it != dropped.end(); ++it) drop_hold(*it);
  return *this;
}

void RyCoThreadGroup::add_thread(RyCoThread* thread) {
  rysystem::StopHold stops_held;
  RyCoGroupHold* hold = nullptr;
  if (thread != nullptr && thread->thread_record != nullptr) {
    hold = &hold_of(thread->thread_record, thread);
  }
  thread_array.append(thread);
  if (hold != nullptr) hold->groups.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t RyCoThreadGroup::number_of_threads() const { return thread_array.size(); }

namespace {

// A handle of each system thread that one run started, one slot per member,
// null where it started none. All are closed when the run ends.
struct RunHandles {
  explicit RunHandles(std::uint64_t n) : handle(new (std::nothrow) rysystem::Handle[n]()), count(n) {}
  ~RunHandles() {
    for (std::uint64_t i = 0; handle != nullptr && i < count; ++i) {
      (void)rysystem::close_handle(handle[i]);
    }
  }
  const std::unique_ptr<rysystem::Handle[]> handle;
  const std::uint64_t count;
};

}  // namespace

// The run waits for the threads that its own starts created, through handles
// of its own, not through the members: members may share a thread record (an
// assigned thread shares its source's), and then one member's start displaces
// the thread that another's start created a moment before. The whole run
// holds stops: a body stopped while it runs a group is stopped once every
// thread the run started has ended.
void RyCoThreadGroup::run_all_and_wait() {
  rysystem::StopHold stops_held;
  if (thread_array.size() == 0) return;
  const RunHandles started(thread_array.size());
  if (started.handle == nullptr) return;  // out of memory: nothing is started
  std::uint64_t i = 0;
  for (auto it = thread_array.begin(); it != thread_array.end() && i < started.count; ++it, ++i) {
    if (*it != nullptr) started.handle[i] = start_thread(**it, /*keep=*/true);
  }
  i = 0;
  for (auto it = thread_array.begin(); it != thread_array.end() && i < started.count; ++it, ++i) {
    (void)rysystem::wait_for_thread(started.handle[i]);
  }
}
