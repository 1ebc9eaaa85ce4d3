// The transport of a client in the platform's own process.
#include "platform/InProcessTransport.h"

#include <gtest/gtest.h>

namespace {

using MmClient::CommunicateError;
using Platform::ErrorFor;

// What the platform's failures become for the client: a power cut the run
// asked for stays a power cut (the front reports it with its own exit status).
TEST(InProcessTransportTest, APowerCutStaysAPowerCutForTheClient) {
  using Platform::PartitionFailure;
  struct Case {
    const Host::Error &Error;
    CommunicateError::Kind Kind;
  };
  const PartitionFailure Cut(PartitionFailure::Reason::PowerCut, 0, "lost its power");
  const PartitionFailure Died(PartitionFailure::Reason::Died, 9, "the partition died");
  const PartitionFailure Hung(PartitionFailure::Reason::TimedOut, 0, "stopped answering");
  const Host::Error NotRunning("the partition is not running");
  const Case Cases[] = {
      {Cut, CommunicateError::Kind::PowerCut},
      {Died, CommunicateError::Kind::PartitionUnavailable},
      {Hung, CommunicateError::Kind::PartitionUnavailable},
      {NotRunning, CommunicateError::Kind::PartitionUnavailable},
  };
  for (const Case &C : Cases) {
    const CommunicateError Error = ErrorFor(C.Error);
    EXPECT_EQ(Error.What, C.Kind) << C.Error.what();
    EXPECT_STREQ(Error.what(), C.Error.what());
  }
}

} // namespace
