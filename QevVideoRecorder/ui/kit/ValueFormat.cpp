/*
 * Turns numbers into display text: seconds as HH:MM:SS and fractions as rounded percentages. A
 * value that is not finite, or too large for a long long, gets a fixed fallback. For example,
 * 0.125 gives 13%.
 */
#include "ValueFormat.h"

#include <cmath>
#include <cstdio>

namespace qev {

QString formatElapsed(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) return QStringLiteral("00:00:00");
    const long long s = static_cast<long long>(std::trunc(seconds));
    return QString::asprintf("%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
}

QString formatPercent(double value) {
    const double percent = value * 100;
    if (!std::isfinite(percent) || std::fabs(percent) >= 9.2e18) return QStringLiteral("—");
    return QString::number(static_cast<long long>(std::round(percent))) + QLatin1Char('%');
}

}  // namespace qev
