// Windows backend of the system layer: the runtime's code linked into the
// program's own image. MinGW gives C++ code its own printf family
// (__mingw_vfprintf, __mingw_pformat, from libmingwex.a), which holds the
// FILE's lock (the C runtime's _lock_file) across code of its own; a program
// linked with -static has the C++ runtime, its unwinder and winpthreads in
// its image too. A stop must count that code as the runtime's, or it ends a
// thread there with the lock held.
//
// Found by the linker's placement, as on Linux: the linker takes the members
// of the runtime's archives after every object of the program's own (and of
// the program's own static libraries), and writes the image's COFF symbol
// table in that order, each object's symbols after a .file entry of its own
// (the C++ runtime's members, which have none, under the entry before them).
// So the runtime is every object from the first one that holds one of the
// runtime's entry points on; its functions, wherever they lie in the code
// (the linker sorts the COMDAT sections of the C++ templates of all objects
// together by name, after all plain code), are the runtime's. MinGW's linker
// keeps the symbol table unless told to strip it. A program without one (or
// whose file the layer cannot read) cannot be told: the stop reports
// `runtime_in_program`.
//
// The symbol table is not loaded with the image: it is read from the
// program's file, once, before the first stop suspends anything. What it
// finds is kept for the process's lifetime, in memory of its own
// (VirtualAlloc, not the heap, whose lock a thread stopped elsewhere may
// hold).
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "win32/program_runtime.h"

namespace rysystem {
namespace win32_backend {

namespace {

// The entry points by which the program calls into the runtime linked into
// it: MinGW's printf family, the C++ runtime's first members (the guard of
// function-local statics, the throw and the catch, the personality routine,
// std::terminate), the unwinder's, and winpthreads'. Not operator new and
// delete, which programs replace with their own.
const char* const entry_points[] = {
    "__mingw_vfprintf",       "__mingw_vsnprintf",  "__mingw_vsprintf",       "__mingw_pformat",
    "__mingw_vfwprintf",      "__cxa_guard_acquire", "__cxa_throw",           "__cxa_begin_catch",
    "__gxx_personality_seh0", "_ZSt9terminatev",     "_Unwind_RaiseException", "_Unwind_Resume",
    "pthread_mutex_lock",     "pthread_cond_wait"};

// The functions of the runtime linked in that read the thread's own return
// addresses, as the system's walkers do (RuntimeCode::walks_the_stack).
const char* const stack_walkers[] = {"_Unwind_RaiseException", "_Unwind_Resume", "_Unwind_Resume_or_Rethrow",
                                     "_Unwind_ForcedUnwind",   "_Unwind_Backtrace", "__cxa_throw",
                                     "__cxa_rethrow",          "_GCC_specific_handler", "__gxx_personality_seh0",
                                     "__cxa_end_catch",        "_Unwind_DeleteException", "__cxa_call_unexpected"};

constexpr std::size_t symbol_size = 18;  // IMAGE_SIZEOF_SYMBOL

// One record of the COFF symbol table.
struct Symbol {
  char short_name[8];
  DWORD value;
  SHORT section;
  WORD type;
  BYTE storage_class;
  BYTE aux_count;
};

Symbol symbol_at(const unsigned char* table, std::size_t index) {
  Symbol symbol;
  const unsigned char* at = table + index * symbol_size;
  std::memcpy(symbol.short_name, at, 8);
  std::memcpy(&symbol.value, at + 8, 4);
  std::memcpy(&symbol.section, at + 12, 2);
  std::memcpy(&symbol.type, at + 14, 2);
  symbol.storage_class = at[16];
  symbol.aux_count = at[17];
  return symbol;
}

// Whether the symbol's name is `name`: eight characters or fewer in the
// record itself, longer ones in the string table after the symbols.
bool named(const Symbol& symbol, const char* strings, std::size_t strings_size, const char* name) {
  DWORD zeroes = 0;
  std::memcpy(&zeroes, symbol.short_name, 4);
  if (zeroes != 0) {
    const std::size_t length = std::strlen(name);
    return length <= 8 && std::strncmp(symbol.short_name, name, 8) == 0 && (length == 8 || symbol.short_name[length] == '\0');
  }
  DWORD offset = 0;
  std::memcpy(&offset, symbol.short_name + 4, 4);
  const std::size_t length = std::strlen(name);
  return offset >= 4 && offset + length < strings_size && std::memcmp(strings + offset, name, length + 1) == 0;
}

bool is_function(const Symbol& symbol) {
  return (symbol.type & 0x30) == (IMAGE_SYM_DTYPE_FUNCTION << 4) &&
         (symbol.storage_class == IMAGE_SYM_CLASS_EXTERNAL || symbol.storage_class == IMAGE_SYM_CLASS_STATIC);
}

void* take(std::size_t size) { return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); }
void give_back(void* memory) {
  if (memory != nullptr) (void)VirtualFree(memory, 0, MEM_RELEASE);
}

bool read_at(HANDLE file, std::uint64_t offset, void* into, DWORD size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  DWORD read = 0;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0 && ReadFile(file, into, size, &read, nullptr) != 0 &&
         read == size;
}

// The program's symbol table and the string table after it, read from its
// file.
struct SymbolTable {
  unsigned char* symbols = nullptr;
  std::size_t count = 0;
  const char* strings = nullptr;
  std::size_t strings_size = 0;
  void* memory = nullptr;
};

bool read_symbol_table(const IMAGE_FILE_HEADER& header, SymbolTable& table) {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, sizeof path / sizeof path[0]);
  if (length == 0 || length >= sizeof path / sizeof path[0]) return false;
  const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::uint64_t symbols_at = header.PointerToSymbolTable;
  const std::size_t symbols_size = static_cast<std::size_t>(header.NumberOfSymbols) * symbol_size;
  DWORD strings_size = 0;
  bool read = symbols_size < (1u << 30) && read_at(file, symbols_at + symbols_size, &strings_size, 4) &&
              strings_size >= 4 && strings_size < (1u << 30);
  if (read) {
    table.memory = take(symbols_size + strings_size);
    read = table.memory != nullptr &&
           read_at(file, symbols_at, table.memory, static_cast<DWORD>(symbols_size + strings_size));
  }
  (void)CloseHandle(file);
  if (!read) return false;
  table.symbols = static_cast<unsigned char*>(table.memory);
  table.count = header.NumberOfSymbols;
  table.strings = reinterpret_cast<const char*>(table.symbols + symbols_size);
  table.strings_size = strings_size;
  return true;
}

// One function of the image's code, by its address, and whether it is the
// runtime's.
struct Function {
  DWORD rva;
  DWORD runtime;
  DWORD cond_wait;  // of the object that holds winpthreads' condition variable
};

// The records of one symbol: the symbol's and its auxiliary ones.
std::size_t next_record(const SymbolTable& table, std::size_t index) {
  return std::size_t{1} + symbol_at(table.symbols, index).aux_count;
}

// Each run of the sorted functions marked by `mark`, up to the next unmarked
// function or the end of its section, as address ranges of the image at
// `image`; at most `capacity` of them. A function at the address of an
// unmarked one (an alias) counts as unmarked.
template <typename SectionEnd>
int runs(const Function* listed, std::size_t count, DWORD Function::*mark, const SectionEnd& section_end,
         std::uintptr_t image, CodeRange* into, int capacity) {
  int made = 0;
  for (std::size_t i = 0; i < count && made < capacity;) {
    if (listed[i].*mark == 0 || (i > 0 && listed[i - 1].rva == listed[i].rva)) {
      ++i;
      continue;
    }
    const DWORD begin = listed[i].rva;
    const DWORD end_of_section = section_end(begin);
    std::size_t next = i + 1;
    while (next < count && listed[next].rva < end_of_section && (listed[next].*mark != 0 || listed[next].rva == begin)) {
      ++next;
    }
    const DWORD end = next < count && listed[next].rva < end_of_section ? listed[next].rva : end_of_section;
    into[made++] = CodeRange{image + begin, image + end};
    i = next;
  }
  return made;
}

ProgramRuntime found;
INIT_ONCE found_once = INIT_ONCE_STATIC_INIT;

void place(const IMAGE_NT_HEADERS64& nt, std::uintptr_t image, const SymbolTable& table) {
  const auto* const sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
      reinterpret_cast<const unsigned char*>(&nt.OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader);
  const int section_count = nt.FileHeader.NumberOfSections;
  const auto code_section = [&](SHORT number) {
    return number > 0 && number <= section_count && (sections[number - 1].Characteristics & IMAGE_SCN_CNT_CODE) != 0;
  };
  // The first object (counted by its .file entry) holding an entry point.
  constexpr int none = 0x7fffffff;
  int first_runtime = none;
  int cond_object = none;  // the object holding winpthreads' condition variable
  std::size_t functions = 0;
  int object = 0;
  for (std::size_t i = 0; i < table.count; i += next_record(table, i)) {
    const Symbol symbol = symbol_at(table.symbols, i);
    if (symbol.storage_class == IMAGE_SYM_CLASS_FILE) ++object;
    if (!is_function(symbol) || !code_section(symbol.section)) continue;
    ++functions;
    if (cond_object == none && (named(symbol, table.strings, table.strings_size, "pthread_cond_wait") ||
                                named(symbol, table.strings, table.strings_size, "pthread_cond_timedwait"))) {
      cond_object = object;
    }
    if (object >= first_runtime) continue;
    for (const char* name : entry_points) {
      if (named(symbol, table.strings, table.strings_size, name)) first_runtime = object;
    }
  }
  if (first_runtime == none || functions == 0) return;  // no runtime linked in
  auto* const listed = static_cast<Function*>(take(functions * sizeof(Function)));
  auto* const ranges = static_cast<CodeRange*>(take(functions * sizeof(CodeRange)));
  if (listed == nullptr || ranges == nullptr) {
    give_back(listed);
    give_back(ranges);
    found.cannot_tell = true;
    return;
  }
  std::size_t count = 0;
  object = 0;
  for (std::size_t i = 0; i < table.count && count < functions; i += next_record(table, i)) {
    const Symbol symbol = symbol_at(table.symbols, i);
    if (symbol.storage_class == IMAGE_SYM_CLASS_FILE) ++object;
    if (!is_function(symbol) || !code_section(symbol.section)) continue;
    const DWORD rva = sections[symbol.section - 1].VirtualAddress + symbol.value;
    listed[count++] = Function{rva, object >= first_runtime ? 1u : 0u, object == cond_object ? 1u : 0u};
    if (object < first_runtime || found.walkers == ProgramRuntime::walkers_capacity) continue;
    for (const char* name : stack_walkers) {
      if (named(symbol, table.strings, table.strings_size, name) && found.walkers < ProgramRuntime::walkers_capacity) {
        found.walker[found.walkers++] = image + rva;
      }
    }
  }
  // A function at the address of an own one (an alias) counts as own.
  std::sort(listed, listed + count,
            [](const Function& a, const Function& b) { return a.rva != b.rva ? a.rva < b.rva : a.runtime < b.runtime; });
  // The runtime's code: each run of its functions, up to the next function
  // of the program's own or the end of its section.
  const auto section_end = [&](DWORD rva) {
    for (int s = 0; s < section_count; ++s) {
      const DWORD begin = sections[s].VirtualAddress;
      if (rva >= begin && rva - begin < sections[s].Misc.VirtualSize) return begin + sections[s].Misc.VirtualSize;
    }
    return rva + 1;
  };
  const int ranges_count = runs(listed, count, &Function::runtime, section_end, image, ranges, static_cast<int>(functions));
  // The condition variable's object is one run, unless the linker put a
  // COMDAT of it apart.
  found.cond_waits =
      runs(listed, count, &Function::cond_wait, section_end, image, found.cond_wait, ProgramRuntime::cond_wait_capacity);
  give_back(listed);
  found.ranges = ranges;
  found.count = ranges_count;
}

BOOL CALLBACK find_program_runtime(INIT_ONCE*, void*, void**) {
  const auto image = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image + static_cast<std::uintptr_t>(dos->e_lfanew));
  if (image == 0 || dos->e_magic != IMAGE_DOS_SIGNATURE || nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    found.cannot_tell = true;
    return TRUE;
  }
  SymbolTable table;
  if (nt->FileHeader.PointerToSymbolTable == 0 || nt->FileHeader.NumberOfSymbols == 0 ||
      !read_symbol_table(nt->FileHeader, table)) {
    found.cannot_tell = true;
    return TRUE;
  }
  place(*nt, image, table);
  give_back(table.memory);
  return TRUE;
}

}  // namespace

bool ProgramRuntime::contains(std::uintptr_t address) const {
  // The last range that begins at or below the address.
  int low = 0;
  int high = count;
  while (low < high) {
    const int middle = low + (high - low) / 2;
    if (ranges[middle].begin <= address) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low > 0 && address < ranges[low - 1].end;
}

bool ProgramRuntime::in_cond_wait(std::uintptr_t address) const {
  for (int i = 0; i < cond_waits; ++i) {
    if (address >= cond_wait[i].begin && address < cond_wait[i].end) return true;
  }
  return false;
}

const ProgramRuntime& program_runtime() {
  (void)InitOnceExecuteOnce(&found_once, &find_program_runtime, nullptr, nullptr);
  return found;
}

}  // namespace win32_backend
}  // namespace rysystem
