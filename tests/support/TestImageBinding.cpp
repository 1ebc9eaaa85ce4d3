/*
 * Connects the two C seam functions to the binding that is installed at the moment, held in one
 * process-wide atomic pointer. Both routes first turn an entry point into a descriptor name
 * through CheckedName; an empty name means refusal, with the reason already recorded. CallEntry
 * then looks up the native entry bound to that name, records the start and runs it, while
 * CheckImage just records the name. One mutex guards the tables and lists, and the getters return
 * copies taken under it.
 */
#include "tests/support/TestImageBinding.h"

#include <atomic>

#include "HexText.h"
#include "ImageBinding.h"
#include "ImageDescriptor.h"
#include "ImageDescriptorCheck.h"

namespace {

std::atomic<TestImageBinding *> CurrentBinding{nullptr};

} // namespace

// Previous is declared last in the class, so the mutex and the tables already exist when the
// exchange makes this binding visible.
TestImageBinding::TestImageBinding() : Previous(CurrentBinding.exchange(this)) {}

TestImageBinding::~TestImageBinding() {
  // Restores the saved pointer without looking at the current one, so nested bindings have to be
  // destroyed innermost first.
  CurrentBinding.store(Previous);
}

void TestImageBinding::Bind(const std::string &Name, Entry Native) {
  std::lock_guard Guard(Lock);
  Entries[Name] = std::move(Native);
}

bool TestImageBinding::Bound(const std::string &Name) const {
  std::lock_guard Guard(Lock);
  return Entries.count(Name) != 0;
}

std::vector<std::string> TestImageBinding::Started() const {
  std::lock_guard Guard(Lock);
  return StartOrder;
}

std::vector<std::string> TestImageBinding::Checked() const {
  std::lock_guard Guard(Lock);
  return CheckOrder;
}

std::vector<std::string> TestImageBinding::Refusals() const {
  std::lock_guard Guard(Lock);
  return Refused;
}

std::map<std::string, UINT32> TestImageBinding::DescriptorAddresses() const {
  std::lock_guard Guard(Lock);
  return Addresses;
}

std::string TestImageBinding::CheckedName(EFI_PHYSICAL_ADDRESS EntryPoint, const char *What) {
  // A Thumb entry point carries bit 0; the descriptor sits at the even address.
  const EFI_PHYSICAL_ADDRESS Descriptor = EntryPoint & ~EFI_PHYSICAL_ADDRESS{1};
  std::string Name;
  std::string Problem;
  // Entry points 0 and 1 both mask to address 0. The upper bound keeps the whole descriptor below
  // 4 GiB, so the cast to 32 bits loses nothing.
  if (Descriptor == 0 || Descriptor > 0xFFFFFFFFull - sizeof(IMAGE_DESCRIPTOR)) {
    Problem = "no descriptor can be at this address";
  } else if (ImageTools::CheckImageDescriptor(
                 reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(Descriptor)),
                 static_cast<uint32_t>(Descriptor), &Name, &Problem)) {
    return Name;
  }
  // The mutex is not recursive, so callers must not hold Lock when they call this method.
  std::lock_guard Guard(Lock);
  Refused.push_back(std::string(What) + " at " + HostText::Hex(EntryPoint, 8) + ": " + Problem);
  return {};
}

EFI_STATUS TestImageBinding::CallEntry(EFI_PHYSICAL_ADDRESS EntryPoint, EFI_HANDLE ImageHandle,
                                       EFI_MM_SYSTEM_TABLE *Mmst) {
  const std::string Name = CheckedName(EntryPoint, "entry");
  if (Name.empty()) {
    return EFI_LOAD_ERROR;
  }
  Entry Native;
  {
    std::lock_guard Guard(Lock);
    auto Found = Entries.find(Name);
    if (Found == Entries.end()) {
      Refused.push_back("entry of " + Name + ": no native entry is bound to it");
      return EFI_LOAD_ERROR;
    }
    // Copied so that the call can run after the lock is released, even if the name is bound again
    // meanwhile.
    Native = Found->second;
    // Recorded before the entry runs: an image whose entry fails is listed too, and images it
    // starts itself come after it.
    StartOrder.push_back(Name);
    Addresses[Name] = static_cast<UINT32>(EntryPoint & ~EFI_PHYSICAL_ADDRESS{1});
  }
  // Outside the lock: the entry may dispatch further work through the core.
  return Native(ImageHandle, Mmst);
}

EFI_STATUS TestImageBinding::CheckImage(EFI_PHYSICAL_ADDRESS EntryPoint) {
  const std::string Name = CheckedName(EntryPoint, "image");
  if (Name.empty()) {
    return EFI_LOAD_ERROR;
  }
  std::lock_guard Guard(Lock);
  CheckOrder.push_back(Name);
  return EFI_SUCCESS;
}

extern "C" __attribute__((weak)) EFI_STATUS
ImageBindingCallEntry(EFI_PHYSICAL_ADDRESS EntryPoint, EFI_HANDLE ImageHandle,
                      EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  TestImageBinding *Binding = CurrentBinding.load();
  return Binding != nullptr ? Binding->CallEntry(EntryPoint, ImageHandle, MmSystemTable)
                            : EFI_LOAD_ERROR;
}

extern "C" __attribute__((weak)) EFI_STATUS
ImageBindingCheckImage(EFI_PHYSICAL_ADDRESS EntryPoint) {
  TestImageBinding *Binding = CurrentBinding.load();
  return Binding != nullptr ? Binding->CheckImage(EntryPoint) : EFI_LOAD_ERROR;
}
