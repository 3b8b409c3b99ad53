#include "platform/CpuTime.h"

#include <gtest/gtest.h>

#include <thread>

// A thread's processor time is its own work; the process's holds every thread's.
TEST(CpuTime, ThreadTimeIsTheThreadsOwnAndProcessTimeHoldsAllThreads) {
    const double processStart = qev::processCpuSeconds();
    const double waiterStart = qev::threadCpuSeconds();
    double worked = 0;
    std::thread worker([&] {
        const double start = qev::threadCpuSeconds();
        while (qev::threadCpuSeconds() - start < 0.05) {}
        worked = qev::threadCpuSeconds() - start;
    });
    worker.join();  // this thread sleeps meanwhile
    const double waited = qev::threadCpuSeconds() - waiterStart;
    EXPECT_GE(worked, 0.05);
    EXPECT_LT(waited, worked);
    EXPECT_GE(qev::processCpuSeconds() - processStart, worked);
}
