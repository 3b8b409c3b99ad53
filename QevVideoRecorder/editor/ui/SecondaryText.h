#pragma once

#include "ui/kit/Theme.h"

#include <QColor>

#include <algorithm>

namespace qev {

// "Theme.textSecondary at opacity a": the secondary text colour, whose own alpha is multiplied
// by a (not replaced by it).
inline QColor secondaryTextAt(qreal opacity) {
    const QColor secondary = Theme::textSecondary();
    return Theme::withOpacity(secondary, secondary.alphaF() * std::clamp(opacity, 0.0, 1.0));
}

}  // namespace qev
