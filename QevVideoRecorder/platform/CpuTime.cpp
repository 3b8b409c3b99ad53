/*
 * Both readings come from clock_gettime on a per-thread or per-process CPU clock: seconds plus
 * nanoseconds over 1e9.
 */
#include "CpuTime.h"

#include <time.h>

namespace qev {

namespace {

double secondsOf(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

double threadCpuSeconds() { return secondsOf(CLOCK_THREAD_CPUTIME_ID); }

double processCpuSeconds() { return secondsOf(CLOCK_PROCESS_CPUTIME_ID); }

}  // namespace qev
