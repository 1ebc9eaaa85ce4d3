// Physical presence is the platform's answer to one direct request, asked
// anew each time: only a direct response from the physical-presence endpoint
// saying "present" counts.
#include <gtest/gtest.h>

#include "Ffa.h"
#include "PhysicalPresence.h"
#include "tests/support/TestConduit.h"
#include "variable/auth/PlatformUserPresent.h"

namespace {

// Feeds prepared replies to PlatformUserPresent through a recording conduit and checks its answer
// and the request it sends. In a reply's second word the sender is in the upper 16 bits and the
// receiver in the lower, which is 0 here.
constexpr UINT32 FROM_PRESENCE = PHYSICAL_PRESENCE_ENDPOINT_ID << 16;

TEST(PlatformUserPresent, AsksTheEndpointEachTime) {
  RecordingConduit Conduit;
  Conduit.AnswerNext(DirectResponseReply(PHYSICAL_PRESENCE_PRESENT, FROM_PRESENCE));
  // The second answer differs from the first, so a remembered result would show.
  Conduit.AnswerNext(DirectResponseReply(PHYSICAL_PRESENCE_ABSENT, FROM_PRESENCE));
  EXPECT_TRUE(Ostrel::PlatformUserPresent());
  EXPECT_FALSE(Ostrel::PlatformUserPresent());
  ASSERT_EQ(Conduit.CallCount(), 2u);
  // The receiver is in the lower half of the second word, the reverse of the reply.
  const SupervisorCallWords Expected = {FFA_MSG_SEND_DIRECT_REQ, PHYSICAL_PRESENCE_ENDPOINT_ID, 0,
                                        PHYSICAL_PRESENCE_QUERY_ID};
  EXPECT_EQ(Conduit.Call(0), Expected);
  EXPECT_EQ(Conduit.Call(1), Expected);
}

TEST(PlatformUserPresent, AnythingButAPresentAnswerFromTheEndpointIsAbsent) {
  struct Case {
    const char *Name;
    SupervisorCallReply Reply;
  };
  // Most of these replies carry the value for present, so that the function, the sender or the
  // receiver must be what rejects them.
  const Case Cases[] = {
      {"an FF-A error", FfaErrorReply(FFA_RET_NOT_SUPPORTED)},
      {"an error that carries 1", {FFA_ERROR, FROM_PRESENCE, 0, PHYSICAL_PRESENCE_PRESENT}},
      {"another endpoint", DirectResponseReply(PHYSICAL_PRESENCE_PRESENT, 4u << 16)},
      {"addressed to another partition",
       DirectResponseReply(PHYSICAL_PRESENCE_PRESENT, FROM_PRESENCE | 1)},
      {"a value that is not 1", DirectResponseReply(2, FROM_PRESENCE)},
      {"a resumption with a request", DirectRequestReply(PHYSICAL_PRESENCE_PRESENT, FROM_PRESENCE)},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    RecordingConduit Conduit;
    Conduit.AnswerNext(Each.Reply);
    EXPECT_FALSE(Ostrel::PlatformUserPresent());
  }
}

} // namespace
