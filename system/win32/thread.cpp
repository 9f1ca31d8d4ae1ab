// Windows backend of the system layer: threads and their stop holds, on the
// kernel's own thread services. See rysystem.h for the contract; the mutex
// is in mutex.cpp, the forced stop in stopper.cpp.
//
// A thread handle is a reference-counted record shared by the handle and the
// thread, around the kernel's thread handle; the thread starts in this
// file's own routine, which keeps the record in a thread-local slot and
// calls the caller's routine.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

#include "win32/backend.h"
#include "win32/program_runtime.h"
#include "win32/stopper.h"
#include "win32/thread_record.h"

namespace rysystem {
namespace win32_backend {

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
  active_ = thread_ != nullptr && thread_->holds.count.load(std::memory_order_relaxed) == 0;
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

}  // namespace

void release_reference(SystemThread* thread) {
  if (thread->references.release()) {
    (void)CloseHandle(thread->handle);  // nothing is left to report to
    delete thread;
  }
}

bool wait_thread(HANDLE thread, DWORD milliseconds) {
  HANDLE handles[1] = {thread};
  return WaitForMultipleObjects(1, handles, TRUE, milliseconds) == WAIT_OBJECT_0;
}

namespace {

// The calling thread drops its reference to its own record, marked as
// holding stops for good, so that a stopper that looks from now on only
// waits for its end. The slot is cleared first: what still runs on the
// thread after this (its thread_local destructors, the thread-detach of
// every library) finds a thread that is not the layer's, never a record
// that may be freed. Should the slot not clear, the record is kept.
void let_go_of_record(SystemThread* self) {
  self->holds.hold_for_good();
  if (TlsSetValue(record_slot.load(std::memory_order_acquire), nullptr) == 0) return;
  release_reference(self);
}

}  // namespace

[[noreturn]] void end_self(SystemThread* self) {
  let_go_of_record(self);
  (void)TerminateThread(GetCurrentThread(), 0);
  ExitThread(0);  // only if the system refused to end the thread that asked
}

namespace {

DWORD WINAPI thread_start(LPVOID parameter) {
  auto* const self = static_cast<SystemThread*>(parameter);
  self->id.store(GetCurrentThreadId(), std::memory_order_release);
  (void)TlsSetValue(record_slot.load(std::memory_order_acquire), self);  // a slot of ours: cannot fail
  allow_stops();  // a stop sent during the start acts here, before the routine
  const DWORD result = self->routine(self->parameter);
  let_go_of_record(self);
  return result;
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
  if (SystemThread* const self = calling_thread()) self->holds.hold();
}

void allow_stops() {
  SystemThread* const self = calling_thread();
  if (self == nullptr) return;
  if (self->holds.allow()) end_self(self);
}

int let_stops_in() {
  SystemThread* const self = calling_thread();
  if (self == nullptr) return 0;
  const int opened = self->holds.let_in();
  if (self->holds.stop_pending()) end_self(self);
  return opened;
}

void stops_let_in_end(int opened) {
  if (SystemThread* const self = calling_thread()) self->holds.let_in_end(opened);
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

namespace {

bool stop_thread(Handle handle, bool* ended_in_cond_wait) {
  SystemThread* const thread = as_thread(handle);
  if (thread == nullptr) return false;
  StopHold hold;
  return terminate(thread, ended_in_cond_wait);
}

}  // namespace

// Nothing here can trouble a stop as a signal can on POSIX systems; what
// is told is that runtime code linked into the program cannot be found
// (program_runtime.cpp), by the process's first stop only, and, by every
// stop that does it, that the thread was ended inside winpthreads'
// condition-variable wait linked into the program: the condition variable
// still counts it as a waiter (docs/stop.md).
bool terminate_thread(Handle handle, StopTrouble& trouble) {
  bool ended_in_cond_wait = false;
  const bool stopped = stop_thread(handle, &ended_in_cond_wait);
  if (ended_in_cond_wait) trouble.cond_clean_up_unknown = true;
  static std::atomic<bool> told_runtime_in_program{false};
  if (win32_backend::program_runtime().cannot_tell && !told_runtime_in_program.exchange(true)) {
    trouble.runtime_in_program = true;
  }
  return stopped;
}

bool terminate_thread(Handle handle) { return stop_thread(handle, nullptr); }

bool is_calling_thread(Handle handle) {
  const SystemThread* const thread = as_thread(handle);
  return thread != nullptr && thread == calling_thread();
}

Handle duplicate_handle(Handle handle) {
  SystemThread* const thread = as_thread(handle);
  if (thread == nullptr) return nullptr;
  thread->references.add();
  return thread;
}

bool close_handle(Handle handle) {
  StopHold hold;
  SystemThread* const thread = as_thread(handle);
  if (thread == nullptr) return win32_backend::close_mutex(handle);
  release_reference(thread);
  return true;
}

bool thread_runs(Handle handle) {
  const SystemThread* const thread = as_thread(handle);
  if (thread == nullptr) return false;
  HANDLE handles[1] = {thread->handle};
  return WaitForMultipleObjects(1, handles, TRUE, 0) == WAIT_TIMEOUT;
}

}  // namespace rysystem
