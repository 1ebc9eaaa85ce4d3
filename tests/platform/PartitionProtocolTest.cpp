// The hello between the platform and the partition program: the memory map
// and both memory descriptors arrive together, and what is not a hello is
// told from a platform that went away.
#include "platform/PartitionProtocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace Platform::Protocol;

class PartitionProtocolTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, Pair), 0);
    ASSERT_EQ(pipe2(Memory, O_CLOEXEC), 0);
  }
  void TearDown() override {
    for (int Fd : {Pair[0], Pair[1], Memory[0], Memory[1]})
      if (Fd >= 0)
        close(Fd);
  }
  int Pair[2] = {-1, -1};
  int Memory[2] = {-1, -1}; // any two descriptors stand for the memfds
};

TEST_F(PartitionProtocolTest, AHelloArrivesWithItsTwoDescriptors) {
  Hello Sent{};
  Sent.Type = Kind::Hello;
  Sent.MemoryBase = 0x10000000;
  Sent.BootInfoAddress = 0x10000000;
  Sent.ProtectionCount = 1;
  Sent.Initial[0] = {0x10000000, 0x1000, Access::ReadOnly};
  ASSERT_EQ(SendHello(Pair[0], Sent, Memory[0], Memory[1]), 0);

  Hello Received{};
  int MemoryFd = -1;
  int NsBufferFd = -1;
  ASSERT_EQ(ReceiveHello(Pair[1], &Received, &MemoryFd, &NsBufferFd), HelloReceipt::Received);
  EXPECT_EQ(std::memcmp(&Received, &Sent, sizeof(Sent)), 0);
  // The descriptors are copies of the ones sent: the pipe works through them.
  ASSERT_GE(MemoryFd, 0);
  ASSERT_GE(NsBufferFd, 0);
  EXPECT_EQ(fcntl(MemoryFd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(write(NsBufferFd, "x", 1), 1);
  char Byte = 0;
  ASSERT_EQ(read(MemoryFd, &Byte, 1), 1);
  EXPECT_EQ(Byte, 'x');
  close(MemoryFd);
  close(NsBufferFd);
}

TEST_F(PartitionProtocolTest, WhatIsNoHelloIsMalformedAndAClosedSocketIsTold) {
  Hello Received{};
  int MemoryFd = -1;
  int NsBufferFd = -1;
  // A hello without its descriptors, and a short packet.
  Hello Bare{};
  Bare.Type = Kind::Hello;
  ASSERT_EQ(send(Pair[0], &Bare, sizeof(Bare), 0), static_cast<ssize_t>(sizeof(Bare)));
  EXPECT_EQ(ReceiveHello(Pair[1], &Received, &MemoryFd, &NsBufferFd), HelloReceipt::Malformed);
  ASSERT_EQ(send(Pair[0], "bad", 3, 0), 3);
  EXPECT_EQ(ReceiveHello(Pair[1], &Received, &MemoryFd, &NsBufferFd), HelloReceipt::Malformed);
  // A call where the hello should be.
  Hello NotHello{};
  NotHello.Type = Kind::Call;
  ASSERT_EQ(SendHello(Pair[0], NotHello, Memory[0], Memory[1]), 0);
  EXPECT_EQ(ReceiveHello(Pair[1], &Received, &MemoryFd, &NsBufferFd), HelloReceipt::Malformed);
  EXPECT_EQ(MemoryFd, -1);

  close(Pair[0]);
  Pair[0] = -1;
  EXPECT_EQ(ReceiveHello(Pair[1], &Received, &MemoryFd, &NsBufferFd), HelloReceipt::SocketClosed);
}

// The look before a receive leaves the message to the receive, whole, and
// ends once nothing came or the other end closed.
TEST_F(PartitionProtocolTest, TheLookForAMessageLeavesItToTheReceive) {
  const Reply Sent{Kind::Reply, {1, 2, 3, 4}, {}};
  ASSERT_EQ(send(Pair[0], &Sent, sizeof(Sent), 0), static_cast<ssize_t>(sizeof(Sent)));
  SpinForMessage(Pair[1]);
  Reply Got{};
  ASSERT_EQ(recv(Pair[1], &Got, sizeof(Got), MSG_DONTWAIT), static_cast<ssize_t>(sizeof(Got)));
  EXPECT_EQ(std::memcmp(&Got, &Sent, sizeof(Got)), 0);

  SpinForMessage(Pair[1]); // nothing is coming
  char Byte;
  EXPECT_LT(recv(Pair[1], &Byte, sizeof(Byte), MSG_DONTWAIT), 0);
  close(Pair[0]);
  Pair[0] = -1;
  SpinForMessage(Pair[1]);
  EXPECT_EQ(recv(Pair[1], &Byte, sizeof(Byte), MSG_DONTWAIT), 0) << "the end of the stream";
}

} // namespace
