// Windows backend of the system layer: the map of the runtime's code. A
// thread found there is in the system's or the C runtime's modules, whose
// locks a forced stop must not leave held; see stopper.cpp.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "win32/runtime_code.h"

namespace rysystem {
namespace win32_backend {

namespace {

// The address of one of ntdll's exports, null where there is none (the
// loader's notifications are ntdll's own, with no kernel32 counterpart).
void* system_export(const char* name) {
  const HMODULE module = GetModuleHandleW(L"ntdll.dll");
  return module != nullptr ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

}  // namespace

void RuntimeCode::list() {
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

bool RuntimeCode::contains(std::uintptr_t address) const {
  for (int i = 0; i < count; ++i) {
    if (address >= begin[i] && address < end[i]) return true;
  }
  return false;
}

namespace {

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

}  // namespace

void get_runtime_code(RuntimeCode& code) { shared_runtime_code.get(code); }

bool query(std::uintptr_t address, Region& region) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) != sizeof info) return false;
  region.begin = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
  region.end = region.begin + info.RegionSize;
  constexpr DWORD executable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  region.code = info.State == MEM_COMMIT && info.Type == MEM_IMAGE && (info.Protect & executable) != 0;
  return info.State == MEM_COMMIT;
}

bool in_own_code(std::uintptr_t address, const RuntimeCode& runtime) {
  if (runtime.contains(address)) return false;
  Region region;
  return query(address, region) && region.code;
}

// Read from the process's environment block, where the lock lies (the
// thread's environment block, at gs, names it at offset 0x60).
bool owns_loader_lock(DWORD id) {
  const unsigned char* environment = nullptr;
  asm("movq %%gs:0x60, %0" : "=r"(environment));
  constexpr std::size_t loader_lock_offset = 0x110;  // PEB.LoaderLock on 64-bit Windows
  const auto* const lock = *reinterpret_cast<const RTL_CRITICAL_SECTION* const*>(environment + loader_lock_offset);
  return id != 0 && lock != nullptr && reinterpret_cast<std::uintptr_t>(lock->OwningThread) == id;
}

bool in_system_call(std::uintptr_t address, const RuntimeCode& runtime) {
  if (address < runtime.system_begin + 2 || address >= runtime.system_end) return false;
  const auto* at = reinterpret_cast<const unsigned char*>(address);
  return at[-2] == 0x0f && at[-1] == 0x05;
}

}  // namespace win32_backend
}  // namespace rysystem
