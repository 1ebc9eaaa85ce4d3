// The partition thread other suites drive: what it does when the partition
// code under it stops making calls.
#include "tests/support/PartitionThread.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(PartitionThread, ReportsAPartitionThatStopsCalling) {
  PartitionThread Partition([] {});
  EXPECT_THROW(Partition.NextCall(), std::runtime_error);
  EXPECT_THROW(Partition.Reply(DirectResponseReply(0)), std::logic_error);
}

} // namespace
