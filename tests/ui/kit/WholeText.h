// Whether a window shows its texts whole at the size it has: no line elided or cut by the
// widgets it sits in, no wrapped text losing its last line, no segment, choice or label running
// past its own width. The windows' default-size tests run it over every view they show.
#pragma once

#include "ui/kit/Dropdown.h"
#include "ui/kit/ElidedLabel.h"
#include "ui/kit/SegmentedText.h"
#include "ui/kit/WrappedLabel.h"

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QFontMetricsF>
#include <QLabel>
#include <QWidget>

#include <cmath>
#include <string>
#include <vector>

namespace qev::test {

// The widget's rectangle in the window, cut to what its ancestors let show. A scroll area
// cuts across only: what lies above or below its view is shown by scrolling.
inline QRect shownRect(QWidget* widget, QWidget* window) {
    QRect shown(widget->mapTo(window, QPoint(0, 0)), widget->size());
    bool scrolled = false;
    for (QWidget* up = widget->parentWidget(); up && up != window; up = up->parentWidget()) {
        QRect bounds(up->mapTo(window, QPoint(0, 0)), up->size());
        auto* area = qobject_cast<QAbstractScrollArea*>(up->parentWidget());
        if (area && area->viewport() == up) scrolled = true;
        if (scrolled) bounds = QRect(bounds.left(), shown.top(), bounds.width(), shown.height());
        shown &= bounds;
    }
    if (!scrolled) shown &= window->rect();
    return shown;
}

// Shown whole: visible, and not cut by the widgets it sits in or by the window's edge.
inline bool wholeInWindow(QWidget* widget, QWidget* window) {
    return widget->isVisibleTo(window) &&
           shownRect(widget, window) == QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

// Visible in the window at all (a widget scrolled or laid out of sight is not).
inline bool showsAtAll(QWidget* widget, QWidget* window) {
    return widget->isVisibleTo(window) && !shownRect(widget, window).isEmpty();
}

// The widgets of type T under `root` (the kit's small widgets have no meta-object of their own).
template <typename T>
std::vector<T*> widgetsOf(QWidget* root) {
    std::vector<T*> found;
    for (QWidget* widget : root->findChildren<QWidget*>())
        if (auto* typed = dynamic_cast<T*>(widget)) found.push_back(typed);
    return found;
}

inline std::string describe(const QWidget* widget, const QString& text) {
    return (widget->metaObject()->className() + QStringLiteral(" \"") + text + QStringLiteral("\" ") +
            QString::number(widget->width()) + QLatin1Char('x') + QString::number(widget->height()))
        .toStdString();
}

// Checks every text of the kit's widgets and plain labels that shows in `window`; `where`
// names the view in the failures. Returns how many texts it checked.
inline int expectEveryTextWhole(QWidget* window, const std::string& where) {
    SCOPED_TRACE(where);
    const QChar ellipsis(0x2026);
    int texts = 0;
    for (ElidedLabel* label : widgetsOf<ElidedLabel>(window)) {
        if (!showsAtAll(label, window) || label->text().isEmpty()) continue;
        ++texts;
        EXPECT_EQ(label->shownText(label->width()), label->text()) << describe(label, label->text());
        EXPECT_TRUE(wholeInWindow(label, window)) << describe(label, label->text());
    }
    for (WrappedLabel* label : widgetsOf<WrappedLabel>(window)) {
        if (!showsAtAll(label, window) || label->text().isEmpty()) continue;
        ++texts;
        const QStringList shown = label->linesForWidth(label->width());
        EXPECT_FALSE(shown.isEmpty()) << describe(label, label->text());
        if (shown.isEmpty()) continue;
        EXPECT_TRUE(!shown.back().endsWith(ellipsis) || label->text().endsWith(ellipsis))
            << describe(label, label->text());
        EXPECT_LE(std::ceil(QFontMetricsF(label->font()).lineSpacing() * shown.size()), label->height())
            << describe(label, label->text());
    }
    for (QLabel* label : widgetsOf<QLabel>(window)) {
        if (!showsAtAll(label, window) || label->text().isEmpty()) continue;
        ++texts;
        EXPECT_TRUE(wholeInWindow(label, window)) << describe(label, label->text());
        if (label->wordWrap()) {
            EXPECT_LE(label->heightForWidth(label->contentsRect().width()), label->contentsRect().height())
                << describe(label, label->text());
        } else {
            for (const QString& line : label->text().split(QLatin1Char('\n')))
                EXPECT_LE(QFontMetricsF(label->font()).horizontalAdvance(line), label->contentsRect().width() + 0.5)
                    << describe(label, label->text());
        }
    }
    for (SegmentedText* row : widgetsOf<SegmentedText>(window)) {
        if (!showsAtAll(row, window)) continue;
        for (int i = 0; i < row->count(); ++i) {
            ++texts;
            EXPECT_EQ(row->shownTitle(i), row->button(i)->text()) << describe(row->button(i), row->button(i)->text());
            EXPECT_TRUE(wholeInWindow(row->button(i), window)) << describe(row->button(i), row->button(i)->text());
        }
    }
    for (Dropdown* dropdown : widgetsOf<Dropdown>(window)) {
        if (!showsAtAll(dropdown, window)) continue;
        ++texts;
        EXPECT_EQ(dropdown->drawnTitle(), dropdown->shownTitle()) << describe(dropdown, dropdown->shownTitle());
        EXPECT_TRUE(wholeInWindow(dropdown, window)) << describe(dropdown, dropdown->shownTitle());
    }
    return texts;
}

}  // namespace qev::test
