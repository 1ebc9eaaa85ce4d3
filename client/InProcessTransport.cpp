#include "client/InProcessTransport.h"

#include "client/CommunicateError.h"
#include "platform/PlatformError.h"

namespace MmClient {

int32_t InProcessTransport::Communicate(uint32_t Offset) {
  try {
    return Host.RequestAt(Offset);
  } catch (const Platform::PlatformError &Error) {
    throw CommunicateError(CommunicateError::Kind::PartitionUnavailable, 0, Error.what());
  }
}

} // namespace MmClient
