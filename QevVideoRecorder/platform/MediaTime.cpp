/*
 * Implements rational media-time arithmetic with saturating and rounding rules. Special times are
 * built as 0/1 with Valid plus one extra flag, and the operators check validity and these flags
 * before using value and timescale. Numeric work uses 128-bit intermediates and a common
 * timescale, and results beyond int64 saturate to the infinity of their sign. Each inexact step
 * sets HasBeenRounded, and later results keep it.
 */
#include "MediaTime.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

namespace qev {

namespace {

using i128 = __int128;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Rounds num/den to the nearest integer, halves away from zero. den > 0.
i128 divRound(i128 num, i128 den) {
    // Truncating division, then a correction: -7/2 gives q=-3 and |r|=1, and since 2*1 >= 2, q
    // moves away from zero to -4.
    i128 q = num / den;
    i128 r = num % den;
    if (r < 0) r = -r;
    if (2 * r >= den) q += (num < 0 ? -1 : 1);
    return q;
}

bool fitsInt64(i128 v) { return v <= kMax && v >= kMin; }

MediaTime special(uint32_t which) {
    MediaTime t(0, 1);
    t.flags |= which;
    return t;
}

// The common timescale of two numeric times: their LCM when it fits 32 bits, else the larger one.
int32_t commonScale(int32_t a, int32_t b, bool& rounded) {
    if (a == b) return a;
    int64_t l = std::lcm(int64_t(a), int64_t(b));
    if (l <= std::numeric_limits<int32_t>::max()) return int32_t(l);
    // The LCM, computed in 64 bits, is too large for int32, so the finer scale is used and the
    // caller's result is marked as rounded through the reference.
    rounded = true;
    return a > b ? a : b;
}

MediaTime addNumeric(const MediaTime& a, const MediaTime& b, bool negateB) {
    bool rounded = a.hasBeenRounded() || b.hasBeenRounded();
    int32_t ts = commonScale(a.timescale, b.timescale, rounded);
    // Both values are rescaled to ts with nearest rounding. For 1/2 + 1/3, ts is 6, av is 3, bv is
    // 2, and the sum is 5/6.
    i128 av = divRound(i128(a.value) * ts, a.timescale);
    i128 bv = divRound(i128(b.value) * ts, b.timescale);
    // A remainder can only appear on the fallback scale, where an operand has no exact
    // representation.
    if (i128(a.value) * ts % a.timescale != 0 || i128(b.value) * ts % b.timescale != 0) rounded = true;
    i128 sum = negateB ? av - bv : av + bv;
    // Sums outside int64 saturate to an infinity instead of wrapping.
    if (!fitsInt64(sum)) {
        return sum > 0 ? MediaTime::positiveInfinity() : MediaTime::negativeInfinity();
    }
    MediaTime r(int64_t(sum), ts);
    if (rounded) r.flags |= MediaTime::HasBeenRounded;
    return r;
}

// Orders the kinds for compare: invalid 0, negative infinity 1, numeric 2, positive infinity 3,
// indefinite 4.
int rank(const MediaTime& t) {
    if (!t.isValid()) return 0;
    if (t.flags & MediaTime::NegativeInfinity) return 1;
    if (t.flags & MediaTime::PositiveInfinity) return 3;
    if (t.flags & MediaTime::Indefinite) return 4;
    return 2;
}

}  // namespace

MediaTime MediaTime::positiveInfinity() { return special(PositiveInfinity); }
MediaTime MediaTime::negativeInfinity() { return special(NegativeInfinity); }
MediaTime MediaTime::indefinite() { return special(Indefinite); }

MediaTime MediaTime::fromSeconds(double seconds, int32_t timescale) {
    if (std::isnan(seconds) || timescale <= 0) return invalid();
    if (std::isinf(seconds)) return seconds > 0 ? positiveInfinity() : negativeInfinity();
    // Multiplies in long double and rounds halves away from zero. At timescale 30, 0.25 s is 7.5
    // ticks and becomes 8, which is flagged as rounded below.
    long double v = std::roundl(static_cast<long double>(seconds) * timescale);
    if (v >= static_cast<long double>(kMax)) return positiveInfinity();
    if (v <= static_cast<long double>(kMin)) return negativeInfinity();
    MediaTime t(static_cast<int64_t>(v), timescale);
    if (static_cast<long double>(seconds) * timescale != v) t.flags |= HasBeenRounded;
    return t;
}

bool MediaTime::isNumeric() const {
    return isValid() && (flags & (PositiveInfinity | NegativeInfinity | Indefinite)) == 0;
}

double MediaTime::seconds() const {
    if (!isValid() || (flags & Indefinite)) return std::numeric_limits<double>::quiet_NaN();
    if (flags & PositiveInfinity) return std::numeric_limits<double>::infinity();
    if (flags & NegativeInfinity) return -std::numeric_limits<double>::infinity();
    // Split to keep precision for large values.
    int64_t whole = value / timescale;
    // Both parts truncate toward zero and share the sign: -7/2 gives whole -3 and rest -1, which
    // sums to -3.5.
    int64_t rest = value % timescale;
    return double(whole) + double(rest) / double(timescale);
}

MediaTime MediaTime::convertScale(int32_t newTimescale) const {
    // Infinities and indefinite times pass through unchanged, but a non-positive target scale
    // gives an invalid time even for them.
    if (!isNumeric() || newTimescale <= 0) return newTimescale <= 0 ? invalid() : *this;
    if (newTimescale == timescale) return *this;
    i128 num = i128(value) * newTimescale;
    i128 v = divRound(num, timescale);
    if (!fitsInt64(v)) return v > 0 ? positiveInfinity() : negativeInfinity();
    MediaTime r(int64_t(v), newTimescale);
    // Flags are copied, so an earlier rounding stays recorded. Converting 1/3 to scale 1000 gives
    // 333 and adds the flag.
    r.flags = flags;
    if (num % timescale != 0) r.flags |= HasBeenRounded;
    return r;
}

MediaTime operator+(const MediaTime& a, const MediaTime& b) {
    if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
    if (a.isIndefinite() || b.isIndefinite()) return MediaTime::indefinite();
    bool ap = a.isPositiveInfinity(), an = a.isNegativeInfinity();
    bool bp = b.isPositiveInfinity(), bn = b.isNegativeInfinity();
    // Opposite infinities have no defined sum, so the result is invalid. An invalid operand is
    // checked first, and indefinite wins over the infinities.
    if ((ap && bn) || (an && bp)) return MediaTime::invalid();
    if (ap || bp) return MediaTime::positiveInfinity();
    if (an || bn) return MediaTime::negativeInfinity();
    return addNumeric(a, b, false);
}

MediaTime operator-(const MediaTime& a, const MediaTime& b) {
    if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
    // Subtraction is addition of the negation, so every special case of operator+ applies.
    return a + (-b);
}

MediaTime MediaTime::operator-() const {
    if (!isValid() || isIndefinite()) return *this;
    if (isPositiveInfinity()) return negativeInfinity();
    if (isNegativeInfinity()) return positiveInfinity();
    // The negation of the most negative int64 does not fit, so it saturates.
    if (value == kMin) return positiveInfinity();
    MediaTime r = *this;
    r.value = -value;
    return r;
}

MediaTime MediaTime::multiplied(int64_t numerator, int64_t denominator) const {
    if (!isValid() || denominator == 0) return invalid();
    if (!isNumeric()) return *this;
    // divRound needs a positive divisor, so the sign moves to the numerator.
    if (denominator < 0) {
        numerator = -numerator;
        denominator = -denominator;
    }
    i128 num = i128(value) * numerator;
    i128 v = divRound(num, denominator);
    if (!fitsInt64(v)) return v > 0 ? positiveInfinity() : negativeInfinity();
    MediaTime r(int64_t(v), timescale);
    r.flags = flags;
    if (num % denominator != 0) r.flags |= HasBeenRounded;
    return r;
}

int compare(const MediaTime& a, const MediaTime& b) {
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra != 2) return 0;
    // Cross-multiplying in 128 bits compares exactly: 1/2 against 3/6 gives 6 and 6, which are
    // equal.
    i128 l = i128(a.value) * b.timescale;
    i128 r = i128(b.value) * a.timescale;
    return l < r ? -1 : (l > r ? 1 : 0);
}

MediaTime abs(const MediaTime& t) {
    if (t.isNumeric() && t.value < 0) return -t;
    if (t.isNegativeInfinity()) return MediaTime::positiveInfinity();
    return t;
}

std::string MediaTime::description() const {
    if (!isValid()) return "invalid";
    if (isIndefinite()) return "indefinite";
    if (isPositiveInfinity()) return "+inf";
    if (isNegativeInfinity()) return "-inf";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%lld/%d = %.6f", static_cast<long long>(value), timescale, seconds());
    return buf;
}

}  // namespace qev
