#pragma once

#include "MediaTime.h"

#include <chrono>

namespace qev {

// The monotonic host clock every track and programme frame is stamped with.
namespace HostClock {

constexpr int32_t kTimescale = 1'000'000'000;

// CLOCK_MONOTONIC in nanoseconds.
MediaTime now();
int64_t nowNanoseconds();
double nowSeconds();
// A moment of std::chrono::steady_clock, which reads CLOCK_MONOTONIC too.
MediaTime at(std::chrono::steady_clock::time_point moment);

}  // namespace HostClock

// Which clock a source stamps its samples with: the host clock itself (it reads the host clock,
// or its device stamps on CLOCK_MONOTONIC), or a clock of its own that has to be aligned.
enum class SampleClock { host, own };

}  // namespace qev
