#pragma once

#include "support/TestSupport.h"
#include "ui/kit/Theme.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPalette>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <ostream>

namespace qev::test {

// Animations off for the life of the object: every state shows at once.
struct NoAnimations {
    NoAnimations() { Animations::setEnabled(false); }
    ~NoAnimations() { Animations::setEnabled(true); }
};

// A window filled with one colour, to lay widgets out on for a picture.
struct Sheet : QWidget {
    explicit Sheet(const QColor& color) {
        QPalette palette;
        palette.setColor(QPalette::Window, color);
        setPalette(palette);
        setAutoFillBackground(true);
    }
};

// A black window to put a widget on, so its translucent fills have a known backdrop.
struct BlackBackdrop : Sheet {
    BlackBackdrop() : Sheet(Qt::black) {}
};

inline QImage grabImage(QWidget& widget) { return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

// Shows `sheet`, lets it paint, and writes its picture to `file` in the folder `dir`.
inline void saveScreenshot(QWidget& sheet, const char* dir, const char* file) {
    sheet.show();
    pumpEvents(std::chrono::milliseconds(50));
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_TRUE(grabImage(sheet).save(QDir(dir).filePath(file)));
}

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
