#include "FormatClock.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qev {

QString formatClock(double seconds) {
    // Beyond 2^53 a double no longer holds every whole second, and far beyond it the
    // conversion to an integer is undefined.
    constexpr double kLargest = 9007199254740992.0;
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= kLargest) seconds = 0;
    const double whole = std::floor(seconds);
    const auto s = static_cast<std::int64_t>(whole);
    const auto tenths = static_cast<int>(std::trunc((seconds - whole) * 10));
    return QString::asprintf("%02lld:%02lld.%d", static_cast<long long>(s / 60), static_cast<long long>(s % 60),
                             std::min(tenths, 9));
}

}  // namespace qev
