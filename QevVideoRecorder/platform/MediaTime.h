#pragma once

#include <cstdint>
#include <compare>
#include <string>

namespace qev {

// A rational media time: value / timescale seconds, with validity flags. Times from
// different clocks and rates are combined exactly where the common timescale fits
// 32 bits, otherwise on the larger timescale with the result marked as rounded.
struct MediaTime {
    enum Flags : uint32_t {
        Valid = 1u << 0,
        HasBeenRounded = 1u << 1,
        PositiveInfinity = 1u << 2,
        NegativeInfinity = 1u << 3,
        Indefinite = 1u << 4,
    };

    int64_t value = 0;
    int32_t timescale = 0;
    uint32_t flags = 0;

    constexpr MediaTime() = default;
    constexpr MediaTime(int64_t v, int32_t ts) : value(v), timescale(ts), flags(ts > 0 ? uint32_t(Valid) : 0u) {}

    static constexpr MediaTime invalid() { return MediaTime(); }
    static constexpr MediaTime zero() { return MediaTime(0, 1); }
    static MediaTime positiveInfinity();
    static MediaTime negativeInfinity();
    static MediaTime indefinite();
    // Rounds to the nearest tick of `timescale`; NaN gives an invalid time, infinities give the infinities.
    static MediaTime fromSeconds(double seconds, int32_t timescale);

    bool isValid() const { return (flags & Valid) != 0 && timescale > 0; }
    // Valid, finite and not indefinite.
    bool isNumeric() const;
    bool isPositiveInfinity() const { return isValid() && (flags & PositiveInfinity); }
    bool isNegativeInfinity() const { return isValid() && (flags & NegativeInfinity); }
    bool isIndefinite() const { return isValid() && (flags & Indefinite); }
    bool hasBeenRounded() const { return flags & HasBeenRounded; }

    // Invalid and indefinite times give NaN; the infinities give the infinite doubles.
    double seconds() const;
    // Rounds to the nearest tick of the new timescale (half away from zero).
    MediaTime convertScale(int32_t newTimescale) const;

    friend MediaTime operator+(const MediaTime& a, const MediaTime& b);
    friend MediaTime operator-(const MediaTime& a, const MediaTime& b);
    MediaTime operator-() const;
    MediaTime& operator+=(const MediaTime& o) { return *this = *this + o; }
    MediaTime& operator-=(const MediaTime& o) { return *this = *this - o; }
    // Scales by a rational multiplier, rounding to the nearest tick.
    MediaTime multiplied(int64_t numerator, int64_t denominator = 1) const;

    // Total order as CMTimeCompare gives it: invalid < -inf < numeric < +inf < indefinite...
    // Numeric times are compared exactly, whatever their timescales.
    friend int compare(const MediaTime& a, const MediaTime& b);
    friend bool operator==(const MediaTime& a, const MediaTime& b) { return compare(a, b) == 0; }
    friend std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b) {
        int c = compare(a, b);
        return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
    }

    // Exactly the same fields: the same instant on another timescale is not identical.
    bool identical(const MediaTime& o) const {
        return value == o.value && timescale == o.timescale && flags == o.flags;
    }

    std::string description() const;
};

MediaTime abs(const MediaTime& t);

}  // namespace qev
