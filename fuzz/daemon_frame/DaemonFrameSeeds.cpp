// Seeds of the daemon's frames: a request and a reply as the daemon and its
// client encode them, framed, in one piece and in small pieces.
#include <cstring>

#include "fuzz/support/Seeds.h"
#include "varctl/DaemonProtocol.h"

namespace {

std::vector<uint8_t> Framed(uint8_t Piece, const std::string &Body) {
  std::vector<uint8_t> Input = {Piece};
  const uint32_t Length = static_cast<uint32_t>(Body.size());
  Input.resize(5);
  std::memcpy(Input.data() + 1, &Length, 4);
  Input.insert(Input.end(), Body.begin(), Body.end());
  return Input;
}

} // namespace

SeedSet DaemonFrameSeeds() {
  using namespace Varctl::Daemon;
  const std::string Request = EncodeRequest({"/tmp", 022, "get Boot0000\n", {"session", "-"}});
  const std::string Reply =
      EncodeReply({3, {{Stream::Out, "Boot0000\n"}, {Stream::Err, "varctl: EFI_NOT_FOUND\n"}}});
  return {{"request", Framed(255, Request)},
          {"request-in-pieces", Framed(2, Request)},
          {"reply", Framed(255, Reply)},
          {"reply-in-pieces", Framed(6, Reply)}};
}
