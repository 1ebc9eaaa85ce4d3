/*
 * Forwards a request offset to the host platform and rethrows a Host::Error as the client's error
 * type; other exceptions pass through untouched.
 */
#include "platform/InProcessTransport.h"

namespace Platform {

MmClient::CommunicateError ErrorFor(const Host::Error &Error) {
  using MmClient::CommunicateError;
  // The cast gives null for other error types, so Why is read only after that check.
  const auto *Failure = dynamic_cast<const PartitionFailure *>(&Error);
  const bool Cut = Failure != nullptr && Failure->Why == PartitionFailure::Reason::PowerCut;
  return CommunicateError(Cut ? CommunicateError::Kind::PowerCut
                              : CommunicateError::Kind::PartitionUnavailable,
                          0, Error.what());
}

int32_t InProcessTransport::Communicate(uint32_t Offset) {
  try {
    return Host.RequestAt(Offset);
  } catch (const Host::Error &Error) {
    throw ErrorFor(Error);
  }
}

} // namespace Platform
