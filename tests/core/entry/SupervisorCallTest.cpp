/*
 * Checks one supervisor call at three levels, with a recording conduit answering in place of the
 * partition manager. First the plain call: which of the eight words go out and which come back.
 * Then the request built on it, whose four-word reply is turned into an EFI status and a signed
 * value. Last the conduit itself, whose scripted answers are taken in a fixed order. A conduit has
 * to exist before the call it is to answer, and it keeps the words of each call for the test to
 * read afterwards.
 */
#include <gtest/gtest.h>

#include "Ffa.h"
#include "core/entry/SupervisorCall.h"
#include "tests/support/TestConduit.h"

namespace {

SupervisorCallWords WordsOf(const SUPERVISOR_CALL_ARGS &Args) {
  return {Args.W0, Args.W1, Args.W2, Args.W3, Args.W4, Args.W5, Args.W6, Args.W7};
}

TEST(SupervisorCall, PassesEightWordsAndStoresOnlyTheFirstFourBack) {
  // The reply has four words and the call eight, each one different, so a swapped, dropped or
  // surplus word shows up in the comparisons below.
  RecordingConduit Conduit([](const SupervisorCallWords &) {
    return SupervisorCallReply{0xA0A0A0A0u, 0xB1B1B1B1u, 0xC2C2C2C2u, 0xD3D3D3D3u};
  });
  SUPERVISOR_CALL_ARGS Args = {0x11u, 0x22u, 0x33u, 0x44u, 0x55u, 0x66u, 0x77u, 0x88u};

  Halvard::SupervisorCall(&Args);

  // Stops here if nothing was recorded, because Call throws for an index that has no call.
  ASSERT_EQ(Conduit.CallCount(), 1u);
  EXPECT_EQ(Conduit.Call(0),
            (SupervisorCallWords{0x11u, 0x22u, 0x33u, 0x44u, 0x55u, 0x66u, 0x77u, 0x88u}));
  EXPECT_EQ(WordsOf(Args), (SupervisorCallWords{0xA0A0A0A0u, 0xB1B1B1B1u, 0xC2C2C2C2u, 0xD3D3D3D3u,
                                                0x55u, 0x66u, 0x77u, 0x88u}));
}

struct DecodingCase {
  const char *Name;
  SupervisorCallReply Reply;
  EFI_STATUS Status;
  // The deciding word read as a signed number: 0xFFFFFFFD gives -3. It is expected on failures
  // too, not just on success.
  INT32 Value;
};

// The decoding looks at w0 first: a direct response is judged by w3 alone,
// anything else by w2 alone, so each row puts a misleading value in the
// other word.
constexpr UINT32 Noise = 0xFFFFFFFAu; // -6, "denied" in either word
// The same number means different things in the two words. As a response, -3 is access denied and
// -6 an invalid parameter; as an error, -6 is access denied and -3 an invalid parameter. A
// response of zero or more succeeds, while a reply with another id in w0 fails even when its w2 is
// 0 or 3.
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
    // A new conduit for each row, so the call count starts again at zero.
    RecordingConduit Conduit([&](const SupervisorCallWords &) { return Case.Reply; });
    SUPERVISOR_CALL_ARGS Args = {FFA_MSG_SEND_DIRECT_REQ,
                                 PERMISSION_SERVICE_ENDPOINT_ID,
                                 0,
                                 MEMORY_ATTRIBUTES_SET_ID,
                                 0x00401000u,
                                 2,
                                 0x5u,
                                 0};
    // No row expects this pattern, so a path that returns without storing the value is noticed.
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

// Later suites script the conduit this way; the order of precedence is what
// they rely on.
TEST(RecordingConduit, AnswersScriptedCallsThenQueuedRepliesThenTheResponder) {
  RecordingConduit Conduit;
  // Calls are numbered from zero. Calls 0 and 1 take the queued 7 and 8, call 2 its scripted
  // error, call 3 finds nothing left and falls to the default responder, and call 4 runs its
  // function.
  Conduit.AnswerCall(2, FfaErrorReply(FFA_RET_BUSY));
  Conduit.AnswerNext(DirectResponseReply(7));
  Conduit.AnswerNext(DirectResponseReply(8));
  Conduit.AnswerCall(4, [](const SupervisorCallWords &Request) {
    return DirectResponseReply(static_cast<INT32>(Request[4] + 1));
  });

  std::vector<SupervisorCallReply> Replies;
  for (UINT32 Number = 0; Number < 6; Number++) {
    // The loop number travels in w4, so the function for call 4 returns 4 + 1 = 5.
    SUPERVISOR_CALL_ARGS Args = {FFA_MSG_SEND_DIRECT_REQ, 0x00000004u, 0, 0, Number, 0, 0, 0};
    Halvard::SupervisorCall(&Args);
    Replies.push_back({Args.W0, Args.W1, Args.W2, Args.W3});
  }

  EXPECT_EQ(Replies[0], DirectResponseReply(7));
  EXPECT_EQ(Replies[1], DirectResponseReply(8));
  EXPECT_EQ(Replies[2], FfaErrorReply(FFA_RET_BUSY));
  // The default answer is 0 with the halves of w1 exchanged: 0x00000004 comes back as 0x00040000.
  EXPECT_EQ(Replies[3], DirectResponseReply(0, 0x00040000u)); // the default responder
  EXPECT_EQ(Replies[4], DirectResponseReply(5));
  EXPECT_EQ(Replies[5], DirectResponseReply(0, 0x00040000u));
  ASSERT_EQ(Conduit.CallCount(), 6u);
  EXPECT_EQ(Conduit.Call(5)[4], 5u);
  EXPECT_THROW(Conduit.Call(6), std::out_of_range);
}

} // namespace
