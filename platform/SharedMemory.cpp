#include "platform/SharedMemory.h"
#include "HexText.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "HostError.h"

namespace Platform {

namespace {

[[noreturn]] void Fail(const std::string &What, int Error) {
  throw Host::Error(What + ": " + std::strerror(Error));
}

} // namespace

SharedMemory SharedMemory::Create(const std::string &Name, uint32_t Size,
                                  std::optional<uint32_t> Address) {
  int Fd = memfd_create(Name.c_str(), MFD_CLOEXEC);
  if (Fd < 0)
    Fail("cannot create the memory of " + Name, errno);
  if (ftruncate(Fd, Size) != 0) {
    const int Error = errno;
    close(Fd);
    Fail("cannot size the memory of " + Name, Error);
  }
  void *Wanted = Address ? reinterpret_cast<void *>(static_cast<uintptr_t>(*Address)) : nullptr;
  const int Flags = MAP_SHARED | (Address ? MAP_FIXED_NOREPLACE : 0);
  void *Got = mmap(Wanted, Size, PROT_READ | PROT_WRITE, Flags, Fd, 0);
  if (Got == MAP_FAILED || (Address && Got != Wanted)) {
    const int Error = Got == MAP_FAILED ? errno : EEXIST;
    if (Got != MAP_FAILED)
      munmap(Got, Size); // a kernel without MAP_FIXED_NOREPLACE took it as a hint
    close(Fd);
    if (Address)
      throw Host::Error("cannot map " + Name + " at " + HostText::Hex32(*Address) + " (" +
                        std::to_string(Size) + " bytes): " + std::strerror(Error) +
                        (Error == EEXIST ? "; something else in this process already uses "
                                           "that range (is another platform running here?)"
                                         : ""));
    Fail("cannot map " + Name, Error);
  }
  return SharedMemory(Fd, static_cast<uint8_t *>(Got), Size);
}

SharedMemory SharedMemory::Map(int Fd, uint32_t Size) {
  // The duplicate belongs to the new object, so the caller still owns Fd and may close it at once.
  // Size must fit the memory behind it: touching a page wholly past the end raises SIGBUS.
  int Own = fcntl(Fd, F_DUPFD_CLOEXEC, 0);
  if (Own < 0)
    Fail("cannot take the shared memory descriptor", errno);
  void *Got = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, Own, 0);
  if (Got == MAP_FAILED) {
    const int Error = errno;
    close(Own);
    Fail("cannot map the shared memory", Error);
  }
  return SharedMemory(Own, static_cast<uint8_t *>(Got), Size);
}

// The source is left with -1 and null, which its destructor's Release skips.
SharedMemory::SharedMemory(SharedMemory &&Other) noexcept
    : Descriptor(std::exchange(Other.Descriptor, -1)), Bytes(std::exchange(Other.Bytes, nullptr)),
      Length(std::exchange(Other.Length, 0)) {}

SharedMemory &SharedMemory::operator=(SharedMemory &&Other) noexcept {
  if (this != &Other) {
    // The old mapping goes first, since the assignments below overwrite the only record of it. The
    // self-check above keeps an object from releasing what it is about to take.
    Release();
    Descriptor = std::exchange(Other.Descriptor, -1);
    Bytes = std::exchange(Other.Bytes, nullptr);
    Length = std::exchange(Other.Length, 0);
  }
  return *this;
}

SharedMemory::~SharedMemory() {
  Release();
}

void SharedMemory::Release() {
  if (Bytes != nullptr)
    munmap(Bytes, Length);
  if (Descriptor >= 0)
    close(Descriptor);
  Bytes = nullptr;
  Descriptor = -1;
}

} // namespace Platform
