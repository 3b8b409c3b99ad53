// The file picker row over the real image library in a temporary application folder: the
// tiles and their highlight, choosing, hovering, deleting, and adding through an injected
// chooser.

#include "panels/sources/SourcesPanel.h"
#include "ui/kit/FilePickerRow.h"
#include "ui/kit/KitTestSupport.h"

#include "pipeline/image/ImageLibrary.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QTimer>
#include <QDir>
#include <QEnterEvent>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

using namespace qev;
using namespace qev::test;
namespace fs = std::filesystem;

namespace {

// A picture file of one colour; `alpha` below 255 makes it see-through.
fs::path writePicture(const fs::path& file, QSize size, QColor color) {
    fs::create_directories(file.parent_path());
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    EXPECT_TRUE(image.save(QString::fromStdString(file.string())));
    return file;
}

// Files in the order they are written get strictly increasing change times.
void setAge(const fs::path& file, int secondsAgo) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

struct Rig {
    NoAnimations still;
    IsolatedPaths paths;
    QWidget window;
    FilePickerRow* row = nullptr;

    void open(const fs::path& folder, std::optional<QString> path = std::nullopt) {
        row = new FilePickerRow("Логотип", FilePickerRow::Library::of<ImageLibrary>(folder), &window);
        row->setPath(std::move(path));
        window.resize(300, 400);
        row->setGeometry(0, 0, 276, row->heightForWidth(276));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    QString p(const fs::path& file) const { return QString::fromStdString(file.string()); }
    void hover(PickerTile* tile, bool in) {
        if (in) {
            QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
            QCoreApplication::sendEvent(tile, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(tile, &leave);
        }
    }
    void click(PickerTile* tile) { QTest::mouseClick(tile, Qt::LeftButton, {}, tile->tileRect().center()); }
};

}  // namespace

TEST(FilePickerRowTest, EmptyFolderShowsTheNoneAndAddTilesSideBySide) {
    Rig rig;
    // A folder that does not exist lists as empty.
    rig.open(ImageLibrary::logos());
    FilePickerRow* row = rig.row;
    EXPECT_TRUE(row->listed().isEmpty());
    PickerTile* none = row->noneTile();
    PickerTile* add = row->addTile();
    EXPECT_EQ(none->tileRect().translated(none->pos()).top(), add->tileRect().translated(add->pos()).top());
    EXPECT_LT(none->x(), add->x());
    // Tiles are 16:11, three to a row with 8 px between them.
    const QRect tile = none->tileRect();
    EXPECT_NEAR(double(tile.width()) / tile.height(), 16.0 / 11.0, 0.03);
    EXPECT_NEAR(add->x() - (none->x() + tile.width()), 8, 1);
    EXPECT_EQ(none->helpText(), QString("Без картинки"));
    EXPECT_EQ(add->helpText(), QString("Добавить картинку…"));
}

TEST(FilePickerRowTest, TilesHighlightTheCallersChoiceOnly) {
    Rig rig;
    const fs::path folder = ImageLibrary::backgrounds();
    const fs::path a = writePicture(folder / "a.png", {64, 44}, Qt::red);
    const fs::path b = writePicture(folder / "b <i>.png", {64, 44}, Qt::green);
    const fs::path c = writePicture(folder / "c.png", {64, 44}, Qt::blue);
    setAge(a, 30);
    setAge(b, 20);
    setAge(c, 10);
    rig.open(folder);
    FilePickerRow* row = rig.row;
    // Newest first.
    ASSERT_EQ(row->listed(), QStringList({rig.p(c), rig.p(b), rig.p(a)}));
    EXPECT_EQ(row->tile(rig.p(b))->helpText(), QString("b <i>.png"));

    // What is highlighted follows the caller's path alone.
    struct Case {
        const char* name;
        std::optional<QString> path;
        const char* selected;  // "none", a file name, or "" for no tile at all
    };
    const Case cases[] = {
        {"no picture", std::nullopt, "none"},
        {"a listed file", rig.p(b), "b <i>.png"},
        {"a file from elsewhere", QString("/somewhere/else.png"), ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        row->setPath(k.path);
        const bool noneSelected = std::string(k.selected) == "none";
        PickerTile* none = row->noneTile();
        EXPECT_EQ(none->isSelected(), noneSelected);
        EXPECT_EQ(none->borderWidth(), noneSelected ? 2 : 1);
        EXPECT_EQ(none->borderColor(), noneSelected ? Theme::accent() : Theme::white(0.1));
        EXPECT_EQ(none->symbolColor(), noneSelected ? Theme::textPrimary() : Theme::textSecondary());
        for (const QString& path : row->listed()) {
            PickerTile* tile = row->tile(path);
            const bool selected = tile->helpText() == QString::fromUtf8(k.selected);
            EXPECT_EQ(tile->isSelected(), selected) << path.toStdString();
            EXPECT_EQ(tile->borderWidth(), selected ? 2 : 1);
            EXPECT_EQ(tile->borderColor(), selected ? Theme::accent() : Theme::white(0.1));
        }
    }

    // A click on a tile asks for that file and marks it newest, but the grid keeps its order
    // until it is listed again.
    QSignalSpy select(row, &FilePickerRow::selectRequested);
    QSignalSpy clear(row, &FilePickerRow::clearRequested);
    rig.click(row->tile(rig.p(a)));
    ASSERT_EQ(select.count(), 1);
    EXPECT_EQ(select.last().at(0).toString(), rig.p(a));
    EXPECT_EQ(row->listed().front(), rig.p(c));
    EXPECT_FALSE(row->tile(rig.p(a))->isSelected()) << "the row waits for the caller";
    row->relist();
    EXPECT_EQ(row->listed().front(), rig.p(a));
    rig.click(row->noneTile());
    EXPECT_EQ(clear.count(), 1);
}

TEST(FilePickerRowTest, HoverShowsOneDeleteButtonAndDeletingListsAgain) {
    Rig rig;
    const fs::path folder = ImageLibrary::logos();
    const fs::path a = writePicture(folder / "a.png", {40, 40}, Qt::red);
    const fs::path b = writePicture(folder / "b.png", {40, 40}, Qt::green);
    setAge(a, 20);
    setAge(b, 10);
    rig.open(folder, rig.p(a));
    FilePickerRow* row = rig.row;
    PickerTile* tileA = row->tile(rig.p(a));
    PickerTile* tileB = row->tile(rig.p(b));
    EXPECT_TRUE(tileA->deleteButton()->isHidden());

    // Moving quickly from one tile to the next: the neighbour's enter comes before this
    // tile's leave, and only the second tile keeps its button.
    rig.hover(tileA, true);
    EXPECT_FALSE(tileA->deleteButton()->isHidden());
    rig.hover(tileB, true);
    rig.hover(tileA, false);
    EXPECT_TRUE(tileA->deleteButton()->isHidden());
    EXPECT_FALSE(tileB->deleteButton()->isHidden());
    EXPECT_EQ(row->hovered(), std::optional<QString>(rig.p(b)));
    // The button overhangs the tile's top-right corner by 5 px.
    const QRect button = tileB->deleteButton()->geometry();
    EXPECT_EQ(button.size(), QSize(16, 16));
    EXPECT_EQ(button.right() - tileB->tileRect().right(), 5);
    EXPECT_EQ(tileB->tileRect().top() - button.top(), 5);
    EXPECT_EQ(tileB->deleteButton()->toolTip().contains("Удалить из библиотеки"), true);

    // Deleting a file that is not the choice: it goes, the caller hears nothing.
    QSignalSpy clear(row, &FilePickerRow::clearRequested);
    tileB->deleteButton()->click();
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(clear.count(), 0);
    EXPECT_EQ(row->listed(), QStringList({rig.p(a)}));
    // Deleting the chosen file clears the choice.
    rig.hover(row->tile(rig.p(a)), true);
    row->tile(rig.p(a))->deleteButton()->click();
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(clear.count(), 1);
    EXPECT_TRUE(row->listed().isEmpty());
    pumpEvents(std::chrono::milliseconds(10));
}

TEST(FilePickerRowTest, AddingImportsThroughTheChooserAndListsTheCopy) {
    Rig rig;
    TempDir outside;
    const fs::path source = writePicture(outside / "Мой логотип.png", {80, 40}, QColor(255, 0, 0, 128));
    const fs::path folder = ImageLibrary::logos();
    rig.open(folder);
    FilePickerRow* row = rig.row;

    // The caller's add action: the chooser stands in for the file dialog.
    std::optional<fs::path> answer;
    int asked = 0;
    const FilePickerRow::Chooser chooser = [&](QWidget*) {
        ++asked;
        return answer;
    };
    QObject::connect(row, &FilePickerRow::chooseRequested, [&] {
        if (std::optional<QString> copy = row->importWith(chooser)) row->setPath(*copy);
    });

    // Cancelled: nothing changes.
    rig.click(row->addTile());
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(row->listed().isEmpty());
    EXPECT_FALSE(row->path().has_value());

    answer = source;
    rig.click(row->addTile());
    EXPECT_EQ(asked, 2);
    ASSERT_EQ(row->listed().size(), 1);
    const QString copy = row->listed().front();
    EXPECT_TRUE(ImageLibrary::isInside(copy.toStdString(), folder));
    EXPECT_EQ(row->path(), std::optional<QString>(copy));
    EXPECT_TRUE(row->tile(copy)->isSelected());
    EXPECT_TRUE(fs::exists(source)) << "the original stays where it was";

    // In the logos folder a see-through picture shows the checkerboard, inset 4 px; a
    // background fills its tile.
    pumpEvents(std::chrono::milliseconds(20));
    const QImage logo = grabImage(*row->tile(copy));
    const QRect r = row->tile(copy)->tileRect();
    const QColor edge = logo.pixelColor(r.left() + 3, r.center().y());
    const QColor middle = logo.pixelColor(r.center());
    EXPECT_LT(std::abs(edge.red() - edge.green()), 10) << "checkerboard grey at the inset";
    EXPECT_GT(middle.red(), middle.green() + 40) << "the red picture over it";

    const fs::path wide = writePicture(ImageLibrary::backgrounds() / "wide.png", {300, 50}, Qt::blue);
    FilePickerRow backgrounds("Картинка фона", FilePickerRow::Library::of<ImageLibrary>(ImageLibrary::backgrounds()));
    backgrounds.resize(276, backgrounds.heightForWidth(276));
    backgrounds.show();
    PickerTile* tile = backgrounds.tile(QString::fromStdString(wide.string()));
    ASSERT_NE(tile, nullptr);
    pumpEvents(std::chrono::milliseconds(20));
    const QImage filled = grabImage(*tile);
    const QRect t = tile->tileRect();
    EXPECT_GT(filled.pixelColor(t.center().x(), t.top() + 3).blue(), 200) << "cropped to fill, no bars";

    if (const char* dir = std::getenv("QEV_TEST_ARTEFACTS")) {
        QDir().mkpath(dir);
        grabImage(rig.window).save(QDir(dir).filePath("file-picker-row.png"));
    }
}

// The open dialogs carry a short title; the hint sentence is a line inside the dialog, shown
// as the characters it holds.
TEST(FilePickerRowTest, OpenDialogsHaveAShortTitleAndTheirHintInside) {
    struct Case {
        FilePickerRow::Chooser chooser;
        QString title;
        QString message;
    };
    const std::vector<Case> cases{
        {FilePickerRow::dialogChooser("Картинка скопируется <b>в библиотеку</b>"), "Выбор картинки",
         "Картинка скопируется <b>в библиотеку</b>"},
        {SourcesPanel::lookDialogChooser(), "Выбор LUT", "Выбери LUT в формате .cube"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        QString title;
        QLabel* message = nullptr;
        QString messageText;
        Qt::TextFormat format = Qt::AutoText;
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            title = dialog->windowTitle();
            message = dialog->findChild<QLabel*>("qev.dialogMessage");
            if (message) {
                messageText = message->text();
                format = message->textFormat();
            }
            dialog->reject();
        });
        EXPECT_EQ(c.chooser(nullptr), std::nullopt);
        EXPECT_EQ(title, c.title);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(messageText, c.message);
        EXPECT_EQ(format, Qt::PlainText);
    }
}
