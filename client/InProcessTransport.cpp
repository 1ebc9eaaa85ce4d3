/*
 * Passes a client's request straight to the platform in this process and turns the platform's
 * errors into the client's own CommunicateError.
 */
#include "client/InProcessTransport.h"

#include "client/CommunicateError.h"
#include "platform/PlatformError.h"

namespace MmClient {

CommunicateError ErrorFor(const Platform::PlatformError &Error) {
  // Null for a platform error of another type, which then counts as PartitionUnavailable, like
  // every failure but a power cut.
  const auto *Failure = dynamic_cast<const Platform::PartitionFailure *>(&Error);
  const bool Cut =
      Failure != nullptr && Failure->Why == Platform::PartitionFailure::Reason::PowerCut;
  return CommunicateError(Cut ? CommunicateError::Kind::PowerCut
                              : CommunicateError::Kind::PartitionUnavailable,
                          0, Error.what());
}

int32_t InProcessTransport::Communicate(uint32_t Offset) {
  try {
    return Host.RequestAt(Offset);
  } catch (const Platform::PlatformError &Error) {
    throw ErrorFor(Error);
  }
}

} // namespace MmClient
