/*
 * Lists the recordings under the session's root as clickable cards in a scrolling column under a
 * header with a rescan button. rescan scans the root and hands the list to the session. The
 * session's recordingsChanged then rebuilds every row, and currentChanged marks the row whose
 * folder matches the open recording. Clicking a row asks the session to open that item. Each row
 * paints itself as a rounded card with the folder title and a line of file names, plus a scissors
 * mark when the recording has a project.
 */
#include "LibraryPanel.h"

#include "editor/core/EditSession.h"
#include "ui/kit/Icons.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/Theme.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace qev {

namespace {

QFont titleFont() {
    QFont font = uiFont(12, QFont::DemiBold);
    // The style hint lets font matching pick a fixed-pitch face if no family named monospace
    // exists.
    font.setFamily(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    return font;
}
QFont filesFont() { return uiFont(10); }
constexpr int kPadding = 10;
constexpr int kLineGap = 3;

// The header's rescan symbol, a borderless button.
class RescanButton : public QWidget {
public:
    RescanButton() {
        setFixedSize(18, 18);
        setCursor(Qt::PointingHandCursor);
        setToolTip(QStringLiteral("Обновить список"));
    }
    // A plain callback, because the class has no signals; while it is empty, clicks do nothing.
    std::function<void()> clicked;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        Icons::paint(painter, QStringLiteral("arrow.clockwise"), QRectF(rect()).adjusted(3, 3, -3, -3),
                     Theme::textSecondary(), 1.3);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && clicked) clicked();
    }
};

}  // namespace

// The title comes from the folder's last component. A path ending in a separator has an empty
// filename, so the parent's name is used: "/rec/Take_01/" gives "Take 01".
QString recordingTitle(const RecordingItem& item) {
    QString name = QString::fromStdString(item.folder.filename().string());
    if (name.isEmpty()) name = QString::fromStdString(item.folder.parent_path().filename().string());
    return name.replace(QLatin1Char('_'), QLatin1Char(' '));
}

// --- RecordingRow --------------------------------------------------------------------------

RecordingRow::RecordingRow(RecordingItem item, QWidget* parent) : QWidget(parent), item_(std::move(item)) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The height is fixed to the hint, while the width expands with the panel.
    setFixedHeight(sizeHint().height());
}

QSize RecordingRow::sizeHint() const {
    // The height sums top and bottom padding, the title line, the 3 px gap and the files line.
    const qreal height =
        2 * kPadding + QFontMetricsF(titleFont()).height() + kLineGap + QFontMetricsF(filesFont()).height();
    // The width is the panel width minus 32, the panel's 16 px side margins.
    return {LibraryPanel::kWidth - 32, int(std::ceil(height))};
}

void RecordingRow::setOpen(bool open) {
    if (open_ == open) return;
    open_ = open;
    update();
}

void RecordingRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The half-pixel inset puts the one-pixel stroke on pixel centres, inside the widget.
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    fillAndStroke(painter, continuousRoundedRect(card, 10),
                  open_ ? Theme::withOpacity(Theme::accent(), 0.14) : Theme::elevated(),
                  open_ ? Theme::accent() : Theme::border());
    const QRectF inner = QRectF(rect()).adjusted(kPadding, kPadding, -kPadding, -kPadding);
    const QFontMetricsF titleMetrics(titleFont());
    painter.setFont(titleFont());
    painter.setPen(Theme::textPrimary());
    painter.drawText(QPointF(inner.left(), inner.top() + titleMetrics.ascent()),
                     titleMetrics.elidedText(recordingTitle(item_), Qt::ElideRight, inner.width()));

    const QFontMetricsF filesMetrics(filesFont());
    QStringList names;
    for (const auto& file : item_.files) names << QString::fromStdString(file);
    // With a project, 9 px for the mark plus a 6 px gap are kept free, so the elided file names
    // leave room for it.
    const qreal mark = item_.hasProject ? 9 + 6 : 0;
    const qreal lineTop = inner.top() + titleMetrics.height() + kLineGap;
    const QString files = filesMetrics.elidedText(names.join(QStringLiteral(" · ")), Qt::ElideRight,
                                                  std::max<qreal>(0, inner.width() - mark));
    painter.setFont(filesFont());
    painter.setPen(Theme::textSecondary());
    painter.drawText(QPointF(inner.left(), lineTop + filesMetrics.ascent()), files);
    if (item_.hasProject) {
        // The mark follows the actual width of the elided text, not the right edge.
        const qreal x = inner.left() + filesMetrics.horizontalAdvance(files) + 6;
        Icons::paint(painter, QStringLiteral("scissors"), QRectF(x, lineTop + (filesMetrics.height() - 9) / 2, 9, 9),
                     Theme::accent());
    }
}

void RecordingRow::mouseReleaseEvent(QMouseEvent* event) {
    // Fires only when the release lands inside the row.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

// --- LibraryPanel --------------------------------------------------------------------------

LibraryPanel::LibraryPanel(EditSession& session, QWidget* parent) : QWidget(parent), session_(session) {
    setFixedWidth(kWidth);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::panel());
    setPalette(palette);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 44, 16, 0);
    column->setSpacing(12);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    QFont headerFont = uiFont(11, QFont::DemiBold);
    headerFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.1);
    header->addWidget(plainLabel(QStringLiteral("ЗАПИСИ"), headerFont, Theme::textSecondary()));
    header->addStretch(1);
    auto* rescan = new RescanButton;
    rescan->clicked = [this] { this->rescan(); };
    rescan_ = rescan;
    header->addWidget(rescan);
    column->addLayout(header);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    // A transparent viewport and content let the panel's colour show through.
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    list_ = new QVBoxLayout(content);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(6);
    // The trailing stretch keeps rows packed at the top; showRows inserts rows ahead of it.
    list_->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(scroll, 1);

    links_.follow(&session_, &EditSession::recordingsChanged, [this] { showRows(); });
    links_.follow(&session_, &EditSession::currentChanged, [this] { showOpen(); });
}

void LibraryPanel::rescan() { session_.setRecordings(RecordingItem::scan(session_.recordingsRoot())); }

std::vector<RecordingRow*> LibraryPanel::rows() const {
    std::vector<RecordingRow*> rows;
    for (int i = 0; i < list_->count(); ++i) {
        // The stretch item has no widget, so the cast yields null and the stretch is skipped.
        if (auto* row = qobject_cast<RecordingRow*>(list_->itemAt(i)->widget())) rows.push_back(row);
    }
    return rows;
}

void LibraryPanel::showRows() {
    // Deleting a widget also takes it out of its layout, leaving only the stretch.
    for (RecordingRow* row : rows()) delete row;
    int at = 0;
    for (const RecordingItem& item : session_.recordings()) {
        auto* row = new RecordingRow(item);
        // The item by value: the session's list may be replaced before the click.
        connect(row, &RecordingRow::clicked, this, [this, item] { session_.open(item); });
        // Counting from 0 keeps the session's order, and every row lands before the stretch.
        list_->insertWidget(at++, row);
        // Rows added to a library already on screen are not shown by the layout on their own.
        row->show();
    }
    // New rows start closed, so the highlight of the open recording is applied again.
    showOpen();
}

void LibraryPanel::showOpen() {
    const auto& current = session_.current();
    // Matches rows to the current recording by folder; with no recording open, every row is
    // cleared.
    for (RecordingRow* row : rows()) row->setOpen(current && current->folder == row->item().folder);
}

}  // namespace qev
