// The request payload from a command line: hex digits or the bytes of a
// file, a file too large for one request refused before it is read, and
// every refusal beginning with the option it is about.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "HostError.h"
#include "client/MmCommunicateClient.h"
#include "front/PayloadOptions.h"
#include "platform/PartitionLayout.h"
#include "tests/support/ScratchDirectory.h"

namespace {

template <typename READ>
std::string Refusal(READ Read) {
  try {
    Read();
  } catch (const Host::UsageError &Error) {
    return Error.what();
  }
  return "";
}

TEST(PayloadOptions, HexIsReadAsBytesAndAnythingElseIsRefusedAsHex) {
  EXPECT_EQ(Front::HexOption("01ff"), (std::vector<uint8_t>{0x01, 0xFF}));
  EXPECT_EQ(Front::HexOption(""), std::vector<uint8_t>{});
  for (const char *Bad : {"0", "zz", "01 02"}) {
    SCOPED_TRACE(Bad);
    EXPECT_TRUE(Refusal([&] { Front::HexOption(Bad); }).starts_with("--hex: "));
  }
}

TEST(PayloadOptions, AFileIsReadWhenOneRequestCarriesItAndRefusedOtherwise) {
  const ScratchDirectory Directory{"payload-options"};
  const uint32_t Limit =
      MmClient::MmCommunicateClient::MaxPayloadFor(Platform::DEFAULT_LAYOUT.NsBuffer.Size, 0);
  const std::string Fits = (Directory / "fits.bin").string();
  const std::string Large = (Directory / "large.bin").string();
  std::ofstream(Fits) << std::string(Limit, 'a');
  std::ofstream(Large) << std::string(Limit + 1, 'a');

  EXPECT_EQ(Front::ReadPayloadFile(Fits), std::vector<uint8_t>(Limit, 'a'));
  EXPECT_EQ(Refusal([&] { Front::ReadPayloadFile(Large); }),
            "--file: " + Large + " is " + std::to_string(Limit + 1) +
                " bytes; a request carries at most " + std::to_string(Limit) + " bytes of payload");
  const std::string Missing = Refusal([&] { Front::ReadPayloadFile(Directory / "none"); });
  EXPECT_TRUE(Missing.starts_with("--file: ")) << Missing;
}

} // namespace
