// Windows backend of the system layer: the way out of the runtime, the
// return redirection by which a thread found inside the runtime ends as it
// comes back to its own code.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "win32/runtime_code.h"
#include "win32/thread_record.h"
#include "win32/way_out.h"

namespace rysystem {
namespace win32_backend {

namespace {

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

}  // namespace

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
