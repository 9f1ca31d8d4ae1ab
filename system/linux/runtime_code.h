// Where the code of the C and C++ runtimes and the loader lies, for the
// forced stop: a stop must not cut a thread off inside that code, whose locks
// the thread would take with it. Internal to the Linux backend.
#ifndef RYSYSTEM_LINUX_RUNTIME_CODE_H
#define RYSYSTEM_LINUX_RUNTIME_CODE_H

#include <cstddef>
#include <cstdint>

namespace rysystem {
namespace linux_backend {

// The executable segments of the libraries a stop must not cut a thread off
// in.
struct CodeRange {
  std::uintptr_t begin;
  std::uintptr_t end;
};

struct RuntimeCode {
  static constexpr int capacity = 48;
  CodeRange ranges[capacity];
  int count = 0;
  // The code that holds the loader's locks, also while it calls the
  // program's own code (a callback of dl_iterate_phdr, a library's
  // constructor): the loader's segments and the C library's entry points
  // into it (dlopen, dlclose, dl_iterate_phdr...). A thread interrupted in
  // it, or with a return address into it on its stack, runs inside such a
  // call. A return address lies after its call, never at a function's first
  // byte, so an entry point's range starts one byte past its entry and ends
  // one past its last: a stale pointer to the function itself, left on a
  // reused stack, is not taken for a call into it.
  static constexpr int loader_capacity = 16;
  CodeRange loader[loader_capacity];
  int loader_count = 0;
  // Runtime code lies in the program itself (a static link) and the
  // linker's placement could not be trusted to tell it from the program's
  // own (ProgramRuntime::cannot_tell): a stop there may leave its lock held.
  bool runtime_in_program = false;

  bool contains(std::uintptr_t address) const {
    for (int i = 0; i < count; ++i) {
      if (address >= ranges[i].begin && address < ranges[i].end) return true;
    }
    return false;
  }
  bool in_loader(std::uintptr_t address) const {
    for (int i = 0; i < loader_count; ++i) {
      if (address >= loader[i].begin && address < loader[i].end) return true;
    }
    return false;
  }
};

// The runtime linked into the program itself (a static link, or a C++
// runtime linked statically into a dynamic program), told by the linker's
// placement: the archive members of the C and C++ runtimes come after the
// program's own objects, so the runtime is the program's code from the
// lowest of the runtime's entry points (as the program resolves them) to the
// end of that executable segment, and, before the program's entry point
// (the .text.unlikely group), the span of the runtime's split-off cold parts.
struct ProgramRuntime {
  CodeRange code{0, 0};      // from the lowest runtime entry point on
  CodeRange cold{0, 0};      // the runtime's "*.cold" parts
  CodeRange iterate{0, 0};   // dl_iterate_phdr's own code, when in the program
  bool cannot_tell = false;  // runtime code lies in the program, not told
};

// What the placement needs of the program: its entry point (the start of
// the first object's .text: PLT stubs and the cold and start-up groups come
// before it), the executable segment, and an address of the layer's own code
// when the layer is linked into the program (else 0).
struct ProgramLayout {
  std::uintptr_t entry;
  CodeRange segment;
  std::uintptr_t own_code;
};

// The placement from the runtime's entry points alone: those past the entry
// point in the segment; the lowest starts the runtime. The layer's own code
// at or past it breaks the placement (the layer is one of the program's
// objects): `cannot_tell`, and nothing is counted.
void place_program_runtime(const std::uintptr_t* entry_points, int count, const ProgramLayout& layout,
                           ProgramRuntime& runtime);

// A symbol as the program's symbol table gives it, already biased.
struct ProgramSymbol {
  const char* name;
  std::uintptr_t address;
  std::uintptr_t size;
  unsigned char type;     // STT_FUNC, STT_FILE, ...
  unsigned char binding;  // STB_LOCAL, ...
};

// Refines the placement from the symbol table (in its own order): the local
// symbols of one input object follow its STT_FILE symbol, so an object with a
// local function in the runtime's code is one of the runtime's members; its
// other local functions past the entry point lower the runtime's start to
// them, and its cold parts before the entry point give the cold span.
// `iterate_at` is dl_iterate_phdr's address; its symbol gives its extent.
// The table is read through `symbol_at`, symbol by symbol, in two passes
// over each object's symbols: nothing is copied or allocated.
using SymbolAt = ProgramSymbol (*)(const void* table, std::size_t index);
void refine_program_runtime(const void* table, std::size_t count, SymbolAt symbol_at, const ProgramLayout& layout,
                            std::uintptr_t iterate_at, ProgramRuntime& runtime);

// The extent of the function that holds `address`, from its FDE as the
// unwinder finds it (_Unwind_Find_FDE): also in a stripped program. Takes
// the unwinder's lock, and in a dynamic program the loader's: for the list,
// never for a stop. {0, 0} when no FDE covers it.
CodeRange unwind_extent(std::uintptr_t address);

// Lists the runtime's code, once per process: create_thread calls it, where
// the loader's lock (dladdr's) may be waited for.
void refresh_runtime_code();

// Fills `code` with that list, for a stop: takes no lock of the loader's or
// the layer's and allocates nothing (the list was made with the first
// thread).
void copy_runtime_code(RuntimeCode& code);

}  // namespace linux_backend
}  // namespace rysystem

#endif  // RYSYSTEM_LINUX_RUNTIME_CODE_H
