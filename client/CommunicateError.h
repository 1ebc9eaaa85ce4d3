// The errors a normal-world client meets, each with a message for the person
// at the terminal.
#pragma once

#include <cstdint>
#include <string>

#include "HostError.h"

namespace MmClient {

// A request that could not be made or was not answered (Host::Error), by
// what went wrong.
class CommunicateError : public Host::Error {
public:
  enum class Kind {
    PayloadTooLarge,      // the request does not fit in the normal-world buffer
    PartitionUnavailable, // the partition died, hung or is not running
    PowerCut,             // the platform cut the power during the request, as the run asked
    Refused,              // the partition refused the request (report code below 0)
  };
  CommunicateError(Kind Which, int32_t Code, const std::string &Message)
      : Host::Error(Message), What(Which), ReportCode(Code) {}
  Kind What;
  int32_t ReportCode; // for Refused
};

// What a report code means, e.g. "-3 (access denied: the buffer is not inside the
// normal-world buffer)".
std::string DescribeReportCode(int32_t ReportCode);

} // namespace MmClient
