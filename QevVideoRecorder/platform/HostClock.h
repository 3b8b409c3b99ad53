#pragma once

#include "MediaTime.h"

namespace qev {

// The monotonic host clock every track and programme frame is stamped with.
namespace HostClock {

constexpr int32_t kTimescale = 1'000'000'000;

// CLOCK_MONOTONIC in nanoseconds.
MediaTime now();
int64_t nowNanoseconds();
double nowSeconds();

}  // namespace HostClock

}  // namespace qev
