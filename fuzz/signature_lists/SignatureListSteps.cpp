/*
 * Encodes seed steps for the fuzz target to read back: a Stored or Write body gets its pick byte
 * put in front, a CertDb body goes in as it is, and AppendStep frames each one.
 */
#include "fuzz/signature_lists/SignatureListSteps.h"

#include "fuzz/support/FuzzInput.h"

namespace {

void AppendPicked(std::vector<uint8_t> &Input, SignatureListStep Kind, uint8_t Pick,
                  std::span<const uint8_t> Rest) {
  std::vector<uint8_t> Body = {Pick};
  Body.insert(Body.end(), Rest.begin(), Rest.end());
  AppendStep(Input, static_cast<uint8_t>(Kind), Body);
}

} // namespace

void AppendStored(std::vector<uint8_t> &Input, size_t Which, std::span<const uint8_t> Content) {
  AppendPicked(Input, SignatureListStep::Stored, static_cast<uint8_t>(Which), Content);
}

void AppendCertDb(std::vector<uint8_t> &Input, std::span<const uint8_t> Content) {
  AppendStep(Input, static_cast<uint8_t>(SignatureListStep::CertDb), Content);
}

void AppendListWrite(std::vector<uint8_t> &Input, size_t Which, std::span<const uint8_t> Payload,
                     bool Append) {
  // The index takes the low four bits and the flag sits above them, so an append to index 2 is
  // picked as 0x12.
  AppendPicked(Input, SignatureListStep::Write,
               static_cast<uint8_t>(Which | (Append ? SignatureListAppend : 0)), Payload);
}
