// The daemon's side of its socket and the client's: frames gathered from
// pieces of any size, and bodies decoded as a request and as a reply. What
// decodes must encode back to the same body (the decoder took every byte,
// and nothing else).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/support/FuzzInput.h"
#include "varctl/DaemonProtocol.h"

namespace {

void Finding(const char *What) {
  std::fprintf(stderr, "finding: %s\n", What);
  std::abort();
}

std::string_view Text(std::span<const uint8_t> Bytes) {
  return {reinterpret_cast<const char *>(Bytes.data()), Bytes.size()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  using namespace Varctl::Daemon;
  FuzzInput Input(Data, Size);
  // The first byte cuts the rest into pieces of at most that many bytes.
  const size_t Piece = Input.Take<uint8_t>() + 1u;
  const std::string_view Bytes = Text(Input.Rest());

  FrameReader Reader;
  FrameReader::State State = FrameReader::State::NeedMore;
  for (size_t At = 0; At < Bytes.size() && State == FrameReader::State::NeedMore; At += Piece) {
    State = Reader.Feed(Bytes.substr(At, Piece));
  }
  if (State == FrameReader::State::TooLarge &&
      (!Reader.Announced() || *Reader.Announced() <= MAX_FRAME)) {
    Finding("a frame refused as too large that is not");
  }
  if (State == FrameReader::State::Complete && Reader.Body().size() != Reader.Announced()) {
    Finding("a complete frame of another length than it announced");
  }

  // Every body, whole frame or not, through both decoders.
  const std::string_view Body =
      State == FrameReader::State::Complete ? std::string_view(Reader.Body()) : Bytes;
  if (const std::optional<Request> Decoded = DecodeRequest(Body)) {
    if (EncodeRequest(*Decoded) != Body) {
      Finding("a request that does not encode back to its body");
    }
  }
  if (const std::optional<Reply> Decoded = DecodeReply(Body)) {
    if (EncodeReply(*Decoded) != Body) {
      Finding("a reply that does not encode back to its body");
    }
  }
  return 0;
}
