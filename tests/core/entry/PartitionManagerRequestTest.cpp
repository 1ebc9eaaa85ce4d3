// The core's requests to the partition manager: every kind of reply decoded
// to its status and value, the caller's words kept.
#include "core/entry/PartitionManagerRequest.h"

#include <gtest/gtest.h>

#include "Ffa.h"
#include "tests/support/TestConduit.h"

namespace {

SupervisorCallWords WordsOf(const SUPERVISOR_CALL_ARGS &Args) {
  return {Args.W0, Args.W1, Args.W2, Args.W3, Args.W4, Args.W5, Args.W6, Args.W7};
}

struct DecodingCase {
  const char *Name;
  SupervisorCallReply Reply;
  EFI_STATUS Status;
  INT32 Value;
};

// The decoding looks at w0 first: a direct response is judged by w3 alone,
// anything else by w2 alone, so each row puts a misleading value in the
// other word.
constexpr UINT32 Noise = 0xFFFFFFFAu; // -6, "denied" in either word
const DecodingCase DecodingCases[] = {
    {"response 0", {FFA_MSG_SEND_DIRECT_RESP, 0x00030000u, Noise, 0}, EFI_SUCCESS, 0},
    {"response 5", {FFA_MSG_SEND_DIRECT_RESP, 0x00030000u, Noise, 5}, EFI_SUCCESS, 5},
    {"response 0x7FFFFFFF", DirectResponseReply(0x7FFFFFFF), EFI_SUCCESS, 0x7FFFFFFF},
    {"response -1", {FFA_MSG_SEND_DIRECT_RESP, 0, Noise, 0xFFFFFFFFu}, EFI_UNSUPPORTED, -1},
    {"response -3", {FFA_MSG_SEND_DIRECT_RESP, 0, Noise, 0xFFFFFFFDu}, EFI_ACCESS_DENIED, -3},
    {"response -5", {FFA_MSG_SEND_DIRECT_RESP, 0, Noise, 0xFFFFFFFBu}, EFI_OUT_OF_RESOURCES, -5},
    {"response -2", {FFA_MSG_SEND_DIRECT_RESP, 0, 0, 0xFFFFFFFEu}, EFI_INVALID_PARAMETER, -2},
    {"response -7", {FFA_MSG_SEND_DIRECT_RESP, 0, 0, 0xFFFFFFF9u}, EFI_INVALID_PARAMETER, -7},
    {"response -6", {FFA_MSG_SEND_DIRECT_RESP, 0, 0, Noise}, EFI_INVALID_PARAMETER, -6},
    {"error -1", {FFA_ERROR, 0, 0xFFFFFFFFu, 0}, EFI_UNSUPPORTED, -1},
    {"error -4", {FFA_ERROR, 0, 0xFFFFFFFCu, 0}, EFI_NOT_READY, -4},
    {"error -6", {FFA_ERROR, 0, Noise, 0}, EFI_ACCESS_DENIED, -6},
    {"error -8", {FFA_ERROR, 0, 0xFFFFFFF8u, 0}, EFI_ABORTED, -8},
    {"error -2", {FFA_ERROR, 0, 0xFFFFFFFEu, 0}, EFI_INVALID_PARAMETER, -2},
    {"error -3", {FFA_ERROR, 0, 0xFFFFFFFDu, 0}, EFI_INVALID_PARAMETER, -3},
    {"error -5", {FFA_ERROR, 0, 0xFFFFFFFBu, 0}, EFI_INVALID_PARAMETER, -5},
    {"error 3", {FFA_ERROR, 0, 3, 0}, EFI_INVALID_PARAMETER, 3},
    {"error 0", {FFA_ERROR, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
    {"FFA_SUCCESS", {FFA_SUCCESS, 0, 0xFFFFFFF8u, 0}, EFI_ABORTED, -8},
    {"direct request", {FFA_MSG_SEND_DIRECT_REQ, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
};

TEST(PartitionManagerRequest, DecodesEveryKindOfReply) {
  for (const DecodingCase &Case : DecodingCases) {
    SCOPED_TRACE(Case.Name);
    RecordingConduit Conduit([&](const SupervisorCallWords &) { return Case.Reply; });
    SUPERVISOR_CALL_ARGS Args = {FFA_MSG_SEND_DIRECT_REQ,
                                 PERMISSION_SERVICE_ENDPOINT_ID,
                                 0,
                                 MEMORY_ATTRIBUTES_SET_ID,
                                 0x00401000u,
                                 2,
                                 0x5u,
                                 0};
    INT32 Value = 0x5A5A5A5A;

    EXPECT_EQ(Halvard::PartitionManagerRequest(&Args, &Value), Case.Status);
    EXPECT_EQ(Value, Case.Value);
    ASSERT_EQ(Conduit.CallCount(), 1u);
    EXPECT_EQ(Conduit.Call(0),
              (SupervisorCallWords{FFA_MSG_SEND_DIRECT_REQ, PERMISSION_SERVICE_ENDPOINT_ID, 0,
                                   MEMORY_ATTRIBUTES_SET_ID, 0x00401000u, 2, 0x5u, 0}));
    // The caller sees the whole reply in w0..w3, its own words in w4..w7.
    EXPECT_EQ(WordsOf(Args), (SupervisorCallWords{Case.Reply[0], Case.Reply[1], Case.Reply[2],
                                                  Case.Reply[3], 0x00401000u, 2, 0x5u, 0}));
  }
}

} // namespace
