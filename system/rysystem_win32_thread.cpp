// Windows backend of the system layer: threads, the forced stop and its
// holds, on the kernel's own thread services. See rysystem.h for the
// contract; the mutex is in rysystem_win32_mutex.cpp.
//
// A thread handle is a reference-counted record shared by the handle and the
// thread, around the kernel's thread handle; the thread starts in this
// file's own routine, which keeps the record in a thread-local slot and
// calls the caller's routine.
//
// The forced stop. TerminateThread ends a thread wherever it is and cannot be
// held off, so the stopper looks first: it suspends the target and reads
// what the target keeps in its record (its stop holds, whether it waits in a
// stop point) and where it was interrupted.
//  - Inside a stop hold, away from a stop point: the stopper marks the stop
//    pending and lets it run; the target ends itself at its outermost
//    allow_stops().
//  - Inside the system's or the C runtime's modules: the stopper lets it run
//    on and looks again a little later, until the grace time is up.
//  - Anywhere else, or past the grace time: TerminateThread, while it is
//    suspended. The stopper then does for it what it can no longer do: it
//    closes a handle that a stopped wait was to close and drops the thread's
//    reference to its record.
// The stopper lists the runtime's modules before it suspends anything, since
// a suspended thread may hold the loader's lock that listing takes, and it
// neither allocates nor takes a lock while the target is suspended. Stoppers
// suspend one thread at a time, process-wide, so that two threads that stop
// each other cannot suspend each other and both stay suspended.
#include <windows.h>

#include <atomic>
#include <new>
#include <type_traits>

#include "rysystem_win32.h"

namespace rysystem {
namespace win32_backend {

struct SystemThread : Object {
  SystemThread(ThreadRoutine r, void* p) : Object(Kind::thread), routine(r), parameter(p) {}

  ThreadRoutine routine;
  void* parameter;
  HANDLE handle = nullptr;
  std::atomic<LONG> references{2};  // the handle and the thread

  std::atomic<bool> stop_claimed{false};  // one stopper drives the stop

  // The thread's own; its stopper reads them while it is suspended.
  std::atomic<int> holds{1};  // a new thread begins inside the layer
  std::atomic<bool> pending{false};
  std::atomic<bool> at_stop_point{false};
  std::atomic<Handle> close_after_wait{nullptr};
};

namespace {

// The thread-local slot that holds the calling thread's record. Allocated by
// the first thread creation; until then no thread is the layer's.
std::atomic<DWORD> record_slot{TLS_OUT_OF_INDEXES};

bool have_record_slot() {
  if (record_slot.load(std::memory_order_acquire) != TLS_OUT_OF_INDEXES) return true;
  const DWORD slot = TlsAlloc();
  if (slot == TLS_OUT_OF_INDEXES) return false;
  DWORD expected = TLS_OUT_OF_INDEXES;
  if (!record_slot.compare_exchange_strong(expected, slot, std::memory_order_acq_rel)) {
    (void)TlsFree(slot);  // another thread allocated one first
  }
  return true;
}

}  // namespace

SystemThread* calling_thread() {
  const DWORD slot = record_slot.load(std::memory_order_acquire);
  if (slot == TLS_OUT_OF_INDEXES) return nullptr;
  // TlsGetValue keeps the caller's last error only when it succeeds.
  const DWORD error = GetLastError();
  auto* const thread = static_cast<SystemThread*>(TlsGetValue(slot));
  SetLastError(error);
  return thread;
}

StopPoint::StopPoint() : thread_(calling_thread()), active_(false) {
  active_ = thread_ != nullptr && thread_->holds.load(std::memory_order_relaxed) == 0;
  if (active_) thread_->at_stop_point.store(true, std::memory_order_seq_cst);
}

StopPoint::~StopPoint() {
  if (active_) thread_->at_stop_point.store(false, std::memory_order_seq_cst);
}

namespace {

SystemThread* as_thread(Handle handle) {
  auto* object = static_cast<Object*>(handle);
  return object != nullptr && object->kind == Kind::thread ? static_cast<SystemThread*>(object)
                                                           : nullptr;
}

void release_reference(SystemThread* thread) {
  if (thread->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    (void)CloseHandle(thread->handle);  // nothing is left to report to
    delete thread;
  }
}

// Threads are waited for as the toolkit waits for them everywhere: one handle,
// wait for all.
bool wait_thread(HANDLE thread, DWORD milliseconds) {
  HANDLE handles[1] = {thread};
  return WaitForMultipleObjects(1, handles, TRUE, milliseconds) == WAIT_OBJECT_0;
}

// The calling thread drops its reference to its own record, marked as
// holding stops for good, so that a stopper that looks from now on only
// waits for its end. The slot is cleared first: what still runs on the
// thread after this (its thread_local destructors, the thread-detach of
// every library) finds a thread that is not the layer's, never a record
// that may be freed. Should the slot not clear, the record is kept.
void let_go_of_record(SystemThread* self) {
  self->holds.store(1, std::memory_order_seq_cst);
  if (TlsSetValue(record_slot.load(std::memory_order_acquire), nullptr) == 0) return;
  release_reference(self);
}

// Ends the calling thread, whose stop was pending until now.
[[noreturn]] void end_self(SystemThread* self) {
  let_go_of_record(self);
  (void)TerminateThread(GetCurrentThread(), 0);
  ExitThread(0);  // only if the system refused to end the thread that asked
}

DWORD WINAPI thread_start(LPVOID parameter) {
  auto* const self = static_cast<SystemThread*>(parameter);
  (void)TlsSetValue(record_slot.load(std::memory_order_acquire), self);  // a slot of ours: cannot fail
  allow_stops();  // a stop sent during the start acts here, before the routine
  const DWORD result = self->routine(self->parameter);
  let_go_of_record(self);
  return result;
}

// Where the code of the system's and the C runtime's modules lies.
struct RuntimeCode {
  static constexpr int capacity = 8;
  std::uintptr_t begin[capacity] = {};
  std::uintptr_t end[capacity] = {};
  int count = 0;

  void list() {
    static const wchar_t* const names[] = {L"ntdll.dll",   L"kernel32.dll",    L"kernelbase.dll",
                                           L"msvcrt.dll",  L"ucrtbase.dll",    L"libstdc++-6.dll",
                                           L"libgcc_s_seh-1.dll", L"libwinpthread-1.dll"};
    for (const wchar_t* name : names) {
      const HMODULE module = GetModuleHandleW(name);
      if (module == nullptr || count == capacity) continue;
      const auto base = reinterpret_cast<std::uintptr_t>(module);
      const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
      const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<std::uintptr_t>(dos->e_lfanew));
      begin[count] = base;
      end[count] = base + nt->OptionalHeader.SizeOfImage;
      ++count;
    }
  }
  bool contains(std::uintptr_t address) const {
    for (int i = 0; i < count; ++i) {
      if (address >= begin[i] && address < end[i]) return true;
    }
    return false;
  }
};

// Waits for the end of a thread whose stop another stopper drives, or that
// ends itself at its own hold's end; gives up (false: the thread may still
// run) when the caller's own stop is pending, so that stoppers that stop
// each other both end.
bool await_stop(SystemThread* thread, const SystemThread* self) {
  while (!wait_thread(thread->handle, 1)) {
    if (self != nullptr && self->pending.load(std::memory_order_seq_cst)) return false;
  }
  return true;
}

long long counter_now() {
  LARGE_INTEGER now;
  (void)QueryPerformanceCounter(&now);  // cannot fail since Windows XP
  return now.QuadPart;
}

long long counter_frequency() {
  LARGE_INTEGER frequency;
  (void)QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

SRWLOCK suspension_lock = SRWLOCK_INIT;

// The target's state, read while it is suspended: what the stopper does next.
enum class Look { wait_for_end, look_again, terminated, failed };

Look look_at(SystemThread* thread, const RuntimeCode& runtime, bool grace_left) {
  AcquireSRWLockExclusive(&suspension_lock);
  Look next = Look::failed;
  if (SuspendThread(thread->handle) == static_cast<DWORD>(-1)) {
    next = Look::wait_for_end;
  } else {
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    // Also makes sure that the thread is really suspended before it is read.
    const bool located = GetThreadContext(thread->handle, &context) != 0;
    const bool at_stop_point = thread->at_stop_point.load(std::memory_order_seq_cst);
    if (!at_stop_point && thread->holds.load(std::memory_order_seq_cst) > 0) {
      thread->pending.store(true, std::memory_order_seq_cst);
      next = Look::wait_for_end;
    } else if (!at_stop_point && grace_left && (!located || runtime.contains(context.Rip))) {
      next = Look::look_again;
    } else if (TerminateThread(thread->handle, 0) != 0) {
      next = Look::terminated;
    }
    // Also after TerminateThread: where suspension is a wait of the thread's
    // own (under wine), the thread ends only once it is let go of.
    (void)ResumeThread(thread->handle);
  }
  ReleaseSRWLockExclusive(&suspension_lock);
  return next;
}

bool terminate(SystemThread* thread) {
  SystemThread* const self = calling_thread();
  if (thread == self) return false;
  if (wait_thread(thread->handle, 0)) return true;  // ended already: leave it alone
  if (thread->stop_claimed.exchange(true, std::memory_order_acq_rel)) return await_stop(thread, self);
  RuntimeCode runtime;
  runtime.list();
  const long long frequency = counter_frequency();
  const long long deadline = counter_now() + frequency * stop_grace_milliseconds / 1000;
  long long pause = 1;
  for (int looks = 0;; ++looks) {
    const bool grace_left = looks < stop_grace_looks || counter_now() < deadline;
    switch (look_at(thread, runtime, grace_left)) {
      case Look::wait_for_end:
        return await_stop(thread, self);
      case Look::look_again: {
        // Give the thread a moment to get out of the runtime: from 20
        // microseconds, doubling to a millisecond, since a resumed thread
        // may take a while to run again (under wine it is resumed through
        // the server), and a look at a thread that has not moved is wasted.
        const long long again = counter_now() + frequency / 50000 * pause;
        if (pause < 50) pause = pause * 2 > 50 ? 50 : pause * 2;
        while (counter_now() < again) {
          if (wait_thread(thread->handle, 0)) return true;
          YieldProcessor();
        }
        break;
      }
      case Look::terminated:
        if (!wait_thread(thread->handle, INFINITE)) return false;
        if (Handle const waited = thread->close_after_wait.exchange(nullptr)) {
          (void)close_handle(waited);
        }
        release_reference(thread);  // the thread's own, which it can no longer drop
        return true;
      case Look::failed:
        return false;
    }
  }
}

}  // namespace
}  // namespace win32_backend

using win32_backend::as_thread;
using win32_backend::calling_thread;
using win32_backend::end_self;
using win32_backend::have_record_slot;
using win32_backend::record_slot;
using win32_backend::release_reference;
using win32_backend::StopPoint;
using win32_backend::SystemThread;
using win32_backend::terminate;
using win32_backend::thread_start;
using win32_backend::wait_thread;

void hold_stops() {
  if (SystemThread* const self = calling_thread()) {
    self->holds.store(self->holds.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
  }
}

void allow_stops() {
  SystemThread* const self = calling_thread();
  if (self == nullptr) return;
  const int left = self->holds.load(std::memory_order_relaxed) - 1;
  self->holds.store(left, std::memory_order_seq_cst);
  if (left == 0 && self->pending.load(std::memory_order_seq_cst)) end_self(self);
}

int let_stops_in() {
  SystemThread* const self = calling_thread();
  if (self == nullptr) return 0;
  const int opened = self->holds.load(std::memory_order_relaxed);
  self->holds.store(0, std::memory_order_seq_cst);
  if (self->pending.load(std::memory_order_seq_cst)) end_self(self);
  return opened;
}

void stops_let_in_end(int opened) {
  if (SystemThread* const self = calling_thread()) self->holds.store(opened, std::memory_order_seq_cst);
}

Handle create_thread(ThreadRoutine routine, void* parameter) {
  static_assert(std::is_same<ThreadRoutine, LPTHREAD_START_ROUTINE>::value,
                "a start routine is DWORD WINAPI routine(LPVOID)");
  if (routine == nullptr) return nullptr;
  StopHold hold;
  if (!have_record_slot()) return nullptr;
  auto* thread = new (std::nothrow) SystemThread(routine, parameter);
  if (thread == nullptr) return nullptr;
  // Default security and stack size, creation flags 0: the thread runs at once.
  thread->handle = CreateThread(nullptr, 0, &thread_start, thread, 0, nullptr);
  if (thread->handle == nullptr) {
    delete thread;
    return nullptr;
  }
  return thread;
}

bool wait_for_thread(Handle handle) {
  SystemThread* const thread = as_thread(handle);
  if (thread == nullptr) return false;
  StopPoint stop_point;
  return wait_thread(thread->handle, INFINITE);
}

// The handle is the calling thread's to close from the moment of the call:
// a stop in the wait leaves its closing to the stopper.
bool wait_for_thread_and_close(Handle handle) {
  SystemThread* const thread = as_thread(handle);
  if (thread == nullptr) return false;
  SystemThread* const self = calling_thread();
  if (self != nullptr) self->close_after_wait.store(handle, std::memory_order_seq_cst);
  bool ended = false;
  {
    StopPoint stop_point;
    ended = wait_thread(thread->handle, INFINITE);
  }
  StopHold hold;
  if (self != nullptr) self->close_after_wait.store(nullptr, std::memory_order_seq_cst);
  release_reference(thread);
  return ended;
}

bool terminate_thread(Handle handle) {
  SystemThread* const thread = as_thread(handle);
  if (thread == nullptr) return false;
  StopHold hold;
  return terminate(thread);
}

bool is_calling_thread(Handle handle) {
  const SystemThread* const thread = as_thread(handle);
  return thread != nullptr && thread == calling_thread();
}

Handle duplicate_handle(Handle handle) {
  SystemThread* const thread = as_thread(handle);
  if (thread == nullptr) return nullptr;
  thread->references.fetch_add(1, std::memory_order_relaxed);
  return thread;
}

bool close_handle(Handle handle) {
  StopHold hold;
  SystemThread* const thread = as_thread(handle);
  if (thread == nullptr) return win32_backend::close_mutex(handle);
  release_reference(thread);
  return true;
}

}  // namespace rysystem
