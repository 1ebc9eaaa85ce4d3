// Calling a loaded image: its descriptor (at the relocated entry point for a
// bound image, just before it for an image with its own code) must lie in
// partition memory and must refer to itself at exactly the address it was
// loaded to (both its absolute address and its MOVW/MOVT pair), or the loader
// did not relocate the image correctly and it is refused. A sound descriptor
// names the image; this program then calls a bound image's native entry, or
// the image's own code where this machine runs it.
#include "ImageBinding.h"

#include <cstring>
#include <set>
#include <string>

#include "HexText.h"
#include "ImageDescriptor.h"
#include "ImageDescriptorCheck.h"
#include "platform/partition/ImageCode.h"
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

// How the image at an entry point is started, as its descriptor says.
using ImageTools::ImageKind;

const char *Way(ImageKind Kind) {
  return Kind == ImageKind::OwnCode ? "its own Thumb code" : "its native entry";
}

bool SignatureAt(uint64_t Address, uint32_t Signature) {
  if (!PartitionProgram::InPartitionMemory(Address, sizeof(IMAGE_DESCRIPTOR)))
    return false;
  uint32_t Found = 0;
  std::memcpy(&Found, reinterpret_cast<const void *>(static_cast<uintptr_t>(Address)),
              sizeof(Found));
  return Found == Signature;
}

// The descriptor of the image at a relocated entry point, checked; Name gets
// its name and Kind how it is started. An image with its own code has its
// descriptor right before the entry point; any other is read as bound.
EFI_STATUS CheckDescriptor(EFI_PHYSICAL_ADDRESS EntryPoint, ImageKind *Kind, std::string *Name,
                           std::string *Problem) {
  const uint64_t Address = EntryPoint & ~THUMB_BIT;
  uint64_t At = Address;
  uint32_t Signature = IMAGE_DESCRIPTOR_SIGNATURE;
  *Kind = ImageKind::Bound;
  if (!SignatureAt(Address, IMAGE_DESCRIPTOR_SIGNATURE) && Address >= sizeof(IMAGE_DESCRIPTOR) &&
      SignatureAt(Address - sizeof(IMAGE_DESCRIPTOR), IMAGE_CODE_DESCRIPTOR_SIGNATURE)) {
    At = Address - sizeof(IMAGE_DESCRIPTOR);
    Signature = IMAGE_CODE_DESCRIPTOR_SIGNATURE;
    *Kind = ImageKind::OwnCode;
  }
  if (!PartitionProgram::InPartitionMemory(At, sizeof(IMAGE_DESCRIPTOR))) {
    *Problem = "entry point " + HostText::Hex(EntryPoint) + " is not in partition memory";
    return EFI_LOAD_ERROR;
  }
  const auto *Descriptor = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(At));
  if (!ImageTools::CheckImageDescriptor(Descriptor, static_cast<uint32_t>(At), Name, Problem,
                                        Signature))
    return EFI_LOAD_ERROR;
  // Thumb code is entered with bit 0 set; without it the core would jump
  // into the image as Arm code.
  if (*Kind == ImageKind::OwnCode && (EntryPoint & THUMB_BIT) == 0) {
    *Problem = *Name + ": its entry point " + HostText::Hex(EntryPoint) + " has no Thumb bit";
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

} // namespace

extern "C" EFI_STATUS ImageBindingCheckImage(EFI_PHYSICAL_ADDRESS EntryPoint) {
  ImageKind Kind = ImageKind::Bound;
  std::string Name;
  std::string Problem;
  EFI_STATUS Status = CheckDescriptor(EntryPoint, &Kind, &Name, &Problem);
  // The core's file holds the core; a descriptor naming another image there
  // is as wrong as a stale address.
  if (!EFI_ERROR(Status) && Kind == ImageKind::Bound && Name != CORE_IMAGE_NAME) {
    Problem = "the core's file holds the descriptor of " + Name;
    Status = EFI_LOAD_ERROR;
  }
  // The core is this program's own code; a core file with Thumb code of its
  // own is not one this program can be.
  if (!EFI_ERROR(Status) && Kind == ImageKind::OwnCode) {
    Problem = "the core's file holds the Thumb code of " + Name;
    Status = EFI_LOAD_ERROR;
  }
  SendNotice(NoticeKind::CoreChecked, static_cast<uint32_t>(EntryPoint & ~THUMB_BIT),
             static_cast<uint32_t>(Status), Name, Problem);
  return Status;
}

extern "C" EFI_STATUS ImageBindingCallEntry(EFI_PHYSICAL_ADDRESS EntryPoint, EFI_HANDLE ImageHandle,
                                            EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  const auto Address32 = static_cast<uint32_t>(EntryPoint & ~THUMB_BIT);
  ImageKind Kind = ImageKind::Bound;
  std::string Name;
  std::string Problem;
  if (EFI_STATUS Status = CheckDescriptor(EntryPoint, &Kind, &Name, &Problem); EFI_ERROR(Status))
    return Refuse(Address32, Status, Name, Problem);

  MM_IMAGE_ENTRY_POINT Entry = nullptr;
  if (Kind == ImageKind::OwnCode) {
    if (!PartitionProgram::RunsImageCode())
      return Refuse(Address32, EFI_UNSUPPORTED, Name,
                    Name + " holds its own Thumb code, which this machine cannot run");
    Entry = PartitionProgram::ImageCodeEntry(EntryPoint);
  } else {
    // A sound image this program has no code for: its file is in the volume
    // before its driver is. Not finding the entry is what this is.
    Entry = FindNativeEntry(Name);
    if (Entry == nullptr)
      return Refuse(Address32, EFI_NOT_FOUND, Name,
                    "no native entry for " + Name + " in this program");
    if (!StartedImages().insert(Name).second)
      return Refuse(Address32, EFI_ALREADY_STARTED, Name,
                    Name + " is started already; a second image of it would share its globals");
  }

  SendNotice(NoticeKind::ImageStarting, Address32, 0, Name, Way(Kind));
  const EFI_STATUS Status = Entry(ImageHandle, MmSystemTable);
  SendNotice(NoticeKind::ImageReturned, Address32, static_cast<uint32_t>(Status), Name, "");
  return Status;
}
