/*
 * Tests MediaTime, a value over an integer timescale. The tests cover sums and differences across
 * timescales, exact comparison and the ordering of invalid and infinite times, saturation on
 * overflow, and rounding when converting from seconds or to another scale. A last test checks that
 * HostClock gives nondecreasing nanosecond times.
 */
#include "platform/HostClock.h"
#include "platform/MediaTime.h"

#include <gtest/gtest.h>

#include <cmath>

using qev::MediaTime;

TEST(MediaTime, ArithmeticAcrossTimescalesIsExact) {
    struct Case {
        MediaTime a, b;
        double sum, difference;
        // The expected timescale of the sum is the least common multiple of both scales when it
        // fits in 32 bits, for example 2 and 3 give 6.
        int32_t sumScale;
    };
    const Case cases[] = {
        {MediaTime(1, 30), MediaTime(1, 48000), 1.0 / 30 + 1.0 / 48000, 1.0 / 30 - 1.0 / 48000, 48000},
        {MediaTime(3, 2), MediaTime(1, 3), 1.5 + 1.0 / 3, 1.5 - 1.0 / 3, 6},
        {MediaTime(1000, 1), MediaTime(-4000, 1), -3000, 5000, 1},
        {MediaTime(5, 1000000000), MediaTime(1, 1000), 5e-9 + 1.0 / 1000, 5e-9 - 1.0 / 1000, 1000000000},
    };
    for (const auto& c : cases) {
        MediaTime s = c.a + c.b;
        EXPECT_NEAR(s.seconds(), c.sum, 1e-12);
        EXPECT_EQ(s.timescale, c.sumScale);
        EXPECT_NEAR((c.a - c.b).seconds(), c.difference, 1e-12);
    }
    // LCM of 30 and 48000 is 48000: no rounding.
    EXPECT_FALSE((MediaTime(1, 30) + MediaTime(1, 48000)).hasBeenRounded());
    // 1e9 and 7 have an LCM beyond 32 bits: the larger scale is used and the result is rounded.
    MediaTime r = MediaTime(1, 1000000000) + MediaTime(1, 7);
    EXPECT_TRUE(r.hasBeenRounded());
}

TEST(MediaTime, ComparisonIsExactAndOrdersSpecialTimes) {
    // Equality compares the rational values, while identical() also requires the same value and
    // timescale.
    EXPECT_EQ(MediaTime(1, 2), MediaTime(24000, 48000));
    EXPECT_FALSE(MediaTime(1, 2).identical(MediaTime(24000, 48000)));
    // Cross-multiplying gives 1000000 against 1000002, so 1/3 is just below 0.333334.
    EXPECT_LT(MediaTime(1, 3), MediaTime(333334, 1000000));
    EXPECT_GT(MediaTime(1, 3), MediaTime(333333, 1000000));
    // Values near the int64 limit compare without overflow.
    EXPECT_LT(MediaTime(INT64_MAX - 1, 1000000000), MediaTime(INT64_MAX, 1000000000));
    // The full order is invalid < negative infinity < any finite time < positive infinity.
    EXPECT_LT(MediaTime::invalid(), MediaTime::negativeInfinity());
    EXPECT_LT(MediaTime::negativeInfinity(), MediaTime(-1000000, 1));
    EXPECT_LT(MediaTime(1000000, 1), MediaTime::positiveInfinity());
    // Zero equals zero on any timescale.
    EXPECT_EQ(MediaTime::zero(), MediaTime(0, 90000));
}

TEST(MediaTime, InvalidAndInfiniteOperands) {
    EXPECT_FALSE((MediaTime::invalid() + MediaTime(1, 1)).isValid());
    EXPECT_TRUE(std::isnan(MediaTime::invalid().seconds()));
    EXPECT_TRUE((MediaTime::positiveInfinity() + MediaTime(5, 1)).isPositiveInfinity());
    // Opposite infinities have no defined sum, so the result is invalid.
    EXPECT_FALSE((MediaTime::positiveInfinity() + MediaTime::negativeInfinity()).isValid());
    EXPECT_TRUE((MediaTime(1, 1) - MediaTime::positiveInfinity()).isNegativeInfinity());
    // Overflow saturates to infinity instead of wrapping.
    EXPECT_TRUE((MediaTime(INT64_MAX, 1) + MediaTime(1, 1)).isPositiveInfinity());
}

TEST(MediaTime, SecondsConversionsRoundToNearestTick) {
    EXPECT_EQ(MediaTime::fromSeconds(1.5, 600), MediaTime(900, 600));
    // -0.0025 times 1000 is -2.5, which becomes -3.
    EXPECT_EQ(MediaTime::fromSeconds(-0.0025, 1000).value, -3);  // half away from zero
    EXPECT_FALSE(MediaTime::fromSeconds(NAN, 600).isValid());
    // 1001/30000 s is 20.02 ticks of 1/600, which truncates to 20, and the result is flagged as
    // rounded.
    EXPECT_EQ(MediaTime(1001, 30000).convertScale(600).value, 20);
    EXPECT_TRUE(MediaTime(1001, 30000).convertScale(600).hasBeenRounded());
    // Multiplying by 1/3 keeps the timescale: 90 becomes 30 over 600.
    EXPECT_EQ(MediaTime(90, 600).multiplied(1, 3), MediaTime(30, 600));
    EXPECT_DOUBLE_EQ(MediaTime(123456789012345, 1000000000).seconds(), 123456.789012345);
}

TEST(HostClock, IsMonotonicNanoseconds) {
    MediaTime a = qev::HostClock::now();
    MediaTime b = qev::HostClock::now();
    // HostClock counts nanoseconds, so its timescale is 1e9.
    EXPECT_EQ(a.timescale, 1000000000);
    EXPECT_LE(a, b);
    EXPECT_GT(a.seconds(), 0);
}
