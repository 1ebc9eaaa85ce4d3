// The conduit every image carries: eight words out through the trap, four
// back, the caller's last four kept.
#include "base/SupervisorCall.h"

#include <gtest/gtest.h>

#include "tests/support/TestConduit.h"

namespace {

SupervisorCallWords WordsOf(const SUPERVISOR_CALL_ARGS &Args) {
  return {Args.W0, Args.W1, Args.W2, Args.W3, Args.W4, Args.W5, Args.W6, Args.W7};
}

TEST(SupervisorCall, PassesEightWordsAndStoresOnlyTheFirstFourBack) {
  RecordingConduit Conduit([](const SupervisorCallWords &) {
    return SupervisorCallReply{0xA0A0A0A0u, 0xB1B1B1B1u, 0xC2C2C2C2u, 0xD3D3D3D3u};
  });
  SUPERVISOR_CALL_ARGS Args = {0x11u, 0x22u, 0x33u, 0x44u, 0x55u, 0x66u, 0x77u, 0x88u};

  SupervisorCall(&Args);

  ASSERT_EQ(Conduit.CallCount(), 1u);
  EXPECT_EQ(Conduit.Call(0),
            (SupervisorCallWords{0x11u, 0x22u, 0x33u, 0x44u, 0x55u, 0x66u, 0x77u, 0x88u}));
  EXPECT_EQ(WordsOf(Args), (SupervisorCallWords{0xA0A0A0A0u, 0xB1B1B1B1u, 0xC2C2C2C2u, 0xD3D3D3D3u,
                                                0x55u, 0x66u, 0x77u, 0x88u}));
}

} // namespace
