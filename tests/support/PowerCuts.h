// The points at which the power can go in a workload, for the tests that
// cut it at every one: before each of its RPMB writes, and after each
// 256-byte frame of a write that spans several (a torn write). Also the
// lengths of the writes a platform run logged, and a way to run the points'
// independent runs several at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TestConduit.h"

struct PowerCutPoint {
  uint64_t Write;  // the writes answered before the cut
  uint32_t Frames; // the frames of the cut write that still land
};

// Every point of a workload whose RPMB writes have these lengths, in order.
std::vector<PowerCutPoint> EveryPowerCutPoint(const std::vector<uint32_t> &WriteLengths);

// The lengths of the RPMB write requests among Conduit's calls from FirstCall on.
std::vector<uint32_t> RpmbWriteLengths(const RecordingConduit &Conduit, size_t FirstCall);

// The lengths of the RPMB writes in the lines a run printed with --rpmb-log.
std::vector<uint32_t> LoggedWriteLengths(const std::string &Log);

// Work(0) to Work(Count - 1), on Workers threads at once.
void RunInParallel(size_t Count, unsigned Workers, const std::function<void(size_t)> &Work);
