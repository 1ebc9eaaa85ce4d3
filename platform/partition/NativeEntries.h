// The native entries of the images linked into the partition program, by the
// name their image descriptor carries. An image of the volume whose entry is
// not in the table is refused by the image binding. A test's partition
// program links a table of its own in place of NativeEntries.cpp.
#pragma once

#include <span>
#include <string_view>

#include "MmSystemTable.h"

namespace PartitionProgram {

struct NativeEntry {
  std::string_view Name;
  MM_IMAGE_ENTRY_POINT Entry;
};

std::span<const NativeEntry> NativeEntries();

} // namespace PartitionProgram
