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
// The list is made once, at the process's first thread creation, with dlsym
// and dladdr alone, and never with dl_iterate_phdr: the loader's list lock
// that it takes is held by any thread inside a dl_iterate_phdr callback, and
// a fork child inherits it held when another thread of the parent was in
// there (the C library resets the loader's other lock in the child, not that
// one). The modules it finds were all loaded with the program and stay. A
// stop copies the list and takes no lock.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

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

// Whether `address` lies in the program's own segments (from the auxiliary
// vector: no lock, also in a static program).
bool in_program(const void* address) {
  const auto* const segments = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
  const auto count = static_cast<std::size_t>(getauxval(AT_PHNUM));
  if (segments == nullptr) return false;
  std::uintptr_t bias = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (segments[i].p_type == PT_PHDR) bias = reinterpret_cast<std::uintptr_t>(segments) - segments[i].p_vaddr;
  }
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (std::size_t i = 0; i < count; ++i) {
    if (segments[i].p_type != PT_LOAD) continue;
    const std::uintptr_t begin = bias + segments[i].p_vaddr;
    if (at >= begin && at < begin + segments[i].p_memsz) return true;
  }
  return false;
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
    code.loader[code.loader_count++] = CodeRange{begin, begin + symbol->st_size};
  }
  // malloc in the program itself: a static link, whose symbols dlsym does not
  // see (the layer's own reference then names it), or an allocator of the
  // program's. A program that calls malloc through a stub of its own (an
  // executable that is not position-independent) has the stub resolved, an
  // undefined symbol there.
  const void* malloc_address = functions[0];
  bool defined = true;
  if (malloc_address == nullptr) {
    malloc_address = reinterpret_cast<const void*>(&std::malloc);
  } else {
    Dl_info where{};
    ElfW(Sym)* symbol = nullptr;
    defined = dladdr1(malloc_address, &where, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) != 0 &&
              symbol != nullptr && symbol->st_shndx != SHN_UNDEF;
  }
  code.runtime_in_program = defined && in_program(malloc_address);
}

}  // namespace

void refresh_runtime_code() { (void)pthread_once(&known_once, &list_runtime_code); }

void copy_runtime_code(RuntimeCode& code) {
  (void)pthread_once(&known_once, &list_runtime_code);
  code = known;
}

}  // namespace linux_backend
}  // namespace rysystem
