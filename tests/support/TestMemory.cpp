#include "tests/support/TestMemory.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

#include "base/AsanPoison.h"

TestMemory::TestMemory(size_t Bytes, uint8_t Fill) : Length(Bytes) {
  void *Mapping = mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) {
    throw std::runtime_error("cannot map test memory");
  }
  Base = static_cast<uint8_t *>(Mapping);
  std::memset(Base, Fill, Length);
}

TestMemory::~TestMemory() {
  // The allocator poisons what it manages; the next mapping here starts clean.
  UnpoisonMemory(Base, Length);
  munmap(Base, Length);
}
