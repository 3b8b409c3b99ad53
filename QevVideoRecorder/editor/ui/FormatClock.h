#pragma once

#include <QString>

namespace qev {

// Minutes, seconds and tenths ("%02d:%02d.%d", minutes never folded into hours), tenths cut,
// never rounded up. A time that is negative, not finite or too large for the counters prints
// as 00:00.0: a broken clock must not stop the window.
QString formatClock(double seconds);

}  // namespace qev
