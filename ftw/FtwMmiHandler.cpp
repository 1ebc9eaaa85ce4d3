// The door for the normal world: the six services behind one MMI, locked
// once the end of DXE was signalled. The message is read through a view,
// each field once, and every size it gives is checked against the message's
// own before anything is done.

#include "ftw/FtwMmiHandler.h"

#include "FtwMmi.h"
#include "base/BaseMemory.h"
#include "base/ByteView.h"
#include "base/SpeculationBarrier.h"
#include "ftw/FtwImage.h"
#include "ftw/FvbLookup.h"
#include "ftw/Restart.h"
#include "ftw/SafeWrite.h"

namespace Ferrow {

namespace {

// The least payload (message size - 8) of each code; a shorter one gets no
// reply at all.
constexpr UINTN MINIMUM_PAYLOAD[] = {
    0,                                                // no code 0
    sizeof(FTW_MMI_MAX_SIZE) - FTW_MMI_HEADER_SIZE,   // 1
    sizeof(FTW_MMI_RESERVE) - FTW_MMI_HEADER_SIZE,    // 2
    sizeof(FTW_MMI_WRITE) - FTW_MMI_HEADER_SIZE,      // 3
    sizeof(FTW_MMI_RESUME) - FTW_MMI_HEADER_SIZE,     // 4
    0,                                                // 5
    sizeof(FTW_MMI_LAST_WRITE) - FTW_MMI_HEADER_SIZE, // 6
};
static_assert(MINIMUM_PAYLOAD[1] == 4 && MINIMUM_PAYLOAD[2] == 24 && MINIMUM_PAYLOAD[3] == 32 &&
              MINIMUM_PAYLOAD[4] == 16 && MINIMUM_PAYLOAD[6] == 37);

// The largest Length of code 3 and room of code 6 the message sizes can carry.
constexpr UINT32 FTW_MMI_WRITE_LENGTH_LIMIT = 0xFFFFFFE0;
constexpr UINT32 FTW_MMI_LAST_WRITE_ROOM_LIMIT = 0xFFFFFFDA;

template <typename T>
void Put(UINT8 *Message, UINTN Offset, const T &Value) {
  CopyMem(Message + Offset, &Value, sizeof(Value));
}

EFI_STATUS MmiSafeWrite(FTW_DRIVER_DATA *Device, const ByteView &View, UINT8 *Message,
                        UINTN Payload) {
  FTW_MMI_WRITE Request;
  RETURN_STATUS_IF_ERROR(View.Read(0, &Request), EFI_ACCESS_DENIED);
  // Read once, used from here on.
  const UINT32 Length = Request.Length;
  const UINT32 PrivateSize = Request.PrivateSize;
  const UINT64 Needed =
      static_cast<UINT64>(MINIMUM_PAYLOAD[FTW_FN_SAFE_WRITE]) + Length + PrivateSize;
  if (Length >= FTW_MMI_WRITE_LENGTH_LIMIT || Needed > UINT32_MAX || Needed > Payload) {
    return EFI_ACCESS_DENIED;
  }
  EFI_HANDLE FvbHandle = nullptr;
  RETURN_IF_ERROR(
      FindFvbByAddressAndAttributes(Request.FvbAddress, Request.FvbAttributes, &FvbHandle));
  SpeculationBarrier();
  const UINT8 *Data = Message + sizeof(FTW_MMI_WRITE);
  const UINT8 *PrivateData = PrivateSize != 0 ? Data + Length : nullptr;
  return SafeWriteBounded(Device, Request.Lba, Request.Offset, Length, PrivateData, PrivateSize,
                          FvbHandle, Data);
}

EFI_STATUS MmiResumeWrite(FTW_DRIVER_DATA *Device, const ByteView &View) {
  FTW_MMI_RESUME Request;
  RETURN_STATUS_IF_ERROR(View.Read(0, &Request), EFI_ACCESS_DENIED);
  EFI_HANDLE FvbHandle = nullptr;
  RETURN_IF_ERROR(
      FindFvbByAddressAndAttributes(Request.FvbAddress, Request.FvbAttributes, &FvbHandle));
  return ResumeWrite(&Device->Protocol, FvbHandle);
}

EFI_STATUS MmiQueryLastWrite(FTW_DRIVER_DATA *Device, const ByteView &View, UINT8 *Message,
                             UINTN Payload) {
  FTW_MMI_LAST_WRITE Reply;
  RETURN_STATUS_IF_ERROR(View.Read(0, &Reply), EFI_ACCESS_DENIED);
  const UINT32 Room = Reply.PrivateSize;
  if (Room > FTW_MMI_LAST_WRITE_ROOM_LIMIT ||
      static_cast<UINT64>(MINIMUM_PAYLOAD[FTW_FN_QUERY_LAST_WRITE]) + Room > Payload) {
    return EFI_ACCESS_DENIED;
  }
  // The outputs start as the message holds them: the service leaves those it
  // does not report as they are.
  EFI_GUID OwnerId = Reply.OwnerId;
  EFI_LBA Lba = Reply.Lba;
  UINTN Offset = Reply.Offset;
  UINTN Length = Reply.Length;
  UINTN PrivateSize = Room;
  BOOLEAN Complete = Reply.Complete;
  const EFI_STATUS Status =
      QueryLastWrite(&Device->Protocol, &OwnerId, &Lba, &Offset, &Length, &PrivateSize,
                     Message + sizeof(FTW_MMI_LAST_WRITE), &Complete);
  Reply.OwnerId = OwnerId;
  Reply.Lba = Lba;
  Reply.Offset = Offset;
  Reply.Length = Length;
  Reply.PrivateSize = PrivateSize;
  Reply.Complete = Complete;
  // The header stays as it is; the caller writes the status.
  CopyMem(Message + FTW_MMI_HEADER_SIZE,
          reinterpret_cast<const UINT8 *>(&Reply) + FTW_MMI_HEADER_SIZE,
          sizeof(Reply) - FTW_MMI_HEADER_SIZE);
  return Status;
}

} // namespace

EFI_STATUS FtwMmiHandler(EFI_HANDLE, const VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr) {
    return EFI_SUCCESS;
  }
  const UINTN Size = *CommBufferSize;
  if (Size < FTW_MMI_HEADER_SIZE) {
    return EFI_SUCCESS;
  }
  auto *Message = static_cast<UINT8 *>(CommBuffer);
  const ByteView View(Message, Size);
  const UINTN StatusOffset = offsetof(FTW_MMI_HEADER, Status);
  if (EndOfDxeSeen != 0) {
    Put<UINT32>(Message, StatusOffset, EFI_ACCESS_DENIED);
    return EFI_SUCCESS;
  }
  UINT32 Code = 0;
  (void)View.Read32(offsetof(FTW_MMI_HEADER, FunctionCode), &Code);
  const UINTN Payload = Size - FTW_MMI_HEADER_SIZE;
  if (Code < FTW_FN_QUERY_MAX_WRITE_SIZE || Code > FTW_FN_QUERY_LAST_WRITE) {
    Put<UINT32>(Message, StatusOffset, EFI_UNSUPPORTED);
    return EFI_SUCCESS;
  }
  if (Payload < MINIMUM_PAYLOAD[Code]) {
    return EFI_SUCCESS;
  }

  FTW_DRIVER_DATA *Device = gFtwDevice;
  EFI_STATUS Status = EFI_SUCCESS;
  switch (Code) {
  case FTW_FN_QUERY_MAX_WRITE_SIZE: {
    UINTN MaxSize = 0;
    Status = QueryMaxWriteSize(&Device->Protocol, &MaxSize);
    Put<UINT32>(Message, offsetof(FTW_MMI_MAX_SIZE, MaxSize), MaxSize);
    break;
  }
  case FTW_FN_RESERVE_WRITES: {
    FTW_MMI_RESERVE Request;
    Status = View.Read(0, &Request);
    if (!EFI_ERROR(Status)) {
      Status = ReserveWrites(&Device->Protocol, &Request.OwnerId, Request.PrivateSize,
                             Request.RecordCount);
    }
    break;
  }
  case FTW_FN_SAFE_WRITE:
    Status = MmiSafeWrite(Device, View, Message, Payload);
    break;
  case FTW_FN_RESUME_WRITE:
    Status = MmiResumeWrite(Device, View);
    break;
  case FTW_FN_ABANDON_WRITE:
    Status = AbandonWrite(&Device->Protocol);
    break;
  case FTW_FN_QUERY_LAST_WRITE:
    Status = MmiQueryLastWrite(Device, View, Message, Payload);
    break;
  }
  Put<UINT32>(Message, StatusOffset, Status);
  return EFI_SUCCESS;
}

} // namespace Ferrow
