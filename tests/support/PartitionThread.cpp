/*
 * Passes supervisor calls between the partition thread and the test under one mutex and one
 * condition variable. Answer logs a request and publishes it in Pending, NextCall marks it Taken,
 * and Reply swaps it for Answered, which wakes Answer. One call at most is in flight, so NextCall
 * and Reply must alternate.
 */
#include "tests/support/PartitionThread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Ffa.h"

PartitionThread::PartitionThread(std::function<void()> Function) : Partition(std::move(Function)) {
  // The members, Installation among them, are initialized before this body runs, so the
  // partition's first call already finds its backend.
  if (int Error = pthread_create(&Thread, nullptr, &PartitionThread::Run, this); Error != 0) {
    throw std::runtime_error("PartitionThread: cannot start the partition thread (error " +
                             std::to_string(Error) + ")");
  }
}

PartitionThread::~PartitionThread() {
  {
    std::lock_guard Guard(Lock);
    Stopping = true;
  }
  Changed.notify_all();
  pthread_join(Thread, nullptr);
}

void *PartitionThread::Run(void *Self) {
  // No catch here: the thread is ended by a forced unwind from its pending
  // call, which must pass; an exception escaping the partition function ends
  // the test program with its message.
  auto *This = static_cast<PartitionThread *>(Self);
  This->Partition();
  {
    std::lock_guard Guard(This->Lock);
    This->Ended = true;
  }
  This->Changed.notify_all();
  return nullptr;
}

SupervisorCallReply PartitionThread::Answer(const SupervisorCallWords &Request) {
  if (!pthread_equal(pthread_self(), Thread)) {
    ADD_FAILURE() << "a supervisor call from outside the partition thread while a "
                     "PartitionThread is the conduit";
    return FfaErrorReply(FFA_RET_NOT_SUPPORTED);
  }
  std::unique_lock Guard(Lock);
  auto EndIfStopping = [&] {
    // pthread_exit does not return but unwinds the partition's frames; the lock is let go first so
    // that no destructor there runs under it.
    if (Stopping) {
      Guard.unlock();
      pthread_exit(nullptr);
    }
  };
  EndIfStopping();
  Recorded.push_back(Request);
  // The copy is called without the lock, so a responder may use Calls() and AnswerAutomatically
  // may replace the original meanwhile. The destructor may also have set Stopping by then, hence
  // the second check below.
  if (AutoResponder Respond = Automatic) {
    Guard.unlock();
    std::optional<SupervisorCallReply> Reply = Respond(Request);
    Guard.lock();
    if (Reply) {
      return *Reply;
    }
    EndIfStopping();
  }
  Pending = Request;
  Taken = false;
  Changed.notify_all();
  Changed.wait(Guard, [&] { return Stopping || Answered.has_value(); });
  EndIfStopping();
  const SupervisorCallReply Reply = *Answered;
  Answered.reset();
  return Reply;
}

SupervisorCallWords PartitionThread::NextCall(std::chrono::milliseconds Timeout) {
  std::unique_lock Guard(Lock);
  if (Pending && Taken) {
    throw std::logic_error("PartitionThread: NextCall before the previous call was answered");
  }
  if (!Changed.wait_for(Guard, Timeout, [&] { return Pending.has_value() || Ended; })) {
    throw std::runtime_error("PartitionThread: the partition made no supervisor call in time");
  }
  if (!Pending) {
    throw std::runtime_error("PartitionThread: the partition function returned");
  }
  Taken = true;
  return *Pending;
}

void PartitionThread::Reply(const SupervisorCallReply &Words) {
  {
    std::lock_guard Guard(Lock);
    if (!Pending || !Taken) {
      throw std::logic_error("PartitionThread: Reply without a call taken by NextCall");
    }
    // Clearing Pending here, not when the partition wakes, makes a NextCall that follows at once
    // wait for the next call instead of returning this one again.
    Pending.reset();
    Taken = false;
    Answered = Words;
  }
  Changed.notify_all();
}

void PartitionThread::AnswerAutomatically(AutoResponder Respond) {
  std::lock_guard Guard(Lock);
  Automatic = std::move(Respond);
}

std::vector<SupervisorCallWords> PartitionThread::Calls() const {
  std::lock_guard Guard(Lock);
  return Recorded;
}
