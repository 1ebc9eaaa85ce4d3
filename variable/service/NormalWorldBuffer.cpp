// The normal-world buffer's range.
#include "variable/service/NormalWorldBuffer.h"

#include "Hob.h"
#include "base/DriverStartup.h"
#include "variable/OstrelImage.h"

namespace Ostrel {

namespace {

// [Start, End); empty until the HOB has been read.
constinit UINT64 NormalWorldStart = 0;
constinit UINT64 NormalWorldEnd = 0;

} // namespace

EFI_STATUS LoadNormalWorldBuffer() {
  ResetNormalWorldBuffer();
  ByteView Data;
  EFI_MMRAM_DESCRIPTOR Descriptor;
  if (EFI_ERROR(GetGuidHobBytes(gHobList, &NS_BUFFER_HOB_GUID, &Data)) ||
      EFI_ERROR(Data.Read(0, &Descriptor))) {
    return EFI_NOT_FOUND;
  }
  // A range reaching past the address space is held to its end.
  const UINT64 Start = Descriptor.PhysicalStart;
  UINT64 End = 0;
  if (!CheckedAdd<UINT64>(Start, Descriptor.PhysicalSize, &End) || End > ADDRESS_SPACE_END) {
    End = ADDRESS_SPACE_END;
  }
  if (Start >= End) {
    return EFI_NOT_FOUND;
  }
  NormalWorldStart = Start;
  NormalWorldEnd = End;
  return EFI_SUCCESS;
}

void ResetNormalWorldBuffer() {
  NormalWorldStart = 0;
  NormalWorldEnd = 0;
}

bool IsInNormalWorldBuffer(UINTN Address, UINTN Length) {
  const UINT64 Start = Address;
  return Start >= NormalWorldStart && Start <= NormalWorldEnd && Length <= NormalWorldEnd - Start;
}

} // namespace Ostrel
