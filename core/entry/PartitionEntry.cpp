#include "core/entry/PartitionEntry.h"

#include "Hob.h"
#include "ImageBinding.h"
#include "PartitionBootInfo.h"
#include "PeImage.h"
#include "PiFirmwareVolume.h"
#include "base/BaseMemory.h"
#include "base/ByteView.h"
#include "base/Guid.h"
#include "core/dispatch/FirmwareVolumeWalk.h"
#include "core/entry/RequestLoop.h"
#include "core/entry/SupervisorCall.h"
#include "core/loader/ImageLoadRecord.h"
#include "core/loader/PagePermissions.h"
#include "core/services/CoreStartup.h"
#include "core/services/HobPrimitives.h"

namespace Halvard {

namespace {

constexpr UINTN HEADER_READ_SIZE = 0x108;
constexpr UINT32 PE_FILE_HEADER_END = 24;    // signature + file header
constexpr UINT32 PE_ENTRY_POINT_OFFSET = 40; // AddressOfEntryPoint in the optional header
constexpr UINT32 TE_ENTRY_POINT_OFFSET = offsetof(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint);

constexpr UINTN PROCESSOR_INFO_HEADER_SIZE = offsetof(PROCESSOR_INFO_HOB_DATA, ProcessorInfo);

// Bytes the start-up HOB list takes for CpuCount processors: the handoff HOB,
// the six HOBs after it and the end-of-list HOB.
UINT64 StartupHobListSize(UINT32 CpuCount) {
  auto Rounded = [](UINT64 Length) { return (Length + 7) & ~UINT64{7}; };
  return sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_FIRMWARE_VOLUME) +
         sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) +
         Rounded(sizeof(EFI_HOB_GUID_TYPE) + PROCESSOR_INFO_HEADER_SIZE +
                 UINT64{sizeof(EFI_PROCESSOR_INFORMATION)} * CpuCount) +
         Rounded(sizeof(EFI_HOB_GUID_TYPE) + sizeof(EFI_MMRAM_DESCRIPTOR)) +
         Rounded(sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT32)) +
         Rounded(sizeof(EFI_HOB_GUID_TYPE) + sizeof(EFI_MMRAM_HOB_DESCRIPTOR_BLOCK) +
                 sizeof(EFI_MMRAM_DESCRIPTOR) * PARTITION_MEMORY_REGION_COUNT) +
         sizeof(EFI_HOB_GENERIC_HEADER);
}

// The largest processor count whose HOB length still fits a HobLength.
constexpr UINT32 MAX_STARTUP_CPUS =
    (0xFFF8 - sizeof(EFI_HOB_GUID_TYPE) - PROCESSOR_INFO_HEADER_SIZE) /
    sizeof(EFI_PROCESSOR_INFORMATION);
static_assert(MAX_STARTUP_CPUS == 1364);

// Boot information the rest of start-up can build on. A record whose region
// count is not the six start-up describes, or whose heap cannot hold the
// start-up HOB list, is as unusable as one without CPU information.
BOOLEAN BootInfoIsUsable(const PARTITION_BOOT_INFO &Info) {
  if (Info.Version != PARTITION_BOOT_INFO_VERSION || Info.CpuInfo == 0) {
    return FALSE;
  }
  if (Info.MemoryRegionCount != PARTITION_MEMORY_REGION_COUNT || Info.CpuCount > MAX_STARTUP_CPUS) {
    return FALSE;
  }
  // The HOB list's 64-bit fields need 8-byte alignment, and its free-memory
  // top (HeapBase + HeapSize) must be a 32-bit address.
  const UINT64 HeapBase = static_cast<UINT32>(Info.HeapBase);
  const UINT64 HeapSize = static_cast<UINT32>(Info.HeapSize);
  return HeapBase % 8 == 0 && HeapBase + HeapSize < 0x100000000ull &&
         HeapSize >= StartupHobListSize(Info.CpuCount);
}

// The core's own image: the PE32 (or else TE) section of the volume's first
// security-core file.
[[nodiscard]] EFI_STATUS LocateCoreImage(const PARTITION_BOOT_INFO &Info, VOID **Image,
                                         UINT32 *ImageLength) {
  auto *Volume = PointerAt<EFI_FIRMWARE_VOLUME_HEADER>(static_cast<UINT32>(Info.FvBase));
  // The walk goes by the volume's own FvLength: it must not reach past the
  // memory the manager says the volume has.
  if (Volume == nullptr || Info.FvSize < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    return EFI_NOT_FOUND;
  }
  UINT64 FvLength = 0;
  CopyMem(&FvLength,
          reinterpret_cast<const UINT8 *>(Volume) + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength),
          sizeof(FvLength));
  if (FvLength > Info.FvSize) {
    return EFI_NOT_FOUND;
  }
  EFI_FFS_FILE_HEADER *File = nullptr;
  RETURN_IF_ERROR(FindNextFileOfType(EFI_FV_FILETYPE_SECURITY_CORE, Volume, &File));
  UINT32 SectionSize = 0;
  UINT32 HeaderSize = 0;
  if (EFI_ERROR(FindFileSection(EFI_SECTION_PE32, File, Image, &SectionSize, &HeaderSize))) {
    RETURN_IF_ERROR(FindFileSection(EFI_SECTION_TE, File, Image, &SectionSize, &HeaderSize));
  }
  *ImageLength = SectionSize - HeaderSize;
  return EFI_SUCCESS;
}

struct SECTION_TABLE {
  UINT64 Offset;
  UINT32 Count;
  UINT64 ImageBase;
  UINT32 EntryPointRva;
  UINT32 TeAdjust;
};

// Where the core's section table is, read from the header at its PE (or TE)
// header offset. When fewer header bytes come back than asked, the table
// counts no section; the image base is still found from what was read.
[[nodiscard]] EFI_STATUS FindSectionTable(IMAGE_LOAD_RECORD *Image, UINTN ImageAddress,
                                          SECTION_TABLE *Table) {
  UINT8 Header[HEADER_READ_SIZE] = {};
  UINTN Size = sizeof(Header);
  RETURN_IF_ERROR(Image->ReadImage(Image->ReadHandle, Image->HeaderOffset, &Size, Header));
  const BOOLEAN Complete = Size == sizeof(Header);
  ByteView View(Header, sizeof(Header));
  if (Image->IsTe) {
    UINT8 Count = 0;
    UINT16 StrippedSize = 0;
    (void)View.Read8(offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections), &Count);
    (void)View.Read16(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize), &StrippedSize);
    (void)View.Read32(TE_ENTRY_POINT_OFFSET, &Table->EntryPointRva);
    Table->Offset = Image->HeaderOffset + sizeof(EFI_TE_IMAGE_HEADER);
    Table->Count = Complete ? Count : 0;
    Table->TeAdjust = StrippedSize - sizeof(EFI_TE_IMAGE_HEADER);
    Table->ImageBase = ImageAddress - Table->TeAdjust;
    return EFI_SUCCESS;
  }
  UINT16 Count = 0;
  UINT16 OptionalSize = 0;
  UINT16 Magic = 0;
  (void)View.Read16(4 + offsetof(IMAGE_FILE_HEADER, NumberOfSections), &Count);
  (void)View.Read16(4 + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader), &OptionalSize);
  (void)View.Read16(PE_FILE_HEADER_END, &Magic);
  (void)View.Read32(PE_ENTRY_POINT_OFFSET, &Table->EntryPointRva);
  Table->Offset = Image->HeaderOffset + PE_FILE_HEADER_END;
  if (Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC || Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    Table->Offset += OptionalSize;
  }
  Table->Count = Complete ? Count : 0;
  Table->TeAdjust = 0;
  Table->ImageBase = ImageAddress;
  return EFI_SUCCESS;
}

// Data pages of the core lose execute permission, and writable ones become
// writable; code is left for the pass after relocation.
[[nodiscard]] EFI_STATUS FirstPermissionPass(IMAGE_LOAD_RECORD *Image, const SECTION_TABLE &Table) {
  for (UINT32 Index = 0; Index < Table.Count; Index++) {
    IMAGE_SECTION_HEADER Section;
    UINTN Size = sizeof(Section);
    RETURN_IF_ERROR(Image->ReadImage(Image->ReadHandle,
                                     static_cast<UINTN>(Table.Offset + Index * sizeof(Section)),
                                     &Size, &Section));
    if (Size != sizeof(Section)) {
      break;
    }
    if ((Section.Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0) {
      continue;
    }
    const UINT64 Base = Table.ImageBase + Section.VirtualAddress;
    (void)SetPagesNoExecute(Base, Section.VirtualSize);
    if ((Section.Characteristics & IMAGE_SCN_MEM_WRITE) != 0) {
      (void)SetPagesReadWrite(Base, Section.VirtualSize);
    }
  }
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS RelocateCoreInPlace(IMAGE_LOAD_RECORD *Image, UINTN ImageAddress,
                                             const SECTION_TABLE &Table) {
  if (Image->LoadAddress == ImageAddress) {
    return EFI_SUCCESS;
  }
  Image->LoadAddress = ImageAddress;
  (void)SetPagesNoExecute(Table.ImageBase, EFI_PAGE_SIZE);
  (void)SetPagesReadWrite(Table.ImageBase, EFI_PAGE_SIZE);
  return RelocateImage(Image);
}

// The start-up HOB list at HeapBase, in the order drivers and core start-up
// expect it. The heap was checked to hold it.
void BuildStartupHobList(const PARTITION_BOOT_INFO *Info) {
  const UINT32 HeapBase = static_cast<UINT32>(Info->HeapBase);
  auto *Handoff = PointerAt<EFI_HOB_HANDOFF_INFO_TABLE>(HeapBase);
  Handoff->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  Handoff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Handoff->BootMode = 0;
  Handoff->EfiMemoryTop = static_cast<UINT32>(Info->MemoryLimit);
  Handoff->EfiMemoryBottom = static_cast<UINT32>(Info->MemoryBase);
  Handoff->EfiFreeMemoryTop = static_cast<UINT32>(HeapBase + static_cast<UINT32>(Info->HeapSize));
  Handoff->EfiFreeMemoryBottom = HeapBase + sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 8;
  Handoff->EfiEndOfHobList = HeapBase + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  *PointerAt<EFI_HOB_GENERIC_HEADER>(HeapBase + sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) = {
      EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  gHobList = Handoff;

  auto *Fv = static_cast<EFI_HOB_FIRMWARE_VOLUME *>(
      CreateHob(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)));
  Fv->BaseAddress = Info->FvBase;
  Fv->Length = Info->FvSize;

  auto *Resource = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(
      CreateHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
  Resource->ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
  Resource->ResourceAttribute =
      EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
      EFI_RESOURCE_ATTRIBUTE_TESTED | EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE |
      EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE |
      EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;
  Resource->PhysicalStart = static_cast<UINT32>(Info->MemoryBase);
  Resource->ResourceLength = Info->MemoryLimit - Info->MemoryBase;

  const UINT32 CpuCount = Info->CpuCount;
  auto *Processors = static_cast<PROCESSOR_INFO_HOB_DATA *>(
      CreateGuidHob(&PROCESSOR_INFO_HOB_GUID,
                    PROCESSOR_INFO_HEADER_SIZE + sizeof(EFI_PROCESSOR_INFORMATION) * CpuCount));
  Processors->ProcessorCount = CpuCount;
  Processors->EnabledProcessorCount = CpuCount;
  const auto *Cpus = PointerAt<const UINT8>(Info->CpuInfo);
  for (UINT32 Index = 0; Index < CpuCount; Index++) {
    // The manager's array need not be aligned for its 64-bit field.
    PARTITION_CPU_INFO Cpu;
    CopyMem(&Cpu, Cpus + Index * sizeof(PARTITION_CPU_INFO), sizeof(Cpu));
    EFI_PROCESSOR_INFORMATION &Processor = Processors->ProcessorInfo[Index];
    const UINT64 Mpidr = Cpu.Mpidr;
    Processor.ProcessorId = Mpidr;
    Processor.StatusFlag = PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT;
    if ((Cpu.Flags & PARTITION_CPU_PRIMARY) != 0) {
      Processor.StatusFlag |= PROCESSOR_AS_BSP_BIT;
    }
    Processor.Location.Package = static_cast<UINT32>((Mpidr >> 8) & 0xFF);
    Processor.Location.Core = static_cast<UINT32>(Mpidr & 0xFF);
    Processor.Location.Thread = static_cast<UINT32>(Mpidr & 0xFF);
  }

  auto *NsBuffer = static_cast<EFI_MMRAM_DESCRIPTOR *>(
      CreateGuidHob(&NS_BUFFER_HOB_GUID, sizeof(EFI_MMRAM_DESCRIPTOR)));
  NsBuffer->PhysicalStart = Info->NsBufferBase;
  NsBuffer->CpuStart = Info->NsBufferBase;
  NsBuffer->PhysicalSize = Info->NsBufferSize;
  NsBuffer->RegionState = EFI_CACHEABLE | EFI_ALLOCATED;

  auto *Slot = static_cast<UINT32 *>(CreateGuidHob(&CPU_ENTRY_SLOT_HOB_GUID, sizeof(UINT32)));
  CpuEntrySlot = 0;
  const UINT32 SlotAddress = AddressOf(&CpuEntrySlot);
  CopyMem(Slot, &SlotAddress, sizeof(SlotAddress));

  const UINT32 RegionCount = Info->MemoryRegionCount;
  auto *Ranges = static_cast<EFI_MMRAM_HOB_DESCRIPTOR_BLOCK *>(
      CreateGuidHob(&MMRAM_RANGES_HOB_GUID, sizeof(EFI_MMRAM_HOB_DESCRIPTOR_BLOCK) +
                                                sizeof(EFI_MMRAM_DESCRIPTOR) * RegionCount));
  Ranges->NumberOfMmReservedRegions = RegionCount;
  const UINT64 FreeBottom = Handoff->EfiFreeMemoryBottom;
  const UINT64 FreeTop = Handoff->EfiFreeMemoryTop;
  struct REGION {
    UINT64 Start;
    UINT64 Size;
    UINT64 State;
  };
  const REGION Regions[PARTITION_MEMORY_REGION_COUNT] = {
      {Info->FvBase, Info->FvSize, EFI_CACHEABLE | EFI_ALLOCATED},
      {Info->SharedBufferBase, Info->PerCpuSharedBufferSize * CpuCount,
       EFI_CACHEABLE | EFI_ALLOCATED},
      {Info->NsBufferBase, Info->NsBufferSize, EFI_CACHEABLE | EFI_ALLOCATED},
      {Info->StackBase, Info->PerCpuStackSize * CpuCount, EFI_CACHEABLE | EFI_ALLOCATED},
      {HeapBase, FreeBottom - HeapBase, EFI_CACHEABLE | EFI_ALLOCATED},
      {FreeBottom, FreeTop - FreeBottom, EFI_CACHEABLE},
  };
  for (UINTN Index = 0; Index < PARTITION_MEMORY_REGION_COUNT; Index++) {
    EFI_MMRAM_DESCRIPTOR &Descriptor = Ranges->Descriptor[Index];
    Descriptor.PhysicalStart = Regions[Index].Start;
    Descriptor.CpuStart = Regions[Index].Start;
    Descriptor.PhysicalSize = Regions[Index].Size;
    Descriptor.RegionState = Regions[Index].State;
  }
}

[[nodiscard]] EFI_STATUS InterfaceVersionIsSupported() {
  SUPERVISOR_CALL_ARGS Args = {};
  Args.W0 = FFA_VERSION;
  Args.W1 = FFA_VERSION_1_0;
  SupervisorCall(&Args);
  if (Args.W0 == FFA_VERSION_NOT_SUPPORTED || (Args.W0 >> 16) != 1) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// The rest of start-up once the boot information is known to be usable.
[[nodiscard]] EFI_STATUS StartCore(const PARTITION_BOOT_INFO &Info) {
  VOID *CoreImage = nullptr;
  UINT32 CoreImageLength = 0;
  RETURN_IF_ERROR(LocateCoreImage(Info, &CoreImage, &CoreImageLength));

  IMAGE_MEMORY_SOURCE Source = {CoreImage, CoreImageLength};
  IMAGE_LOAD_RECORD Image = {};
  Image.ReadImage = ReadFromMemory;
  Image.ReadHandle = &Source;
  RETURN_IF_ERROR(GetImageInfo(&Image));
  // The core runs where it lies, so relocation writes inside ImageSize bytes
  // from the section's data: all of them must belong to the section.
  if (Image.ImageSize > CoreImageLength) {
    return EFI_UNSUPPORTED;
  }
  if (Image.SectionAlignment < EFI_PAGE_SIZE) {
    if (!Image.IsTe) {
      return EFI_UNSUPPORTED;
    }
    Image.SectionAlignment = EFI_PAGE_SIZE;
  }

  const UINTN ImageAddress = AddressOf(CoreImage);
  SECTION_TABLE Table = {};
  RETURN_IF_ERROR(FindSectionTable(&Image, ImageAddress, &Table));
  RETURN_IF_ERROR(FirstPermissionPass(&Image, Table));

  // A relocation failure is reported, but start-up goes on. So is a core
  // whose own descriptor does not hold its run-time address afterwards.
  EFI_STATUS Status = RelocateCoreInPlace(&Image, ImageAddress, Table);
  if (!EFI_ERROR(Status)) {
    VOID *Entry = ImageAddressOf(&Image, Table.EntryPointRva, Table.TeAdjust);
    Status = Entry != nullptr ? ImageBindingCheckImage(AddressOf(Entry)) : EFI_LOAD_ERROR;
  }

  BuildStartupHobList(&Info);
  CoreStartup(gHobList);
  return Status;
}

} // namespace

INT32 StartupReportCodeOf(EFI_STATUS Status) {
  switch (Status) {
  case EFI_UNSUPPORTED:
    return -1;
  case EFI_INVALID_PARAMETER:
    return -2;
  case EFI_NOT_FOUND:
    return -7;
  default:
    return 0;
  }
}

void PartitionEntry(UINT32 BootInfo) {
  EFI_STATUS Status = InterfaceVersionIsSupported();
  if (!EFI_ERROR(Status)) {
    // Read once: start-up works on its own copy of the manager's record.
    PARTITION_BOOT_INFO Info;
    if (BootInfo == 0) {
      RequestLoop(-1);
    }
    CopyMem(&Info, PointerAt(BootInfo), sizeof(Info));
    if (!BootInfoIsUsable(Info)) {
      RequestLoop(-1);
    }
    Status = StartCore(Info);
  }
  RequestLoop(StartupReportCodeOf(Status));
}

} // namespace Halvard
