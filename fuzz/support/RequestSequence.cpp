/*
 * Replays a fuzz input against one partition session, so that whatever state an earlier step
 * leaves there meets the later ones. ReplayRequests takes the steps in turn, shapes each body into
 * a send by its kind and drops the result of the send. The helpers cut words and tails out of
 * bodies of any length without reading past their end, so a short body still makes a request.
 */
#include "fuzz/support/RequestSequence.h"

#include <algorithm>
#include <cstring>

#include "core/services/CoreMmiHandlers.h"

namespace {

// A body that ends inside the word leaves the missing bytes zero: on a little-endian host 34 12
// reads as 0x1234, and an At at or past the end gives 0.
uint32_t Word(std::span<const uint8_t> Body, size_t At) {
  uint32_t Value = 0;
  if (At < Body.size()) {
    std::copy_n(Body.begin() + At, std::min<size_t>(4, Body.size() - At),
                reinterpret_cast<uint8_t *>(&Value));
  }
  return Value;
}

std::span<const uint8_t> After(std::span<const uint8_t> Body, size_t Count) {
  return Body.subspan(std::min(Count, Body.size()));
}

// The core's boot events, as its own handler table names them.
const EFI_GUID &BootEventGuid(uint8_t Which) {
  // The table's last entry is left out of the choice; the modulo folds every byte onto the others.
  constexpr size_t Events = std::size(Halvard::gCoreMmiHandlers) - 1;
  return *Halvard::gCoreMmiHandlers[Which % Events].HandlerType;
}

// Marked words made the addresses they stand for.
void Relocate(const PartitionSession &Session, std::vector<uint8_t> &Message) {
  // Only whole words at multiples of 4 are looked at; a tail of 1 to 3 bytes stays as it is. With
  // the buffer at 0x40000000, 0xB0FF0010 becomes 0x40000010.
  for (size_t At = 0; At + 4 <= Message.size(); At += 4) {
    const uint32_t Value = Word(Message, At);
    uint32_t Address = 0;
    if ((Value & 0xFFFF'0000u) == NormalWorldMarker) {
      Address = Session.NormalWorldAddress() + (Value & 0xFFFFu);
    } else if ((Value & 0xFFFF'0000u) == FvbMarker) {
      Address = Session.FvbBase() + (Value & 0xFFFFu);
    } else {
      continue;
    }
    std::memcpy(Message.data() + At, &Address, 4);
  }
}

} // namespace

void ReplayRequests(PartitionSession &Session, const EFI_GUID &Service, FuzzInput &Input) {
  for (size_t Step = 0; Step < MaxRequestSteps && !Input.Done(); Step++) {
    const FuzzInput::Step Next = Input.TakeStep();
    const std::span<const uint8_t> Body = Next.Body;
    switch (static_cast<RequestStep>(Next.Kind % static_cast<uint8_t>(RequestStep::Count))) {
    case RequestStep::Message:
      (void)Session.Send(Service, Body);
      break;
    case RequestStep::LyingLength:
      (void)Session.Send(Service, After(Body, 4), 0, Word(Body, 0));
      break;
    case RequestStep::Relocated: {
      std::vector<uint8_t> Message(Body.begin(), Body.end());
      Relocate(Session, Message);
      (void)Session.Send(Service, Message);
      break;
    }
    case RequestStep::AtOffset:
      (void)Session.Send(Service, After(Body, 4), Word(Body, 0));
      break;
    case RequestStep::BootEvent:
      (void)Session.Send(BootEventGuid(Body.empty() ? 0 : Body[0]), After(Body, 1));
      break;
    case RequestStep::Raw: {
      EFI_GUID Guid = {};
      // A body under 16 bytes leaves the rest of the GUID zero and the message empty.
      std::copy_n(Body.begin(), std::min(sizeof(Guid), Body.size()),
                  reinterpret_cast<uint8_t *>(&Guid));
      (void)Session.Send(Guid, After(Body, sizeof(Guid)));
      break;
    }
    case RequestStep::Count:
      break;
    }
  }
}

void AppendRequest(std::vector<uint8_t> &Input, RequestStep Kind, std::span<const uint8_t> Body) {
  AppendStep(Input, static_cast<uint8_t>(Kind), Body);
}
