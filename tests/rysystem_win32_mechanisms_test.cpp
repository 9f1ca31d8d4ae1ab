// The Windows layer's stop mechanisms, each on its own: the list of the
// runtime's code that every stopper keeps, the way out that a stop of a
// thread inside the runtime puts in place, and the records a stop leaves.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>

#include "rysystem.h"
#include "win32/runtime_code.h"

namespace {

using rysystem::win32_backend::find_runtime_code;
using rysystem::win32_backend::RuntimeCode;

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

}  // namespace
