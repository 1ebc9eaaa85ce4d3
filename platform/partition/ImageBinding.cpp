// Calling a loaded image: the descriptor at the relocated entry point must lie
// in partition memory and must refer to itself at exactly the address it was
// loaded to (both its absolute address and its MOVW/MOVT pair), or the loader
// did not relocate the image correctly and it is refused. A sound descriptor
// names the image whose native entry this program then calls.
#include "ImageBinding.h"

#include <set>
#include <string>

#include "HexText.h"
#include "ImageDescriptor.h"
#include "ImageDescriptorCheck.h"
#include "platform/partition/NativeEntries.h"
#include "platform/partition/PartitionChannel.h"

namespace {

using PartitionProgram::SendNotice;
using Platform::Protocol::NoticeKind;

// Thumb entry points carry bit 0; the descriptor starts at the even address.
constexpr uint64_t THUMB_BIT = 1;
constexpr const char *CORE_IMAGE_NAME = "Halvard";

// The images whose native entry was called. Each image's state is one set of
// globals in this program: a second file naming an image already started
// would run that image again over them.
std::set<std::string> &StartedImages() {
  static std::set<std::string> Started;
  return Started;
}

// The entry of the image named Name, or nullptr.
MM_IMAGE_ENTRY_POINT FindNativeEntry(const std::string &Name) {
  for (const PartitionProgram::NativeEntry &Entry : PartitionProgram::NativeEntries())
    if (Entry.Name == Name)
      return Entry.Entry;
  return nullptr;
}

EFI_STATUS Refuse(uint32_t Address, EFI_STATUS Status, const std::string &Name,
                  const std::string &Why) {
  SendNotice(NoticeKind::ImageRefused, Address, static_cast<uint32_t>(Status), Name, Why);
  return Status;
}

// The descriptor at a relocated entry point, checked; Name gets its name.
EFI_STATUS CheckDescriptor(EFI_PHYSICAL_ADDRESS EntryPoint, std::string *Name,
                           std::string *Problem) {
  const uint64_t Address = EntryPoint & ~THUMB_BIT;
  if (!PartitionProgram::InPartitionMemory(Address, sizeof(IMAGE_DESCRIPTOR))) {
    *Problem = "entry point " + HostText::Hex(EntryPoint) + " is not in partition memory";
    return EFI_LOAD_ERROR;
  }
  const auto *Descriptor = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(Address));
  if (!ImageTools::CheckImageDescriptor(Descriptor, static_cast<uint32_t>(Address), Name, Problem))
    return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

} // namespace

extern "C" EFI_STATUS ImageBindingCheckImage(EFI_PHYSICAL_ADDRESS EntryPoint) {
  std::string Name;
  std::string Problem;
  EFI_STATUS Status = CheckDescriptor(EntryPoint, &Name, &Problem);
  // The core's file holds the core; a descriptor naming another image there
  // is as wrong as a stale address.
  if (!EFI_ERROR(Status) && Name != CORE_IMAGE_NAME) {
    Problem = "the core's file holds the descriptor of " + Name;
    Status = EFI_LOAD_ERROR;
  }
  SendNotice(NoticeKind::CoreChecked, static_cast<uint32_t>(EntryPoint & ~THUMB_BIT),
             static_cast<uint32_t>(Status), Name, Problem);
  return Status;
}

extern "C" EFI_STATUS ImageBindingCallEntry(EFI_PHYSICAL_ADDRESS EntryPoint, EFI_HANDLE ImageHandle,
                                            EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  const auto Address32 = static_cast<uint32_t>(EntryPoint & ~THUMB_BIT);
  std::string Name;
  std::string Problem;
  if (EFI_STATUS Status = CheckDescriptor(EntryPoint, &Name, &Problem); EFI_ERROR(Status))
    return Refuse(Address32, Status, Name, Problem);

  // A sound image this program has no code for: its file is in the volume
  // before its driver is. Not finding the entry is what this is.
  MM_IMAGE_ENTRY_POINT Entry = FindNativeEntry(Name);
  if (Entry == nullptr)
    return Refuse(Address32, EFI_NOT_FOUND, Name,
                  "no native entry for " + Name + " in this program");

  if (!StartedImages().insert(Name).second)
    return Refuse(Address32, EFI_ALREADY_STARTED, Name,
                  Name + " is started already; a second image of it would share its globals");

  SendNotice(NoticeKind::ImageStarting, Address32, 0, Name, "");
  const EFI_STATUS Status = Entry(ImageHandle, MmSystemTable);
  SendNotice(NoticeKind::ImageReturned, Address32, static_cast<uint32_t>(Status), Name, "");
  return Status;
}
