#pragma once

#include "ui/kit/Theme.h"

#include <QColor>
#include <QImage>
#include <QPalette>
#include <QWidget>

#include <cstdlib>
#include <ostream>

namespace qev::test {

// Animations off for the life of the object: every state shows at once.
struct NoAnimations {
    NoAnimations() { Animations::setEnabled(false); }
    ~NoAnimations() { Animations::setEnabled(true); }
};

// A black window to put a widget on, so its translucent fills have a known backdrop.
struct BlackBackdrop : QWidget {
    BlackBackdrop() {
        QPalette palette;
        palette.setColor(QPalette::Window, Qt::black);
        setPalette(palette);
        setAutoFillBackground(true);
    }
};

inline QImage grabImage(QWidget& widget) { return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

// `over` drawn on opaque `under`, as the screen shows it.
inline QColor composite(const QColor& over, const QColor& under) {
    const double a = over.alphaF();
    return QColor::fromRgbF(float(over.redF() * a + under.redF() * (1 - a)),
                            float(over.greenF() * a + under.greenF() * (1 - a)),
                            float(over.blueF() * a + under.blueF() * (1 - a)));
}

inline bool near(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace qev::test

inline void PrintTo(const QColor& c, std::ostream* os) {
    *os << "rgba(" << c.red() << "," << c.green() << "," << c.blue() << "," << c.alpha() << ")";
}
