// The daemon's wire as both ends read it: what one end encodes the other
// decodes to the same message, and a body from another process that is not
// one well-formed message is refused, whatever its counts claim.
#include "varctl/DaemonProtocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace Varctl::Daemon;

void PutU32(std::string &To, uint32_t Value) {
  for (int Shift = 0; Shift < 32; Shift += 8)
    To.push_back(static_cast<char>((Value >> Shift) & 0xFF));
}

// A request's body up to its word count, as EncodeRequest begins it.
std::string RequestClaiming(uint32_t Words) {
  std::string Body;
  PutU32(Body, MAGIC);
  Body.push_back(1);
  PutU32(Body, 4);
  Body.append("/tmp");
  PutU32(Body, 022);
  PutU32(Body, 0);
  PutU32(Body, Words);
  return Body;
}

// A reply's body up to its chunk count.
std::string ReplyClaiming(uint32_t Chunks) {
  std::string Body;
  PutU32(Body, MAGIC);
  Body.push_back(2);
  PutU32(Body, 0);
  PutU32(Body, Chunks);
  return Body;
}

TEST(DaemonProtocol, WhatOneEndEncodesTheOtherDecodes) {
  const Request Asked{"/home/user", 027, "list\nquery --attrs NV\n", {"session", "--json"}};
  const std::optional<Request> Read = DecodeRequest(EncodeRequest(Asked));
  ASSERT_TRUE(Read);
  EXPECT_EQ(Read->Directory, Asked.Directory);
  EXPECT_EQ(Read->Umask, Asked.Umask);
  EXPECT_EQ(Read->Input, Asked.Input);
  EXPECT_EQ(Read->Words, Asked.Words);

  const Reply Answer{1, {{Stream::Out, "a\n"}, {Stream::Err, "varctl: b\n"}}};
  const std::optional<Reply> Back = DecodeReply(EncodeReply(Answer));
  ASSERT_TRUE(Back);
  EXPECT_EQ(Back->Exit, 1);
  ASSERT_EQ(Back->Output.size(), 2u);
  EXPECT_EQ(Back->Output[1].To, Stream::Err);
  EXPECT_EQ(Back->Output[1].Bytes, "varctl: b\n");
}

// A count is checked against the bytes left before anything is made for it:
// a body of a few bytes that claims billions of items is refused, not
// allocated for.
TEST(DaemonProtocol, ACountOfMoreItemsThanTheBodyHoldsIsRefused) {
  const uint32_t Counts[] = {1, 2, 0x00FFFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
  for (const uint32_t Count : Counts) {
    SCOPED_TRACE(Count);
    EXPECT_FALSE(DecodeRequest(RequestClaiming(Count)));
    EXPECT_FALSE(DecodeReply(ReplyClaiming(Count)));
  }
  std::string OneWord = RequestClaiming(1);
  PutU32(OneWord, 0);
  EXPECT_TRUE(DecodeRequest(OneWord));
}

TEST(DaemonProtocol, ABodyThatIsNotOneWholeMessageIsRefused) {
  const std::string Whole = EncodeRequest({"/tmp", 022, "", {"list"}});
  std::string Trailing = Whole + "x";
  std::string WrongKind = Whole;
  WrongKind[4] = 2;
  std::string LargeUmask = RequestClaiming(0);
  LargeUmask[14] = 0x10; // a umask of 0x1012, above 0777
  const std::string Bodies[] = {
      "", Whole.substr(0, Whole.size() - 1), Trailing, WrongKind, "VCD1\x01", LargeUmask};
  for (const std::string &Body : Bodies) {
    SCOPED_TRACE(Body.size());
    EXPECT_FALSE(DecodeRequest(Body));
  }
  EXPECT_TRUE(DecodeRequest(Whole));
}

} // namespace
