// The message to the secure OS: its eight words, the status mapping, and
// replies that are not the service's answer.

#include "rpmb_fvb/RpmbDirectRequest.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "Ffa.h"
#include "RpmbStore.h"
#include "tests/support/TestConduit.h"

namespace {

TEST(RpmbDirectRequest, SendsTheEightRequestWords) {
  RecordingConduit Conduit;
  uint8_t Buffer[16] = {};
  ASSERT_EQ(Pellin::RpmbDirectRequest(RPMB_SERVICE_WRITE, Buffer, 16, 0x5020), EFI_SUCCESS);
  ASSERT_EQ(Pellin::RpmbDirectRequest(RPMB_SERVICE_READ, Buffer, 0xC000, 0), EFI_SUCCESS);

  const UINT32 Address = AddressOf(Buffer);
  EXPECT_EQ(Conduit.Call(0),
            (SupervisorCallWords{0x8400006F, 0x00000004, 0, 0x84000067, Address, 16, 0x5020, 0}));
  EXPECT_EQ(Conduit.Call(1),
            (SupervisorCallWords{0x8400006F, 0x00000004, 0, 0x84000066, Address, 0xC000, 0, 0}));
}

TEST(RpmbDirectRequest, MapsTheServiceStatus) {
  struct Case {
    INT32 Status;
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {0, EFI_SUCCESS},
      {-1, EFI_UNSUPPORTED},
      {-2, EFI_INVALID_PARAMETER},
      {-5, EFI_OUT_OF_RESOURCES},
      {-3, EFI_ACCESS_DENIED},
      {-4, EFI_ACCESS_DENIED},
      {-6, EFI_ACCESS_DENIED},
      {7, EFI_ACCESS_DENIED},
      {1, EFI_ACCESS_DENIED},
      {INT32_MIN, EFI_ACCESS_DENIED},
  };
  for (const Case &Each : Cases) {
    RecordingConduit Conduit([&](const SupervisorCallWords &) {
      // Only w3 of the reply counts: the other words are left unusual on purpose.
      return SupervisorCallReply{FFA_MSG_SEND_DIRECT_RESP, 0xDEAD, 0xBEEF,
                                 static_cast<UINT32>(Each.Status)};
    });
    uint8_t Byte = 0;
    EXPECT_EQ(Pellin::RpmbDirectRequest(RPMB_SERVICE_WRITE, &Byte, 1, 0), Each.Expected)
        << "status " << Each.Status;
    EXPECT_EQ(Conduit.CallCount(), 1u) << "each request is made once";
  }
}

// An FF-A error return has 0 in w3; taken as the service's status it would
// report a write that never happened as done.
TEST(RpmbDirectRequest, AReplyThatIsNotADirectResponseIsAFailure) {
  const SupervisorCallReply Replies[] = {
      FfaErrorReply(FFA_RET_INVALID_PARAMETERS),
      FfaErrorReply(FFA_RET_BUSY),
      FfaErrorReply(FFA_RET_DENIED),
      FfaErrorReply(0),
      {FFA_SUCCESS, 0, 0, 0},
      {FFA_MSG_SEND_DIRECT_REQ, 0x00040000, 0, 0},
  };
  for (const SupervisorCallReply &Reply : Replies) {
    RecordingConduit Conduit([&](const SupervisorCallWords &) { return Reply; });
    uint8_t Byte = 0;
    EXPECT_EQ(Pellin::RpmbDirectRequest(RPMB_SERVICE_WRITE, &Byte, 1, 0), EFI_DEVICE_ERROR)
        << "w0 0x" << std::hex << Reply[0] << " w2 0x" << Reply[2];
    EXPECT_EQ(Conduit.CallCount(), 1u);
  }
}

} // namespace
