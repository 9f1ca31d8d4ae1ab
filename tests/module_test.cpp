#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "vexaryco.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

TEST(ModuleTest, MarkerReturnsOneOnEveryCall) {
  EXPECT_EQ(TARQUEL_ZULF_INTERNAL_VEXAryco(), 1);
  EXPECT_EQ(TARQUEL_ZULF_INTERNAL_VEXAryco(), 1);
}

// Under the Itanium C++ ABI a pointer to a virtual member function holds the
// function's byte offset in the virtual table plus one; a destructor takes
// two slots (complete, then deleting).
template <typename MemberFunction>
std::ptrdiff_t virtual_table_offset(MemberFunction function) {
  struct {
    std::ptrdiff_t pointer;
    std::ptrdiff_t adjustment;
  } raw;
  static_assert(sizeof(raw) == sizeof(function), "not an Itanium pointer to member function");
  std::memcpy(&raw, &function, sizeof(raw));
  return raw.pointer - 1;
}

TEST(ModuleTest, VirtualTablesKeepTheirSlotOrder) {
  // RyCoThread: run, then the destructor.
  EXPECT_EQ(virtual_table_offset(&RyCoThread::run), 0);
  // RyCoRunnableTask: the destructor, then run.
  EXPECT_EQ(virtual_table_offset(&RyCoRunnableTask::run), 2 * static_cast<std::ptrdiff_t>(sizeof(void*)));
}

#if defined(_WIN32)
TEST(ModuleTest, AClientFindsTheModuleByItsName) {
  HMODULE const module = GetModuleHandleW(L"VEXAryco.dll");
  ASSERT_NE(module, nullptr);
  using Marker = int (*)();
  const auto marker = reinterpret_cast<Marker>(
      reinterpret_cast<void*>(GetProcAddress(module, "TARQUEL_ZULF_INTERNAL_VEXAryco")));
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker(), 1);
  EXPECT_NE(GetModuleHandleW(L"VEXAry.dll"), nullptr);
}
#endif

}  // namespace
