#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "vexaryco.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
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
std::size_t header_slot(MemberFunction function) {
  struct {
    std::ptrdiff_t pointer;
    std::ptrdiff_t adjustment;
  } raw;
  static_assert(sizeof(raw) == sizeof(function), "not an Itanium pointer to member function");
  std::memcpy(&raw, &function, sizeof(raw));
  return static_cast<std::size_t>(raw.pointer - 1) / sizeof(void*);
}

// A symbol that the toolkit's module itself exports, looked up in that module.
void* toolkit_symbol(const char* name) {
#if defined(_WIN32)
  HMODULE const module = GetModuleHandleW(L"VEXAryco.dll");
  return module == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(module, name));
#else
  // The module that defines the marker, found from the marker's own address.
  Dl_info info{};
  void* const marker = dlsym(RTLD_DEFAULT, "TARQUEL_ZULF_INTERNAL_VEXAryco");
  if (marker == nullptr || dladdr(marker, &info) == 0) return nullptr;
  void* const module = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (module == nullptr) return nullptr;
  void* const symbol = dlsym(module, name);
  dlclose(module);
  return symbol;
#endif
}

// The slots of an exported virtual table: past its offset to the top and its
// type information.
void* const* exported_slots(const char* table) {
  auto* const start = static_cast<void* const*>(toolkit_symbol(table));
  return start == nullptr ? nullptr : start + 2;
}

// A destructor slot holds the toolkit's destructor, or null: GCC leaves the
// destructor slots of an abstract class's own table empty, since nothing can
// call them through it.
bool holds_destructor(void* slot, void* destructor) { return slot == destructor || slot == nullptr; }

// The toolkit's own tables: each slot holds the toolkit's function for the
// slot that the public header gives it. run is pure in both classes, so its
// slot holds the pure-virtual handler in both tables.
TEST(ModuleTest, VirtualTablesKeepTheirSlotOrder) {
  void* const* const thread = exported_slots("_ZTV10RyCoThread");
  void* const* const task = exported_slots("_ZTV16RyCoRunnableTask");
  ASSERT_NE(thread, nullptr);
  ASSERT_NE(task, nullptr);
  void* const destructors[] = {
      toolkit_symbol("_ZN10RyCoThreadD1Ev"), toolkit_symbol("_ZN10RyCoThreadD0Ev"),
      toolkit_symbol("_ZN16RyCoRunnableTaskD1Ev"), toolkit_symbol("_ZN16RyCoRunnableTaskD0Ev")};
  for (void* destructor : destructors) ASSERT_NE(destructor, nullptr);

  // RyCoThread: run, then the destructor (complete, deleting).
  const std::size_t thread_run = header_slot(&RyCoThread::run);
  EXPECT_EQ(thread_run, 0u);
  EXPECT_TRUE(holds_destructor(thread[1], destructors[0]));
  EXPECT_TRUE(holds_destructor(thread[2], destructors[1]));
  // RyCoRunnableTask: the destructor, then run.
  const std::size_t task_run = header_slot(&RyCoRunnableTask::run);
  EXPECT_EQ(task_run, 2u);
  EXPECT_TRUE(holds_destructor(task[0], destructors[2]));
  EXPECT_TRUE(holds_destructor(task[1], destructors[3]));

  // The pure-virtual handler. The Windows DLL leaves it a weak symbol that
  // nothing defines, so both pure slots hold null there.
  void* const pure = thread[thread_run];
  EXPECT_EQ(task[task_run], pure);
  for (void* destructor : destructors) EXPECT_NE(pure, destructor);
#if !defined(_WIN32)
  EXPECT_EQ(pure, dlsym(RTLD_DEFAULT, "__cxa_pure_virtual"));
  // And nothing after them: the tables are as long as their three slots.
  for (const char* table : {"_ZTV10RyCoThread", "_ZTV16RyCoRunnableTask"}) {
    Dl_info info{};
    void* entry = nullptr;
    ASSERT_NE(dladdr1(toolkit_symbol(table), &info, &entry, RTLD_DL_SYMENT), 0);
    const auto* const symbol = static_cast<const ElfW(Sym)*>(entry);
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->st_size, 5 * sizeof(void*)) << table;
  }
#endif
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
