// Everything else libcrypto's objects call, for which Ostrel's own-code
// image has no system behind it: files, terminals, sockets, names,
// processes, signals, shared libraries, mappings, clocks and the
// environment. Each fails as the C library does where the service is
// missing (ENOSYS, a null pointer, EOF), so that OpenSSL takes its own
// error paths; none of them is reached by what Ostrel asks of OpenSSL. Their
// arguments are not read: none takes a floating-point argument, so the
// variadic definitions receive them as the callers pass them.
#include <stddef.h>
#include <stdint.h>

#include "variable/crypto/clib/ClibErrors.h"

namespace Ostrel::Clib {
constinit int Errno = 0;
} // namespace Ostrel::Clib

namespace {

int NoSystem() {
  Ostrel::Clib::Errno = Ostrel::Clib::CLIB_ENOSYS;
  return -1;
}

void *NoObject() {
  Ostrel::Clib::Errno = Ostrel::Clib::CLIB_ENOSYS;
  return nullptr;
}

// mmap's and shmat's failure.
void *NoMapping() {
  Ostrel::Clib::Errno = Ostrel::Clib::CLIB_ENOSYS;
  return reinterpret_cast<void *>(intptr_t{-1});
}

} // namespace

extern "C" {

int *__errno_location() {
  return &Ostrel::Clib::Errno;
}

// The stack protector's canary. The image has no source of randomness to
// draw one from at start; a fixed value with a NUL byte still stops an
// overrun of a string copy from going unseen.
constinit uintptr_t __stack_chk_guard = 0x4F570A00;

[[noreturn]] void __stack_chk_fail() {
  __builtin_trap();
}

[[noreturn]] void abort() {
  __builtin_trap();
}

// The image never exits: nothing registered would run.
int atexit(void (*)()) {
  return 0;
}

// Files and terminals.
void *stdin = nullptr;
void *stderr = nullptr;
void *fopen64(...) {
  return NoObject();
}
int fclose(...) {
  return NoSystem();
}
size_t fread(...) {
  return 0;
}
size_t fwrite(...) {
  return 0;
}
char *fgets(...) {
  return static_cast<char *>(NoObject());
}
int fputs(...) {
  return NoSystem();
}
int fputc(...) {
  return NoSystem();
}
int fflush(...) {
  return NoSystem();
}
int ferror(...) {
  return 1;
}
int feof(...) {
  return 1;
}
int fseek(...) {
  return NoSystem();
}
long ftell(...) {
  return NoSystem();
}
int fileno(...) {
  return NoSystem();
}
int __fprintf_chk(...) {
  return NoSystem();
}
int __vfprintf_chk(...) {
  return NoSystem();
}
void perror(...) {}
int __isoc99_sscanf(...) {
  return NoSystem();
}
int open64(...) {
  return NoSystem();
}
long read(...) {
  return NoSystem();
}
long write(...) {
  return NoSystem();
}
int close(...) {
  return NoSystem();
}
int fcntl64(...) {
  return NoSystem();
}
int ioctl(...) {
  return NoSystem();
}
int stat64(...) {
  return NoSystem();
}
int fstat64(...) {
  return NoSystem();
}
void *opendir(...) {
  return NoObject();
}
void *readdir64(...) {
  return NoObject();
}
int closedir(...) {
  return NoSystem();
}
int tcgetattr(...) {
  return NoSystem();
}
int tcsetattr(...) {
  return NoSystem();
}
int select(...) {
  return NoSystem();
}
long __fdelt_chk(...) {
  return 0;
}
// No message for a system error number: an empty one.
int __xpg_strerror_r(int, char *Buffer, size_t Size) {
  if (Size != 0) {
    Buffer[0] = '\0';
  }
  return 0;
}

// Sockets and names.
int socket(...) {
  return NoSystem();
}
int connect(...) {
  return NoSystem();
}
int bind(...) {
  return NoSystem();
}
int listen(...) {
  return NoSystem();
}
int accept(...) {
  return NoSystem();
}
int shutdown(...) {
  return NoSystem();
}
int setsockopt(...) {
  return NoSystem();
}
int getsockopt(...) {
  return NoSystem();
}
int getsockname(...) {
  return NoSystem();
}
long sendmsg(...) {
  return NoSystem();
}
long recvmsg(...) {
  return NoSystem();
}
int getaddrinfo(...) {
  return NoSystem();
}
void freeaddrinfo(...) {}
int getnameinfo(...) {
  return NoSystem();
}
const char *gai_strerror(...) {
  return "";
}
void *gethostbyname(...) {
  return NoObject();
}

// The process, its signals and its contexts.
int getpid() {
  return 1;
}
long syscall(...) {
  return NoSystem();
}
long sysconf(...) {
  return NoSystem();
}
unsigned long getauxval(...) {
  return 0;
}
int uname(...) {
  return NoSystem();
}
unsigned sleep(...) {
  return 0;
}
int usleep(...) {
  return 0;
}
int sigaction(...) {
  return NoSystem();
}
int sigprocmask(...) {
  return NoSystem();
}
int sigfillset(...) {
  return NoSystem();
}
int sigdelset(...) {
  return NoSystem();
}
void *signal(...) {
  return NoMapping(); // SIG_ERR
}
int getcontext(...) {
  return NoSystem();
}
int setcontext(...) {
  return NoSystem();
}
void makecontext(...) {}
// Only OpenSSL's asynchronous jobs jump, and Ostrel starts none.
[[noreturn]] int _setjmp(...) {
  __builtin_trap();
}
[[noreturn]] void _longjmp(...) {
  __builtin_trap();
}
[[noreturn]] void __longjmp_chk(...) {
  __builtin_trap();
}

// Shared libraries and mappings.
void *dlopen(...) {
  return NoObject();
}
void *dlsym(...) {
  return NoObject();
}
int dlclose(...) {
  return NoSystem();
}
char *dlerror() {
  return nullptr;
}
int dladdr(...) {
  return 0;
}
void *mmap64(...) {
  return NoMapping();
}
int munmap(...) {
  return NoSystem();
}
int mprotect(...) {
  return NoSystem();
}
int madvise(...) {
  return NoSystem();
}
int mlock(...) {
  return NoSystem();
}
int shmget(...) {
  return NoSystem();
}
void *shmat(...) {
  return NoMapping();
}
int shmdt(...) {
  return NoSystem();
}

// Clocks and the environment: the image has neither.
long time(long *Result) {
  if (Result != nullptr) {
    *Result = -1;
  }
  return NoSystem();
}
int gettimeofday(...) {
  return NoSystem();
}
int clock_gettime(...) {
  return NoSystem();
}
void *gmtime_r(...) {
  return NoObject();
}
char *getenv(...) {
  return nullptr;
}
char *secure_getenv(...) {
  return nullptr;
}
}
