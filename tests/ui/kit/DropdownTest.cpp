// The dropdown: what its button shows for a selection, which rows can be chosen, every choice
// reported (the current one too), the list's look, and its use from the keyboard.

#include "KitTestSupport.h"

#include "ui/kit/Dropdown.h"
#include "ui/kit/Popover.h"
#include "ui/kit/Theme.h"

#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QDir>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace qev;
using namespace qev::test;

namespace {

std::vector<DropdownOption> devices() {
    return {
        DropdownOption::header("Встроенные"),
        {"cam-a", "FaceTime <b>HD</b>", QString("1920 × 1080"), true, false},
        {"cam-b", "USB Camera", std::nullopt, true, false},
        {"cam-off", "Занятая камера", QString("используется другой программой"), false, false},
        DropdownOption::header("Внешние"),
        {"cam-c", "Capture & Co", std::nullopt, true, false},
    };
}

// A window holding one dropdown, shown, so its list can open as a popup.
struct Rig {
    QWidget window;
    Dropdown* dropdown;
    explicit Rig(std::vector<DropdownOption> options = devices(), QString selection = "cam-b") {
        dropdown = new Dropdown("video.fill", &window);
        dropdown->setOptions(std::move(options));
        dropdown->setSelection(selection);
        window.setGeometry(100, 100, 360, 120);
        dropdown->setGeometry(20, 20, 300, dropdown->sizeHint().height());
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void clickRow(int row) {
        DropdownList* list = dropdown->list();
        const QPoint at = list->rowRect(row).center().toPoint();
        QTest::mouseClick(list, Qt::LeftButton, {}, at);
    }
};

}  // namespace

TEST(DropdownTest, ButtonShowsTheCurrentRowOrThePlaceholder) {
    NoAnimations still;
    struct Case {
        const char* name;
        std::vector<DropdownOption> options;
        QString selection;
        QString shown;
        bool primary;  // title in the primary colour (a current row exists)
        bool enabled;
        std::vector<int> checked;  // the rows with a visible check mark
    };
    const std::vector<DropdownOption> twins = {{"same", "Первая", std::nullopt, true, false},
                                               {"same", "Вторая", std::nullopt, true, false}};
    const Case cases[] = {
        {"no options", {}, "cam-a", "Нет устройств", false, false, {}},
        {"unknown selection", devices(), "gone", "Нет устройств", false, true, {}},
        {"empty selection", devices(), "", "Нет устройств", false, true, {}},
        {"a row", devices(), "cam-b", "USB Camera", true, true, {2}},
        {"outside text as it is", devices(), "cam-a", "FaceTime <b>HD</b>", true, true, {1}},
        {"a disabled row still shows", devices(), "cam-off", "Занятая камера", true, true, {3}},
        // A header is not skipped when looking for the current row, but never carries a check.
        {"a header's id", devices(), "Внешние", "Внешние", true, true, {}},
        {"twins: the first wins", twins, "same", "Первая", true, true, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dropdown dropdown("mic.fill");
        dropdown.setOptions(c.options);
        dropdown.setSelection(c.selection);
        EXPECT_EQ(dropdown.shownTitle(), c.shown);
        EXPECT_EQ(dropdown.titleColor(), c.primary ? Theme::textPrimary() : Theme::textSecondary());
        EXPECT_EQ(dropdown.isEnabled(), c.enabled);
        EXPECT_GE(dropdown.sizeHint().height(), 42);
        dropdown.list()->rebuild();
        for (int row = 0; row < dropdown.list()->rowCount(); ++row)
            EXPECT_EQ(dropdown.list()->checkShown(row),
                      std::find(c.checked.begin(), c.checked.end(), row) != c.checked.end())
                << row;
    }
    // A placeholder of the caller's own.
    Dropdown empty("textformat");
    empty.setPlaceholder("Нет шрифтов");
    EXPECT_EQ(empty.shownTitle(), QString("Нет шрифтов"));
}

TEST(DropdownTest, ListLooksAndSizes) {
    NoAnimations still;
    Rig rig;
    Dropdown* d = rig.dropdown;
    QTest::mouseClick(d, Qt::LeftButton);
    ASSERT_TRUE(d->isOpen());
    Popover* popover = d->popover();
    // 300 px with its 8 px padding, under the button with the arrow on its bottom edge.
    EXPECT_EQ(popover->width(), Dropdown::kListWidth);
    EXPECT_TRUE(popover->opensBelow());
    EXPECT_EQ(popover->mapToGlobal(popover->arrowTip()), d->mapToGlobal(QPoint(d->width() / 2, d->height())));
    DropdownList* list = d->list();
    ASSERT_EQ(list->rowCount(), 6);
    // Rows in order, 2 px apart; a row with a subtitle is taller than one without.
    for (int row = 1; row < list->rowCount(); ++row)
        EXPECT_DOUBLE_EQ(list->rowRect(row).top(), list->rowRect(row - 1).bottom() + 2) << row;
    EXPECT_GT(list->rowRect(1).height(), list->rowRect(2).height());
    // Disabled rows and headers in the secondary colour, the others in the primary one.
    const bool primary[] = {false, true, true, false, false, true};
    for (int row = 0; row < 6; ++row)
        EXPECT_EQ(list->rowColor(row), primary[row] ? Theme::textPrimary() : Theme::textSecondary()) << row;
    // A subtitle too long for one line wraps: the row grows, the list stays 300 px wide.
    std::vector<DropdownOption> options = devices();
    options[2].subtitle = QString("очень длинное описание устройства, которое не помещается в одну строку списка");
    d->setOptions(options);
    EXPECT_GT(list->rowRect(2).height(), list->rowRect(1).height());
    EXPECT_EQ(popover->width(), Dropdown::kListWidth);
    d->setOpen(false);

    // The selected row's fill and check show in the list's picture.
    d->setOpen(true);
    pumpEvents(std::chrono::milliseconds(30));
    const QImage picture = grabImage(*popover);
    const QRect selected = list->rowRect(2).toRect().translated(list->mapTo(popover, QPoint(0, 0)));
    const QRect plain = list->rowRect(5).toRect().translated(list->mapTo(popover, QPoint(0, 0)));
    const QPoint inside(selected.right() - 20, selected.center().y());
    const QPoint insidePlain(plain.right() - 20, plain.center().y());
    EXPECT_GT(picture.pixelColor(inside).lightness(), picture.pixelColor(insidePlain).lightness());
    if (const char* dir = std::getenv("QEV_TEST_ARTEFACTS")) {
        QImage sheet(picture.width() + 20, picture.height() + d->height() + 30, QImage::Format_ARGB32);
        sheet.fill(Theme::panel());
        {
            QPainter painter(&sheet);
            painter.drawImage(QPoint(10, 10), grabImage(*d));
            painter.drawImage(QPoint(10, 20 + d->height()), picture);
        }
        QDir().mkpath(dir);
        sheet.save(QDir(dir).filePath("dropdown.png"));
    }
}

TEST(DropdownTest, ChoosingWritesTheSelectionAndCloses) {
    NoAnimations still;
    Rig rig;
    Dropdown* d = rig.dropdown;
    QSignalSpy chosen(d, &Dropdown::chosen);

    // Rows that cannot be chosen leave the selection and the list as they are.
    struct Case {
        int row;
        bool writes;
        QString id;
    };
    const Case cases[] = {
        {0, false, {}},      // header
        {3, false, {}},      // disabled
        {4, false, {}},      // header
        {5, true, "cam-c"},  // another row
        {5, true, "cam-c"},  // the current row again: written again
        {1, true, "cam-a"},
    };
    int writes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        d->setOpen(true);
        ASSERT_TRUE(d->isOpen());
        const QString before = d->selection();
        rig.clickRow(c.row);
        if (c.writes) {
            ++writes;
            ASSERT_EQ(chosen.count(), writes);
            EXPECT_EQ(chosen.last().at(0).toString(), c.id);
            EXPECT_EQ(d->selection(), c.id);
            EXPECT_FALSE(d->isOpen());
        } else {
            EXPECT_EQ(chosen.count(), writes);
            EXPECT_EQ(d->selection(), before);
            EXPECT_TRUE(d->isOpen());
            d->setOpen(false);
        }
    }
    // Showing a value is not a choice.
    d->setSelection("cam-b");
    EXPECT_EQ(chosen.count(), writes);

    // The button toggles the list.
    QTest::mouseClick(d, Qt::LeftButton);
    EXPECT_TRUE(d->isOpen());
    d->popover()->hide();
    EXPECT_FALSE(d->isOpen());

    // An empty list cannot be opened.
    d->setOptions({});
    QTest::mouseClick(d, Qt::LeftButton);
    d->setOpen(true);
    EXPECT_FALSE(d->isOpen());
    EXPECT_EQ(d->shownTitle(), QString("Нет устройств"));
}

TEST(DropdownTest, KeyboardOpensMovesChoosesAndCloses) {
    NoAnimations still;
    Rig rig(devices(), "cam-a");
    Dropdown* d = rig.dropdown;
    QSignalSpy chosen(d, &Dropdown::chosen);
    // A click does not take the focus; Tab does.
    EXPECT_EQ(d->focusPolicy(), Qt::TabFocus);
    rig.window.activateWindow();
    d->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(d->hasFocus());

    struct Step {
        Qt::Key key;
        bool open;
        int keyboardRow;  // -1 when closed
    };
    // Opened on the chosen row; the arrows skip headers and the disabled row and stop at the
    // ends; Escape closes without choosing; Enter opens again.
    const Step steps[] = {
        {Qt::Key_Space, true, 1}, {Qt::Key_Down, true, 2},     {Qt::Key_Down, true, 5},
        {Qt::Key_Down, true, 5},  {Qt::Key_Up, true, 2},       {Qt::Key_Up, true, 1},
        {Qt::Key_Up, true, 1},    {Qt::Key_Escape, false, -1}, {Qt::Key_Return, true, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(int(s.key));
        QWidget* target = d->isOpen() ? static_cast<QWidget*>(d->list()) : d;
        QTest::keyClick(target, s.key);
        EXPECT_EQ(d->isOpen(), s.open);
        if (s.open) {
            EXPECT_EQ(d->list()->keyboardRow(), s.keyboardRow);
        }
    }
    EXPECT_EQ(chosen.count(), 0);
    QTest::keyClick(d->list(), Qt::Key_Down);
    QTest::keyClick(d->list(), Qt::Key_Enter);
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.last().at(0).toString(), QString("cam-b"));
    EXPECT_FALSE(d->isOpen());

    // Space chooses the current row again.
    QTest::keyClick(d, Qt::Key_Space);
    QTest::keyClick(d->list(), Qt::Key_Space);
    ASSERT_EQ(chosen.count(), 2);
    EXPECT_EQ(chosen.last().at(0).toString(), QString("cam-b"));
}
