// Windows backend of the system layer: the map of the runtime's code. A
// thread found there is in the system's or the C runtime's modules, whose
// locks a forced stop must not leave held; see stopper.cpp.
#include <windows.h>
#include <winternl.h>


#include <atomic>
#include <cstddef>
#include <cstdint>

#include "win32/runtime_code.h"

// The loader lock is read at its offset in the 64-bit process environment
// block, and the unwind data is the x64 kind.
#if !defined(__x86_64__)
#error "The Windows layer's stop is written for 64-bit x86 (x64) only"
#endif

namespace rysystem {
namespace win32_backend {

namespace {

// The address of one of ntdll's exports, null where there is none (the
// loader's notifications are ntdll's own, with no kernel32 counterpart).
void* system_export(const char* name) {
  const HMODULE module = GetModuleHandleW(L"ntdll.dll");
  return module != nullptr ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

// The process environment block, which the thread's environment block, at
// gs, names at offset 0x60.
const unsigned char* process_environment() {
  const unsigned char* environment = nullptr;
  asm("movq %%gs:0x60, %0" : "=r"(environment));
  return environment;
}

// The loader's lock, in the process environment block.
RTL_CRITICAL_SECTION* loader_lock() {
  constexpr std::size_t loader_lock_offset = 0x110;  // PEB.LoaderLock on 64-bit Windows
  return *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(process_environment() + loader_lock_offset);
}

wchar_t folded(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Whether the module's file name (the path's last part) is `name` (lower
// case, as the runtime's names are written), in any case.
bool named(const UNICODE_STRING& path, const wchar_t* name) {
  const std::size_t length = path.Length / sizeof(wchar_t);
  std::size_t begin = length;
  while (begin > 0 && path.Buffer[begin - 1] != L'\\' && path.Buffer[begin - 1] != L'/') --begin;
  std::size_t i = 0;
  for (; begin + i < length && name[i] != L'\0'; ++i) {
    if (folded(path.Buffer[begin + i]) != name[i]) return false;
  }
  return begin + i == length && name[i] == L'\0';
}

}  // namespace

// The loader's list of modules, walked under the loader's lock, as the
// loader itself walks it: looking each runtime name up instead
// (GetModuleHandleW) made wine search the disk for every name that is not
// loaded, about 14 ms, which every stopper thread's first stop paid.
void RuntimeCode::list() {
  static const wchar_t* const names[] = {L"ntdll.dll",   L"kernel32.dll",    L"kernelbase.dll",
                                         L"msvcrt.dll",  L"ucrtbase.dll",    L"libstdc++-6.dll",
                                         L"libgcc_s_seh-1.dll", L"libwinpthread-1.dll"};
  RTL_CRITICAL_SECTION* const lock = loader_lock();
  EnterCriticalSection(lock);
  const LIST_ENTRY* const modules =
      &reinterpret_cast<const PEB*>(process_environment())->Ldr->InMemoryOrderModuleList;
  for (const LIST_ENTRY* link = modules->Flink; link != modules && count < capacity; link = link->Flink) {
    const auto* module = CONTAINING_RECORD(link, LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
    bool runtime = false;
    for (const wchar_t* name : names) runtime = runtime || named(module->FullDllName, name);
    if (!runtime || module->DllBase == nullptr) continue;
    const auto base = reinterpret_cast<std::uintptr_t>(module->DllBase);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<std::uintptr_t>(dos->e_lfanew));
    begin[count] = base;
    end[count] = base + nt->OptionalHeader.SizeOfImage;
    if (named(module->FullDllName, names[0])) {
      system_begin = begin[count];
      system_end = end[count];
    }
    ++count;
  }
  LeaveCriticalSection(lock);
  list_stack_walkers();
  // Read outside the loader's lock: it reads the program's file.
  program = &program_runtime();
}

// The walkers by their exports. A forwarded export is looked up where it
// leads (kernel32's RaiseException is kernelbase's).
void RuntimeCode::list_stack_walkers() {
  struct Export {
    const wchar_t* module;
    const char* name;
  };
  static const Export exports[] = {
      {L"ntdll.dll", "KiUserExceptionDispatcher"}, {L"ntdll.dll", "RtlRaiseException"},
      {L"ntdll.dll", "RtlUnwindEx"},               {L"ntdll.dll", "RtlUnwind"},
      {L"ntdll.dll", "RtlCaptureStackBackTrace"},  {L"ntdll.dll", "RtlWalkFrameChain"},
      {L"ntdll.dll", "RtlRestoreContext"},         {L"kernel32.dll", "RaiseException"},
      {L"kernelbase.dll", "RaiseException"},       {L"msvcrt.dll", "longjmp"},
      {L"msvcrt.dll", "_CxxThrowException"},       {L"ucrtbase.dll", "longjmp"}};
  for (const Export& e : exports) {
    const HMODULE module = GetModuleHandleW(e.module);
    if (module == nullptr || walkers == walkers_capacity) continue;
    const auto address = reinterpret_cast<std::uintptr_t>(GetProcAddress(module, e.name));
    if (address == 0) continue;
    const FunctionEntry function = function_entry(address);
    walker[walkers++] = function.entry != nullptr ? function_start(function) : address;
  }
}

bool RuntimeCode::walks_the_stack(std::uintptr_t start) const {
  for (int i = 0; i < walkers; ++i) {
    if (walker[i] == start) return true;
  }
  for (int i = 0; program != nullptr && i < program->walkers; ++i) {
    if (program->walker[i] == start) return true;
  }
  return false;
}

bool RuntimeCode::contains(std::uintptr_t address) const {
  for (int i = 0; i < count; ++i) {
    if (address >= begin[i] && address < end[i]) return true;
  }
  return program != nullptr && program->contains(address);
}

namespace {

// The loader reports every library loaded or unloaded to count_module_change
// (LdrRegisterDllNotification, ntdll's own, with no kernel32 counterpart);
// the count of those reports is the key of every stopper's copy of the list.
using DllNotification = void(CALLBACK*)(ULONG reason, const void* data, void* context);
using RegisterDllNotification = LONG(NTAPI*)(ULONG flags, DllNotification notification, void* context,
                                             void** cookie);
using UnregisterDllNotification = LONG(NTAPI*)(void* cookie);

std::atomic<unsigned long> module_changes{0};

void CALLBACK count_module_change(ULONG, const void*, void*) {
  module_changes.fetch_add(1, std::memory_order_acq_rel);
}

// The registration of the notification, made by the first stop; where the
// loader cannot report (no such service), every stop lists for itself. The
// notification goes with the module that holds its code.
class LoaderWatch {
 public:
  LoaderWatch() {
    const auto register_notification =
        reinterpret_cast<RegisterDllNotification>(system_export("LdrRegisterDllNotification"));
    void* cookie = nullptr;
    if (register_notification != nullptr && register_notification(0, &count_module_change, nullptr, &cookie) >= 0) {
      cookie_.store(cookie, std::memory_order_release);
    }
  }
  LoaderWatch(const LoaderWatch&) = delete;
  LoaderWatch& operator=(const LoaderWatch&) = delete;
  // A stop that still runs then (on another thread, at the process's exit)
  // lists for itself.
  ~LoaderWatch() {
    void* const cookie = cookie_.exchange(nullptr, std::memory_order_acq_rel);
    if (cookie == nullptr) return;
    const auto unregister =
        reinterpret_cast<UnregisterDllNotification>(system_export("LdrUnregisterDllNotification"));
    if (unregister != nullptr) (void)unregister(cookie);
  }

  bool watching() const { return cookie_.load(std::memory_order_acquire) != nullptr; }

 private:
  std::atomic<void*> cookie_{nullptr};
};

}  // namespace

// Listing takes the loader's lock, under which the loader searches the disk
// for each name that is not loaded (about 14 ms a stop under wine), so each
// stopper keeps the list it made and lists again only once the loader has
// reported a library loaded or unloaded since. The count is read before the
// listing: a change during it makes the copy out of date for the next stop.
void find_runtime_code(RuntimeCode& code) {
  static const LoaderWatch watch;
  thread_local RuntimeCode known;
  thread_local unsigned long known_at = 0;
  thread_local bool listed = false;
  const unsigned long changes = module_changes.load(std::memory_order_acquire);
  if (!watch.watching() || !listed || changes != known_at) {
    known = RuntimeCode{};
    known.list();
    known_at = changes;
    listed = true;
  }
  code = known;
}

bool query(std::uintptr_t address, Region& region) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) != sizeof info) return false;
  region.begin = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
  region.end = region.begin + info.RegionSize;
  constexpr DWORD executable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  region.code = info.State == MEM_COMMIT && info.Type == MEM_IMAGE && (info.Protect & executable) != 0;
  return info.State == MEM_COMMIT;
}

FunctionEntry function_entry(std::uintptr_t address) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) != sizeof info ||
      info.State != MEM_COMMIT || info.Type != MEM_IMAGE) {
    return {};
  }
  const auto image = reinterpret_cast<std::uintptr_t>(info.AllocationBase);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return {};
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image + static_cast<std::uintptr_t>(dos->e_lfanew));
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
      nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXCEPTION) {
    return {};
  }
  const IMAGE_DATA_DIRECTORY& table = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
  if (table.VirtualAddress == 0 || table.Size < sizeof(RUNTIME_FUNCTION)) return {};
  if (address - image >= nt->OptionalHeader.SizeOfImage) return {};
  const auto* entries = reinterpret_cast<const RUNTIME_FUNCTION*>(image + table.VirtualAddress);
  const auto at = static_cast<DWORD>(address - image);
  // The entries are sorted by their first address and do not overlap.
  std::size_t low = 0;
  std::size_t high = table.Size / sizeof(RUNTIME_FUNCTION);
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (at < entries[middle].BeginAddress) {
      high = middle;
    } else if (at >= entries[middle].EndAddress) {
      low = middle + 1;
    } else {
      const RUNTIME_FUNCTION* entry = &entries[middle];
      // An entry whose unwind data's low bit is set names the entry that
      // holds its unwind data instead.
      if ((entry->UnwindData & 1) != 0) {
        entry = reinterpret_cast<const RUNTIME_FUNCTION*>(image + (entry->UnwindData & ~DWORD{1}));
      }
      return {image, entry};
    }
  }
  return {image, nullptr};
}

std::uintptr_t function_start(const FunctionEntry& function) {
  const RUNTIME_FUNCTION* entry = function.entry;
  // An entry's unwind data is UNWIND_INFO: version and flags, the prolog's
  // size, the count of unwind codes, the frame register, the codes (padded
  // to an even count), then, with UNW_FLAG_CHAININFO, the entry it extends.
  for (int depth = 0; depth < 32; ++depth) {
    const auto* info = reinterpret_cast<const unsigned char*>(function.image + entry->UnwindData);
    if (((info[0] >> 3) & UNW_FLAG_CHAININFO) == 0) break;
    const std::size_t codes = (static_cast<std::size_t>(info[2]) + 1) & ~std::size_t{1};
    entry = reinterpret_cast<const RUNTIME_FUNCTION*>(info + 4 + 2 * codes);
  }
  return function.image + entry->BeginAddress;
}

bool in_own_code(std::uintptr_t address, const RuntimeCode& runtime) {
  if (runtime.contains(address)) return false;
  Region region;
  return query(address, region) && region.code;
}

bool owns_loader_lock(DWORD id) {
  const RTL_CRITICAL_SECTION* const lock = loader_lock();
  return id != 0 && lock != nullptr && reinterpret_cast<std::uintptr_t>(lock->OwningThread) == id;
}

bool in_system_call(std::uintptr_t address, const RuntimeCode& runtime) {
  if (address < runtime.system_begin + 2 || address >= runtime.system_end) return false;
  const auto* at = reinterpret_cast<const unsigned char*>(address);
  return at[-2] == 0x0f && at[-1] == 0x05;
}

}  // namespace win32_backend
}  // namespace rysystem
