// The MMI of the normal world: the size rules of each function code, the
// checks of the write request against its own message, the FVB it must name
// exactly, and the lock at the end of DXE.

#include "FtwFixture.h"
#include "FtwMmi.h"
#include "MmConfiguration.h"

namespace {

// Builds request messages byte by byte, has the core dispatch them, and reads each reply from the
// same buffer: code at 0, status at 4, payload from 8. Every test starts on freshly booted
// drivers, and some call the protocol directly to prepare or interrupt a write that a message then
// reports or resumes. Comparing the store before and after shows that a refused request wrote
// nothing. Bytes a request does not set hold 0xA5, so a field the handler left alone can be told
// from one it filled.
constexpr uint8_t UNTOUCHED = 0xA5;

class MmiTest : public FtwTest {
protected:
  void SetUp() override {
    FtwTest::SetUp();
    // An ASSERT inside Start leaves only Start; the wrapper stops the setup as well, before Ftw is
    // used while null.
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  // A message of Size bytes (filled with UNTOUCHED) with Code in front.
  static Bytes Message(UINT32 Code, size_t Size) {
    Bytes Out(Size, UNTOUCHED);
    // The status field keeps its filler, so a success (0) in the reply must have been written by
    // the handler.
    std::memcpy(Out.data(), &Code, std::min<size_t>(Size, 4));
    return Out;
  }

  template <typename T>
  static void Put(Bytes &Out, size_t Offset, T Value) {
    // Nothing checks the range: the caller must keep Offset + sizeof(T) within the message.
    std::memcpy(Out.data() + Offset, &Value, sizeof(Value));
  }
  template <typename T>
  static T Get(const Bytes &From, size_t Offset) {
    T Value;
    std::memcpy(&Value, From.data() + Offset, sizeof(Value));
    return Value;
  }
  static UINT32 StatusOf(const Bytes &Reply) { return Get<UINT32>(Reply, 4); }

  // Dispatched as the core dispatches the request's copy.
  void Send(Bytes &Buffer) {
    EFI_GUID Guid = MM_FTW_PROTOCOL_GUID;
    UINTN Size = static_cast<UINTN>(Buffer.size());
    // The dispatch succeeds even for a message that is refused or gets no reply, so the outcome
    // has to be read from the buffer.
    ASSERT_EQ(Mmst()->MmiManage(&Guid, nullptr, Buffer.data(), &Size), EFI_SUCCESS);
  }

  UINT64 MirrorAddress() const { return Pellin::gRpmbFvbInstance.MemBaseAddress; }

  // Code 3 for Data at (Lba, Offset) of the RPMB FVB, with Private after it.
  Bytes WriteRequest(EFI_LBA Lba, UINT32 Offset, const Bytes &Data, const Bytes &Private = {},
                     UINT32 Attributes = 0x00000E36) const {
    // The fixed part is 40 bytes; 16 bytes of data without private data make a message of 56.
    Bytes Out = Message(FTW_FN_SAFE_WRITE, 40 + Data.size() + Private.size());
    Put<UINT64>(Out, 8, Lba);
    Put<UINT32>(Out, 16, Offset);
    Put<UINT32>(Out, 20, static_cast<UINT32>(Private.size()));
    Put<UINT64>(Out, 24, MirrorAddress());
    Put<UINT32>(Out, 32, Attributes);
    Put<UINT32>(Out, 36, static_cast<UINT32>(Data.size()));
    std::copy(Data.begin(), Data.end(), Out.begin() + 40);
    std::copy(Private.begin(), Private.end(), Out.begin() + 40 + Data.size());
    return Out;
  }

  Bytes ReserveRequest(UINT32 PrivateSize, UINT32 RecordCount) const {
    Bytes Out = Message(FTW_FN_RESERVE_WRITES, 32);
    // The type is deduced from the GUID, whose 16 bytes fill offsets 8 to 23.
    Put(Out, 8, FTW_DEFAULT_OWNER_GUID);
    Put<UINT32>(Out, 24, PrivateSize);
    Put<UINT32>(Out, 28, RecordCount);
    return Out;
  }

  Bytes LastWriteRequest(UINT32 Room, size_t Size) const {
    Bytes Out = Message(FTW_FN_QUERY_LAST_WRITE, Size);
    // Private data comes back from offset 45, so a consistent request has Size = 45 + Room.
    Put<UINT32>(Out, 40, Room);
    return Out;
  }
};

TEST_F(MmiTest, EachCodeNeedsItsPayloadOrGetsNoReply) {
  struct Case {
    UINT32 Code;
    size_t Size;
    bool Replied;
    EFI_STATUS Status;
  };
  // Each size without a reply is one byte short of what its code needs: 7 cannot hold the status,
  // which ends at 8, and 44 misses the completion byte at offset 44. Status is not looked at in
  // those rows.
  const Case Cases[] = {
      {FTW_FN_ABANDON_WRITE, 7, false, 0},
      {FTW_FN_ABANDON_WRITE, 8, true, EFI_NOT_FOUND}, // no payload needed
      {9, 8, true, EFI_UNSUPPORTED},
      {0, 8, true, EFI_UNSUPPORTED},
      {FTW_FN_QUERY_MAX_WRITE_SIZE, 11, false, 0},
      {FTW_FN_QUERY_MAX_WRITE_SIZE, 12, true, EFI_SUCCESS},
      {FTW_FN_RESERVE_WRITES, 31, false, 0},
      {FTW_FN_SAFE_WRITE, 39, false, 0},
      {FTW_FN_RESUME_WRITE, 23, false, 0},
      {FTW_FN_QUERY_LAST_WRITE, 44, false, 0},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(testing::Message() << "code " << Row.Code << ", " << Row.Size << " bytes");
    Bytes Buffer = Message(Row.Code, Row.Size);
    const Bytes Sent = Buffer;
    ASSERT_NO_FATAL_FAILURE(Send(Buffer));
    if (!Row.Replied) {
      // The whole buffer is compared, so even an error status would count as a reply.
      EXPECT_EQ(Buffer, Sent);
      continue;
    }
    EXPECT_EQ(StatusOf(Buffer), Row.Status);
    if (Row.Code == FTW_FN_QUERY_MAX_WRITE_SIZE) {
      EXPECT_EQ(Get<UINT32>(Buffer, 8), 0x4000u);
    }
  }
}

TEST_F(MmiTest, AWriteIsCarriedOutOnlyWhenItsSizesFitTheMessage) {
  const Bytes Data = NvData(3, 1, 0x40, 0x10);
  Bytes Request = WriteRequest(1, 0x40, Data);
  ASSERT_EQ(Request.size(), 56u);
  ASSERT_NO_FATAL_FAILURE(Send(Request));
  EXPECT_EQ(StatusOf(Request), EFI_SUCCESS);
  EXPECT_EQ(Stored(BLOCK + 0x40, 0x10), Data);

  struct Case {
    const char *Name;
    size_t Size;        // the message's, when not what the request says
    UINT32 Length;      // 0: the data's
    UINT32 PrivateSize; // the request's
  };
  // The sizes are chosen so that 32-bit sums would pass. 0xFFFFFFE0 + 40 wraps to 8; 0x10 +
  // 0xFFFFFFF8 also wraps to 8, and 48 with the header fits in 56. The last row needs 40 + 16 + 1
  // = 57.
  const Case Cases[] = {
      {"one byte short", 55, 0, 0},
      {"a length that leaves no room for the header", 56, 0xFFFFFFE0, 0},
      {"sizes that wrap", 56, 0x10, 0xFFFFFFF8},
      {"private data past the message", 56, 0x10, 1},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    // Seed 4 differs from the seed 3 bytes already stored there, so a write carried out by mistake
    // would show.
    Bytes Bad = WriteRequest(1, 0x40, NvData(4, 1, 0x40, 0x10));
    Bad.resize(Row.Size);
    if (Row.Length != 0) {
      Put<UINT32>(Bad, 36, Row.Length);
    }
    Put<UINT32>(Bad, 20, Row.PrivateSize);
    const Bytes Before = Os.Store;
    ASSERT_NO_FATAL_FAILURE(Send(Bad));
    EXPECT_EQ(StatusOf(Bad), EFI_ACCESS_DENIED);
    EXPECT_EQ(Os.Store, Before);
  }
}

TEST_F(MmiTest, TheTargetFvbMustBeNamedByItsExactAddressAndAttributes) {
  const Bytes Before = Os.Store;
  // Only the lowest attribute bit is wrong here, and only the address in the second request, so
  // each field is shown to matter by itself.
  Bytes Request = WriteRequest(1, 0, Bytes(0x10, 1), {}, 0x00000E37);
  ASSERT_NO_FATAL_FAILURE(Send(Request));
  EXPECT_EQ(StatusOf(Request), EFI_ABORTED);
  Request = WriteRequest(1, 0, Bytes(0x10, 1));
  Put<UINT64>(Request, 24, MirrorAddress() + 0x1000);
  ASSERT_NO_FATAL_FAILURE(Send(Request));
  EXPECT_EQ(StatusOf(Request), EFI_ABORTED);
  EXPECT_EQ(Os.Store, Before);
}

TEST_F(MmiTest, ASetWithPrivateDataIsWrittenAndReportedThroughTheMessage) {
  // Two records keep the set open after one write; a set whose last record is done is closed and
  // no longer reported.
  Bytes Reserve = ReserveRequest(8, 2);
  ASSERT_NO_FATAL_FAILURE(Send(Reserve));
  ASSERT_EQ(StatusOf(Reserve), EFI_SUCCESS);

  // Private data shorter than the set's is refused before anything is written.
  const Bytes Data = NvData(5, 2, 0x200, 0x30);
  // The sizes agree with the message (40 + 48 + 4 = 92), so the refusal comes from the 8 bytes the
  // set reserved.
  Bytes Short = WriteRequest(2, 0x200, Data, Bytes(4, 0x77));
  const Bytes Before = Os.Store;
  ASSERT_NO_FATAL_FAILURE(Send(Short));
  EXPECT_EQ(StatusOf(Short), EFI_ACCESS_DENIED);
  EXPECT_EQ(Os.Store, Before);

  const Bytes Private = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes Request = WriteRequest(2, 0x200, Data, Private);
  ASSERT_NO_FATAL_FAILURE(Send(Request));
  ASSERT_EQ(StatusOf(Request), EFI_SUCCESS);

  // No room: the size comes back.
  Bytes Query = LastWriteRequest(0, 45);
  ASSERT_NO_FATAL_FAILURE(Send(Query));
  EXPECT_EQ(StatusOf(Query), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Get<UINT32>(Query, 40), 8u);

  // Exactly enough room: 45 + 8 = 53.
  Query = LastWriteRequest(8, 53);
  ASSERT_NO_FATAL_FAILURE(Send(Query));
  EXPECT_EQ(StatusOf(Query), EFI_SUCCESS);
  EXPECT_EQ(Get<EFI_GUID>(Query, 8).Data1, FTW_DEFAULT_OWNER_GUID.Data1);
  EXPECT_EQ(Get<UINT64>(Query, 24), 2u);
  EXPECT_EQ(Get<UINT32>(Query, 32), 0x200u);
  EXPECT_EQ(Get<UINT32>(Query, 36), 0x30u);
  EXPECT_EQ(Get<UINT32>(Query, 40), 8u);
  EXPECT_EQ(Query[44], TRUE);
  EXPECT_EQ(Slice(Query, 45, 8), Private);

  // Room 9 would hold the set's 8 bytes but needs a message of 54. 0xFFFFFFDB + 45 wraps to 8 in
  // 32 bits, which would seem to fit.
  for (const auto &[Room, Size] : {std::pair<UINT32, size_t>{9, 53}, {0xFFFFFFDB, 53}}) {
    Bytes Bad = LastWriteRequest(Room, Size);
    ASSERT_NO_FATAL_FAILURE(Send(Bad));
    EXPECT_EQ(StatusOf(Bad), EFI_ACCESS_DENIED);
    EXPECT_EQ(Get<UINT32>(Bad, 40), Room) << "untouched";
  }
}

TEST_F(MmiTest, ASetTheWriteReservedItselfHasNoPrivateData) {
  Bytes Request = WriteRequest(1, 0, Bytes(0x10, 2));
  ASSERT_NO_FATAL_FAILURE(Send(Request));
  ASSERT_EQ(StatusOf(Request), EFI_SUCCESS);
  // Closed already: nothing to report, and the room comes back as it went.
  Bytes Query = LastWriteRequest(UNTOUCHED, 45 + UNTOUCHED);
  // The message is consistent (45 + 165 = 210), so the status comes from the journal and not from
  // the size check.
  ASSERT_NO_FATAL_FAILURE(Send(Query));
  EXPECT_EQ(StatusOf(Query), EFI_NOT_FOUND);
  EXPECT_EQ(Query[44], TRUE);
  EXPECT_EQ(Get<UINT32>(Query, 40), UNTOUCHED);

  // Open, with its record done: the set's own size, 0.
  ASSERT_EQ(Ftw->ReserveWrites(Ftw, &FTW_DEFAULT_OWNER_GUID, 0, 2), EFI_SUCCESS);
  ASSERT_EQ(Write(1, 0, Bytes(0x10, 3)), EFI_SUCCESS);
  // Room for 4 is offered (45 + 4 = 49), so the 0 in the reply is the handler's own value.
  Query = LastWriteRequest(4, 49);
  ASSERT_NO_FATAL_FAILURE(Send(Query));
  EXPECT_EQ(StatusOf(Query), EFI_SUCCESS);
  EXPECT_EQ(Get<UINT32>(Query, 40), 0u);
}

TEST_F(MmiTest, AnInterruptedWriteIsResumedThroughTheMessage) {
  // Reserving first keeps the set's header and flag writes out of the request count below.
  ASSERT_EQ(Ftw->ReserveWrites(Ftw, &FTW_DEFAULT_OWNER_GUID, 0, 1), EFI_SUCCESS);
  // Record, spare erase, image, SPARE_DONE; the target erase is refused.
  Conduit.AnswerCall(Conduit.CallCount() + 4, SecureOs::Reply(-9));
  const Bytes Data = NvData(6, 1, 0, 0x20);
  ASSERT_EQ(Write(1, 0, Data), EFI_ABORTED);

  // No restart in between: a start would finish the staged write by itself. Offsets 20 to 23 stay
  // filler but count towards the 24 bytes this code needs.
  Bytes Resume = Message(FTW_FN_RESUME_WRITE, 24);
  Put<UINT64>(Resume, 8, MirrorAddress());
  Put<UINT32>(Resume, 16, 0x00000E36);
  ASSERT_NO_FATAL_FAILURE(Send(Resume));
  EXPECT_EQ(StatusOf(Resume), EFI_SUCCESS);
  EXPECT_EQ(Stored(BLOCK, 0x20), Data);
}

TEST_F(MmiTest, AfterTheEndOfDxeOnlyMmCallersAreServed) {
  EFI_HANDLE Handle = nullptr;
  EFI_GUID EndOfDxe = EFI_MM_END_OF_DXE_PROTOCOL_GUID;
  // The null handle makes the core create a new one. The interface is null too, as the protocol's
  // presence is the whole signal.
  ASSERT_EQ(Mmst()->MmInstallProtocolInterface(&Handle, &EndOfDxe, EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);
  Bytes Query = Message(FTW_FN_QUERY_MAX_WRITE_SIZE, 12);
  ASSERT_NO_FATAL_FAILURE(Send(Query));
  EXPECT_EQ(StatusOf(Query), EFI_ACCESS_DENIED);
  // The size field still holds the filler: a refusal gives away nothing but its status.
  EXPECT_EQ(Get<UINT32>(Query, 8), 0xA5A5A5A5u);
  // Refused before the code is looked at.
  Bytes Unknown = Message(9, 8);
  ASSERT_NO_FATAL_FAILURE(Send(Unknown));
  EXPECT_EQ(StatusOf(Unknown), EFI_ACCESS_DENIED);

  const Bytes Data = NvData(7, 2, 0, 0x10);
  // The direct protocol call still reaches the store, so the lock covers the message path alone.
  EXPECT_EQ(Write(2, 0, Data), EFI_SUCCESS);
  EXPECT_EQ(Stored(2 * BLOCK, 0x10), Data);
}

} // namespace
