/*
 * Every reading is a CLOCK_MONOTONIC nanosecond count, wrapped in a MediaTime with timescale 1e9
 * or divided into seconds.
 */
#include "HostClock.h"

#include <ctime>

namespace qev::HostClock {

int64_t nowNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds scaled to nanoseconds plus the remainder: 2 s and 500 ns give 2000000500.
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

MediaTime now() { return MediaTime(nowNanoseconds(), kTimescale); }

double nowSeconds() { return double(nowNanoseconds()) / 1e9; }

MediaTime at(std::chrono::steady_clock::time_point moment) {
    return MediaTime(std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count(),
                     kTimescale);
}

}  // namespace qev::HostClock
