// The PE32/TE loader: one input is an image file, loaded as the dispatcher
// loads a driver from its PE32 section (its header read, pages taken from
// the core's allocator, the sections copied, the image relocated and its
// page permissions asked for), then relocated once more to another run
// address. The oracle is the sanitizers': nothing is read outside the file
// or written outside the pages the image was given.
#include <cstddef>
#include <cstdint>

#include "core/dispatch/DriverImage.h"
#include "core/loader/ImageLoadRecord.h"
#include "fuzz/support/PlacedBytes.h"
#include "tests/support/MmCoreEnvironment.h"
#include "tests/support/TestConduit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  MmCoreEnvironment Core;
  RecordingConduit Conduit; // grants every permission request
  PlacedBytes File(Data, Size);
  Halvard::MM_DRIVER_RECORD Driver = {};
  Driver.Pe32Data = File.Bytes();
  Driver.Pe32DataLength = static_cast<UINT32>(File.Size());
  if (Halvard::LoadDriverImage(&Driver) != EFI_SUCCESS) {
    return 0;
  }
  // The loaded image relocated again in its pages for a run address a page
  // further on, as the core relocates its own image where it lies: through
  // the headers as loaded, no longer the file's.
  Halvard::IMAGE_MEMORY_SOURCE Source = {File.Bytes(), File.Size()};
  Halvard::IMAGE_LOAD_RECORD Image = {};
  Image.ReadImage = Halvard::ReadFromMemory;
  Image.ReadHandle = &Source;
  if (Halvard::GetImageInfo(&Image) == EFI_SUCCESS) {
    const UINT64 Alignment = Image.SectionAlignment != 0 ? Image.SectionAlignment : 1;
    Image.LoadAddress = (Driver.ImageBuffer + Alignment - 1) / Alignment * Alignment;
    Image.TargetAddress = Image.LoadAddress + 0x1000;
    (void)Halvard::RelocateImage(&Image);
  }
  return 0;
}
