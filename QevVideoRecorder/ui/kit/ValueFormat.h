#pragma once

#include <QString>

namespace qev {

// Seconds as "HH:MM:SS" from the whole seconds (truncated toward zero); hours are not
// wrapped and may take more digits. Values that are not finite or do not fit show 00:00:00.
QString formatElapsed(double seconds);
// One number through the C library's printf, not QString::asprintf: Qt rounds halves away from
// zero, printf to the nearest even digit, and the texts must match printf's. `format` is UTF-8
// and takes one double; "—" when the text does not fit 64 bytes.
QString printfText(const char* format, double value);
// The sliders' default value text: value × 100 rounded half away from zero, then "%".
QString formatPercent(double value);

}  // namespace qev
