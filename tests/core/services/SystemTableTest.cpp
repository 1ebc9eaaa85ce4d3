/*
 * Checks the MM system table the way a driver sees it, as 32-bit words at fixed offsets. The first
 * test reads the global table as raw memory, so a shifted member shows up even if its name still
 * compiles; the second calls the four CPU I/O entries and expects each to decline without touching
 * the caller's data.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/services/CoreServices.h"
#include "tests/support/MmCoreEnvironment.h"

namespace {

using namespace Halvard;

// Copying the bytes avoids reading the table through a pointer of an unrelated type.
UINT32 WordAt(UINTN Offset) {
  UINT32 Word;
  std::memcpy(&Word, reinterpret_cast<const UINT8 *>(&gMmCoreMmst) + Offset, sizeof(Word));
  return Word;
}

// The cast keeps the whole address only where pointers have 32 bits, which the 4-byte slots
// require anyway.
template <typename Function>
UINT32 AddressOfFunction(Function *Entry) {
  return static_cast<UINT32>(reinterpret_cast<uintptr_t>(Entry));
}

// Drivers index the table by offset; every slot must hold the service it names.
TEST(SystemTable, EverySlotHoldsItsServiceAtItsOffset) {
  MmCoreEnvironment Core;
  // WordAt reads the global directly, so the table handed to drivers must be that very object.
  ASSERT_EQ(Core.Mmst(), &gMmCoreMmst);

  struct Slot {
    UINTN Offset;
    UINT32 Expected;
    const char *Name;
  };
  // The 64-bit signature fills two rows. HeaderSize 0x18 equals the offset of the first member
  // after the header, and the configuration table starts out empty, with count 0 and a null
  // pointer.
  const Slot Slots[] = {
      {0x00, 0x54534D53u, "Signature"},
      {0x04, 0, "Signature upper half"},
      {0x08, 0x0001003Cu, "Revision"},
      {0x0C, 0x18, "HeaderSize"},
      {0x10, 0, "CRC32"},
      {0x14, 0, "Reserved"},
      {0x18, 0, "MmFirmwareVendor"},
      {0x1C, 0, "MmFirmwareRevision"},
      {0x20, AddressOfFunction(MmInstallConfigurationTable), "MmInstallConfigurationTable"},
      {0x24, AddressOfFunction(MmIoNotAvailable), "MmIo.Mem.Read"},
      {0x28, AddressOfFunction(MmIoNotAvailable), "MmIo.Mem.Write"},
      {0x2C, AddressOfFunction(MmIoNotAvailable), "MmIo.Io.Read"},
      {0x30, AddressOfFunction(MmIoNotAvailable), "MmIo.Io.Write"},
      {0x34, AddressOfFunction(MmAllocatePool), "MmAllocatePool"},
      {0x38, AddressOfFunction(MmFreePool), "MmFreePool"},
      {0x3C, AddressOfFunction(MmAllocatePages), "MmAllocatePages"},
      {0x40, AddressOfFunction(MmFreePages), "MmFreePages"},
      {0x58, 0, "NumberOfTableEntries"},
      {0x5C, 0, "MmConfigurationTable"},
      {0x60, AddressOfFunction(MmInstallProtocolInterface), "MmInstallProtocolInterface"},
      {0x64, AddressOfFunction(MmUninstallProtocolInterface), "MmUninstallProtocolInterface"},
      {0x68, AddressOfFunction(MmHandleProtocol), "MmHandleProtocol"},
      {0x6C, AddressOfFunction(MmRegisterProtocolNotify), "MmRegisterProtocolNotify"},
      {0x70, AddressOfFunction(MmLocateHandle), "MmLocateHandle"},
      {0x74, AddressOfFunction(MmLocateProtocol), "MmLocateProtocol"},
      {0x78, AddressOfFunction(MmiManage), "MmiManage"},
      {0x7C, AddressOfFunction(MmiHandlerRegister), "MmiHandlerRegister"},
      {0x80, AddressOfFunction(MmiHandlerUnRegister), "MmiHandlerUnRegister"},
  };
  for (const Slot &Entry : Slots) {
    EXPECT_EQ(WordAt(Entry.Offset), Entry.Expected)
        << Entry.Name << " at offset 0x" << std::hex << Entry.Offset;
  }
}

TEST(SystemTable, EveryCpuIoAccessIsNotAvailableYet) {
  MmCoreEnvironment Core;
  EFI_MM_SYSTEM_TABLE *Mmst = Core.Mmst();
  // A recognisable pattern, so that any write by one of the four calls would be noticed.
  UINT32 Value = 0x5A5A5A5A;
  const EFI_MM_CPU_IO Accesses[] = {Mmst->MmIo.Mem.Read, Mmst->MmIo.Mem.Write, Mmst->MmIo.Io.Read,
                                    Mmst->MmIo.Io.Write};
  for (EFI_MM_CPU_IO Access : Accesses) {
    EXPECT_EQ(Access(&Mmst->MmIo, MM_IO_UINT32, 0x1000, 1, &Value), EFI_NOT_AVAILABLE_YET);
  }
  EXPECT_EQ(Value, 0x5A5A5A5Au);
}

} // namespace
