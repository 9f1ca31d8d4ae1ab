/*
 * Redirects calls by editing the PE tables of a module already loaded in this process. Both
 * functions start at the module's base address and follow the DOS and NT headers to a data
 * directory, whose entries are offsets from that base. One overwrites an absolute address in the
 * import table; the other overwrites an offset in the export table, and so needs a jump stub
 * within reach of the library. Both return the earlier address, so that a replacement can still
 * forward to it, and null when nothing was redirected.
 */
#include "module_imports_win32.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace vexaryco_test {

void* replace_import(const wchar_t* module, const char* library, const char* function,
                     void* replacement) {
  HMODULE const handle = GetModuleHandleW(module);
  if (handle == nullptr) return nullptr;
  auto* const base = reinterpret_cast<unsigned char*>(handle);
  const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* const headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return nullptr;
  for (const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), library) != 0) continue;
    // Two parallel arrays: the name table still says what each import is called, while the slots
    // already hold resolved addresses. They must advance together, since the match is made in one
    // and the write in the other.
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal has no name record; its value must not be followed as an offset.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* const by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      DWORD protection = 0;
      // The slot's page may be read-only, so it is opened for the write and then given back its
      // former protection.
      if (VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &protection) == 0) {
        return nullptr;
      }
      void* const previous = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      DWORD ignored = 0;
      (void)VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), protection, &ignored);
      return previous;
    }
  }
  return nullptr;
}

namespace {

// movabs rax, <target>; jmp rax
void* place_jump_near(unsigned char* base, std::size_t image_size, void* target) {
  constexpr std::uintptr_t granularity = 0x10000;
  // Rounds the end of the image up to the next 64 KiB boundary, the unit in which address space is
  // reserved. With base 0x180000000 and size 0x21000 the search starts at 0x180030000, an offset
  // of 0x30000. It stops 1 GiB above the base, so the offset fits the 32-bit export entry.
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(base) + image_size + granularity - 1) & ~(granularity - 1);
  for (std::uintptr_t at = first; at < reinterpret_cast<std::uintptr_t>(base) + 0x40000000u; at += granularity) {
    auto* const code = static_cast<unsigned char*>(VirtualAlloc(reinterpret_cast<void*>(at), granularity,
                                                                MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    // Null here usually means the range is taken, so the next boundary is tried.
    if (code == nullptr) continue;
    const std::uint64_t address = reinterpret_cast<std::uintptr_t>(target);
    code[0] = 0x48;
    code[1] = 0xb8;
    std::memcpy(code + 2, &address, sizeof(address));
    code[10] = 0xff;
    code[11] = 0xe0;
    (void)FlushInstructionCache(GetCurrentProcess(), code, 12);
    return code;
  }
  return nullptr;
}

}  // namespace

void* replace_export(const wchar_t* module, const char* function, void* replacement) {
  HMODULE const handle = GetModuleHandleW(module);
  if (handle == nullptr) return nullptr;
  auto* const base = reinterpret_cast<unsigned char*>(handle);
  const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* const headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& exports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (exports.VirtualAddress == 0) return nullptr;
  const auto* const directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + exports.VirtualAddress);
  const auto* const names = reinterpret_cast<const DWORD*>(base + directory->AddressOfNames);
  const auto* const ordinals = reinterpret_cast<const WORD*>(base + directory->AddressOfNameOrdinals);
  auto* const functions = reinterpret_cast<DWORD*>(base + directory->AddressOfFunctions);
  for (DWORD i = 0; i < directory->NumberOfNames; ++i) {
    if (std::strcmp(reinterpret_cast<const char*>(base + names[i]), function) != 0) continue;
    // Looked up before the entry is rewritten; afterwards the same call would give the stub's
    // address.
    void* const previous = reinterpret_cast<void*>(GetProcAddress(handle, function));
    unsigned char* const jump = static_cast<unsigned char*>(
        place_jump_near(base, headers->OptionalHeader.SizeOfImage, replacement));
    if (previous == nullptr || jump == nullptr) return nullptr;
    // A name's index is not its function's index: the ordinal table maps one to the other.
    DWORD* const slot = &functions[ordinals[i]];
    DWORD protection = 0;
    if (VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &protection) == 0) return nullptr;
    *slot = static_cast<DWORD>(jump - base);
    DWORD ignored = 0;
    (void)VirtualProtect(slot, sizeof(*slot), protection, &ignored);
    return previous;
  }
  return nullptr;
}

}  // namespace vexaryco_test
