// The interposed host calls. They run before the sanitizers are set up (the
// dynamic loader and the sanitizer runtime allocate early), so nothing here
// is instrumented, and the real functions are found lazily: while dlsym
// looks one up, allocations come from a small static arena.
#include "tests/variable/crypto/HostCallProbe.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

// C linkage and default visibility let the dynamic linker bind calls from shared libraries to
// these definitions as well.
#define PROBE_CALL                                                                                 \
  extern "C" __attribute__((no_sanitize("address", "undefined"), visibility("default")))
#define PROBE_HELPER __attribute__((no_sanitize("address", "undefined")))

namespace {

// Plain data and builtins only: a library template would be instrumented.
bool Armed;
pthread_t ArmedThread;
unsigned Allocations;
unsigned FileOpens;
unsigned EnvironmentReads;
unsigned LibraryLoads;
char FirstName[256];

alignas(16) char Arena[64 * 1024];
size_t ArenaUsed;
// Set while dlsym runs, so that an allocation made by dlsym itself does not start the lookup again
// without end.
bool Resolving;

PROBE_HELPER bool InArena(const void *Pointer) {
  return static_cast<const char *>(Pointer) >= Arena &&
         static_cast<const char *>(Pointer) < Arena + sizeof(Arena);
}

// Hands out blocks one after another and never takes one back. Rounding up to 16 keeps every block
// aligned: 20 bytes take (20 + 15) & ~15 = 32.
PROBE_HELPER void *ArenaAllocate(size_t Size) {
  const size_t Rounded = (Size + 15) & ~size_t(15);
  // Compares with what is left; ArenaUsed never exceeds the arena, so the subtraction cannot wrap.
  if (Rounded > sizeof(Arena) - ArenaUsed) {
    return nullptr;
  }
  void *Block = Arena + ArenaUsed;
  ArenaUsed += Rounded;
  return Block;
}

// The acquire load pairs with the release store in ArmHostCallProbe: a thread that sees the flag
// set also sees which thread set it.
PROBE_HELPER bool Counting() {
  return __atomic_load_n(&Armed, __ATOMIC_ACQUIRE) && pthread_equal(pthread_self(), ArmedThread);
}

// A plain increment will do, since Counting lets only the arming thread through.
PROBE_HELPER void Note(unsigned *Counter, const char *Name) {
  if (!Counting()) {
    return;
  }
  ++*Counter;
  if (Name != nullptr && FirstName[0] == '\0') {
    // At most 255 bytes are copied. The last byte of the array is never written, so it stays zero
    // and ends a longer name.
    strncpy(FirstName, Name, sizeof(FirstName) - 1);
  }
}

// The next definition of Name after this program's, looked up once.
template <typename Function>
PROBE_HELPER Function Real(Function &Slot, const char *Name) {
  // A lookup that found this program's own definition would make the wrapper call itself without
  // end.
  if (Slot == nullptr) {
    Slot = reinterpret_cast<Function>(dlsym(RTLD_NEXT, Name));
  }
  return Slot;
}

using MallocFunction = void *(*)(size_t);
using CallocFunction = void *(*)(size_t, size_t);
using ReallocFunction = void *(*)(void *, size_t);
using FreeFunction = void (*)(void *);
using MemalignFunction = int (*)(void **, size_t, size_t);
using AlignedFunction = void *(*)(size_t, size_t);
using OpenFunction = int (*)(const char *, int, ...);
using OpenAtFunction = int (*)(int, const char *, int, ...);
using FortifiedOpenFunction = int (*)(const char *, int);
using FopenFunction = FILE *(*)(const char *, const char *);
using FreopenFunction = FILE *(*)(const char *, const char *, FILE *);
using OpendirFunction = DIR *(*)(const char *);
using GetenvFunction = char *(*)(const char *);
using DlopenFunction = void *(*)(const char *, int);

// Null from static storage, so they can be tested even before any constructor has run. The
// allocator's slots are filled together by ResolveAllocator, the others one at a time by Real on
// first use.
MallocFunction RealMalloc;
CallocFunction RealCalloc;
ReallocFunction RealRealloc;
FreeFunction RealFree;
MemalignFunction RealPosixMemalign;
AlignedFunction RealAlignedAlloc;
AlignedFunction RealMemalign;
OpenFunction RealOpen;
OpenFunction RealOpen64;
OpenAtFunction RealOpenAt;
OpenAtFunction RealOpenAt64;
FortifiedOpenFunction RealOpen2;
FortifiedOpenFunction RealOpen64_2;
FopenFunction RealFopen;
FopenFunction RealFopen64;
FreopenFunction RealFreopen;
FreopenFunction RealFreopen64;
OpendirFunction RealOpendir;
GetenvFunction RealGetenv;
GetenvFunction RealSecureGetenv;
DlopenFunction RealDlopen;

// The allocator's functions all at once, so that no block from one is ever
// freed while the other is still unknown. FALSE while the lookup runs.
PROBE_HELPER bool ResolveAllocator() {
  // RealFree is assigned last, so once it is set the other allocator slots have been looked up
  // too.
  if (RealFree != nullptr) {
    return true;
  }
  // Reached when dlsym allocates in the middle of the lookup: the caller must then use the arena
  // or fail, even if its own slot is already filled.
  if (Resolving) {
    return false;
  }
  Resolving = true;
  RealMalloc = reinterpret_cast<MallocFunction>(dlsym(RTLD_NEXT, "malloc"));
  RealCalloc = reinterpret_cast<CallocFunction>(dlsym(RTLD_NEXT, "calloc"));
  RealRealloc = reinterpret_cast<ReallocFunction>(dlsym(RTLD_NEXT, "realloc"));
  RealPosixMemalign = reinterpret_cast<MemalignFunction>(dlsym(RTLD_NEXT, "posix_memalign"));
  RealAlignedAlloc = reinterpret_cast<AlignedFunction>(dlsym(RTLD_NEXT, "aligned_alloc"));
  RealMemalign = reinterpret_cast<AlignedFunction>(dlsym(RTLD_NEXT, "memalign"));
  RealFree = reinterpret_cast<FreeFunction>(dlsym(RTLD_NEXT, "free"));
  Resolving = false;
  return true;
}

// O_TMPFILE is more than one bit and includes O_DIRECTORY, so all of its bits must match; a
// nonzero test would take a plain directory open for one that carries a mode.
PROBE_HELPER bool NeedsMode(int Flags) {
  return (Flags & O_CREAT) != 0 || (Flags & O_TMPFILE) == O_TMPFILE;
}

// The mode argument of an open call, which is there only when Flags ask for
// one. A macro, since only the variadic function itself can reach it.
#define TAKE_MODE(Flags, Mode)                                                                     \
  do {                                                                                             \
    if (NeedsMode(Flags)) {                                                                        \
      va_list Arguments;                                                                           \
      va_start(Arguments, Flags);                                                                  \
      Mode = va_arg(Arguments, mode_t);                                                            \
      va_end(Arguments);                                                                           \
    }                                                                                              \
  } while (0)

} // namespace

void ArmHostCallProbe() {
  Allocations = FileOpens = EnvironmentReads = LibraryLoads = 0;
  FirstName[0] = '\0';
  ArmedThread = pthread_self();
  // Set last, after the counters, the name and the thread are ready, because the wrappers may
  // start counting from this store on.
  __atomic_store_n(&Armed, true, __ATOMIC_RELEASE);
}

HOST_CALLS DisarmHostCallProbe() {
  // Disarmed before the results are copied: filling the FirstName string may allocate from the
  // heap, and that would count as a host call.
  __atomic_store_n(&Armed, false, __ATOMIC_RELEASE);
  HOST_CALLS Calls;
  Calls.Allocations = Allocations;
  Calls.FileOpens = FileOpens;
  Calls.EnvironmentReads = EnvironmentReads;
  Calls.LibraryLoads = LibraryLoads;
  Calls.FirstName = FirstName;
  return Calls;
}

// A request served from the arena is not counted. The others are counted whether or not the real
// call succeeds.
PROBE_CALL void *malloc(size_t Size) {
  if (!ResolveAllocator()) {
    return ArenaAllocate(Size);
  }
  Note(&Allocations, nullptr);
  return RealMalloc(Size);
}

PROBE_CALL void *calloc(size_t Count, size_t Size) {
  // The division checks the product before it is formed: with Size 16, a Count above 4096 gives
  // null instead of a multiplication that could overflow.
  if (!ResolveAllocator()) {
    // The arena is static and never reused: already zero.
    return Size != 0 && Count > sizeof(Arena) / Size ? nullptr : ArenaAllocate(Count * Size);
  }
  Note(&Allocations, nullptr);
  return RealCalloc(Count, Size);
}

PROBE_CALL void *realloc(void *Pointer, size_t Size) {
  // An arena block is unknown to the real heap, so it cannot be resized there; malloc supplies the
  // new block and the old one is left where it is.
  if (InArena(Pointer)) {
    void *Moved = malloc(Size);
    // The arena records no block sizes, so its end is the only bound known here.
    const size_t Available =
        static_cast<size_t>(Arena + sizeof(Arena) - static_cast<char *>(Pointer));
    if (Moved != nullptr) {
      memcpy(Moved, Pointer, Size < Available ? Size : Available);
    }
    return Moved;
  }
  // A null Pointer is not in the arena and comes this way too, to be treated as a new allocation
  // by the real call.
  if (!ResolveAllocator()) {
    return nullptr;
  }
  Note(&Allocations, nullptr);
  return RealRealloc(Pointer, Size);
}

// Every block not from the arena came from the real allocator, which was
// therefore resolved before it.
PROBE_CALL void free(void *Pointer) {
  // Arena blocks are simply left alone, as the real free would reject a pointer its heap never
  // gave out.
  if (Pointer != nullptr && !InArena(Pointer)) {
    RealFree(Pointer);
  }
}

// The arena aligns to 16 bytes only, so requests for a chosen alignment fail during the lookup and
// are not served from it.
PROBE_CALL int posix_memalign(void **Pointer, size_t Alignment, size_t Size) {
  if (!ResolveAllocator()) {
    return 12; // ENOMEM
  }
  Note(&Allocations, nullptr);
  return RealPosixMemalign(Pointer, Alignment, Size);
}

PROBE_CALL void *aligned_alloc(size_t Alignment, size_t Size) {
  if (!ResolveAllocator()) {
    return nullptr;
  }
  Note(&Allocations, nullptr);
  return RealAlignedAlloc(Alignment, Size);
}

PROBE_CALL void *memalign(size_t Alignment, size_t Size) {
  if (!ResolveAllocator()) {
    return nullptr;
  }
  Note(&Allocations, nullptr);
  return RealMemalign(Alignment, Size);
}

// Noted before the real call, so a file that does not exist counts as well. Mode stays 0 when the
// caller passed none, and the real function ignores it then.
PROBE_CALL int open(const char *Path, int Flags, ...) {
  Note(&FileOpens, Path);
  mode_t Mode = 0;
  TAKE_MODE(Flags, Mode);
  return Real(RealOpen, "open")(Path, Flags, Mode);
}

PROBE_CALL int open64(const char *Path, int Flags, ...) {
  Note(&FileOpens, Path);
  mode_t Mode = 0;
  TAKE_MODE(Flags, Mode);
  return Real(RealOpen64, "open64")(Path, Flags, Mode);
}

// The name noted is the path as given, without the directory it is relative to.
PROBE_CALL int openat(int Directory, const char *Path, int Flags, ...) {
  Note(&FileOpens, Path);
  mode_t Mode = 0;
  TAKE_MODE(Flags, Mode);
  return Real(RealOpenAt, "openat")(Directory, Path, Flags, Mode);
}

PROBE_CALL int openat64(int Directory, const char *Path, int Flags, ...) {
  Note(&FileOpens, Path);
  mode_t Mode = 0;
  TAKE_MODE(Flags, Mode);
  return Real(RealOpenAt64, "openat64")(Directory, Path, Flags, Mode);
}

// glibc's fortified headers turn an open without a mode into this call, which would otherwise go
// past the counter.
PROBE_CALL int __open_2(const char *Path, int Flags) {
  Note(&FileOpens, Path);
  return Real(RealOpen2, "__open_2")(Path, Flags);
}

PROBE_CALL int __open64_2(const char *Path, int Flags) {
  Note(&FileOpens, Path);
  return Real(RealOpen64_2, "__open64_2")(Path, Flags);
}

PROBE_CALL FILE *fopen(const char *Path, const char *Mode) {
  Note(&FileOpens, Path);
  return Real(RealFopen, "fopen")(Path, Mode);
}

PROBE_CALL FILE *fopen64(const char *Path, const char *Mode) {
  Note(&FileOpens, Path);
  return Real(RealFopen64, "fopen64")(Path, Mode);
}

PROBE_CALL FILE *freopen(const char *Path, const char *Mode, FILE *Stream) {
  Note(&FileOpens, Path);
  return Real(RealFreopen, "freopen")(Path, Mode, Stream);
}

PROBE_CALL FILE *freopen64(const char *Path, const char *Mode, FILE *Stream) {
  Note(&FileOpens, Path);
  return Real(RealFreopen64, "freopen64")(Path, Mode, Stream);
}

// Directories count as file opens too.
PROBE_CALL DIR *opendir(const char *Path) {
  Note(&FileOpens, Path);
  return Real(RealOpendir, "opendir")(Path);
}

// A variable that is not set still counts: the question is what matters, not the answer.
PROBE_CALL char *getenv(const char *Name) {
  Note(&EnvironmentReads, Name);
  return Real(RealGetenv, "getenv")(Name);
}

PROBE_CALL char *secure_getenv(const char *Name) {
  Note(&EnvironmentReads, Name);
  return Real(RealSecureGetenv, "secure_getenv")(Name);
}

// A null Path, which asks for the main program, is counted but leaves no name.
PROBE_CALL void *dlopen(const char *Path, int Flags) {
  Note(&LibraryLoads, Path);
  return Real(RealDlopen, "dlopen")(Path, Flags);
}
