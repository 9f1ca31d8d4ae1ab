// Windows backend of the system layer: the way out of the runtime, the
// return redirection by which a thread found inside the runtime ends as it
// comes back to its own code.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "win32/runtime_code.h"
#include "win32/thread_record.h"
#include "win32/way_out.h"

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

}  // namespace

namespace {

// Unwinds `frame`, the one at `depth` of the walk, of `function`, to its
// caller's: `slot` is then the stack slot that holds the return address.
// False where no frame can be found (see redirect_way_out).
bool to_caller(CONTEXT& frame, const FunctionEntry& function, int depth, const Region& stack, std::uintptr_t& slot) {
  const std::uintptr_t below = frame.Rsp;
  if (function.entry == nullptr) {
    if (depth != 0) return false;  // a leaf calls nothing: it is innermost
    slot = below;
    if (slot < stack.begin || slot + 8 > stack.end) return false;
    frame.Rip = *reinterpret_cast<const DWORD64*>(slot);
    frame.Rsp = slot + 8;
  } else {
    void* handler_data = nullptr;
    DWORD64 establisher = 0;
    (void)RtlVirtualUnwind(UNW_FLAG_NHANDLER, function.image, frame.Rip, const_cast<RUNTIME_FUNCTION*>(function.entry),
                           &frame, &handler_data, &establisher, nullptr);
    slot = frame.Rsp - 8;
  }
  if (frame.Rsp <= below || slot < stack.begin || frame.Rsp > stack.end) return false;
  return *reinterpret_cast<const DWORD64*>(slot) == frame.Rip;  // else not a return
}

}  // namespace

// Puts the way out in the stack slot that holds the return address by which
// the suspended thread goes back from the runtime to its own code, and keeps
// what it held. The slot is found by the images' unwind data (.pdata), as
// an exception's dispatch finds it: from the thread's context, each frame of
// the runtime is unwound (RtlVirtualUnwind, which only reads the unwind data
// and the stack) until a return leads into code of the thread's own. Only
// the innermost frame may be a leaf function, one without unwind data, whose
// return address is at the stack pointer. The walk gives up, and the thread
// gets the grace instead, where it cannot find a frame (code of no image, or
// of an image without a function table; a frame past a leaf; a stack
// pointer that does not grow; a slot that does not hold what the unwind
// returned to, as in the machine frame of an exception's or a callback's
// dispatch), and where a frame belongs to a function that reads the
// thread's own return addresses (see RuntimeCode::walks_the_stack): an
// exception raised or unwound from there would unwind through the way out,
// which no unwind data describes. True when the slot is (or was already) the
// way out. The target is suspended: this neither allocates nor locks.
bool redirect_way_out(SystemThread* thread, const CONTEXT& context, const RuntimeCode& runtime) {
  Region stack;
  if (!query(context.Rsp, stack)) return false;
  CONTEXT frame = context;
  constexpr int most_frames = 64;
  for (int depth = 0; depth < most_frames; ++depth) {
    const FunctionEntry function = function_entry(frame.Rip);
    if (function.image == 0) return false;
    if (function.entry != nullptr && runtime.walks_the_stack(function_start(function))) return false;
    std::uintptr_t slot = 0;
    if (!to_caller(frame, function, depth, stack, slot)) return false;
    if (frame.Rip == way_out) return true;
    if (!in_own_code(frame.Rip, runtime)) continue;
    int free_entry = -1;
    for (int i = 0; i < SystemThread::ways_out; ++i) {
      const std::uintptr_t held = thread->redirected_slot[i].load(std::memory_order_relaxed);
      // A slot of a frame that an exception or a jump left without its
      // return is stale: the same slot redirected again takes its entry.
      if (held == slot || (held == 0 && free_entry < 0)) free_entry = i;
      if (held == slot) break;
    }
    if (free_entry < 0) return false;
    thread->redirected_to[free_entry].store(frame.Rip, std::memory_order_relaxed);
    thread->redirected_slot[free_entry].store(slot, std::memory_order_seq_cst);
    *reinterpret_cast<DWORD64*>(slot) = way_out;
    return true;
  }
  return false;
}

// The same walk, read only, from the innermost frame out to the first one of
// the thread's own code: whether one of the frames is in the condition
// variable's code linked into the program (ProgramRuntime::in_cond_wait).
// The target is suspended: this neither allocates nor locks.
bool inside_cond_wait(const CONTEXT& context, const RuntimeCode& runtime) {
  if (runtime.program == nullptr || runtime.program->cond_waits == 0) return false;
  Region stack;
  if (!query(context.Rsp, stack)) return false;
  CONTEXT frame = context;
  constexpr int most_frames = 64;
  for (int depth = 0; depth < most_frames; ++depth) {
    if (runtime.program->in_cond_wait(frame.Rip)) return true;
    if (in_own_code(frame.Rip, runtime)) return false;
    const FunctionEntry function = function_entry(frame.Rip);
    std::uintptr_t slot = 0;
    if (function.image == 0 || !to_caller(frame, function, depth, stack, slot)) return false;
  }
  return false;
}

}  // namespace win32_backend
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
    if (self->holds.count.load(std::memory_order_relaxed) == 0) rysystem::win32_backend::end_self(self);
    self->holds.mark_pending();
  }
  if (original == 0) {
    // Nowhere to go on to: a slot the layer never redirected.
    (void)TerminateThread(GetCurrentThread(), 0);
    ExitThread(0);
  }
  return original;
}
