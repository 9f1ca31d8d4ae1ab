// Built once when the project is configured, never run: the strings below name
// the C library, its version and the processor that the compiler builds for,
// and the build reads them back out of the program (cmake/VexarycoPlatform.cmake).

// A header of the C library, which defines the library's own macros.
#include <cstdlib>

#define VEXARYCO_PROBE_TEXT(x) #x
#define VEXARYCO_PROBE_VALUE(x) VEXARYCO_PROBE_TEXT(x)

// uClibc defines __GLIBC__ too, so it is asked first; musl defines no macro of
// its own and is "unknown".
#if defined(__UCLIBC__)
#define VEXARYCO_PROBE_LIBC "uclibc"
#define VEXARYCO_PROBE_LIBC_VERSION ""
#elif defined(__GLIBC__) && defined(__GLIBC_MINOR__)
#define VEXARYCO_PROBE_LIBC "glibc"
#define VEXARYCO_PROBE_LIBC_VERSION \
  VEXARYCO_PROBE_VALUE(__GLIBC__) "." VEXARYCO_PROBE_VALUE(__GLIBC_MINOR__)
#elif defined(__BIONIC__)
#define VEXARYCO_PROBE_LIBC "bionic"
#define VEXARYCO_PROBE_LIBC_VERSION ""
#elif defined(__MINGW64_VERSION_MAJOR) && defined(__MINGW64_VERSION_MINOR)
#define VEXARYCO_PROBE_LIBC "mingw-w64"
#define VEXARYCO_PROBE_LIBC_VERSION \
  VEXARYCO_PROBE_VALUE(__MINGW64_VERSION_MAJOR) "." VEXARYCO_PROBE_VALUE(__MINGW64_VERSION_MINOR)
#elif defined(__MINGW32__)
#define VEXARYCO_PROBE_LIBC "mingw.org"
#define VEXARYCO_PROBE_LIBC_VERSION ""
#elif defined(_MSC_VER)
#define VEXARYCO_PROBE_LIBC "msvc"
#define VEXARYCO_PROBE_LIBC_VERSION ""
#else
#define VEXARYCO_PROBE_LIBC "unknown"
#define VEXARYCO_PROBE_LIBC_VERSION ""
#endif

// The 32-bit-pointer ABIs of the 64-bit processors (x32, arm64_32) are named
// apart: the layers are built and tried with 64-bit pointers only.
#if (defined(__x86_64__) && !defined(__ILP32__)) || defined(_M_X64)
#define VEXARYCO_PROBE_PROCESSOR "x86_64"
#elif defined(__x86_64__)
#define VEXARYCO_PROBE_PROCESSOR "x32"
#elif (defined(__aarch64__) && !defined(__ILP32__)) || defined(_M_ARM64)
#define VEXARYCO_PROBE_PROCESSOR "aarch64"
#elif defined(__aarch64__)
#define VEXARYCO_PROBE_PROCESSOR "aarch64_ilp32"
#elif defined(__i386__) || defined(_M_IX86)
#define VEXARYCO_PROBE_PROCESSOR "i386"
#elif defined(__arm__) || defined(_M_ARM)
#define VEXARYCO_PROBE_PROCESSOR "arm"
#elif defined(__riscv)
#define VEXARYCO_PROBE_PROCESSOR "riscv"
#elif defined(__powerpc64__)
#define VEXARYCO_PROBE_PROCESSOR "ppc64"
#elif defined(__s390x__)
#define VEXARYCO_PROBE_PROCESSOR "s390x"
#else
#define VEXARYCO_PROBE_PROCESSOR "unknown"
#endif

// One string, so that it lies in the program in one piece.
const char vexaryco_probe_info[] =
    "INFO:libc[" VEXARYCO_PROBE_LIBC "]"
    "INFO:libc_version[" VEXARYCO_PROBE_LIBC_VERSION "]"
    "INFO:processor[" VEXARYCO_PROBE_PROCESSOR "]";

// Reads the string, so that no linker drops it.
int main(int argc, char**) { return vexaryco_probe_info[argc]; }
