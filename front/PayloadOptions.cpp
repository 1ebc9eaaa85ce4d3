#include "front/PayloadOptions.h"

#include "HexText.h"
#include "HostError.h"
#include "client/MmCommunicateClient.h"
#include "platform/BoundedFile.h"
#include "platform/PartitionLayout.h"

namespace Front {

using Host::UsageError;

std::vector<uint8_t> ReadPayloadFile(const std::string &Path) {
  const uint32_t Limit =
      MmClient::MmCommunicateClient::MaxPayloadFor(Platform::DEFAULT_LAYOUT.NsBuffer.Size, 0);
  Platform::BoundedFile File;
  try {
    File = Platform::ReadFileAtMost(Path, Limit, "the payload file");
  } catch (const Host::Error &Error) {
    throw UsageError{"--file: " + std::string(Error.what())};
  }
  if (!File.Bytes)
    throw UsageError{"--file: " + Path + " is " +
                     (File.Size ? std::to_string(*File.Size) + " bytes" : "longer than that") +
                     "; a request carries at most " + std::to_string(Limit) + " bytes of payload"};
  return std::move(*File.Bytes);
}

std::vector<uint8_t> HexOption(std::string_view Value) {
  try {
    return HostText::BytesOfHex(Value);
  } catch (const Host::Error &Error) {
    throw UsageError{std::string("--hex: ") + Error.what()};
  }
}

} // namespace Front
