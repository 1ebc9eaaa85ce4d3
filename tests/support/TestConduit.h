// What answers the partition's supervisor calls in tests.
//
// SupervisorCallTrap, the host seam of the supervisor call instruction, hands
// every call of the partition code under test to the backend installed at that
// moment. A backend installs itself for its own lifetime and puts back the one
// it replaced, so backends nest like scopes. A call made while no backend is
// installed ends the test program with a message (on the target the partition
// would hang there for ever).
//
// Two backends:
//   RecordingConduit  answers at once, on the calling thread: for code under test
//                     that makes its calls and returns (the core's requests to
//                     the partition manager, a driver's messages to the secure OS).
//   PartitionThread   (tests/support/PartitionThread.h) runs code that never
//                     returns on a thread of its own and lets the test answer
//                     call by call.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "BaseTypes.h"

// The eight words the partition passes (w0..w7) and the four that come back.
using SupervisorCallWords = std::array<UINT32, 8>;
using SupervisorCallReply = std::array<UINT32, 4>;

// Replies a partition manager (or the secure OS behind it) sends.
//   DirectResponseReply: {FFA_MSG_SEND_DIRECT_RESP, Endpoints, 0, (UINT32)Value}
//   DirectRequestReply:  {FFA_MSG_SEND_DIRECT_REQ, Endpoints, 0, W3}, the resumption
//                        that carries a normal-world request (W3 = buffer address)
//   FfaErrorReply:       {FFA_ERROR, 0, (UINT32)Code, 0}
SupervisorCallReply DirectResponseReply(INT32 Value, UINT32 Endpoints = 0);
SupervisorCallReply DirectRequestReply(UINT32 W3, UINT32 Endpoints = 0);
SupervisorCallReply FfaErrorReply(INT32 Code);

// The endpoint word of the answer to a direct request: sender and receiver
// (bits 31..16 and 15..0) swapped.
constexpr UINT32 SwappedEndpoints(UINT32 W1) {
  return (W1 << 16) | (W1 >> 16);
}

class SupervisorCallBackend {
public:
  // Called on the thread that made the call; returns w0..w3 of the reply.
  virtual SupervisorCallReply Answer(const SupervisorCallWords &Request) = 0;

protected:
  SupervisorCallBackend() = default;
  ~SupervisorCallBackend() = default;
  SupervisorCallBackend(const SupervisorCallBackend &) = delete;
  SupervisorCallBackend &operator=(const SupervisorCallBackend &) = delete;
};

// Installs a backend for its own lifetime and then puts back the previous one.
// Backends hold one as their last member, so that it goes first.
class ConduitInstallation {
public:
  explicit ConduitInstallation(SupervisorCallBackend &Backend);
  ~ConduitInstallation();
  ConduitInstallation(const ConduitInstallation &) = delete;
  ConduitInstallation &operator=(const ConduitInstallation &) = delete;

private:
  SupervisorCallBackend *Installed;
  SupervisorCallBackend *Previous;
};

// Records every call (all eight words) and answers it at once. For each call,
// in this order of precedence:
//   1. an answer scripted for its number with AnswerCall (calls are numbered
//      from 0 in the order they arrive since the conduit was made);
//   2. else the oldest answer queued with AnswerNext;
//   3. else the responder (AnswerBy, or the constructor's): by default a
//      direct response with w3 = 0 and the request's endpoints swapped.
// Responders run outside the conduit's lock, so they may look at the conduit.
// Safe to use from several threads.
//
//   RecordingConduit Conduit;
//   Conduit.AnswerCall(1, FfaErrorReply(FFA_RET_BUSY));
//   Conduit.AnswerBy([](const SupervisorCallWords &W) { return DirectResponseReply(W[4]); });
//   ... run the code ...
//   EXPECT_EQ(Conduit.Call(0)[3], MEMORY_ATTRIBUTES_GET_ID);
class RecordingConduit : public SupervisorCallBackend {
public:
  using Responder = std::function<SupervisorCallReply(const SupervisorCallWords &Request)>;

  RecordingConduit();
  explicit RecordingConduit(Responder Default);
  ~RecordingConduit() = default;

  void AnswerBy(Responder Default);
  void AnswerCall(size_t Number, SupervisorCallReply Reply);
  void AnswerCall(size_t Number, Responder Respond);
  void AnswerNext(SupervisorCallReply Reply);

  // The calls recorded so far, oldest first. Call() throws std::out_of_range
  // when there is no call with that number.
  std::vector<SupervisorCallWords> Calls() const;
  size_t CallCount() const;
  SupervisorCallWords Call(size_t Number) const;

  SupervisorCallReply Answer(const SupervisorCallWords &Request) override;

private:
  mutable std::mutex Lock;
  std::vector<SupervisorCallWords> Recorded;
  std::map<size_t, Responder> Scripted;
  std::vector<SupervisorCallReply> Queued;
  Responder Default;
  ConduitInstallation Installation{*this};
};
