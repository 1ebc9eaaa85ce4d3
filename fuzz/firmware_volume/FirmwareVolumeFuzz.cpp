// The firmware volume walk and the dispatcher: one input is a volume, placed
// where the core finds its volume, scanned for drivers (files, sections,
// dependency expressions, volumes nested in files) and dispatched: each
// driver whose expression holds is loaded from its PE32 or TE section and
// started through the image binding, which starts the images the seeds name
// and refuses any other. As at start-up, the volume is only walked when its
// FvLength fits the memory it lies in. The oracle is the sanitizers' and
// libFuzzer's: no read past the volume, no walk that does not advance.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "PiFirmwareVolume.h"
#include "core/dispatch/Dispatcher.h"
#include "core/services/HobPrimitives.h"
#include "fuzz/firmware_volume/VolumeDrivers.h"
#include "fuzz/support/PlacedBytes.h"
#include "tests/support/MmCoreEnvironment.h"
#include "tests/support/TestConduit.h"
#include "tests/support/TestImageBinding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  UINT64 FvLength = 0;
  if (Size < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    return 0;
  }
  std::memcpy(&FvLength, Data + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), sizeof(FvLength));
  if (FvLength > Size) {
    return 0;
  }
  MmCoreEnvironment Core;
  RecordingConduit Conduit; // grants every permission request
  TestImageBinding Binding;
  for (const char *Name : VolumeDriverNames) {
    Binding.Bind(Name, [](EFI_HANDLE, EFI_MM_SYSTEM_TABLE *) { return EFI_SUCCESS; });
  }
  PlacedBytes Volume(Data, Size);
  Halvard::InitializeDispatcher();
  Halvard::gHobList = nullptr;
  (void)Halvard::ScanFirmwareVolume(reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *>(Volume.Bytes()));
  Halvard::RunDispatcher();
  Halvard::InitializeDispatcher();
  return 0;
}
