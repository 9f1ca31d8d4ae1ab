// Where the runtime's code is: the libraries a stop must not cut a thread off
// in, found by name among the loaded objects (runtime_code.h).
#include <link.h>

#include <cstddef>
#include <cstring>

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

extern "C" int list_runtime_code(dl_phdr_info* info, std::size_t, void* data) {
  auto* code = static_cast<RuntimeCode*>(data);
  if (info->dlpi_name == nullptr || !is_runtime_library(info->dlpi_name)) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && code->count < RuntimeCode::capacity; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    code->ranges[code->count++] = CodeRange{begin, begin + segment.p_memsz};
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

}  // namespace

void find_runtime_code(RuntimeCode& code) {
  thread_local RuntimeCode known;
  thread_local LoadCount known_at{0, 0};
  LoadCount now{0, 0};
  (void)dl_iterate_phdr(&read_load_count, &now);
  if (now.adds == 0 || now.adds != known_at.adds || now.subs != known_at.subs) {
    known = RuntimeCode{};
    (void)dl_iterate_phdr(&list_runtime_code, &known);
    known_at = now;
  }
  code = known;
}

}  // namespace linux_backend
}  // namespace rysystem
