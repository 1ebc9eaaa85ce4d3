/*
 * Turns the lengths of a workload's writes, taken from recorded calls or from a printed log, into
 * the list of cut points, and shares indexed work out among threads.
 */
#include "tests/support/PowerCuts.h"

#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>

#include "RpmbStore.h"
#include "platform/rpmb/RpmbService.h"

std::vector<PowerCutPoint> EveryPowerCutPoint(const std::vector<uint32_t> &WriteLengths) {
  std::vector<PowerCutPoint> Points;
  for (uint64_t Write = 0; Write < WriteLengths.size(); Write++) {
    // Rounds up to whole frames: 600 bytes take (600 + 255) / 256 = 3 frames and give the points
    // 0, 1 and 2.
    const uint32_t Frames =
        (WriteLengths[Write] + Platform::RPMB_FRAME_SIZE - 1) / Platform::RPMB_FRAME_SIZE;
    // The test for zero keeps one point for a write of length 0, which has no frames.
    for (uint32_t Landed = 0; Landed == 0 || Landed < Frames; Landed++) {
      Points.push_back({Write, Landed});
    }
  }
  return Points;
}

std::vector<uint32_t> RpmbWriteLengths(const RecordingConduit &Conduit, size_t FirstCall) {
  std::vector<uint32_t> Lengths;
  for (size_t Call = FirstCall; Call < Conduit.CallCount(); Call++) {
    const SupervisorCallWords Words = Conduit.Call(Call);
    if (Words[3] == RPMB_SERVICE_WRITE) {
      Lengths.push_back(Words[5]);
    }
  }
  return Lengths;
}

std::vector<uint32_t> LoggedWriteLengths(const std::string &Log) {
  std::vector<uint32_t> Lengths;
  std::istringstream Lines(Log);
  for (std::string Line; std::getline(Lines, Line);) {
    unsigned Number = 0, Offset = 0, Length = 0;
    if (std::sscanf(Line.c_str(), "rpmb: write #%u offset=0x%x length=%u", &Number, &Offset,
                    &Length) == 3) {
      Lengths.push_back(Length);
    }
  }
  return Lengths;
}

void RunInParallel(size_t Count, unsigned Workers, const std::function<void(size_t)> &Work) {
  std::atomic<size_t> Next{0};
  std::vector<std::thread> Running;
  for (unsigned Worker = 0; Worker < Workers; Worker++) {
    Running.emplace_back([&] {
      // The atomic increment hands each index to one worker. Work must not throw, since an
      // exception leaving a thread ends the program.
      for (size_t Taken = Next++; Taken < Count; Taken = Next++) {
        Work(Taken);
      }
    });
  }
  for (std::thread &Thread : Running) {
    Thread.join();
  }
}
