// The memory-permission service of the SPM substitute (endpoint 3): one
// permission word per 4 KiB page of partition memory. Bits 1..0 are the data
// access (1 read-write, 3 read-only), bit 2 execute-never. The host never
// executes partition memory, so execute-never is kept and reported but has no
// mapping to change; the data access is applied to the partition process's
// own mapping by the protection each change returns.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/PartitionLayout.h"
#include "platform/PartitionProtocol.h"

namespace Platform {

inline constexpr uint32_t PERMISSION_READ_WRITE = 0x1;
inline constexpr uint32_t PERMISSION_READ_ONLY = 0x3;
inline constexpr uint32_t PERMISSION_EXECUTE_NEVER = 0x4;

class PermissionTable {
public:
  // Every page starts as the partition is loaded: the boot information
  // read-only, the firmware volume read-write and executable (the core
  // relocates itself in place there), everything else read-write and
  // execute-never.
  explicit PermissionTable(const PartitionLayout &Layout);

  // The word of the page holding Address; nullopt outside partition memory.
  std::optional<uint32_t> Get(uint64_t Address) const;

  // Sets Word on PageCount pages from the page holding Address. Returns the
  // protection the partition must apply, or nullopt (nothing changed) when a
  // page lies outside partition memory or Word is not a valid word.
  std::optional<Protocol::Protection> Set(uint64_t Address, uint64_t PageCount, uint32_t Word);

  // The protections that make the partition's fresh mapping match the table.
  std::vector<Protocol::Protection> InitialProtections() const;

  static bool ValidWord(uint32_t Word);

private:
  Region Memory;
  std::vector<uint32_t> Words;
};

} // namespace Platform
