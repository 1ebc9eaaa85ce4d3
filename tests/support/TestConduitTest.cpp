// The recording conduit other suites script: the order in which it answers.
#include "tests/support/TestConduit.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Ffa.h"
#include "base/SupervisorCall.h"

namespace {

// Later suites script the conduit this way; the order of precedence is what
// they rely on.
TEST(RecordingConduit, AnswersScriptedCallsThenQueuedRepliesThenTheResponder) {
  RecordingConduit Conduit;
  Conduit.AnswerCall(2, FfaErrorReply(FFA_RET_BUSY));
  Conduit.AnswerNext(DirectResponseReply(7));
  Conduit.AnswerNext(DirectResponseReply(8));
  Conduit.AnswerCall(4, [](const SupervisorCallWords &Request) {
    return DirectResponseReply(static_cast<INT32>(Request[4] + 1));
  });

  std::vector<SupervisorCallReply> Replies;
  for (UINT32 Number = 0; Number < 6; Number++) {
    SUPERVISOR_CALL_ARGS Args = {FFA_MSG_SEND_DIRECT_REQ, 0x00000004u, 0, 0, Number, 0, 0, 0};
    SupervisorCall(&Args);
    Replies.push_back({Args.W0, Args.W1, Args.W2, Args.W3});
  }

  EXPECT_EQ(Replies[0], DirectResponseReply(7));
  EXPECT_EQ(Replies[1], DirectResponseReply(8));
  EXPECT_EQ(Replies[2], FfaErrorReply(FFA_RET_BUSY));
  EXPECT_EQ(Replies[3], DirectResponseReply(0, 0x00040000u)); // the default responder
  EXPECT_EQ(Replies[4], DirectResponseReply(5));
  EXPECT_EQ(Replies[5], DirectResponseReply(0, 0x00040000u));
  ASSERT_EQ(Conduit.CallCount(), 6u);
  EXPECT_EQ(Conduit.Call(5)[4], 5u);
  EXPECT_THROW(Conduit.Call(6), std::out_of_range);
}

} // namespace
