// The sanitizer options of every program of the sanitizer build, linked into
// each of them (CMakeLists.txt): the tests, the programs they start and the
// build steps that run a built program (the volume assembler, the tests'
// discovery) all run with them, whoever starts them. ASAN_OPTIONS and
// UBSAN_OPTIONS are read after these and may add to or override them.
//
// A finding ends the program with SIGABRT rather than an exit status: the
// platform reports a partition that ends so as the crash it is.

#define SANITIZER_DEFAULTS                                                                         \
  extern "C" __attribute__((visibility("default"), used, no_sanitize("address", "undefined")))

// Leak checking stays off, as it always was for these programs; it could not
// work under qemu-user anyway, since it stops the process through ptrace.
// Use after return is checked in both builds (clang's runtime checks it by
// default, GCC's does not): host code's locals live on fake stacks, and the
// partition's, built without that check (CodeRules.cmake), stay on its own.
#define COMMON_ADDRESS_OPTIONS                                                                     \
  "detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"

#if defined(__arm__)
// The armhf runtime unwinds with the unwind tables unless told otherwise
// (frame pointers are not reliable in Thumb code), and here that unwinder
// finds no frame at all: the first allocation, and every report, would end
// in a failed internal check. The frame-pointer unwinder works.
#define MACHINE_ADDRESS_OPTIONS                                                                    \
  ":fast_unwind_on_malloc=1:fast_unwind_on_fatal=1:fast_unwind_on_check=1"
#else
#define MACHINE_ADDRESS_OPTIONS ""
#endif

SANITIZER_DEFAULTS const char *__asan_default_options() {
  return COMMON_ADDRESS_OPTIONS MACHINE_ADDRESS_OPTIONS;
}

SANITIZER_DEFAULTS const char *__ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1:abort_on_error=1";
}

#if defined(__arm__)
#include <sys/mman.h>

// qemu-user gives a 32-bit program all of its 4 GiB, and places each new
// mapping below the last one, wrapping round to the top of the address space
// once the bottom is full. AddressSanitizer shadows only the lower 3 GiB (it
// leaves the top one to the kernel, as a 32-bit Arm kernel takes it), so a
// program that maps and unmaps enough large blocks is handed memory it cannot
// shadow and stops in an internal check. Taking the top gigabyte (but qemu's
// own page at 0xFFFF0000) first keeps every later mapping inside the shadow;
// where the kernel owns that gigabyte the request simply fails.
__attribute__((constructor(101), no_sanitize("address", "undefined"))) static void
ReserveTheUnshadowedTop() {
  void *const Top = reinterpret_cast<void *>(0xC0000000u);
  const size_t Size = 0xFFFF0000u - 0xC0000000u;
  void *Got = mmap(Top, Size, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (Got != MAP_FAILED && Got != Top)
    munmap(Got, Size); // taken as a hint elsewhere: not the top, so not wanted
}
#endif
