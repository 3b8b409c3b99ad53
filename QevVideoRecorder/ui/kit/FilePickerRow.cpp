/*
 * Shows a titled card with a three-column grid of tiles: a "none" tile first, one tile per file of
 * the library folder, and an "add" tile last. All file work goes through the Library callbacks the
 * caller supplies (list, thumbnail, touch, remove, importFile). Tiles never change the selection
 * themselves. They emit the row's clearRequested, selectRequested or chooseRequested signals, and
 * the caller shows the result with setPath. relist rebuilds the image tiles on each
 * non-spontaneous show, after an add click and after a delete. placeTiles positions the tiles, and
 * heightForWidth gives the card its height.
 */
#include "FilePickerRow.h"

#include "Checkerboard.h"
#include "Icons.h"
#include "Theme.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace qev {

namespace {

constexpr int kPickerPadding = 12;
constexpr int kPickerSpacing = 8;
constexpr int kColumns = 3;
constexpr qreal kTileRadius = 7;

QFont pickerTitleFont() { return uiFont(11); }

// The round "xmark" that deletes a tile's file.
class DeleteButton : public QAbstractButton {
public:
    explicit DeleteButton(QWidget* parent) : QAbstractButton(parent) {
        setFixedSize(16, 16);
        // The button never takes focus.
        setFocusPolicy(Qt::NoFocus);
        // The button only appears while its tile is hovered, through setDeleteShown.
        setToolTip(QStringLiteral("Удалить из библиотеки"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::black(0.75));
        painter.drawEllipse(QRectF(rect()));
        const qreal side = Icons::sizeForFont(8);
        Icons::paint(painter, "xmark", QRectF((width() - side) / 2, (height() - side) / 2, side, side), Qt::white, 1.3);
    }
    bool hitButton(const QPoint& pos) const override {
        const QPointF d = QPointF(pos) - QRectF(rect()).center();
        // Only presses within the circle of radius 8 px around the centre count, so the corners of
        // the 16 × 16 square do not.
        return std::hypot(d.x(), d.y()) <= width() / 2.0;
    }
};

}  // namespace

// ---------------------------------------------------------------- tile

PickerTile::PickerTile(Kind kind, const QString& path, FilePickerRow* row)
    : QWidget(row), kind_(kind), path_(path), row_(row) {
    switch (kind) {
    case Kind::none: setToolTip(QStringLiteral("Без картинки")); break;
    case Kind::add: setToolTip(QStringLiteral("Добавить картинку…")); break;
    case Kind::image: {
        // Tooltips guess at markup; a file name is always shown as the text it is.
        setToolTip(QStringLiteral("<p style='white-space:pre'>%1</p>").arg(helpText().toHtmlEscaped()));
        delete_ = new DeleteButton(this);
        delete_->hide();
        // The row is the context object and the path is captured by value, so the click reaches
        // the row even after the tile's own fields change.
        QObject::connect(delete_, &QAbstractButton::clicked, row, [row, path] { row->deleteFile(path); });
        break;
    }
    }
}

QString PickerTile::helpText() const {
    switch (kind_) {
    case Kind::none: return QStringLiteral("Без картинки");
    case Kind::add: return QStringLiteral("Добавить картинку…");
    // Only the last path component is shown, not the folder.
    case Kind::image: return QString::fromStdString(std::filesystem::path(path_.toStdString()).filename().string());
    }
    return {};
}

bool PickerTile::isSelected() const {
    switch (kind_) {
    // The "none" tile is selected exactly when the row has no path; the "add" tile is never
    // selected.
    case Kind::none: return !row_->path();
    case Kind::image: return row_->path() && *row_->path() == path_;
    case Kind::add: return false;
    }
    return false;
}

qreal PickerTile::borderWidth() const { return isSelected() ? 2 : 1; }

QColor PickerTile::borderColor() const {
    if (kind_ == Kind::add) return Theme::withOpacity(Theme::accent(), 0.4);
    return isSelected() ? Theme::accent() : Theme::white(0.1);
}

QColor PickerTile::symbolColor() const {
    if (kind_ == Kind::add) return Theme::accent();
    // The "none" symbol is bright only while no picture is chosen.
    return row_->path() ? Theme::textSecondary() : Theme::textPrimary();
}

void PickerTile::setDeleteShown(bool shown) {
    if (delete_) delete_->setVisible(shown);
}

void PickerTile::resizeEvent(QResizeEvent*) {
    // placeTiles makes each tile widget kOverhang larger above and to the right, so a button at
    // the top-right corner sits over the tile's corner.
    if (delete_) delete_->move(width() - delete_->width(), 0);
}

void PickerTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    fadeWhenDisabled(painter, *this);
    const QRectF tile(tileRect());
    const QPainterPath shape = continuousRoundedRect(tile, kTileRadius);
    switch (kind_) {
    case Kind::none:
    case Kind::add: {
        painter.fillPath(shape, kind_ == Kind::none ? Theme::white(0.05) : Theme::withOpacity(Theme::accent(), 0.12));
        const int font = kind_ == Kind::none ? 16 : 15;
        const qreal side = Icons::sizeForFont(font);
        Icons::paint(painter, kind_ == Kind::none ? "slash.circle" : "plus",
                     QRectF(tile.center().x() - side / 2, tile.center().y() - side / 2, side, side), symbolColor(),
                     kind_ == Kind::add ? 1.3 : 1.0);
        break;
    }
    case Kind::image: {
        painter.save();
        // The save/restore limits the rounded clip to the picture, so the border drawn below is
        // not clipped.
        painter.setClipPath(shape);
        const FilePickerRow::Library& library = row_->library();
        if (library.transparentPictures) {
            // The checkerboard paints from the origin, so it is shifted to the tile's corner and
            // shifted back afterwards.
            painter.translate(tile.topLeft());
            Checkerboard::paint(painter, tile.size());
            painter.translate(-tile.topLeft());
        } else {
            painter.fillRect(tile, Qt::black);
        }
        const QImage thumb =
            library.thumbnail ? library.thumbnail(path_.toStdString(), FilePickerRow::kThumbnailSize) : QImage();
        if (!thumb.isNull()) {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            const QSizeF image(thumb.size());
            if (library.transparentPictures) {
                // Fitted inside, 4 px in from every edge.
                const QRectF box = tile.adjusted(4, 4, -4, -4);
                // For example, a 200 × 100 picture in an 80 × 52 box fits as 80 × 40, centred with
                // 6 px above and below.
                const QSizeF fit = image.scaled(box.size(), Qt::KeepAspectRatio);
                painter.drawImage(QRectF(box.center().x() - fit.width() / 2, box.center().y() - fit.height() / 2,
                                         fit.width(), fit.height()),
                                  thumb);
            } else {
                // Filling the tile, the overflow cut off.
                const QSizeF fill = image.scaled(tile.size(), Qt::KeepAspectRatioByExpanding);
                painter.drawImage(QRectF(tile.center().x() - fill.width() / 2, tile.center().y() - fill.height() / 2,
                                         fill.width(), fill.height()),
                                  thumb);
            }
        }
        painter.restore();
        break;
    }
    }
    const qreal w = borderWidth();
    painter.setPen(QPen(borderColor(), w));
    painter.setBrush(Qt::NoBrush);
    // The pen is inset by half its width so the stroke stays inside the tile, and the radius
    // shrinks by the same amount to keep the curve concentric.
    painter.drawPath(continuousRoundedRect(tile.adjusted(w / 2, w / 2, -w / 2, -w / 2), kTileRadius - w / 2));
}

void PickerTile::mouseReleaseEvent(QMouseEvent* event) {
    // Only left releases inside the tile itself count, not on the overhang.
    if (event->button() != Qt::LeftButton || !tileRect().contains(event->position().toPoint())) return;
    FilePickerRow* row = row_;
    switch (kind_) {
    case Kind::none: emit row->clearRequested(); break;
    case Kind::image: {
        const QString path = path_;
        // touch runs before the signal, when the library has it.
        if (row->library().touch) row->library().touch(std::filesystem::path(path.toStdString()));
        emit row->selectRequested(path);
        break;
    }
    case Kind::add:
        emit row->chooseRequested();
        // The relist comes right after the signal, so a file imported by a directly connected
        // handler already appears as a tile.
        row->relist();
        break;
    }
}

void PickerTile::enterEvent(QEnterEvent*) {
    // Hover is tracked by the row, so at most one tile shows its delete button.
    if (kind_ == Kind::image) row_->setHovered(path_);
}

void PickerTile::leaveEvent(QEvent*) {
    if (kind_ == Kind::image) row_->leave(path_);
}

// ---------------------------------------------------------------- row

void FilePickerRow::setUpOpenDialog(QFileDialog& dialog, const QString& title, const QString& message) {
    dialog.setWindowTitle(title);
    // The non-native dialog is required for the grid layout that the message is added to below.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (message.isEmpty()) return;
    auto* label = new QLabel(&dialog);
    label->setObjectName(QStringLiteral("qev.dialogMessage"));
    // Plain text, so the message is never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(message);
    label->setWordWrap(true);
    // Qt's own dialog lays itself out on a grid: the message takes a row of its own at the end.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
        grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
}

FilePickerRow::Chooser FilePickerRow::dialogChooser(const QString& message) {
    return [message](QWidget* parent) -> std::optional<std::filesystem::path> {
        QFileDialog dialog(parent);
        setUpOpenDialog(dialog, QStringLiteral("Выбор картинки"), message);
        dialog.setNameFilter(
            QStringLiteral("Изображения (*.png *.jpg *.jpeg *.heic *.heif *.tif *.tiff "
                           "*.PNG *.JPG *.JPEG *.HEIC *.HEIF *.TIF *.TIFF)"));
        // A cancel or an empty selection gives no path.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return std::filesystem::path(dialog.selectedFiles().front().toStdString());
    };
}

FilePickerRow::FilePickerRow(const QString& title, Library library, QWidget* parent)
    : QWidget(parent), title_(title), library_(std::move(library)) {
    none_ = new PickerTile(PickerTile::Kind::none, {}, this);
    add_ = new PickerTile(PickerTile::Kind::add, {}, this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    // Height-for-width lets layouts ask heightForWidth, since the number of tile rows depends on
    // the width. Image tiles are built only by relist.
    setSizePolicy(policy);
}

void FilePickerRow::setPath(std::optional<QString> path) {
    path_ = std::move(path);
    update();
    // Every tile's border and symbol colour depend on path_, so each direct child tile is
    // repainted.
    for (QWidget* child : findChildren<PickerTile*>(QString(), Qt::FindDirectChildrenOnly)) child->update();
}

PickerTile* FilePickerRow::tile(const QString& path) const {
    for (PickerTile* t : images_)
        if (t->path() == path) return t;
    return nullptr;
}

void FilePickerRow::relist() {
    QStringList paths;
    // With no list callback the row keeps only the "none" and "add" tiles.
    if (library_.list)
        for (const std::string& p : library_.list(library_.folder)) paths << QString::fromStdString(p);
    listed_ = paths;
    // The old tiles may be in the middle of their own click: they go once it is over.
    for (PickerTile* t : images_) {
        // The old tiles are hidden at once and deleted only on a later event-loop pass.
        t->hide();
        t->deleteLater();
    }
    images_.clear();
    for (const QString& p : listed_) {
        auto* t = new PickerTile(PickerTile::Kind::image, p, this);
        images_.push_back(t);
        t->show();
    }
    // A hovered file that is gone is forgotten. Otherwise the hover is applied again so its new
    // tile shows the delete button.
    if (hovered_ && !listed_.contains(*hovered_)) hovered_.reset();
    if (hovered_) setHovered(hovered_);
    // New tiles stack above older siblings, so the "add" tile is raised back over the image tiles
    // and their overhang.
    add_->raise();
    placeTiles();
    // The number of tile rows may have changed, and heightForWidth with it.
    updateGeometry();
}

std::optional<QString> FilePickerRow::importWith(const Chooser& chooser) {
    // This gives nothing when there is no chooser or importer, when the choice is cancelled or
    // when the chosen path is empty. Otherwise it returns whatever importFile gives back, without
    // relisting.
    if (!chooser || !library_.importFile) return std::nullopt;
    const std::optional<std::filesystem::path> file = chooser(window());
    if (!file || file->empty()) return std::nullopt;
    return QString::fromStdString(library_.importFile(*file, library_.folder));
}

void FilePickerRow::setHovered(const std::optional<QString>& path) {
    hovered_ = path;
    // Only the tile whose path matches shows its button; nullopt hides every button.
    for (PickerTile* t : images_) t->setDeleteShown(path && t->path() == *path);
}

void FilePickerRow::leave(const QString& path) {
    // A leave that comes after the neighbour's enter must not hide the neighbour's button.
    if (hovered_ && *hovered_ == path) setHovered(std::nullopt);
}

void FilePickerRow::deleteFile(const QString& path) {
    // Whether the file is the selection is checked before it is removed, and clearRequested
    // follows the removal.
    const bool chosen = path_ && *path_ == path;
    if (library_.remove) library_.remove(path.toStdString());
    if (chosen) emit clearRequested();
    relist();
}

double FilePickerRow::tileWidth(int width) const {
    // For example, at width 276: (276 − 24 − 16) / 3 ≈ 78.67 px. Very narrow widths never go below
    // 10 px.
    return std::max(10.0, (width - 2.0 * kPickerPadding - (kColumns - 1) * kPickerSpacing) / kColumns);
}

int FilePickerRow::heightForWidth(int width) const {
    // The count adds 2 for the "none" and "add" tiles, and rows is rounded up: 4 files give 6
    // tiles and 2 rows, while 5 files give 7 tiles and 3 rows.
    const int count = int(listed_.size()) + 2;
    const int rows = (count + kColumns - 1) / kColumns;
    const double tile = tileWidth(width) / kTileAspect;
    const double title = std::ceil(QFontMetricsF(pickerTitleFont()).height());
    // The height is padding, the title line, a gap, the tile rows with gaps between them, and
    // padding.
    return int(std::ceil(kPickerPadding + title + kPickerSpacing + rows * tile + (rows - 1) * kPickerSpacing +
                         kPickerPadding));
}

QSize FilePickerRow::sizeHint() const { return {276, heightForWidth(276)}; }

QSize FilePickerRow::minimumSizeHint() const {
    // 24 + 30 + 16 = 70 px, the width at which tileWidth gives exactly its 10 px floor.
    const int width = 2 * kPickerPadding + kColumns * 10 + (kColumns - 1) * kPickerSpacing;
    return {width, heightForWidth(width)};
}

void FilePickerRow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only shows made by the program relist, not ones from the window system.
    if (!event->spontaneous()) relist();
}

void FilePickerRow::resizeEvent(QResizeEvent*) { placeTiles(); }

void FilePickerRow::placeTiles() {
    const double w = tileWidth(width());
    const double h = w / kTileAspect;
    const double top = kPickerPadding + std::ceil(QFontMetricsF(pickerTitleFont()).height()) + kPickerSpacing;
    std::vector<PickerTile*> tiles{none_};
    tiles.insert(tiles.end(), images_.begin(), images_.end());
    // The grid order is "none", then the library files in listed order, then "add"; the index i
    // gives column i % 3 and row i / 3.
    tiles.push_back(add_);
    for (size_t i = 0; i < tiles.size(); ++i) {
        const int column = int(i) % kColumns, row = int(i) / kColumns;
        const double x = kPickerPadding + column * (w + kPickerSpacing);
        const double y = top + row * (h + kPickerSpacing);
        const QRect r(QPoint(int(std::lround(x)), int(std::lround(y))),
                      QPoint(int(std::lround(x + w)) - 1, int(std::lround(y + h)) - 1));
        // Each tile widget grows kOverhang up and to the right, the room used by the delete
        // button.
        tiles[i]->setGeometry(r.adjusted(0, -PickerTile::kOverhang, PickerTile::kOverhang, 0));
    }
}

void FilePickerRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintCard(painter, rect());
    const QFontMetricsF metrics(pickerTitleFont());
    painter.setFont(pickerTitleFont());
    painter.setPen(Theme::textSecondary());
    painter.drawText(QPointF(kPickerPadding, kPickerPadding + metrics.ascent()),
                     metrics.elidedText(title_, Qt::ElideRight, width() - 2 * kPickerPadding));
}

}  // namespace qev
