#pragma once

#include <string>

namespace qev {

// The wall-clock time now, written with strftime's `format`, in UTC or in local time.
enum class WallClockZone { utc, local };
std::string wallClockText(const char* format, WallClockZone zone);

}  // namespace qev
