// The client library's messages without a partition behind them: a
// transport that keeps each message the client builds (its header GUID and
// payload) and answers every one with report code 0, the client's preset
// status left as it was. For the seeds: the requests a real client sends.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "EfiGuid.h"
#include "client/CommunicateTransport.h"

struct CapturedMessage {
  EFI_GUID Guid;
  std::vector<uint8_t> Payload;
};

class CapturingTransport : public MmClient::CommunicateTransport {
public:
  std::span<uint8_t> Buffer() override { return Memory; }
  int32_t Communicate(uint32_t Offset) override;
  std::vector<CapturedMessage> Messages;

private:
  std::vector<uint8_t> Memory = std::vector<uint8_t>(0x20000);
};
