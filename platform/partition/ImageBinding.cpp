// Calling a loaded image: the descriptor at the relocated entry point must lie
// in partition memory and must refer to itself at exactly the address it was
// loaded to (both its absolute address and its MOVW/MOVT pair), or the loader
// did not relocate the image correctly and it is refused. A sound descriptor
// names the image whose native entry this program then calls.
#include "ImageBinding.h"

#include <cstdio>
#include <string>

#include "ImageDescriptor.h"
#include "ImageWriter.h"
#include "platform/partition/NativeEntries.h"
#include "platform/partition/PartitionChannel.h"

namespace {

using PartitionProgram::SendNotice;
using Platform::Protocol::NoticeKind;

// Thumb entry points carry bit 0; the descriptor starts at the even address.
constexpr uint64_t THUMB_BIT = 1;

EFI_STATUS Refuse(uint32_t Address, EFI_STATUS Status, const std::string &Name,
                  const std::string &Why) {
  SendNotice(NoticeKind::ImageRefused, Address, static_cast<uint32_t>(Status), Name, Why);
  return Status;
}

} // namespace

extern "C" EFI_STATUS ImageBindingCallEntry(EFI_PHYSICAL_ADDRESS EntryPoint, EFI_HANDLE ImageHandle,
                                            EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  const uint64_t Address = EntryPoint & ~THUMB_BIT;
  const auto Address32 = static_cast<uint32_t>(Address);
  if (!PartitionProgram::InPartitionMemory(Address, sizeof(IMAGE_DESCRIPTOR))) {
    char Why[96];
    std::snprintf(Why, sizeof(Why), "entry point 0x%llX is not in partition memory",
                  static_cast<unsigned long long>(EntryPoint));
    return Refuse(Address32, EFI_LOAD_ERROR, "", Why);
  }

  std::string Name;
  std::string Problem;
  const auto *Descriptor = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(Address));
  if (!ImageTools::CheckImageDescriptor(Descriptor, Address32, &Name, &Problem))
    return Refuse(Address32, EFI_LOAD_ERROR, Name, Problem);

  // A sound image this program has no code for: its file is in the volume
  // before its driver is. Not finding the entry is what this is.
  MM_IMAGE_ENTRY_POINT Entry = PartitionProgram::FindNativeEntry(Name);
  if (Entry == nullptr)
    return Refuse(Address32, EFI_NOT_FOUND, Name, "no native entry for " + Name + " in this program");

  SendNotice(NoticeKind::ImageStarting, Address32, 0, Name, "");
  const EFI_STATUS Status = Entry(ImageHandle, MmSystemTable);
  SendNotice(NoticeKind::ImageReturned, Address32, static_cast<uint32_t>(Status), Name, "");
  return Status;
}
