// The Windows layer's stop mechanisms, each on its own: the list of the
// runtime's code that every stopper keeps, the way out that a stop of a
// thread inside the runtime puts in place, and the records a stop leaves.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "bounded_thread.h"
#include "handle_watch.h"
#include "latch.h"
#include "rysystem.h"
#include "win32/runtime_code.h"
#include "win32/thread_record.h"
#include "win32/way_out.h"

// A template of the program's own with external linkage, whose code the
// linker places among the C++ runtime's COMDAT sections.
template <typename T>
T own_template(T x) {
  return x * 5 + 2;
}

namespace {

using rysystem::win32_backend::find_runtime_code;
using rysystem::win32_backend::RuntimeCode;
using rysystem::win32_backend::SystemThread;
using vexaryco_test::eventually;

// ---------------------------------------------------------------------------
// The runtime's code, as a stopper lists it. A stopper keeps its own copy,
// keyed by the loader's count of libraries loaded and unloaded: a runtime
// library loaded after the copy was made is in the next one.

TEST(RySystemWin32RuntimeCode, ALibraryLoadedAfterAStopIsInTheNextList) {
  if (GetModuleHandleW(L"ucrtbase.dll") != nullptr) GTEST_SKIP() << "ucrtbase.dll is loaded already";
  RuntimeCode before;
  find_runtime_code(before);
  ASSERT_NE(before.count, 0);
  const HMODULE loaded = LoadLibraryW(L"ucrtbase.dll");
  if (loaded == nullptr) GTEST_SKIP() << "the system has no ucrtbase.dll";
  const auto code = reinterpret_cast<std::uintptr_t>(GetProcAddress(loaded, "fputs"));
  ASSERT_NE(code, 0u);
  EXPECT_FALSE(before.contains(code));
  RuntimeCode after;
  find_runtime_code(after);
  EXPECT_TRUE(after.contains(code)) << "the loader's report of the load was not counted";
  EXPECT_NE(FreeLibrary(loaded), 0);
  if (GetModuleHandleW(L"ucrtbase.dll") == nullptr) {
    RuntimeCode unloaded;
    find_runtime_code(unloaded);
    EXPECT_FALSE(unloaded.contains(code)) << "the loader's report of the unload was not counted";
    EXPECT_EQ(unloaded.count, before.count);
  }
}

// The runtime linked into the program's image, found by its symbol table:
// MinGW's printf family and the C++ runtime linked in with -static (as this
// program is) count as the runtime, this program's own functions (also its
// templates' COMDAT copies, which the linker sorts among the runtime's) and
// the layer's, linked into it here, do not.
int own_function(int x) { return x * 3 + 1; }

TEST(RySystemWin32RuntimeCode, TheRuntimeLinkedIntoTheProgramIsTheRuntimes) {
  RuntimeCode code;
  find_runtime_code(code);
  ASSERT_NE(code.program, nullptr);
  ASSERT_FALSE(code.program->cannot_tell) << "the test program has a symbol table";
  const auto address = [](auto* function) { return reinterpret_cast<std::uintptr_t>(function); };
  EXPECT_TRUE(code.contains(address(&__mingw_vfprintf)));
  EXPECT_TRUE(code.contains(address(&__mingw_vsnprintf)));
  EXPECT_TRUE(code.contains(address(&std::terminate)));
  EXPECT_FALSE(code.contains(address(&own_function)));
  EXPECT_FALSE(code.contains(address(&find_runtime_code)));
  EXPECT_FALSE(code.contains(address(&own_template<long>)));
  EXPECT_FALSE(rysystem::win32_backend::in_own_code(address(&__mingw_vfprintf), code));
  EXPECT_TRUE(rysystem::win32_backend::in_own_code(address(&own_function), code));
}

// Run by the stripped copy of this program only (tests/CMakeLists.txt): with
// no symbol table the runtime linked into the program cannot be found, and
// the process's first stop, and only that one, says so.
rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE spin_until_stopped(void* parameter) {
  auto* turns = static_cast<std::atomic<int>*>(parameter);
  for (;;) turns->fetch_add(1, std::memory_order_relaxed);
}

TEST(RySystemWin32StrippedProgram, DISABLED_TheFirstStopReportsRuntimeInProgram) {
  RuntimeCode code;
  find_runtime_code(code);
  ASSERT_NE(code.program, nullptr);
  EXPECT_TRUE(code.program->cannot_tell);
  EXPECT_EQ(code.program->count, 0);
  for (int stop = 0; stop < 2; ++stop) {
    std::atomic<int> turns{0};
    rysystem::Handle thread = rysystem::create_thread(&spin_until_stopped, &turns);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([&] { return turns.load() > 0; }));
    rysystem::StopTrouble trouble;
    EXPECT_TRUE(rysystem::terminate_thread(thread, trouble));
    EXPECT_EQ(trouble.runtime_in_program, stop == 0) << "stop " << stop;
    EXPECT_TRUE(rysystem::close_handle(thread));
  }
}

// ---------------------------------------------------------------------------
// The way out, put in place by hand. A small frame of "runtime" (code that
// the test's own list of the runtime names) waits for a go, called by a
// frame of the body's own code that has filled the registers it keeps with
// addresses of its own code: one just after a call, a function's start, one
// inside a function. The runtime's frame saves them, and keeps two of them
// in its locals too, so its stack holds addresses of the body's code that
// are not the return address; only the slot of its return into the body's
// frame is one. Both frames have unwind data (.seh_ directives).

extern "C" {
// Set to 1 to let the runtime's frame return.
volatile int way_out_test_go = 0;
// Called by the runtime's frame after the go, before it returns, when set.
void (*volatile way_out_test_callback)() = nullptr;
int way_out_test_caller();  // 1 when the registers it keeps came back whole
void way_out_test_runtime();
void way_out_test_runtime_end();
void way_out_test_return();  // where the runtime's frame returns to
}

asm(R"(
  .macro keep_registers
  push %rbx
  .seh_pushreg %rbx
  push %rsi
  .seh_pushreg %rsi
  push %rdi
  .seh_pushreg %rdi
  push %r12
  .seh_pushreg %r12
  .endm
  .macro give_registers_back
  pop %r12
  pop %rdi
  pop %rsi
  pop %rbx
  ret
  .endm

  .macro expect_kept address, register
  lea \address(%rip), %rcx
  cmp %rcx, \register
  jne 3f
  .endm

  .text
  .p2align 4
  .def way_out_test_nothing; .scl 3; .type 32; .endef
way_out_test_nothing:
  ret

  .p2align 4
  .def way_out_test_calls; .scl 3; .type 32; .endef
  .seh_proc way_out_test_calls
way_out_test_calls:
  sub $40, %rsp
  .seh_stackalloc 40
  .seh_endprologue
  call way_out_test_nothing
way_out_test_after_a_call:
  add $40, %rsp
  ret
  .seh_endproc

  .p2align 4
  .globl way_out_test_runtime
  .def way_out_test_runtime; .scl 2; .type 32; .endef
  .seh_proc way_out_test_runtime
way_out_test_runtime:
  keep_registers
  sub $56, %rsp
  .seh_stackalloc 56
  .seh_endprologue
  mov %rbx, 32(%rsp)
  mov %rsi, 40(%rsp)
1:
  pause
  cmpl $0, way_out_test_go(%rip)
  je 1b
  mov way_out_test_callback(%rip), %rax
  test %rax, %rax
  je 2f
  call *%rax
2:
  add $56, %rsp
  give_registers_back
  .seh_endproc
  .globl way_out_test_runtime_end
way_out_test_runtime_end:
  nop

  .p2align 4
  .globl way_out_test_caller
  .def way_out_test_caller; .scl 2; .type 32; .endef
  .seh_proc way_out_test_caller
way_out_test_caller:
  keep_registers
  sub $40, %rsp
  .seh_stackalloc 40
  .seh_endprologue
  lea way_out_test_after_a_call(%rip), %rbx
  lea way_out_test_caller(%rip), %rsi
  lea way_out_test_inside(%rip), %rdi
  lea way_out_test_after_a_call(%rip), %r12
  call way_out_test_runtime
  .globl way_out_test_return
way_out_test_return:
  xor %eax, %eax
  expect_kept way_out_test_after_a_call, %rbx
  expect_kept way_out_test_caller, %rsi
  expect_kept way_out_test_inside, %rdi
  expect_kept way_out_test_after_a_call, %r12
way_out_test_inside:
  mov $1, %eax
3:
  add $40, %rsp
  give_registers_back
  .seh_endproc
)");

extern "C" void rysystem_win32_way_out();

struct WayOutBody {
  std::atomic<bool> hold_in_callback{false};
  std::atomic<bool> entered{false};
  std::atomic<int> result{-1};
  std::atomic<bool> returned_in_hold{false};
  std::atomic<bool> past_the_hold{false};
};

std::atomic<WayOutBody*> way_out_body{nullptr};

// The runtime's call back into the body's code, which opens a hold of the
// body's own that is still open when the runtime returns through its way out.
void hold_in_the_callback() { rysystem::hold_stops(); }

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE call_the_runtime(void* parameter) {
  auto* body = static_cast<WayOutBody*>(parameter);
  body->entered = true;
  const int result = way_out_test_caller();
  body->result = result;
  if (body->hold_in_callback) {
    body->returned_in_hold = true;
    rysystem::allow_stops();  // the stop acts here
    body->past_the_hold = true;
  }
  return 0;
}

// The list of the runtime, with the test's "runtime" frame in it.
RuntimeCode runtime_with_the_test_frame() {
  RuntimeCode runtime;
  find_runtime_code(runtime);
  EXPECT_LT(runtime.count, RuntimeCode::capacity);
  runtime.begin[runtime.count] = reinterpret_cast<std::uintptr_t>(&way_out_test_runtime);
  runtime.end[runtime.count] = reinterpret_cast<std::uintptr_t>(&way_out_test_runtime_end);
  ++runtime.count;
  return runtime;
}

// Suspends the body once it waits in the test's runtime frame; the stack
// from its stack pointer up is copied into `stack`.
bool suspend_in_the_runtime(HANDLE thread, CONTEXT& context, std::vector<std::uintptr_t>& stack) {
  const auto begin = reinterpret_cast<std::uintptr_t>(&way_out_test_runtime);
  const auto end = reinterpret_cast<std::uintptr_t>(&way_out_test_runtime_end);
  for (int attempt = 0; attempt < 100000; ++attempt) {
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) return false;
    context = CONTEXT{};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    if (GetThreadContext(thread, &context) != 0 && context.Rip >= begin && context.Rip < end) {
      const auto* from = reinterpret_cast<const std::uintptr_t*>(context.Rsp);
      stack.assign(from, from + 32);
      return true;
    }
    (void)ResumeThread(thread);
    Sleep(0);
  }
  return false;
}

class RySystemWin32WayOut : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(HoldOpenedByACallback, RySystemWin32WayOut, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "Opened" : "None");
                         });

// The way out goes in the slot of the runtime's return into the body's
// frame and nowhere else; the body ends as it comes back there, or, when
// code of its own that the runtime called back holds stops by then, at the
// end of that hold.
TEST_P(RySystemWin32WayOut, GoesOnlyInTheReturnSlotAndEndsTheBodyOutsideItsHolds) {
  auto body = std::make_shared<WayOutBody>();
  body->hold_in_callback = GetParam();
  way_out_test_go = 0;
  way_out_test_callback = GetParam() ? &hold_in_the_callback : nullptr;
  rysystem::Handle handle = rysystem::create_thread(&call_the_runtime, body.get());
  ASSERT_NE(handle, nullptr);
  auto* const thread = static_cast<SystemThread*>(handle);
  ASSERT_TRUE(eventually([&] { return body->entered.load(); }));
  const RuntimeCode runtime = runtime_with_the_test_frame();
  CONTEXT context;
  std::vector<std::uintptr_t> before;
  ASSERT_TRUE(suspend_in_the_runtime(thread->handle, context, before));
  const bool redirected = rysystem::win32_backend::redirect_way_out(thread, context, runtime);
  const auto* now = reinterpret_cast<const std::uintptr_t*>(context.Rsp);
  std::vector<std::uintptr_t> after(now, now + 32);
  (void)ResumeThread(thread->handle);
  EXPECT_TRUE(redirected);
  const auto way_out = reinterpret_cast<std::uintptr_t>(&rysystem_win32_way_out);
  const auto return_address = reinterpret_cast<std::uintptr_t>(&way_out_test_return);
  int changed = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    ++changed;
    EXPECT_EQ(before[i], return_address) << "slot " << i << " held no return address";
    EXPECT_EQ(after[i], way_out);
  }
  EXPECT_EQ(changed, 1);
  way_out_test_go = 1;
  EXPECT_TRUE(rysystem::wait_for_thread(handle));
  EXPECT_TRUE(rysystem::close_handle(handle));
  if (GetParam()) {
    EXPECT_EQ(body->result.load(), 1) << "the registers the body keeps did not come back whole";
    EXPECT_TRUE(body->returned_in_hold) << "the way out ended the body inside its hold";
    EXPECT_FALSE(body->past_the_hold) << "the stop did not act at the hold's end";
  } else {
    EXPECT_EQ(body->result.load(), -1) << "the body went on past its way out";
  }
  way_out_test_callback = nullptr;
}

// ---------------------------------------------------------------------------
// What a forced stop leaves: a body ended where it is (in its own code)
// cannot drop its reference to its record, so the stopper drops it; once the
// handle is closed too, the record, and with it the kernel's thread handle,
// is gone.

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE spin(void* parameter) {
  auto* turns = static_cast<std::atomic<std::uint64_t>*>(parameter);
  for (;;) turns->fetch_add(1, std::memory_order_relaxed);
}

TEST(RySystemWin32ForcedStop, LeavesNoRecordBehind) {
  constexpr int kBodies = 50;
  int records_left = 0;
  for (int i = 0; i < kBodies; ++i) {
    std::atomic<std::uint64_t> turns{0};
    rysystem::Handle thread = rysystem::create_thread(&spin, &turns);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([&] { return turns.load() > 100; }));
    vexaryco_test::HandleWatch watch(thread);
    ASSERT_TRUE(rysystem::terminate_thread(thread));
    ASSERT_TRUE(rysystem::close_handle(thread));
    if (watch.open()) ++records_left;
  }
  EXPECT_EQ(records_left, 0) << "a stopped thread's reference to its record was never dropped";
}

}  // namespace
