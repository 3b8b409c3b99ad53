/*
 * Formats the current time with strftime, breaking it into UTC or local fields through the
 * reentrant gmtime_r or localtime_r.
 */
#include "WallClockText.h"

#include <ctime>

namespace qev {

std::string wallClockText(const char* format, WallClockZone zone) {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (zone == WallClockZone::utc)
        gmtime_r(&now, &parts);
    else
        localtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

}  // namespace qev
