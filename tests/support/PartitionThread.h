// Runs partition code that never returns (RequestLoop, PartitionEntry) on a
// thread of its own, with the test acting as the partition manager call by
// call. The partition code is the real thing; only the supervisor call
// instruction is replaced.
//
//   PartitionThread Partition([] { Halvard::RequestLoop(0); });
//   SupervisorCallWords Call = Partition.NextCall(); // the first direct response
//   Partition.Reply(DirectRequestReply(Buffer));     // resume it with a request
//   Call = Partition.NextCall();                     // the report of that request
//
// While it lives it is the installed supervisor-call backend (TestConduit.h).
// Each call of the partition thread is logged (Calls()) and then, unless the
// auto-responder answers it, waits until the test has taken it with NextCall
// and answered it with Reply. Calls the auto-responder answers (it returns a
// reply instead of std::nullopt) are answered at once on the partition thread
// and never reach NextCall: use it for traffic a test does not want to drive
// by hand, such as a driver's messages to the secure OS.
//
// Memory the partition reads (CpuEntrySlot, gMmst, buffers) may be set up
// before construction or while the partition waits in a call (between
// NextCall and Reply); the hand-over of each call orders those accesses.
//
// Ending: the destructor ends the partition at its next supervisor call, the
// one it waits in or the next one it makes. There the thread exits
// (pthread_exit unwinds its frames; partition code carries unwind tables and
// holds no resources that need unwinding), and the destructor joins it, so no
// thread and no state are left behind. Partition code that never makes
// another call cannot be ended and the destructor then waits for ever.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ProgramStart.h"
#include "tests/support/TestConduit.h"

// Final: it is destroyed as itself, never through its backend base (which has
// no virtual destructor).
class PartitionThread final : public SupervisorCallBackend {
public:
  using AutoResponder =
      std::function<std::optional<SupervisorCallReply>(const SupervisorCallWords &Request)>;

  // A guard against a hang, not a timing check; longer through an emulator.
  static std::chrono::milliseconds DefaultTimeout() {
    return Platform::EmulatedTime(std::chrono::seconds(30));
  }

  // Starts Partition on its own thread at once.
  explicit PartitionThread(std::function<void()> Partition);
  ~PartitionThread();
  PartitionThread(const PartitionThread &) = delete;
  PartitionThread &operator=(const PartitionThread &) = delete;

  // Waits for the partition's next call that is not answered automatically
  // and returns its eight words. Throws std::runtime_error when the partition
  // function has returned or makes no call in time, and
  // std::logic_error when the previous call has not been answered.
  SupervisorCallWords NextCall(std::chrono::milliseconds Timeout = DefaultTimeout());

  // Resumes the partition from the call NextCall returned, with w0..w3.
  // Throws std::logic_error when there is no such call waiting.
  void Reply(const SupervisorCallReply &Words);

  void AnswerAutomatically(AutoResponder Respond);

  // Every call the partition thread has made, oldest first.
  std::vector<SupervisorCallWords> Calls() const;

  SupervisorCallReply Answer(const SupervisorCallWords &Request) override;

private:
  static void *Run(void *Self);

  std::function<void()> Partition;
  mutable std::mutex Lock;
  std::condition_variable Changed;
  std::vector<SupervisorCallWords> Recorded;
  AutoResponder Automatic;
  std::optional<SupervisorCallWords> Pending; // the call waiting for Reply
  bool Taken = false;                         // NextCall has returned Pending
  std::optional<SupervisorCallReply> Answered;
  bool Stopping = false;
  bool Ended = false; // the partition function returned
  pthread_t Thread{};
  ConduitInstallation Installation{*this};
};
