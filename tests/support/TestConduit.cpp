/*
 * Routes supervisor calls from the code under test to whichever backend one process-wide pointer
 * names. ConduitInstallation swaps that pointer and later restores it, so installations form a
 * stack. RecordingConduit is such a backend: it logs a request and picks its answer under a lock,
 * then runs any responder after releasing it.
 */
#include "tests/support/TestConduit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Ffa.h"
#include "SupervisorCallTrap.h"

namespace {

// Atomic because calls and installations may come from different threads. It owns nothing, so a
// backend must outlive the calls it is answering.
std::atomic<SupervisorCallBackend *> CurrentBackend{nullptr};

} // namespace

extern "C" void SupervisorCallTrap(const UINT32 Request[8], UINT32 Reply[4]) {
  SupervisorCallBackend *Backend = CurrentBackend.load();
  if (Backend == nullptr) {
    std::fprintf(stderr,
                 "SupervisorCallTrap: the partition made a supervisor call (w0 = 0x%08X) but no "
                 "test conduit is installed; make a RecordingConduit or a PartitionThread\n",
                 Request[0]);
    std::abort();
  }
  SupervisorCallWords Words;
  for (size_t Index = 0; Index < Words.size(); Index++) {
    Words[Index] = Request[Index];
  }
  const SupervisorCallReply Answer = Backend->Answer(Words);
  for (size_t Index = 0; Index < Answer.size(); Index++) {
    Reply[Index] = Answer[Index];
  }
}

SupervisorCallReply DirectResponseReply(INT32 Value, UINT32 Endpoints) {
  return {FFA_MSG_SEND_DIRECT_RESP, Endpoints, 0, static_cast<UINT32>(Value)};
}

SupervisorCallReply DirectRequestReply(UINT32 W3, UINT32 Endpoints) {
  return {FFA_MSG_SEND_DIRECT_REQ, Endpoints, 0, W3};
}

SupervisorCallReply FfaErrorReply(INT32 Code) {
  return {FFA_ERROR, 0, static_cast<UINT32>(Code), 0};
}

ConduitInstallation::ConduitInstallation(SupervisorCallBackend &Backend)
    : Installed(&Backend), Previous(CurrentBackend.exchange(&Backend)) {}

ConduitInstallation::~ConduitInstallation() {
  SupervisorCallBackend *Expected = Installed;
  // Restores the previous backend only if this one is still current. If A and then B are installed
  // and A goes first, the pointer holds B, so it is left alone and the test fails.
  if (!CurrentBackend.compare_exchange_strong(Expected, Previous)) {
    ADD_FAILURE() << "test conduits were not removed in the reverse order of their making";
  }
}

RecordingConduit::RecordingConduit()
    : Default([](const SupervisorCallWords &Request) {
        return DirectResponseReply(0, SwappedEndpoints(Request[1]));
      }) {}

RecordingConduit::RecordingConduit(Responder Respond) : Default(std::move(Respond)) {}

void RecordingConduit::AnswerBy(Responder Respond) {
  std::lock_guard Guard(Lock);
  Default = std::move(Respond);
}

void RecordingConduit::AnswerCall(size_t Number, SupervisorCallReply Reply) {
  AnswerCall(Number, [Reply](const SupervisorCallWords &) { return Reply; });
}

void RecordingConduit::AnswerCall(size_t Number, Responder Respond) {
  std::lock_guard Guard(Lock);
  // A second script for the same number replaces the first. Numbers only go up, so a script for a
  // call already made is never used.
  Scripted[Number] = std::move(Respond);
}

void RecordingConduit::AnswerNext(SupervisorCallReply Reply) {
  std::lock_guard Guard(Lock);
  Queued.push_back(Reply);
}

std::vector<SupervisorCallWords> RecordingConduit::Calls() const {
  std::lock_guard Guard(Lock);
  return Recorded;
}

size_t RecordingConduit::CallCount() const {
  std::lock_guard Guard(Lock);
  return Recorded.size();
}

SupervisorCallWords RecordingConduit::Call(size_t Number) const {
  std::lock_guard Guard(Lock);
  if (Number >= Recorded.size()) {
    throw std::out_of_range("RecordingConduit: call " + std::to_string(Number) +
                            " was asked for, but only " + std::to_string(Recorded.size()) +
                            " calls were made");
  }
  return Recorded[Number];
}

SupervisorCallReply RecordingConduit::Answer(const SupervisorCallWords &Request) {
  Responder Respond;
  {
    std::lock_guard Guard(Lock);
    // Taken before the request is recorded, so the first call is number 0, matching Call(0).
    const size_t Number = Recorded.size();
    Recorded.push_back(Request);
    if (auto Script = Scripted.find(Number); Script != Scripted.end()) {
      // Moved out and erased, so a script serves one call. Scripts leave the queue untouched: with
      // call 1 scripted and X, Y queued, call 0 gets X, call 1 the script and call 2 Y.
      Respond = std::move(Script->second);
      Scripted.erase(Script);
    } else if (!Queued.empty()) {
      const SupervisorCallReply Reply = Queued.front();
      Queued.erase(Queued.begin());
      return Reply;
    } else {
      Respond = Default;
    }
  }
  // The mutex is not recursive, so a responder calling Calls() under it would deadlock. Responders
  // may therefore overlap on several threads and must guard their own state.
  return Respond(Request);
}
