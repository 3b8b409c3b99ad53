/*
 * Builds the track row: six fixed-size chips, each painting a status dot, an icon and a track file
 * name. The chips sit in a scroll area with hidden bars, followed by a warning line about guests'
 * files and a button for the last folder. Chip colours come from two flags set together by
 * `setState`. The folder button's warning look is the OR of two flags set by different calls:
 * `stoppedOnError_` from setLastFolder and `filesMissing_` from setMissingGuestFiles. Each call
 * recomputes the button's flag while keeping the other call's part.
 */
#include "TrackStrip.h"

#include "ui/kit/ElidedLabel.h"
#include "ui/kit/Icons.h"
#include "ui/kit/Theme.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <cmath>

namespace qev {

namespace {

// Also fixes the scroll area's and the whole strip's height, so every chip is exactly this tall.
constexpr int kChipHeight = 28;
// Tighter than a roomy capsule so the six file names and the last folder's name fit beside
// each other in the stage at the window's default width.
constexpr int kChipPadding = 8;
// The gap between the dot, the icon and the name inside one chip. kChipSpacing is the gap between
// chips.
constexpr int kChipItemSpacing = 4;
constexpr int kChipSpacing = 6;

// Used by both sizeHint and paintEvent so the measured name width matches the drawn one. The style
// hint lets the font fall back to another monospace face when the family is missing.
QFont chipNameFont() {
    QFont font = uiFont(11, QFont::Medium);
    font.setFamily(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    return font;
}

struct TrackLook {
    const char* icon;
    const char* help;
};

// Gives a track its icon name and its tooltip text, which is UTF-8. A value outside the enum gets
// empty strings.
TrackLook lookOf(RecordingSession::Track track) {
    using T = RecordingSession::Track;
    switch (track) {
    case T::camera: return {"video.fill", "Камера"};
    case T::screen: return {"macwindow", "Экран"};
    case T::program: return {"rectangle.on.rectangle", "Программа"};
    case T::microphone: return {"mic.fill", "Микрофон"};
    case T::systemAudio: return {"speaker.wave.2.fill", "Системный звук"};
    case T::callAudio: return {"person.wave.2.fill", "Звук гостей (эфир)"};
    }
    return {"", ""};
}

// The last recording's folder: a check mark and the folder's name, in the accent colour; a
// warning sign in the warning colour when the recording stopped on an error.
class FolderButton : public QAbstractButton {
public:
    // Set directly by TrackStrip, which then calls update() because the icon and colour change.
    bool stoppedOnError = false;
    QString iconName() const {
        return stoppedOnError ? QStringLiteral("exclamationmark.triangle.fill")
                              : QStringLiteral("checkmark.circle.fill");
    }
    QColor color() const { return stoppedOnError ? Theme::warning() : Theme::accent(); }

    explicit FolderButton(QWidget* parent) : QAbstractButton(parent) {
        setFont(uiFont(11, QFont::Medium));
        setFocusPolicy(Qt::NoFocus);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        // The width is the icon plus a 4-pixel gap plus the full name. paintEvent elides the name
        // in the middle when the button gets less.
        const qreal width = Icons::sizeForFont(11) + 4 + QFontMetricsF(font()).horizontalAdvance(text());
        return {int(std::ceil(width)), kChipHeight};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A pressed button draws in a darker shade (darker(120)) of its current colour.
        const QColor color = isDown() ? this->color().darker(120) : this->color();
        const qreal side = Icons::sizeForFont(11);
        Icons::paint(painter, iconName(), QRectF(0, (height() - side) / 2, side, side), color);
        const QFontMetricsF metrics(font());
        painter.setFont(font());
        painter.setPen(color);
        // A folder name from the file system is shown as it is, on one line.
        painter.drawText(QPointF(side + 4, (height() - metrics.height()) / 2 + metrics.ascent()),
                         metrics.elidedText(text(), Qt::ElideMiddle, width() - side - 4));
    }
};

}  // namespace

// ---------------------------------------------------------------- chip

TrackChip::TrackChip(Track track, QWidget* parent) : QWidget(parent), track_(track) {
    setToolTip(helpText());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Stores both flags and repaints. The size does not depend on them, so no geometry update is
// needed.
void TrackChip::setState(bool planned, bool recording) {
    planned_ = planned;
    recording_ = recording;
    update();
}

// Unplanned gives a faint white dot. Planned gives the record colour while recording and the
// accent colour otherwise.
QColor TrackChip::dotColor() const {
    if (!planned_) return Theme::white(0.15);
    return recording_ ? Theme::record() : Theme::accent();
}

QColor TrackChip::foreground() const {
    // An unplanned chip's text and icon use the secondary text colour at 60% of that colour's own
    // opacity.
    return planned_ ? Theme::textPrimary()
                    : Theme::withOpacity(Theme::textSecondary(), Theme::textSecondary().alphaF() * 0.6);
}

QColor TrackChip::fill() const { return Theme::white(planned_ ? 0.07 : 0.03); }

QColor TrackChip::outline() const { return Theme::white(planned_ ? 0.1 : 0.04); }

QString TrackChip::fileName() const { return QString::fromLatin1(RecordingSession::rawValue(track_)); }

QString TrackChip::iconName() const { return QString::fromLatin1(lookOf(track_).icon); }

QString TrackChip::helpText() const { return QString::fromUtf8(lookOf(track_).help); }

// The same parts in the same order as paintEvent advances `x`: padding 8, dot 6, gap 4, icon, gap
// 4, name, padding 8. That is 30 plus the icon and the name.
QSize TrackChip::sizeHint() const {
    const qreal width = kChipPadding + 6 + kChipItemSpacing + Icons::sizeForFont(11) + kChipItemSpacing +
                        QFontMetricsF(chipNameFont()).horizontalAdvance(fileName()) + kChipPadding;
    return {int(std::ceil(width)), kChipHeight};
}

void TrackChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the 1-pixel outline inside the widget, aligned to pixel edges.
    fillAndStroke(painter, capsulePath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5)), fill(), outline());
    qreal x = kChipPadding;
    painter.setPen(Qt::NoPen);
    painter.setBrush(dotColor());
    // The 6-pixel dot is centred: (28 − 6) / 2 = 11.
    painter.drawEllipse(QRectF(x, (height() - 6) / 2.0, 6, 6));
    x += 6 + kChipItemSpacing;
    const qreal side = Icons::sizeForFont(11);
    Icons::paint(painter, iconName(), QRectF(x, (height() - side) / 2, side, side), foreground());
    x += side + kChipItemSpacing;
    const QFontMetricsF metrics(chipNameFont());
    painter.setFont(chipNameFont());
    painter.setPen(foreground());
    painter.drawText(QPointF(x, (height() - metrics.height()) / 2 + metrics.ascent()), fileName());
}

// ---------------------------------------------------------------- strip

TrackStrip::TrackStrip(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    auto* chips = new QWidget;
    auto* chipRow = new QHBoxLayout(chips);
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->setSpacing(kChipSpacing);
    for (Track track : RecordingSession::allTracks) {
        auto* chip = new TrackChip(track, chips);
        // Each chip is stored at its track's enum value, which is the index chip() reads back, so
        // the six tracks fill the six slots.
        chips_[size_t(track)] = chip;
        chipRow->addWidget(chip, 0, Qt::AlignVCenter);
    }
    // Keeps the chips packed to the left when the viewport is wider than they need.
    chipRow->addStretch(1);
    chips->setAutoFillBackground(false);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The chips widget stretches to the viewport width. Its minimum width, set below, is the
    // natural width of all chips, so a narrower viewport leaves it wider than the view and it
    // scrolls instead of squeezing the fixed-size chips.
    scroll_->setWidgetResizable(true);
    scroll_->setWidget(chips);
    scroll_->setFixedHeight(kChipHeight);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setAutoFillBackground(false);
    // Together with autofill turned off on the area, its viewport and the chips, this lets the
    // stage's background show through.
    scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    // Measured after every chip is added, so it covers the whole row.
    chips->setMinimumWidth(chips->sizeHint().width());
    scroll_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Lets the strip shrink below the chips' width. The overflow is then scrolled, not pushed out.
    scroll_->setMinimumWidth(0);
    row->addWidget(scroll_, 1);

    missing_ = new ElidedLabel(QString(), uiFont(11, QFont::Medium), Theme::warning(), this);
    missing_->setVisible(false);
    row->addWidget(missing_, 0, Qt::AlignVCenter);

    folder_ = new FolderButton(this);
    folder_->setVisible(false);
    row->addWidget(folder_, 0, Qt::AlignVCenter);
    // A click is passed on as the strip's own signal. The strip does not open the folder itself.
    connect(folder_, &QAbstractButton::clicked, this, &TrackStrip::revealRequested);

    setFixedHeight(kChipHeight);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setMinimumWidth(0);
}

void TrackStrip::setState(const std::set<Track>& planned, bool recording) {
    // Every chip gets the same recording flag, while planned depends on the track being in the
    // set. An empty set dims all six.
    for (Track track : RecordingSession::allTracks) chip(track)->setState(planned.count(track) > 0, recording);
}

// Only `guests` affects the folder's warning sign. `nothing` only adds text. With both, the two
// sentences are joined by ". ". The tooltip escapes HTML and keeps the text on one line. Empty
// text hides the line.
void TrackStrip::setMissingGuestFiles(const QStringList& guests, size_t more, const QStringList& nothing) {
    filesMissing_ = !guests.isEmpty();
    static_cast<FolderButton*>(folder_)->stoppedOnError = stoppedOnError_ || filesMissing_;
    folder_->update();
    QStringList lines;
    if (filesMissing_) lines << missingGuestFilesText(guests, more);
    if (!nothing.isEmpty()) lines << recordedNothingText(nothing);
    const QString text = lines.join(QStringLiteral(". "));
    missing_->setText(text);
    missing_->setToolTip(
        text.isEmpty() ? QString() : QStringLiteral("<p style='white-space:pre'>%1</p>").arg(text.toHtmlEscaped()));
    missing_->setVisible(!text.isEmpty());
}

// For example, guests {A, B} with `more` 3 give "A, B и ещё 3" and the plural sentence. The
// singular sentence is used only for exactly one name and nothing counted past it.
QString TrackStrip::missingGuestFilesText(const QStringList& guests, size_t more) {
    QString names = guests.join(QStringLiteral(", "));
    // Past the names a call keeps, the rest are counted.
    if (more > 0) names += QStringLiteral(" и ещё %1").arg(qulonglong(more));
    if (guests.size() == 1 && more == 0)
        return QStringLiteral("Файлы гостя %1 не пришли — они остались на его компьютере").arg(names);
    return QStringLiteral("Файлы гостей %1 не пришли — они остались на их компьютерах").arg(names);
}

QString TrackStrip::recordedNothingText(const QStringList& guests) {
    const QString names = guests.join(QStringLiteral(", "));
    // Singular for exactly one name, plural otherwise.
    if (guests.size() == 1) return QStringLiteral("Гость %1 ничего не записал — он не вёл эту запись").arg(names);
    return QStringLiteral("Гости %1 ничего не записали — они не вели эту запись").arg(names);
}

// The flag is stored before the button is repainted so a later setMissingGuestFiles can combine it
// again. updateGeometry is needed because the new text changes the button's width hint.
void TrackStrip::setLastFolder(std::optional<QString> name, bool stoppedOnError) {
    stoppedOnError_ = stoppedOnError;
    static_cast<FolderButton*>(folder_)->stoppedOnError = stoppedOnError || filesMissing_;
    folder_->update();
    folder_->setText(name.value_or(QString()));
    folder_->setToolTip(name ? QStringLiteral("<p style='white-space:pre'>%1</p>").arg(name->toHtmlEscaped())
                             : QString());
    folder_->setVisible(name.has_value());
    folder_->updateGeometry();
}

// Reads the button's current flag, so the result reflects both the stop error and missing guest
// files.
QString TrackStrip::folderIconName() const { return static_cast<const FolderButton*>(folder_)->iconName(); }

QColor TrackStrip::folderColor() const { return static_cast<const FolderButton*>(folder_)->color(); }

}  // namespace qev
