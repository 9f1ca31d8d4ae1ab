// Where the runtime's code is (runtime_code.h): the modules that hold the
// functions the program actually calls, as it resolves them (malloc and free,
// the condition variable's wait, the C++ runtime's throw and the unwinder,
// the clock, the loader's own entry points), so that an allocator the
// program preloads or links counts, and the libraries found by name besides
// (the C and C++ runtimes, the sanitizers, the kernel's vDSO), also when a
// library of theirs is loaded later. The list is made outside any stop and
// copied by each stop, so that a stopper never takes the loader's lock,
// which a thread inside a dl_iterate_phdr callback holds.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "rysystem.h"
#include "linux/runtime_code.h"

namespace rysystem {
namespace linux_backend {
namespace {

bool is_runtime_library(const char* path) {
  static const char* const names[] = {"libc.so",     "libstdc++.so", "libgcc_s.so", "libm.so",
                                      "ld-linux",    "libpthread.so", "libdl.so",   "librt.so",
                                      "libasan.so",  "libubsan.so",  "liblsan.so",  "libtsan.so",
                                      "libc++.so",   "libc++abi.so", "libunwind.so",
                                      // the kernel's code in the process: clock_gettime,
                                      // which the runtimes call with their locks held
                                      "linux-vdso.so", "linux-gate.so"};
  const char* const slash = std::strrchr(path, '/');
  const char* const file = slash != nullptr ? slash + 1 : path;
  for (const char* name : names) {
    if (std::strncmp(file, name, std::strlen(name)) == 0) return true;
  }
  return false;
}

// The functions whose modules are the runtime, as the program resolves them.
const char* const runtime_functions[] = {
    "malloc", "free", "calloc", "realloc", "pthread_cond_wait", "pthread_mutex_lock",
    "__cxa_throw", "_Unwind_RaiseException", "clock_gettime", "dl_iterate_phdr", "dlopen"};
constexpr int runtime_function_count = sizeof runtime_functions / sizeof runtime_functions[0];

struct Listing {
  RuntimeCode code;
  const void* functions[runtime_function_count];
  const void* malloc_address;  // as the program calls it
  bool malloc_defined = false;  // by the module that holds it, not a stub of the program's
  CodeRange iterate;  // dl_iterate_phdr itself
  bool first = true;  // the next object is the program
};

bool segment_holds(const dl_phdr_info* info, const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    if (at >= begin && at < begin + segment.p_memsz) return true;
  }
  return false;
}

extern "C" int list_runtime_code(dl_phdr_info* info, std::size_t, void* data) {
  auto* const listing = static_cast<Listing*>(data);
  const bool program = listing->first;
  listing->first = false;
  const bool named = info->dlpi_name != nullptr && is_runtime_library(info->dlpi_name);
  bool holds_a_function = false;
  for (const void* function : listing->functions) {
    holds_a_function = holds_a_function || (function != nullptr && segment_holds(info, function));
  }
  // The program's own code is never the runtime: a program that defines
  // one of the functions (a static link, an allocator of its own) would give
  // every body the grace.
  if (program && listing->malloc_defined && segment_holds(info, listing->malloc_address)) {
    listing->code.runtime_in_program = true;
  }
  if (program || !(named || holds_a_function)) return 0;
  RuntimeCode& code = listing->code;
  const bool loader = info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "ld-linux") != nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && code.count < RuntimeCode::capacity; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    code.ranges[code.count++] = CodeRange{begin, begin + segment.p_memsz};
    if (loader && code.loader_count < RuntimeCode::loader_capacity) {
      code.loader[code.loader_count++] = CodeRange{begin, begin + segment.p_memsz};
    }
  }
  return 0;
}

// How many objects the loader has loaded and unloaded so far.
struct LoadCount {
  unsigned long long adds;
  unsigned long long subs;
};

extern "C" int read_load_count(dl_phdr_info* info, std::size_t size, void* data) {
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    *static_cast<LoadCount*>(data) = LoadCount{info->dlpi_adds, info->dlpi_subs};
  }
  return 1;  // the first object tells
}

// The list, for every stopper; guarded by known_lock.
pthread_mutex_t known_lock = PTHREAD_MUTEX_INITIALIZER;
RuntimeCode known{};
LoadCount known_at{0, 0};
bool have_known = false;

// The list being made, one refresh at a time; guarded by refresh_lock.
pthread_mutex_t refresh_lock = PTHREAD_MUTEX_INITIALIZER;
Listing listing{};

}  // namespace

void refresh_runtime_code() {
  LoadCount now{0, 0};
  (void)dl_iterate_phdr(&read_load_count, &now);
  if (pthread_mutex_lock(&known_lock) != 0) return;
  const bool current = have_known && now.adds != 0 && now.adds == known_at.adds && now.subs == known_at.subs;
  (void)pthread_mutex_unlock(&known_lock);
  if (current) return;
  // Made without the stoppers' lock: the walk waits for the loader's.
  if (pthread_mutex_lock(&refresh_lock) != 0) return;
  listing = Listing{};
  for (int i = 0; i < runtime_function_count; ++i) listing.functions[i] = dlsym(RTLD_DEFAULT, runtime_functions[i]);
  // A static program has no symbols to resolve: its malloc is the one the
  // layer was linked with. A program that calls malloc through a stub of its
  // own (an executable that is not position-independent) has the stub's
  // address resolved, an undefined symbol there.
  listing.malloc_address = listing.functions[0];
  listing.malloc_defined = true;
  if (listing.malloc_address == nullptr) {
    listing.malloc_address = reinterpret_cast<const void*>(&std::malloc);
  } else {
    Dl_info where{};
    ElfW(Sym)* symbol = nullptr;
    listing.malloc_defined = dladdr1(listing.malloc_address, &where, reinterpret_cast<void**>(&symbol),
                                     RTLD_DL_SYMENT) != 0 &&
                             symbol != nullptr && symbol->st_shndx != SHN_UNDEF;
  }
  (void)dl_iterate_phdr(&list_runtime_code, &listing);
  // dl_iterate_phdr's own code, from its symbol's size: a callback of it runs
  // with the loader's list lock held.
  Dl_info where{};
  ElfW(Sym)* symbol = nullptr;
  void* const iterate = reinterpret_cast<void*>(&dl_iterate_phdr);
  if (dladdr1(iterate, &where, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) != 0 && symbol != nullptr &&
      listing.code.loader_count < RuntimeCode::loader_capacity) {
    const auto begin = reinterpret_cast<std::uintptr_t>(where.dli_saddr);
    listing.code.loader[listing.code.loader_count++] = CodeRange{begin, begin + symbol->st_size};
  }
  if (pthread_mutex_lock(&known_lock) == 0) {
    known = listing.code;
    known_at = now;
    have_known = true;
    (void)pthread_mutex_unlock(&known_lock);
  }
  (void)pthread_mutex_unlock(&refresh_lock);
}

void copy_runtime_code(RuntimeCode& code) {
  if (pthread_mutex_lock(&known_lock) != 0) return;
  code = known;
  (void)pthread_mutex_unlock(&known_lock);
}

}  // namespace linux_backend
}  // namespace rysystem
