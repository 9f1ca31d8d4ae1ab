// Windows: what loading VEXAryco.dll does. This program does not link the
// toolkit; it loads it with LoadLibraryW after pointing the kernel's exports
// that the module may call at load at recording versions, so the module's own
// import table, filled in by the loader, leads to them.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "module_imports_win32.h"

namespace {

using DisableFunction = BOOL(WINAPI*)(HMODULE);
using CreateThreadFunction = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID,
                                             DWORD, LPDWORD);
using CreateMutexFunction = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR);

DisableFunction kernel_disable = nullptr;
CreateThreadFunction kernel_create_thread = nullptr;
CreateMutexFunction kernel_create_mutex = nullptr;
std::atomic<int> disable_calls{0};
std::atomic<HMODULE> disabled_module{nullptr};
std::atomic<int> threads_created{0};
std::atomic<int> mutexes_created{0};

BOOL WINAPI recording_disable(HMODULE module) {
  disable_calls.fetch_add(1);
  disabled_module = module;
  return kernel_disable(module);
}

HANDLE WINAPI recording_create_thread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE routine,
                                      LPVOID parameter, DWORD flags, LPDWORD identifier) {
  threads_created.fetch_add(1);
  return kernel_create_thread(security, stack, routine, parameter, flags, identifier);
}

HANDLE WINAPI recording_create_mutex(LPSECURITY_ATTRIBUTES security, BOOL owned, LPCWSTR name) {
  mutexes_created.fetch_add(1);
  return kernel_create_mutex(security, owned, name);
}

template <typename Function>
Function replace(const char* name, Function replacement) {
  return reinterpret_cast<Function>(vexaryco_test::replace_export(
      L"kernel32.dll", name, reinterpret_cast<void*>(replacement)));
}

TEST(ModuleLoadTest, LoadingTurnsOffThreadNotificationsAndCreatesNothing) {
  ASSERT_EQ(GetModuleHandleW(L"VEXAryco.dll"), nullptr) << "this program must not link the toolkit";
  kernel_disable = replace("DisableThreadLibraryCalls", &recording_disable);
  kernel_create_thread = replace("CreateThread", &recording_create_thread);
  kernel_create_mutex = replace("CreateMutexW", &recording_create_mutex);
  ASSERT_NE(kernel_disable, nullptr);
  ASSERT_NE(kernel_create_thread, nullptr);
  ASSERT_NE(kernel_create_mutex, nullptr);

  HMODULE const module = LoadLibraryW(L"VEXAryco.dll");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(disable_calls.load(), 1);
  EXPECT_EQ(disabled_module.load(), module) << "the entry point passes the module's own handle";
  EXPECT_EQ(threads_created.load(), 0);
  EXPECT_EQ(mutexes_created.load(), 0);

  // A thread starting and ending, and unloading, create nothing either.
  HANDLE const thread = kernel_create_thread(
      nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  EXPECT_NE(CloseHandle(thread), 0);
  EXPECT_NE(FreeLibrary(module), 0);
  EXPECT_EQ(disable_calls.load(), 1);
  EXPECT_EQ(threads_created.load(), 0);
  EXPECT_EQ(mutexes_created.load(), 0);
}

}  // namespace
