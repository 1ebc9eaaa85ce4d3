// The descriptor read by the layer itself, whoever calls it: sizes checked
// before anything is read, and signed bytes that do not fit the core's
// scratch area refused before any verification.
#include <gtest/gtest.h>

#include "tests/variable/auth/SecureBootFixture.h"
#include "variable/auth/AuthLayer.h"

using namespace Ostrel;

namespace {

class TimeBasedWriteTest : public SecureBootTest {};

TEST_F(TimeBasedWriteTest, DescriptorsThatDoNotFitTheirDataAreRefused) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // 50 bytes: a 16-byte time stamp, a 24-byte certificate header, 8 signature bytes and 2 payload
  // bytes. The 39-byte case is thus one byte short of time stamp plus header. Offset 16 is the low
  // byte of dwLength, which may be at most 34 here, so 35 runs past the end and 23 cannot even
  // hold the header.
  Bytes Whole = AuthenticatedData(Time.Next(), Bytes(8, 1), {5, 6});
  struct Case {
    const char *Name;
    Bytes Data;
  };
  Bytes Past = Whole;
  Past[16] = uint8_t(24 + 8 + 2 + 1); // dwLength one byte past the data
  Bytes Short = Whole;
  Short[16] = 23; // below the certificate header
  const Case Cases[] = {
      {"39 bytes", Bytes(Whole.begin(), Whole.begin() + 39)},
      {"a certificate past the data", Past},
      {"a certificate shorter than its header", Short},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    Bytes Data = Each.Data;
    EXPECT_EQ(AuthProcessVariable(u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, Data.data(),
                                  Data.size(), KEY_ATTRIBUTES),
              EFI_SECURITY_VIOLATION);
    EXPECT_EQ(
        AuthProcessVariable(u"Private1", &PRIVATE_GUID, Data.data(), Data.size(), KEY_ATTRIBUTES),
        EFI_SECURITY_VIOLATION);
  }
  EXPECT_FALSE(Exists(DB_VARIABLE));
}

TEST_F(TimeBasedWriteTest, SignedBytesLargerThanTheScratchAreaAreRefused) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const std::u16string Name = u"Private1";
  // The signed bytes are the name without its terminator (16), the GUID (16), the attributes (4),
  // the time stamp (16) and the payload. A payload of 10188 bytes makes exactly 0x2800 (10240),
  // which fits, so the write gets as far as the signature and fails there. One byte more is
  // refused for space.
  for (const auto &[Payload, Expected] : {std::pair{0x2800 - 36 - 16 + 1, EFI_OUT_OF_RESOURCES},
                                          std::pair{0x2800 - 36 - 16, EFI_SECURITY_VIOLATION}}) {
    SCOPED_TRACE(Payload);
    Bytes Data = AuthenticatedData(Time.Next(), Bytes(8, 1), Bytes(size_t(Payload), 2));
    EXPECT_EQ(VerifyTimeBasedWrite(Name.c_str(), &PRIVATE_GUID, Data.data(), Data.size(),
                                   KEY_ATTRIBUTES, AUTH_KEY_PRIVATE, nullptr),
              Expected);
  }
}

TEST_F(TimeBasedWriteTest, BeforeTheLayerIsStartedNothingIsWritten) {
  // Starts the service alone, without StartLayer, so the layer has no services yet.
  Start({});
  Bytes Data = {1};
  EXPECT_EQ(AuthProcessVariable(u"Plain", &PRIVATE_GUID, Data.data(), Data.size(), NV | BS),
            EFI_NOT_READY);
  EXPECT_TRUE(Fvb.Writes.empty());
}

} // namespace
