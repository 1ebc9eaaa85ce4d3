// The image entry: the instance it lays out for clients that read past the
// interface, the early load, and what it refuses.

#include <cstdint>

#include "RpmbTestFixture.h"

namespace {

TEST_F(RpmbFvbTest, EntryInstallsTheInstanceClientsRelyOn) {
  Os.Store = StoreInUse();
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start();
  ASSERT_NE(Fvb, nullptr);
  const Pellin::RPMB_FVB_INSTANCE &Instance = Pellin::gRpmbFvbInstance;
  EXPECT_EQ(Fvb, &Instance.FvbProtocol);
  EXPECT_EQ(Instance.Signature, 0x626D7072u);
  EXPECT_EQ(Instance.BlockSize, 0x1000);
  EXPECT_EQ(Instance.NumBlocks, 12);
  EXPECT_EQ(Instance.MemBaseAddress % EFI_PAGE_SIZE, 0u);

  // The handle that the install filled in is the one that carries the protocol.
  EFI_GUID Guid = MM_FVB_PROTOCOL_GUID;
  EFI_HANDLE Handles[2] = {};
  UINTN Size = sizeof(Handles);
  ASSERT_EQ(Core.Mmst()->MmLocateHandle(ByProtocol, &Guid, nullptr, &Size, Handles), EFI_SUCCESS);
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  EXPECT_NE(Instance.Handle, nullptr);
  EXPECT_EQ(Handles[0], Instance.Handle);

  // The mirror: 12 pages of MM memory.
  const uint8_t *Mirror = MirrorOf(Fvb);
  EXPECT_EQ(AddressOf(Mirror), Instance.MemBaseAddress);
  EXPECT_GE(AddressOf(Mirror), Core.Heap().Address());
  EXPECT_LE(AddressOf(Mirror) + RPMB_STORE_SIZE, Core.Heap().Address() + Core.Heap().Size());
}

// The variable service copies its region straight out of the mirror at its
// start-up; the mirror must be loaded before any client can find it.
TEST_F(RpmbFvbTest, TheMirrorIsLoadedBeforeTheFirstRead) {
  Os.Store = StoreInUse();
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start();
  EFI_PHYSICAL_ADDRESS Address = 0;
  ASSERT_EQ(Fvb->GetPhysicalAddress(Fvb, &Address), EFI_SUCCESS);
  EXPECT_EQ(Address, AddressOf(MirrorOf(Fvb)));
  EXPECT_EQ(MirrorBytes(Fvb), Os.Store);
  EXPECT_EQ(Conduit.CallCount(), 1u);
}

TEST_F(RpmbFvbTest, ABlankStoreIsFormattedBeforeTheFirstRead) {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start();
  EXPECT_EQ(MirrorBytes(Fvb), FormattedStore());
  EXPECT_EQ(Os.Store, FormattedStore());
}

// A failed load at the entry is retried only by the members that touch the
// store's bytes; the others answer from the instance alone.
TEST_F(RpmbFvbTest, MembersThatReadNoStoreWorkWhileTheMirrorIsNotLoaded) {
  Os.Refusals[RPMB_SERVICE_READ] = SecureOs::Reply(RPMB_STATUS_UNSUPPORTED);
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start();
  EFI_PHYSICAL_ADDRESS Address = 0;
  ASSERT_EQ(Fvb->GetPhysicalAddress(Fvb, &Address), EFI_SUCCESS);
  EXPECT_EQ(Address, Pellin::gRpmbFvbInstance.MemBaseAddress);
  EXPECT_NE(Address, 0u);
  UINTN BlockSize = 0;
  UINTN NumberOfBlocks = 0;
  EXPECT_EQ(Fvb->GetBlockSize(Fvb, 2, &BlockSize, &NumberOfBlocks), EFI_SUCCESS);
  EXPECT_EQ(BlockSize, 0x1000u);
  EXPECT_EQ(NumberOfBlocks, 10u);
  EFI_FVB_ATTRIBUTES_2 Attributes = 0;
  EXPECT_EQ(Fvb->GetAttributes(Fvb, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(Attributes, 0x00000E36u);
  EXPECT_EQ(Fvb->SetAttributes(Fvb, &Attributes), EFI_UNSUPPORTED);
  EXPECT_EQ(Pellin::gRpmbFvbInstance.Initialized, FALSE);
  EXPECT_EQ(Conduit.CallCount(), 1u) << "only the entry's load reached the secure OS";
}

TEST_F(RpmbFvbTest, EntryReturnsWhatTheInstallationReturns) {
  Os.Store = StoreInUse();
  EFI_MM_SYSTEM_TABLE Failing = *Core.Mmst();
  Failing.MmInstallProtocolInterface = [](EFI_HANDLE *, EFI_GUID *, EFI_INTERFACE_TYPE, VOID *) {
    return EFI_WRITE_PROTECTED;
  };
  EXPECT_EQ(Pellin::RpmbFvbEntryPoint(nullptr, &Failing), EFI_WRITE_PROTECTED);
  EFI_GUID Guid = MM_FVB_PROTOCOL_GUID;
  VOID *Interface = nullptr;
  EXPECT_EQ(Core.Mmst()->MmLocateProtocol(&Guid, nullptr, &Interface), EFI_NOT_FOUND);
}

TEST_F(RpmbFvbTest, EntryRefusesAnOldSystemTableBeforeTouchingAnything) {
  EFI_MM_SYSTEM_TABLE OldTable = *Core.Mmst();
  OldTable.Hdr.Revision = 0x00010031;
  Pellin::gMmst = nullptr;
  std::memset(&Pellin::gRpmbFvbInstance, 0, sizeof(Pellin::gRpmbFvbInstance));

  EXPECT_EQ(Pellin::RpmbFvbEntryPoint(nullptr, &OldTable), EFI_INCOMPATIBLE_VERSION);
  EXPECT_EQ(Pellin::gMmst, nullptr);
  EXPECT_EQ(Pellin::gRpmbFvbInstance.Signature, 0u);
  EXPECT_EQ(Conduit.CallCount(), 0u);
}

TEST(RpmbFvbEntry, WithoutPagesForTheMirrorNothingIsInstalled) {
  MmCoreEnvironment SmallCore(8);
  RecordingConduit Conduit;
  EXPECT_EQ(Pellin::RpmbFvbEntryPoint(nullptr, SmallCore.Mmst()), EFI_OUT_OF_RESOURCES);
  EFI_GUID Guid = MM_FVB_PROTOCOL_GUID;
  VOID *Interface = nullptr;
  EXPECT_EQ(SmallCore.Mmst()->MmLocateProtocol(&Guid, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Conduit.CallCount(), 0u);
}

TEST_F(RpmbFvbTest, WithoutPoolTheFormatAndTheEraseFail) {
  Os.Refusals[RPMB_SERVICE_READ] = SecureOs::Reply(RPMB_STATUS_UNSUPPORTED);
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start();
  MmramExhaustion Exhausted(Core.Mmst());
  Os.Refusals.clear();

  // Load, erase, then no pool for the headers.
  uint8_t Byte = 0;
  UINTN NumBytes = 1;
  EXPECT_EQ(Fvb->Read(Fvb, 0, 0, &NumBytes, &Byte), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Conduit.CallCount(), 3u);
  EXPECT_EQ(Pellin::gRpmbFvbInstance.Initialized, FALSE);

  EXPECT_EQ(Fvb->EraseBlocks(Fvb, EFI_LBA{0}, UINTN{1}, EFI_LBA_LIST_TERMINATOR), EFI_DEVICE_ERROR);
  EXPECT_EQ(Conduit.CallCount(), 3u);
}

} // namespace
