/*
 * Keeps the partition's page permissions and translates them into the mapping modes the partition
 * applies. The constructor fills the table from the layout, InitialProtections condenses it into
 * runs for the fresh mapping, and Set later changes words and returns the protection for the same
 * range. Addresses become indexes relative to Memory.Base, so Get and Set check bounds before
 * dividing.
 */
#include "platform/MemoryPermissions.h"

namespace Platform {

namespace {

// Only read-only pages are ever executable: a page the partition may write
// is never one it may run, whatever its word says.
Protocol::Access AccessOf(uint32_t Word) {
  if ((Word & 0x3) != PERMISSION_READ_ONLY)
    return Protocol::Access::ReadWrite;
  return (Word & PERMISSION_EXECUTE_NEVER) != 0 ? Protocol::Access::ReadOnly
                                                : Protocol::Access::ReadExecute;
}

} // namespace

PermissionTable::PermissionTable(const PartitionLayout &Layout)
    : Memory(Layout.Memory),
      Words(Layout.Memory.Size / PAGE_SIZE, PERMISSION_READ_WRITE | PERMISSION_EXECUTE_NEVER) {
  auto Fill = [this](const Region &R, uint32_t Word) {
    for (uint32_t Page = (R.Base - Memory.Base) / PAGE_SIZE;
         Page < (R.End() - Memory.Base) / PAGE_SIZE; ++Page)
      Words[Page] = Word;
  };
  // With DEFAULT_LAYOUT this covers page 0, and the volume below covers pages 256 to 1023.
  Fill(Layout.BootInfo, PERMISSION_READ_ONLY | PERMISSION_EXECUTE_NEVER);
  Fill(Layout.Volume, PERMISSION_READ_WRITE);
}

bool PermissionTable::ValidWord(uint32_t Word) {
  const uint32_t Access = Word & 0x3;
  // Access values 0 and 2 are refused, as is a bit above bit 2: 0x5 and 0x7 pass, 0x2 and 0x9 do
  // not.
  return (Word & ~0x7u) == 0 && (Access == PERMISSION_READ_WRITE || Access == PERMISSION_READ_ONLY);
}

std::optional<uint32_t> PermissionTable::Get(uint64_t Address) const {
  if (!Memory.Contains(Address, 1))
    return std::nullopt;
  return Words[(Address - Memory.Base) / PAGE_SIZE];
}

std::optional<Protocol::Protection> PermissionTable::Set(uint64_t Address, uint64_t PageCount,
                                                         uint32_t Word) {
  if (!ValidWord(Word) || !Memory.Contains(Address, 1))
    return std::nullopt;
  const uint64_t First = (Address - Memory.Base) / PAGE_SIZE;
  // Comparing with the pages left avoids computing First + PageCount, which could wrap for a huge
  // count. A count of zero passes, changes nothing and yields Length 0.
  if (PageCount > Words.size() - First)
    return std::nullopt;
  for (uint64_t Page = First; Page < First + PageCount; ++Page)
    Words[Page] = Word;
  return Protocol::Protection{static_cast<uint32_t>(Memory.Base + First * PAGE_SIZE),
                              static_cast<uint32_t>(PageCount * PAGE_SIZE), AccessOf(Word)};
}

std::vector<Protocol::Protection> PermissionTable::InitialProtections() const {
  // Runs of pages that are not read-write; the fresh mapping is read-write
  // everywhere.
  std::vector<Protocol::Protection> Runs;
  for (uint32_t Page = 0; Page < Words.size();) {
    const Protocol::Access Mode = AccessOf(Words[Page]);
    if (Mode == Protocol::Access::ReadWrite) {
      ++Page;
      continue;
    }
    uint32_t End = Page;
    // Runs join by access mode, not by word, so neighbouring pages with different words can share
    // one.
    while (End < Words.size() && AccessOf(Words[End]) == Mode)
      ++End;
    Runs.push_back({Memory.Base + Page * PAGE_SIZE, (End - Page) * PAGE_SIZE, Mode});
    Page = End;
  }
  return Runs;
}

} // namespace Platform
