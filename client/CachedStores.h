// The normal world's reads of its copies of the variable stores: GetVariable
// and GetNextVariableName answered from the runtime caches exactly as the
// variable service answers them from its own stores, in the message format of
// the variable requests.
//
// The copies are the partition's stores byte for byte (it copies them into
// normal-world memory), so they are read by the service's own reader of the
// store format (variable/store/format/): the volatile store, then the HOB
// store (until it is flushed), then the NV store, by the same rules. Every
// read is bounded by the copy's own size, whatever its bytes say.
#pragma once

#include <cstdint>
#include <span>

namespace MmClient {

struct StoreCopies {
  std::span<const uint8_t> Volatile;
  std::span<const uint8_t> Hob; // empty when there is no HOB store (or it was flushed)
  std::span<const uint8_t> Nv;
  bool AuthFormat = true;
  bool AtRuntime = false;
};

// Answers the variable request Message (its function header and payload, as
// they lie in the communicate buffer after the communicate header) in place,
// as the service would: ReturnStatus and the payload's fields. Only
// GetVariable and GetNextVariableName requests whose sizes and terminators
// pass the service's checks, and whose payload is at most PayloadLimit
// bytes, are answered; FALSE (Message untouched) for anything else, which
// the caller sends to the service instead.
bool AnswerFromStores(const StoreCopies &Stores, std::span<uint8_t> Message, uint32_t PayloadLimit);

} // namespace MmClient
