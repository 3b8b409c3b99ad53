#pragma once

#include <QString>

namespace qev {

// Seconds as "HH:MM:SS" from the whole seconds (truncated toward zero); hours are not
// wrapped and may take more digits. Values that are not finite or do not fit show 00:00:00.
QString formatElapsed(double seconds);
// The sliders' default value text: value × 100 rounded half away from zero, then "%".
QString formatPercent(double value);

}  // namespace qev
