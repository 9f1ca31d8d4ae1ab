// Windows backend of the system layer: threads, the forced stop and its
// holds, on the kernel's own thread services. See rysystem.h for the
// contract; the mutex is in mutex.cpp.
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
//  - Inside the system's or the C runtime's modules (or in code of no
//    module, which under wine is the system's own side): the stopper finds
//    on the target's stack the return address by which it goes back to its
//    own code and replaces it with the layer's way out, which ends the
//    thread there, outside the runtime and holding none of its locks. It
//    lets the thread run on and looks again a little later, until the grace
//    (see terminate) is up.
//  - Owning the loader's lock (a library's initialiser, say): as inside the
//    runtime, without the way out, which the thread's own code there may
//    take before it leaves the loader.
//  - Anywhere else, or past the grace: TerminateThread, while it is
//    suspended. The stopper then does for it what it can no longer do: it
//    closes a handle that a stopped wait was to close and drops the thread's
//    reference to its record.
// The stopper has the runtime's modules listed before it suspends anything
// (a list shared by all stoppers, listed again when the loader reports a
// change), since a suspended thread may hold the loader's lock that listing
// takes, and it neither allocates nor takes a lock while the target is
// suspended. Two threads that stop each other must not suspend each other
// and both stay suspended: a stopper marks itself as looking and backs off
// from a target that is looking too (look_at), with no lock shared by all
// stoppers.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

#include "win32/backend.h"

namespace rysystem {
namespace win32_backend {

struct SystemThread : Object {
  SystemThread(ThreadRoutine r, void* p) : Object(Kind::thread), routine(r), parameter(p) {}

  ThreadRoutine routine;
  void* parameter;
  HANDLE handle = nullptr;
  std::atomic<DWORD> id{0};  // the kernel's, once the thread runs
  std::atomic<LONG> references{2};  // the handle and the thread

  std::atomic<bool> stop_claimed{false};  // one stopper drives the stop

  // The thread's own; its stopper reads them while it is suspended.
  std::atomic<int> holds{1};  // a new thread begins inside the layer
  std::atomic<bool> pending{false};
  std::atomic<bool> at_stop_point{false};
  std::atomic<Handle> close_after_wait{nullptr};

  // The stopper's: the ways out of the runtime it redirected, each the stack
  // slot and the return address it held.
  static constexpr int ways_out = 8;
  std::atomic<std::uintptr_t> redirected_slot[ways_out] = {};
  std::atomic<std::uintptr_t> redirected_to[ways_out] = {};

  // Set while this thread, as a stopper, looks at another.
  std::atomic<bool> looking{false};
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
  self->id.store(GetCurrentThreadId(), std::memory_order_release);
  (void)TlsSetValue(record_slot.load(std::memory_order_acquire), self);  // a slot of ours: cannot fail
  allow_stops();  // a stop sent during the start acts here, before the routine
  const DWORD result = self->routine(self->parameter);
  let_go_of_record(self);
  return result;
}

// The address of one of ntdll's exports, null where there is none (the
// loader's notifications are ntdll's own, with no kernel32 counterpart).
void* system_export(const char* name) {
  const HMODULE module = GetModuleHandleW(L"ntdll.dll");
  return module != nullptr ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

// Where the code of the system's and the C runtime's modules lies.
struct RuntimeCode {
  static constexpr int capacity = 8;
  std::uintptr_t begin[capacity] = {};
  std::uintptr_t end[capacity] = {};
  int count = 0;
  // ntdll's code, where a thread in a system call is found.
  std::uintptr_t system_begin = 0;
  std::uintptr_t system_end = 0;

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
      if (count == 0 && name == names[0]) {
        system_begin = begin[0];
        system_end = end[0];
      }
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

// The runtime's code as every stopper sees it: listed once, and again only
// after the loader has reported a library loaded or unloaded since. Listing
// takes the loader's lock, under which the loader searches the disk for
// each name that is not loaded; listed for every stop, it kept the stoppers
// waiting for one another there. Where the loader cannot report (no such
// service), every stop lists for itself. The shared copy is a sequence
// lock's: a stopper that finds it being written, or out of date, lists for
// itself and shares what it listed unless another stopper is writing.
using DllNotification = void(CALLBACK*)(ULONG reason, const void* data, void* context);
using RegisterDllNotification = LONG(NTAPI*)(ULONG flags, DllNotification notification, void* context,
                                             void** cookie);
using UnregisterDllNotification = LONG(NTAPI*)(void* cookie);

std::atomic<unsigned long> module_changes{0};

void CALLBACK count_module_change(ULONG, const void*, void*) {
  module_changes.fetch_add(1, std::memory_order_acq_rel);
}

class SharedRuntimeCode {
 public:
  SharedRuntimeCode() = default;
  SharedRuntimeCode(const SharedRuntimeCode&) = delete;
  SharedRuntimeCode& operator=(const SharedRuntimeCode&) = delete;
  // The notification goes with the module that holds its code; a stop that
  // still runs then (on another thread, at the process's exit) lists for
  // itself.
  ~SharedRuntimeCode() {
    watch_.store(unwatchable, std::memory_order_release);
    void* const cookie = cookie_.exchange(nullptr, std::memory_order_acq_rel);
    if (cookie == nullptr) return;
    const auto unregister =
        reinterpret_cast<UnregisterDllNotification>(system_export("LdrUnregisterDllNotification"));
    if (unregister != nullptr) (void)unregister(cookie);
  }

  void get(RuntimeCode& code) {
    if (!watched()) {
      code.list();
      return;
    }
    const unsigned long changes = module_changes.load(std::memory_order_acquire);
    const unsigned before = sequence_.load(std::memory_order_acquire);
    if ((before & 1) == 0 && listed_at_.load(std::memory_order_relaxed) == changes) {
      code.count = count_.load(std::memory_order_relaxed);
      for (int i = 0; i < RuntimeCode::capacity; ++i) {
        code.begin[i] = begin_[i].load(std::memory_order_relaxed);
        code.end[i] = end_[i].load(std::memory_order_relaxed);
      }
      code.system_begin = system_begin_.load(std::memory_order_relaxed);
      code.system_end = system_end_.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence_.load(std::memory_order_relaxed) == before) return;
      code = RuntimeCode{};
    }
    code.list();
    unsigned current = sequence_.load(std::memory_order_relaxed);
    if ((current & 1) != 0 || !sequence_.compare_exchange_strong(current, current + 1, std::memory_order_acq_rel)) {
      return;  // another stopper is sharing its list
    }
    std::atomic_thread_fence(std::memory_order_release);
    count_.store(code.count, std::memory_order_relaxed);
    for (int i = 0; i < RuntimeCode::capacity; ++i) {
      begin_[i].store(code.begin[i], std::memory_order_relaxed);
      end_[i].store(code.end[i], std::memory_order_relaxed);
    }
    system_begin_.store(code.system_begin, std::memory_order_relaxed);
    system_end_.store(code.system_end, std::memory_order_relaxed);
    // Listed as of `changes`: a change during the listing makes it out of date.
    listed_at_.store(changes, std::memory_order_relaxed);
    sequence_.store(current + 2, std::memory_order_release);
  }

 private:
  // Asks the loader, once, to report changes; true once it does.
  bool watched() {
    int state = watch_.load(std::memory_order_acquire);
    if (state == unwatched && watch_.compare_exchange_strong(state, registering, std::memory_order_acq_rel)) {
      const auto register_notification =
          reinterpret_cast<RegisterDllNotification>(system_export("LdrRegisterDllNotification"));
      void* cookie = nullptr;
      const bool registered = register_notification != nullptr &&
                              register_notification(0, &count_module_change, nullptr, &cookie) >= 0 &&
                              cookie != nullptr;
      cookie_.store(registered ? cookie : nullptr, std::memory_order_release);
      state = registered ? watching : unwatchable;
      watch_.store(state, std::memory_order_release);
    }
    return state == watching;
  }

  static constexpr int unwatched = 0;
  static constexpr int registering = 1;
  static constexpr int watching = 2;
  static constexpr int unwatchable = 3;
  std::atomic<int> watch_{unwatched};
  std::atomic<void*> cookie_{nullptr};
  std::atomic<unsigned> sequence_{0};  // odd while a stopper writes the copy
  std::atomic<unsigned long> listed_at_{~0ul};  // module_changes when listed
  std::atomic<int> count_{0};
  std::atomic<std::uintptr_t> begin_[RuntimeCode::capacity] = {};
  std::atomic<std::uintptr_t> end_[RuntimeCode::capacity] = {};
  std::atomic<std::uintptr_t> system_begin_{0};
  std::atomic<std::uintptr_t> system_end_{0};
};

SharedRuntimeCode shared_runtime_code;

// What the memory at an address is, as far as the stop cares, with the
// region it lies in.
struct Region {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool code = false;   // committed, executable, part of a module's image
};

bool query(std::uintptr_t address, Region& region) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) != sizeof info) return false;
  region.begin = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
  region.end = region.begin + info.RegionSize;
  constexpr DWORD executable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  region.code = info.State == MEM_COMMIT && info.Type == MEM_IMAGE && (info.Protect & executable) != 0;
  return info.State == MEM_COMMIT;
}

// Whether the thread's own code is at `address`: the code of a module that
// is not the runtime's. Code in no module's image (under wine, the system's
// own side, which a thread in a system call may be found in) counts as the
// runtime's.
bool in_own_code(std::uintptr_t address, const RuntimeCode& runtime) {
  if (runtime.contains(address)) return false;
  Region region;
  return query(address, region) && region.code;
}

// Whether the instruction that ends just before `address` is a call, so that
// `address` is where a call returns to. `region` is the code around it.
bool follows_a_call(std::uintptr_t address, const Region& region) {
  if (address < region.begin + 7) return false;
  const auto* at = reinterpret_cast<const unsigned char*>(address);
  const auto modrm_call = [](unsigned char modrm, unsigned char mod) {
    return (modrm & 0xf8) == (0x10 | mod);  // call with /2
  };
  return at[-5] == 0xe8 ||                                        // call rel32
         (at[-6] == 0xff && at[-5] == 0x15) ||                    // call [rip + disp32]
         (at[-2] == 0xff && modrm_call(at[-1], 0xc0)) ||          // call register
         (at[-3] == 0xff && modrm_call(at[-2], 0x40)) ||          // call [register + disp8]
         (at[-6] == 0xff && modrm_call(at[-5], 0x80)) ||          // call [register + disp32]
         (at[-3] == 0xff && modrm_call(at[-2], 0x00) && at[-2] != 0x15) ||  // call [register + index]
         ((at[-3] & 0xf0) == 0x40 && at[-2] == 0xff && modrm_call(at[-1], 0xc0)) ||
         ((at[-4] & 0xf0) == 0x40 && at[-3] == 0xff && modrm_call(at[-2], 0x40)) ||
         ((at[-7] & 0xf0) == 0x40 && at[-6] == 0xff && modrm_call(at[-5], 0x80));
}

// Whether thread `id` owns the loader's lock: it runs a library's
// initialiser or thread-attach and detach callbacks (whose code is its own,
// but which the loader runs with its lock held), or is inside the loader.
// Read from the process's environment block, where the lock lies (the
// thread's environment block, at gs, names it at offset 0x60).
bool owns_loader_lock(DWORD id) {
  const unsigned char* environment = nullptr;
  asm("movq %%gs:0x60, %0" : "=r"(environment));
  constexpr std::size_t loader_lock_offset = 0x110;  // PEB.LoaderLock on 64-bit Windows
  const auto* const lock = *reinterpret_cast<const RTL_CRITICAL_SECTION* const*>(environment + loader_lock_offset);
  return id != 0 && lock != nullptr && reinterpret_cast<std::uintptr_t>(lock->OwningThread) == id;
}

// Whether the thread is in a system call at `address`: just after the
// syscall instruction of one of ntdll's system-call stubs.
bool in_system_call(std::uintptr_t address, const RuntimeCode& runtime) {
  if (address < runtime.system_begin + 2 || address >= runtime.system_end) return false;
  const auto* at = reinterpret_cast<const unsigned char*>(address);
  return at[-2] == 0x0f && at[-1] == 0x05;
}

}  // namespace
}  // namespace win32_backend
}  // namespace rysystem

// The way out of the runtime. A thread found inside the runtime has the
// return address by which it goes back to its own code replaced by this
// stub's. The stub keeps the return value's registers, asks the layer what
// to do with the address of the slot it came through, and either never
// returns (the thread ends there, out of the runtime, holding none of its
// locks) or goes on to the original return address as if nothing had
// happened. It is entered by a return, so the stack is as the caller left it
// after the call: the slot itself holds the address to go on to.
extern "C" std::uintptr_t rysystem_win32_left_the_runtime(std::uintptr_t slot);
extern "C" void rysystem_win32_way_out();
asm(R"(
  .text
  .p2align 4
  .globl rysystem_win32_way_out
rysystem_win32_way_out:
  sub $8, %rsp
  push %rbx
  push %rax
  push %rdx
  mov %rsp, %rbx
  and $-16, %rsp
  sub $64, %rsp
  movdqu %xmm0, 32(%rsp)
  lea 24(%rbx), %rcx
  call rysystem_win32_left_the_runtime
  movdqu 32(%rsp), %xmm0
  mov %rax, 24(%rbx)
  mov %rbx, %rsp
  pop %rdx
  pop %rax
  pop %rbx
  ret
)");

namespace rysystem {
namespace win32_backend {
namespace {

const std::uintptr_t way_out = reinterpret_cast<std::uintptr_t>(&rysystem_win32_way_out);

// Replaces the first return address into the thread's own code found on its
// stack above `context`'s stack pointer by the way out, remembering what it
// held. The first one found is the innermost: the one by which the runtime
// returns to the thread's code, or a stale one in the runtime's frames
// below it, which no return reads. True when one is (or was already) the
// way out. The target is suspended: this neither allocates nor locks.
bool redirect_way_out(SystemThread* thread, const CONTEXT& context, const RuntimeCode& runtime) {
  Region stack;
  if (!query(context.Rsp, stack)) return false;
  const std::uintptr_t from = context.Rsp & ~std::uintptr_t{7};
  const std::uintptr_t to = stack.end - from > 65536 ? from + 65536 : stack.end;
  Region known;  // the last region asked about
  int queries = 0;
  for (std::uintptr_t slot = from; slot + 8 <= to; slot += 8) {
    const std::uintptr_t value = *reinterpret_cast<const std::uintptr_t*>(slot);
    if (value == way_out) return true;
    if (value < 0x10000 || (value >= stack.begin && value < stack.end) || runtime.contains(value)) continue;
    if (value < known.begin || value >= known.end) {
      if (++queries > 256 || !query(value, known)) {
        known = Region{};
        if (queries > 256) return false;
        continue;
      }
    }
    if (!known.code || !follows_a_call(value, known)) continue;
    for (int i = 0; i < SystemThread::ways_out; ++i) {
      if (thread->redirected_slot[i].load(std::memory_order_relaxed) != 0) continue;
      thread->redirected_to[i].store(value, std::memory_order_relaxed);
      thread->redirected_slot[i].store(slot, std::memory_order_seq_cst);
      *reinterpret_cast<std::uintptr_t*>(slot) = way_out;
      return true;
    }
    return false;
  }
  return false;
}

// Waits for the end of a thread whose stop another stopper drives, or that
// ends itself at its own hold's end; gives up (false: the thread may still
// run) when the caller's own stop is pending, so that stoppers that stop
// each other both end. The caller's own stop is checked every few
// milliseconds: every wait that times out is a call to wine's server, which
// the stops and their targets share.
bool await_stop(SystemThread* thread, const SystemThread* self) {
  DWORD milliseconds = 1;
  while (!wait_thread(thread->handle, milliseconds)) {
    if (self != nullptr && self->pending.load(std::memory_order_seq_cst)) return false;
    if (milliseconds < 8) milliseconds *= 2;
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

// What one look saw, and what the stopper does next.
enum class Look { wait_for_end, look_again, busy, refused, terminated, failed };

struct Seen {
  std::uintptr_t place = 0;
  bool in_system_call = false;
  bool way_out_redirected = false;
  // Set by the stopper: a thread found at this place again is asleep there,
  // and is ended.
  std::uintptr_t asleep_at = 0;
};

// One look: the target suspended, read, and let go of. A stopper that is
// itself a layer thread says so in its record first, and does not suspend
// a target that says the same: of threads that look at each other, in a
// ring of any length, one at least sees the next one's mark and backs off
// (busy), so no two ever hold each other suspended. A thread that is looking
// is never suspended by another stopper, so none is left suspended by a
// stopper that is itself held suspended.
Look look_at(SystemThread* thread, SystemThread* self, const RuntimeCode& runtime, bool grace_left,
             Seen& seen) {
  if (self != nullptr) {
    self->looking.store(true, std::memory_order_seq_cst);
    if (thread->looking.load(std::memory_order_seq_cst)) {
      self->looking.store(false, std::memory_order_seq_cst);
      return Look::busy;
    }
  }
  Look next = Look::failed;
  if (SuspendThread(thread->handle) == static_cast<DWORD>(-1)) {
    // The system refuses a thread that is on its way out, and under load
    // wine refuses a live one now and then (access denied, many threads
    // suspending and resuming at once): look again, until it has ended.
    next = Look::refused;
  } else {
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    // Also makes sure that the thread is really suspended before it is read.
    const bool located = GetThreadContext(thread->handle, &context) != 0;
    const bool at_stop_point = thread->at_stop_point.load(std::memory_order_seq_cst);
    // A thread that owns the loader's lock takes it along from its own code
    // too: it is given the grace, and no way out there.
    const bool in_loader = owns_loader_lock(thread->id.load(std::memory_order_acquire));
    if (!at_stop_point && thread->holds.load(std::memory_order_seq_cst) > 0) {
      thread->pending.store(true, std::memory_order_seq_cst);
      next = Look::wait_for_end;
    } else if (!at_stop_point && grace_left && (!located || in_loader || !in_own_code(context.Rip, runtime)) &&
               !(located && !in_loader && seen.asleep_at != 0 && context.Rip == seen.asleep_at)) {
      if (located) {
        seen.place = context.Rip;
        seen.in_system_call = in_system_call(context.Rip, runtime);
        seen.way_out_redirected =
            (!in_loader && redirect_way_out(thread, context, runtime)) || seen.way_out_redirected;
      }
      next = Look::look_again;
    } else if (TerminateThread(thread->handle, 0) != 0) {
      next = Look::terminated;
    }
    // Also after TerminateThread: where suspension is a wait of the thread's
    // own (under wine), the thread ends only once it is let go of.
    if (ResumeThread(thread->handle) == static_cast<DWORD>(-1) && next == Look::look_again) {
      next = Look::failed;
    }
  }
  if (self != nullptr) self->looking.store(false, std::memory_order_seq_cst);
  return next;
}

// The stop's grace inside the runtime ends once the time is up and the thread
// has either been found there at stop_grace_looks different places, or has
// not moved from one place for stop_grace_looks looks. A thread that moves
// gets many chances to be found outside and leaves by the way out as soon as
// it returns to its own code. A thread asleep is not given the time: one
// found in one system call with its way out redirected for a few looks and
// about a millisecond (a thread that moved would have left by the way out)
// is ended then, once a read or a write it may be asleep in was cancelled.
bool terminate(SystemThread* thread) {
  SystemThread* const self = calling_thread();
  if (thread == self) return false;
  if (wait_thread(thread->handle, 0)) return true;  // ended already: leave it alone
  if (thread->stop_claimed.exchange(true, std::memory_order_acq_rel)) return await_stop(thread, self);
  RuntimeCode runtime;
  shared_runtime_code.get(runtime);
  const long long frequency = counter_frequency();
  const long long deadline = counter_now() + frequency * stop_grace_milliseconds / 1000;
  // A thread found in a system call with its way out in place is let run a
  // millisecond before the next look, time enough to have had the processor
  // and returned from a call that was not asleep (a look that comes before
  // the resumed thread has run finds it where it was). Found at one place in
  // a system call at two looks a millisecond apart, it is asleep, and is
  // ended at the next look if it is there still.
  constexpr int repeats_to_call_it_asleep = 1;
  const long long time_to_call_it_asleep = frequency / 1000;
  constexpr long long asleep_pause = 50;  // a millisecond
  int places = 0;
  int same_place = 0;
  long long at_place_since = 0;
  Seen seen;
  std::uintptr_t last_place = 0;
  long long pause = 1;  // in 20-microsecond steps
  bool grace_left = true;
  int refusals = 0;
  bool io_cancelled = false;
  for (;;) {
    const bool asleep = grace_left && same_place >= repeats_to_call_it_asleep && seen.in_system_call &&
                        seen.way_out_redirected && counter_now() - at_place_since >= time_to_call_it_asleep;
    seen.asleep_at = asleep ? last_place : 0;
    if (asleep && !io_cancelled) {
      // Asleep in a read or a write (a pipe's, say) that the runtime holds
      // a lock of its own across: cancelled, the call returns, the runtime
      // lets its lock go, and the thread leaves by its way out. Only the
      // first time; the system says there was nothing to cancel when the
      // thread waits for anything else.
      io_cancelled = true;
      if (CancelSynchronousIo(thread->handle) != 0) {
        same_place = 0;
        at_place_since = counter_now();
        seen.asleep_at = 0;
        continue;
      }
    }
    if (grace_left && counter_now() >= deadline &&
        (places >= stop_grace_looks || same_place >= stop_grace_looks)) {
      grace_left = false;
    }
    const Look next = look_at(thread, self, runtime, grace_left, seen);
    switch (next) {
      case Look::wait_for_end:
        return await_stop(thread, self);
      case Look::refused:
        if (++refusals > 10000) return false;  // neither suspended nor ending: not stopped
        [[fallthrough]];
      case Look::busy:
      case Look::look_again: {
        if (next == Look::look_again) {
          if (seen.place != last_place) {
            ++places;
            same_place = 0;
            at_place_since = counter_now();
            pause = 1;
          } else {
            ++same_place;
            if (pause < 50) pause = pause * 2 > 50 ? 50 : pause * 2;
          }
          last_place = seen.place;
          if (seen.in_system_call && seen.way_out_redirected) pause = asleep_pause;
        }
        // Give the thread a moment to get out of the runtime: from 20
        // microseconds, doubling to a millisecond while it stays at one
        // place, since a resumed thread may take a while to run again
        // (under wine it is resumed through the server), and a look at a
        // thread that has not moved is wasted. The stopper yields the
        // processor meanwhile, and asks whether the thread has ended every
        // 200 microseconds only, since every ask is a call to wine's server.
        const long long step = frequency / 50000;
        const long long again = counter_now() + step * (next == Look::look_again ? pause : 1);
        for (long long ask = counter_now() + 10 * step;;) {
          if (thread->pending.load(std::memory_order_seq_cst)) return await_stop(thread, self);
          const long long now = counter_now();
          if (now >= again || now >= ask) {
            if (wait_thread(thread->handle, 0)) return true;
            if (now >= again) break;
            ask = now + 10 * step;
          }
          (void)SwitchToThread();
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

// Nothing here can trouble a stop as a signal can on POSIX systems.
bool terminate_thread(Handle handle, StopTrouble&) { return terminate_thread(handle); }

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

bool thread_runs(Handle handle) {
  const SystemThread* const thread = as_thread(handle);
  if (thread == nullptr) return false;
  HANDLE handles[1] = {thread->handle};
  return WaitForMultipleObjects(1, handles, TRUE, 0) == WAIT_TIMEOUT;
}

}  // namespace rysystem

// Where a thread found inside the runtime comes back to its own code, by the
// return address its stopper replaced (see redirect_way_out): it is out of
// the runtime there and holds none of the runtime's locks, so its stop acts,
// unless it is inside a hold by now (code of its own that the runtime called
// back), whose end then ends it. Returns where the thread goes on otherwise.
extern "C" std::uintptr_t rysystem_win32_left_the_runtime(std::uintptr_t slot) {
  using rysystem::win32_backend::SystemThread;
  SystemThread* const self = rysystem::win32_backend::calling_thread();
  std::uintptr_t original = 0;
  if (self != nullptr) {
    for (int i = 0; i < SystemThread::ways_out; ++i) {
      if (self->redirected_slot[i].load(std::memory_order_seq_cst) != slot) continue;
      original = self->redirected_to[i].load(std::memory_order_relaxed);
      self->redirected_slot[i].store(0, std::memory_order_seq_cst);
      break;
    }
    if (self->holds.load(std::memory_order_relaxed) == 0) rysystem::win32_backend::end_self(self);
    self->pending.store(true, std::memory_order_seq_cst);
  }
  if (original == 0) {
    // Nowhere to go on to: a slot the layer never redirected.
    (void)TerminateThread(GetCurrentThread(), 0);
    ExitThread(0);
  }
  return original;
}
