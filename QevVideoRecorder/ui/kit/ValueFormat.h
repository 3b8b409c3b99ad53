#pragma once

#include <QString>

#include <cstddef>
#include <cstdio>

namespace qev {

// Seconds as "HH:MM:SS" from the whole seconds (truncated toward zero); hours are not
// wrapped and may take more digits. Values that are not finite or do not fit show 00:00:00.
QString formatElapsed(double seconds);
// The sliders' default value text: value × 100 rounded half away from zero, then "%".
QString formatPercent(double value);

// A text formatted by the C library's printf, not QString::asprintf: Qt rounds halves away
// from zero (1.25 with "%.1f" gives "1.3"), printf to the nearest even digit ("1.2"), and the
// texts given as printf formats must read as printf writes them. The format is UTF-8. A text
// that does not fit shows "—".
template <class... Values>
QString printfText(const char* format, Values... values) {
    char text[160];
    const int length = std::snprintf(text, sizeof text, format, values...);
    if (length < 0 || std::size_t(length) >= sizeof text) return QStringLiteral("—");
    return QString::fromUtf8(text, length);
}

}  // namespace qev
