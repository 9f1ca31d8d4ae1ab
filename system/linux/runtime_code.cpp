// Where the runtime's code is (runtime_code.h): the modules that hold the
// functions the program actually calls, as it resolves them (malloc and free,
// the condition variable's wait, the C++ runtime's throw and the unwinder,
// the clock, the loader's entry points), so that an allocator the program
// preloads counts as the C library does; the loader itself; and the kernel's
// vDSO (clock_gettime, which the runtimes call with their locks held). The
// loader and the vDSO are found through the auxiliary vector, where the
// kernel wrote their addresses: a symbol of the loader's data (_r_debug)
// that the program refers to is the program's own copy (a copy relocation),
// and its address names the program, not the loader.
//
// Runtime code linked into the program (a static link; a C++ runtime linked
// statically) is told by the linker's placement: the members the linker
// takes from the runtime's archives (libstdc++.a, libc.a, libgcc.a,
// libgcc_eh.a) come after every object of the program's own in the
// executable segment, so the runtime is what lies from the lowest of its
// entry points on (ProgramRuntime in runtime_code.h). The symbol table of the
// program's file, read once here, moves that start down to the runtime's
// members that hold none of the entry points, finds the runtime's cold
// parts, which GCC splits off into .text.unlikely, before the program's entry
// point, and gives dl_iterate_phdr's extent (in a stripped program its unwind
// entry does). Where the layer's own code lies past that start, the placement
// cannot be trusted: the stop reports `runtime_in_program`.
//
// The list is made once, at the process's first thread creation, with dlsym
// and dladdr alone, and never with dl_iterate_phdr: the loader's list lock
// that it takes is held by any thread inside a dl_iterate_phdr callback, and
// a fork child inherits it held when another thread of the parent was in
// there (the C library resets the loader's other lock in the child, not that
// one). The modules it finds were all loaded with the program and stay. A
// stop copies the list and takes no lock.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>

#include "rysystem.h"
#include "linux/runtime_code.h"

namespace rysystem {
namespace linux_backend {
namespace {

// The functions whose modules are the runtime, as the program resolves them:
// the C library (or an allocator preloaded before it), the C++ runtime and
// its unwinder (libstdc++ or libc++ with libc++abi, libgcc_s or libunwind),
// and a sanitizer's runtime, which intercepts malloc.
const char* const runtime_functions[] = {
    "malloc", "free", "calloc", "realloc", "pthread_cond_wait", "pthread_mutex_lock", "clock_gettime",
    "dl_iterate_phdr", "dlopen", "__cxa_throw", "_Unwind_RaiseException",
    "_ZNSt6chrono3_V212steady_clock3nowEv",    // libstdc++
    "_ZNSt3__16chrono12steady_clock3nowEv",    // libc++
    "__ubsan_handle_add_overflow"};
constexpr int runtime_function_count = sizeof runtime_functions / sizeof runtime_functions[0];

// The C++ runtime's personality routine, which no header declares.
extern "C" _Unwind_Reason_Code __gxx_personality_v0(int, _Unwind_Action, _Unwind_Exception_Class,
                                                    _Unwind_Exception*, _Unwind_Context*);

template <typename Function>
std::uintptr_t address_of(Function* function) {
  return reinterpret_cast<std::uintptr_t>(function);
}

// The C library's functions that hold the loader's locks in their own code
// (list_runtime_code).
const char* const loader_functions[] = {"dl_iterate_phdr", "dlopen",   "dlmopen", "dlclose",
                                        "dlsym",           "dlvsym",   "dlinfo",  "__cxa_thread_atexit_impl"};

RuntimeCode known{};
pthread_once_t known_once = PTHREAD_ONCE_INIT;

void add_range(RuntimeCode& code, std::uintptr_t begin, std::uintptr_t end) {
  for (int i = 0; i < code.count; ++i) {
    if (code.ranges[i].begin == begin) return;  // listed already
  }
  if (code.count < RuntimeCode::capacity) code.ranges[code.count++] = CodeRange{begin, end};
}

// Adds the executable segments of the module whose ELF header is mapped at
// `header`, loaded `bias` bytes from where its segments say.
void add_module(RuntimeCode& code, const void* header, std::uintptr_t bias, bool loader) {
  const auto* const elf = static_cast<const ElfW(Ehdr)*>(header);
  if (std::memcmp(elf->e_ident, ELFMAG, SELFMAG) != 0) return;
  const auto* const segments =
      reinterpret_cast<const ElfW(Phdr)*>(static_cast<const char*>(header) + elf->e_phoff);
  for (ElfW(Half) i = 0; i < elf->e_phnum; ++i) {
    if (segments[i].p_type != PT_LOAD || (segments[i].p_flags & PF_X) == 0) continue;
    const std::uintptr_t begin = bias + segments[i].p_vaddr;
    add_range(code, begin, begin + segments[i].p_memsz);
    if (loader && code.loader_count < RuntimeCode::loader_capacity) {
      code.loader[code.loader_count++] = CodeRange{begin, begin + segments[i].p_memsz};
    }
  }
}

// Adds the module whose ELF header the kernel mapped at `header` (the
// loader, the vDSO): its load bias is its address less that of the segment
// that begins at offset 0, the one holding the header.
void add_mapped_module(RuntimeCode& code, unsigned long header, bool loader) {
  if (header == 0) return;
  const auto* const elf = reinterpret_cast<const ElfW(Ehdr)*>(header);
  if (std::memcmp(elf->e_ident, ELFMAG, SELFMAG) != 0) return;
  const auto* const segments = reinterpret_cast<const ElfW(Phdr)*>(header + elf->e_phoff);
  for (ElfW(Half) i = 0; i < elf->e_phnum; ++i) {
    if (segments[i].p_type == PT_LOAD && segments[i].p_offset == 0) {
      add_module(code, elf, header - segments[i].p_vaddr, loader);
      return;
    }
  }
}

// The program's own load bias and segments, from the auxiliary vector (no
// lock, also in a static program). A program without PT_PHDR (a static one
// that is not position-independent) is loaded where its segments say.
struct ProgramSegments {
  const ElfW(Phdr)* segments = nullptr;
  std::size_t count = 0;
  std::uintptr_t bias = 0;
};

ProgramSegments program_segments() {
  ProgramSegments program;
  program.segments = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
  program.count = program.segments == nullptr ? 0 : static_cast<std::size_t>(getauxval(AT_PHNUM));
  for (std::size_t i = 0; i < program.count; ++i) {
    if (program.segments[i].p_type == PT_PHDR) {
      program.bias = reinterpret_cast<std::uintptr_t>(program.segments) - program.segments[i].p_vaddr;
    }
  }
  return program;
}

// The program's loaded segment that holds `address`, executable ones only
// when asked; {0, 0} if none does.
CodeRange program_segment_of(std::uintptr_t address, bool executable) {
  const ProgramSegments program = program_segments();
  for (std::size_t i = 0; i < program.count; ++i) {
    const ElfW(Phdr)& segment = program.segments[i];
    if (segment.p_type != PT_LOAD || (executable && (segment.p_flags & PF_X) == 0)) continue;
    const std::uintptr_t begin = program.bias + segment.p_vaddr;
    if (address >= begin && address < begin + segment.p_memsz) return CodeRange{begin, begin + segment.p_memsz};
  }
  return CodeRange{0, 0};
}

bool in_program(const void* address) {
  return program_segment_of(reinterpret_cast<std::uintptr_t>(address), false).end != 0;
}

// Adds the module that holds `address`, unless it is the program.
void add_module_of(RuntimeCode& code, const void* address, bool loader) {
  Dl_info where{};
  link_map* module = nullptr;
  if (address == nullptr || in_program(address) ||
      dladdr1(address, &where, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0 || module == nullptr ||
      where.dli_fbase == nullptr) {
    return;
  }
  add_module(code, where.dli_fbase, module->l_addr, loader);
}

// GCC's name for the part of a function split off into .text.unlikely:
// "name.cold", or "name.cold.N" from older compilers.
bool is_cold_part(const char* name) {
  const char* const cold = std::strstr(name, ".cold");
  return cold != nullptr && (cold[5] == '\0' || cold[5] == '.');
}

// The program's symbol table, mapped from its file.
struct ElfSymbols {
  const ElfW(Sym)* symbols;
  const char* names;
  std::size_t names_size;
  std::uintptr_t bias;
};

ProgramSymbol elf_symbol_at(const void* table, std::size_t index) {
  const auto& elf = *static_cast<const ElfSymbols*>(table);
  const ElfW(Sym)& symbol = elf.symbols[index];
  const bool placed = symbol.st_shndx != SHN_UNDEF && symbol.st_shndx != SHN_ABS;
  return ProgramSymbol{symbol.st_name < elf.names_size ? elf.names + symbol.st_name : "",
                       placed ? elf.bias + symbol.st_value : 0, symbol.st_size,
                       static_cast<unsigned char>(ELF64_ST_TYPE(symbol.st_info)),
                       static_cast<unsigned char>(ELF64_ST_BIND(symbol.st_info))};
}

// Whether [offset, offset + size) lies in a file of `file_size` bytes.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

// Reads the symbol table of the program's file (/proc/self/exe, else the
// name it was started by) into the placement. The file is taken only if its
// program headers are those loaded; a stripped program has no symbol table,
// and the placement stays as the entry points made it.
void refine_from_the_program_file(const ProgramLayout& layout, std::uintptr_t iterate_at,
                                  ProgramRuntime& runtime) {
  int file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    const auto* const name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (name != nullptr) file = open(name, O_RDONLY | O_CLOEXEC);
  }
  if (file < 0) return;
  struct stat status {};
  void* mapped = MAP_FAILED;
  std::uint64_t size = 0;
  if (fstat(file, &status) == 0 && status.st_size >= static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
    size = static_cast<std::uint64_t>(status.st_size);
    mapped = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, file, 0);
  }
  (void)close(file);
  if (mapped == MAP_FAILED) return;
  const auto* const bytes = static_cast<const char*>(mapped);
  const auto* const header = static_cast<const ElfW(Ehdr)*>(mapped);
  const ProgramSegments program = program_segments();
  const std::size_t segments_size = program.count * sizeof(ElfW(Phdr));
  const bool same_program =
      std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_ident[EI_CLASS] == ELFCLASS64 &&
      header->e_phnum == program.count && header->e_phentsize == sizeof(ElfW(Phdr)) &&
      within(header->e_phoff, segments_size, size) &&
      std::memcmp(bytes + header->e_phoff, program.segments, segments_size) == 0 &&
      header->e_shentsize == sizeof(ElfW(Shdr)) &&
      within(header->e_shoff, std::uint64_t{header->e_shnum} * sizeof(ElfW(Shdr)), size);
  if (same_program) {
    const auto* const sections = reinterpret_cast<const ElfW(Shdr)*>(bytes + header->e_shoff);
    for (ElfW(Half) i = 0; i < header->e_shnum; ++i) {
      const ElfW(Shdr)& table = sections[i];
      if (table.sh_type != SHT_SYMTAB || table.sh_entsize != sizeof(ElfW(Sym)) || table.sh_link >= header->e_shnum ||
          !within(table.sh_offset, table.sh_size, size)) {
        continue;
      }
      const ElfW(Shdr)& names = sections[table.sh_link];
      if (!within(names.sh_offset, names.sh_size, size) || names.sh_size == 0 ||
          bytes[names.sh_offset + names.sh_size - 1] != '\0') {
        continue;
      }
      const ElfSymbols elf{reinterpret_cast<const ElfW(Sym)*>(bytes + table.sh_offset), bytes + names.sh_offset,
                           static_cast<std::size_t>(names.sh_size), program.bias};
      refine_program_runtime(&elf, static_cast<std::size_t>(table.sh_size / sizeof(ElfW(Sym))), &elf_symbol_at,
                             layout, iterate_at, runtime);
      break;
    }
  }
  (void)munmap(mapped, static_cast<std::size_t>(size));
}

// The unwinder's lookup of the FDE that covers `pc` (libgcc's, and
// libunwind's for compatibility), which no header declares; `bases` gets
// the function's start among others.
struct unwind_bases {
  void* text;
  void* data;
  void* function;
};
extern "C" const void* _Unwind_Find_FDE(void* pc, unwind_bases* bases);

// DWARF's pointer encodings, as the unwind tables use them.
constexpr unsigned char pe_omit = 0xff;
constexpr unsigned char pe_format = 0x0f;
constexpr unsigned char pe_application = 0x70;
constexpr unsigned char pe_pcrel = 0x10;

// The size of a fixed-size encoded value; 0 for a variable one.
std::size_t encoded_size(unsigned char encoding) {
  switch (encoding & pe_format) {
    case 0x00: return sizeof(void*);  // absptr
    case 0x02: case 0x0a: return 2;
    case 0x03: case 0x0b: return 4;
    case 0x04: case 0x0c: return 8;
    default: return 0;
  }
}

template <typename Value>
std::int64_t load(const unsigned char* at) {
  Value value;
  std::memcpy(&value, at, sizeof value);
  return static_cast<std::int64_t>(value);
}

// Reads a fixed-size encoded value at `at` (absolute or relative to its own
// place); false for an encoding it does not take.
bool read_encoded(const unsigned char* at, unsigned char encoding, bool apply, std::uintptr_t& value) {
  std::int64_t read = 0;
  switch (encoding & pe_format) {
    case 0x00: read = load<std::uintptr_t>(at); break;
    case 0x02: read = load<std::uint16_t>(at); break;
    case 0x0a: read = load<std::int16_t>(at); break;
    case 0x03: read = load<std::uint32_t>(at); break;
    case 0x0b: read = load<std::int32_t>(at); break;
    case 0x04: case 0x0c: read = load<std::int64_t>(at); break;
    default: return false;
  }
  value = static_cast<std::uintptr_t>(read);
  if (!apply || (encoding & pe_application) == 0) return true;
  if ((encoding & pe_application) != pe_pcrel) return false;
  value += reinterpret_cast<std::uintptr_t>(at);
  return true;
}

// Skips an unsigned LEB128 number.
const unsigned char* skip_leb128(const unsigned char* at) {
  while ((*at & 0x80) != 0) ++at;
  return at + 1;
}

// The encoding of the FDE's addresses, from its CIE's augmentation ('R').
bool fde_encoding(const unsigned char* cie, unsigned char& encoding) {
  std::uint32_t length = 0;
  std::memcpy(&length, cie, sizeof length);
  if (length == 0 || length == 0xffffffffu) return false;
  const unsigned char* at = cie + 8;  // past the length and the CIE id
  const unsigned char version = *at++;
  const char* const augmentation = reinterpret_cast<const char*>(at);
  at += std::strlen(augmentation) + 1;
  if (augmentation[0] != 'z') {
    encoding = 0x00;  // no augmentation data: absolute pointers
    return augmentation[0] == '\0';
  }
  at = skip_leb128(at);  // code alignment
  at = skip_leb128(at);  // data alignment (the same bytes as signed)
  at = version == 1 ? at + 1 : skip_leb128(at);  // return address register
  at = skip_leb128(at);  // augmentation data's length
  for (const char* letter = augmentation + 1; *letter != '\0'; ++letter) {
    switch (*letter) {
      case 'R': encoding = *at; return true;
      case 'L': ++at; break;
      case 'P': {
        const std::size_t size = encoded_size(*at);
        if (size == 0) return false;
        at += 1 + size;
        break;
      }
      default: return false;
    }
  }
  return false;
}

// The runtime linked into the program, from the entry points as this code
// and dlsym resolve them (`resolved`, `resolved_count`).
ProgramRuntime find_program_runtime(const void* const* resolved, int resolved_count) {
  // The entry points as this code resolves them, for a runtime linked into
  // the program, which dlsym does not see in a static program: the
  // allocator, stdio, fork, the threads, the clock, the loader's iterator,
  // and the C++ runtime's members a C++ program pulls in first (the guards
  // of function-local statics, the personality routine, the exception's
  // allocation, throw and catch), with the unwinder's. Not operator new and
  // delete, which programs replace with their own. Taken as addresses, they
  // also pull their members into a static link.
  const std::uintptr_t linked[] = {
      address_of(&malloc),
      address_of(&free),
      address_of(&calloc),
      address_of(&realloc),
      address_of(&fprintf),
      address_of(&fork),
      address_of(&pthread_cond_wait),
      address_of(&pthread_mutex_lock),
      address_of(&pthread_once),
      address_of(&clock_gettime),
      address_of(&dl_iterate_phdr),
      address_of(&__cxxabiv1::__cxa_guard_acquire),
      address_of(&__cxxabiv1::__cxa_allocate_exception),
      address_of(&__cxxabiv1::__cxa_throw),
      address_of(&__cxxabiv1::__cxa_begin_catch),
      address_of(&__cxxabiv1::__cxa_atexit),
      address_of(&__gxx_personality_v0),
      address_of(&std::terminate),
      address_of(&std::chrono::steady_clock::now),
      address_of(&_Unwind_RaiseException),
      address_of(&_Unwind_Resume),
      address_of(&_Unwind_Backtrace),
  };
  constexpr int linked_count = sizeof linked / sizeof linked[0];
  constexpr int capacity = linked_count + runtime_function_count;
  std::uintptr_t points[capacity];
  int count = 0;
  for (const std::uintptr_t point : linked) points[count++] = point;
  for (int i = 0; i < resolved_count && count < capacity; ++i) points[count++] = address_of(resolved[i]);

  ProgramRuntime runtime;
  const auto entry = static_cast<std::uintptr_t>(getauxval(AT_ENTRY));
  const CodeRange segment = program_segment_of(entry, true);
  if (segment.end == 0) return runtime;
  const auto own = address_of(&find_program_runtime);
  const ProgramLayout layout{entry, segment, own >= segment.begin && own < segment.end ? own : 0};
  place_program_runtime(points, count, layout, runtime);
  const auto iterate = address_of(&dl_iterate_phdr);
  if (runtime.code.begin != 0) refine_from_the_program_file(layout, iterate, runtime);
  // dl_iterate_phdr in the program with no symbol to give its extent (a
  // stripped program): its unwind table's entry gives it (the program's
  // frames are registered with the unwinder, a static one's by crtbeginT),
  // and without one a stop in one of its callbacks cannot be told.
  if (iterate > entry && iterate < segment.end && runtime.iterate.end == 0) {
    runtime.iterate = unwind_extent(iterate);
    if (runtime.iterate.begin != iterate) {
      runtime.iterate = CodeRange{0, 0};
      runtime.cannot_tell = true;
    }
  }
  // The allocator lies in the program (past its PLT stubs, which come before
  // the entry point) and the placement did not find it.
  const auto allocator = address_of(resolved[0] != nullptr ? resolved[0] : reinterpret_cast<void*>(&malloc));
  if (allocator > entry && allocator < segment.end &&
      !(allocator >= runtime.code.begin && allocator < runtime.code.end)) {
    runtime.cannot_tell = true;
  }
  return runtime;
}

extern "C" void list_runtime_code() {
  RuntimeCode& code = known;
  const void* functions[runtime_function_count];
  for (int i = 0; i < runtime_function_count; ++i) functions[i] = dlsym(RTLD_DEFAULT, runtime_functions[i]);
  for (const void* function : functions) add_module_of(code, function, false);
  // The loader: the program's interpreter. None when the loader was run as
  // the command (ld.so ./program), which then maps the program itself;
  // _r_debug then names the loader, unless the program has a copy of it.
  if (const unsigned long interpreter = getauxval(AT_BASE)) {
    add_mapped_module(code, interpreter, true);
  } else {
    add_module_of(code, &_r_debug, true);
  }
  add_mapped_module(code, getauxval(AT_SYSINFO_EHDR), false);  // the kernel's vDSO
  // The C library's entry points into the loader whose own code holds the
  // loader's locks, from their symbols' sizes: dl_iterate_phdr, whose
  // callback runs with the loader's list lock held; dlopen and its kin,
  // whose code runs on into the loader after the lock is taken (the loader's
  // outermost frame returns into them, and dlclose leaves the loader by a
  // jump into the unlock); dlsym, dlvsym and the registration of a
  // thread_local's destructor, which take the loader's lock themselves.
  for (const char* const name : loader_functions) {
    Dl_info where{};
    ElfW(Sym)* symbol = nullptr;
    const void* const function = dlsym(RTLD_DEFAULT, name);
    if (function == nullptr || in_program(function) ||
        dladdr1(function, &where, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) == 0 || symbol == nullptr ||
        symbol->st_shndx == SHN_UNDEF || code.loader_count == RuntimeCode::loader_capacity) {
      continue;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(where.dli_saddr);
    code.loader[code.loader_count++] = CodeRange{begin + 1, begin + symbol->st_size + 1};
  }
  // The runtime linked into the program.
  const ProgramRuntime in_program_runtime = find_program_runtime(functions, runtime_function_count);
  for (const CodeRange& range : {in_program_runtime.code, in_program_runtime.cold}) {
    if (range.end > range.begin) add_range(code, range.begin, range.end);
  }
  if (in_program_runtime.iterate.end > in_program_runtime.iterate.begin &&
      code.loader_count < RuntimeCode::loader_capacity) {
    code.loader[code.loader_count++] =
        CodeRange{in_program_runtime.iterate.begin + 1, in_program_runtime.iterate.end + 1};
  }
  code.runtime_in_program = in_program_runtime.cannot_tell;
}

}  // namespace

void place_program_runtime(const std::uintptr_t* entry_points, int count, const ProgramLayout& layout,
                           ProgramRuntime& runtime) {
  std::uintptr_t lowest = 0;
  for (int i = 0; i < count; ++i) {
    const std::uintptr_t at = entry_points[i];
    if (at <= layout.entry || at < layout.segment.begin || at >= layout.segment.end) continue;
    if (lowest == 0 || at < lowest) lowest = at;
  }
  if (lowest == 0) return;
  if (layout.own_code >= lowest) {
    runtime.cannot_tell = true;
    return;
  }
  runtime.code = CodeRange{lowest, layout.segment.end};
}

void refine_program_runtime(const void* table, std::size_t count, SymbolAt symbol_at, const ProgramLayout& layout,
                            std::uintptr_t iterate_at, ProgramRuntime& runtime) {
  if (runtime.code.begin == 0) return;
  const CodeRange placed = runtime.code;
  std::size_t first = 0;
  // One object's local symbols at a time: from its STT_FILE symbol to the
  // next one; the global symbols, which follow all local ones, belong to no
  // object the table names.
  while (first < count && symbol_at(table, first).binding == STB_LOCAL) {
    std::size_t end = first + 1;
    bool member = false;
    for (std::size_t i = first; i < count; ++i) {
      const ProgramSymbol symbol = symbol_at(table, i);
      if (i > first && (symbol.binding != STB_LOCAL || symbol.type == STT_FILE)) break;
      end = i + 1;
      if (symbol.type == STT_FUNC && symbol.address >= placed.begin && symbol.address < placed.end) member = true;
    }
    for (std::size_t i = first; member && i < end; ++i) {
      const ProgramSymbol symbol = symbol_at(table, i);
      if (symbol.type != STT_FUNC || symbol.address < layout.segment.begin || symbol.address >= placed.begin) {
        continue;
      }
      if (symbol.address > layout.entry) {
        if (symbol.address > layout.own_code && symbol.address < runtime.code.begin) {
          runtime.code.begin = symbol.address;
        }
      } else if (is_cold_part(symbol.name)) {
        const std::uintptr_t symbol_end = symbol.address + (symbol.size == 0 ? 1 : symbol.size);
        if (runtime.cold.end == 0) runtime.cold = CodeRange{symbol.address, symbol_end};
        if (symbol.address < runtime.cold.begin) runtime.cold.begin = symbol.address;
        if (symbol_end > runtime.cold.end) runtime.cold.end = symbol_end;
      }
    }
    first = end;
  }
  if (iterate_at == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    const ProgramSymbol symbol = symbol_at(table, i);
    if (symbol.type == STT_FUNC && symbol.address == iterate_at && symbol.size != 0) {
      runtime.iterate = CodeRange{symbol.address, symbol.address + symbol.size};
      break;
    }
  }
}

CodeRange unwind_extent(std::uintptr_t address) {
  unwind_bases bases{};
  const auto* const fde =
      static_cast<const unsigned char*>(_Unwind_Find_FDE(reinterpret_cast<void*>(address), &bases));
  if (fde == nullptr) return CodeRange{0, 0};
  std::uint32_t length = 0;
  std::uint32_t cie_offset = 0;
  std::memcpy(&length, fde, sizeof length);
  std::memcpy(&cie_offset, fde + 4, sizeof cie_offset);
  unsigned char encoding = 0;
  if (length == 0 || length == 0xffffffffu || cie_offset == 0 || !fde_encoding(fde + 4 - cie_offset, encoding) ||
      encoding == pe_omit) {
    return CodeRange{0, 0};
  }
  std::uintptr_t begin = 0;
  std::uintptr_t size = 0;
  const std::size_t field = encoded_size(encoding);
  if (field == 0 || !read_encoded(fde + 8, encoding, true, begin) ||
      !read_encoded(fde + 8 + field, static_cast<unsigned char>(encoding & pe_format), false, size) ||
      begin != reinterpret_cast<std::uintptr_t>(bases.function) || address < begin || address - begin >= size) {
    return CodeRange{0, 0};
  }
  return CodeRange{begin, begin + size};
}

void refresh_runtime_code() { (void)pthread_once(&known_once, &list_runtime_code); }

void copy_runtime_code(RuntimeCode& code) {
  (void)pthread_once(&known_once, &list_runtime_code);
  code = known;
}

}  // namespace linux_backend
}  // namespace rysystem
