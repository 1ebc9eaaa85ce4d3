/*
 * Maps anonymous pages for a test, puts an inaccessible page behind them on request, and gives
 * them all back on destruction.
 */
#include "tests/support/TestMemory.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

#include "base/AsanPoison.h"

namespace {

constexpr size_t PAGE = 4096;

} // namespace

TestMemory::TestMemory(size_t Size, uint8_t Fill, Guard After) : Length(Size) {
  // The guard starts at Base + Length, which mprotect needs page-aligned: 8192 bytes pass, 4097 do
  // not.
  if (After == Guard::After && Size % PAGE != 0) {
    throw std::logic_error("guarded test memory is whole pages");
  }
  Mapped = Length + (After == Guard::After ? PAGE : 0);
  void *Mapping = mmap(nullptr, Mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) {
    throw std::runtime_error("cannot map test memory");
  }
  Base = static_cast<uint8_t *>(Mapping);
  if (After == Guard::After && mprotect(Base + Length, PAGE, PROT_NONE) != 0) {
    // No destructor runs for a constructor that throws, so the mapping is released here.
    munmap(Base, Mapped);
    throw std::runtime_error("cannot guard test memory");
  }
  std::memset(Base, Fill, Length);
}

TestMemory::~TestMemory() {
  // The allocator poisons what it manages; the next mapping here starts clean.
  UnpoisonMemory(Base, Length);
  munmap(Base, Mapped);
}
