/*
 * Builds the editor's player column: the fitted preview picture, the play button, the time and
 * edit notes under it, and the overlay editor placed over the picture. TransportBar, the timeline
 * strip and the caption bar each follow the session through their own Bindings, while VideoView
 * only shows what setFrame hands it. PlayerPane creates the parts in column order and keeps the
 * overlay's geometry in step with the picture widget. The picture is fitted by the frame's own
 * aspect, the overlay's video rect by the session's preview aspect, both through fittedVideoRect.
 */
#include "PlayerPane.h"

#include "EditorControls.h"
#include "FormatClock.h"
#include "PlayerOverlayEditor.h"
#include "TimelineStrip.h"
#include "editor/core/EditSession.h"
#include "ui/kit/Icons.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/Theme.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace qev {

// Fits by height first, then narrows to the width: aspect 16/9 in a 400×300 area gives w =
// min(533.3, 400) = 400 and h = 225, placed at (0, 37.5). A zero, negative, infinite or NaN
// aspect, or an empty area, returns the whole area.
QRectF fittedVideoRect(double aspect, QSizeF area) {
    const double W = area.width(), H = area.height();
    double w = W, h = H;
    if (aspect > 0 && std::isfinite(aspect) && W > 0 && H > 0) {
        w = std::min(aspect * H, W);
        h = w / aspect;
    }
    return {(W - w) / 2, (H - h) / 2, w, h};
}

QString editNoteText(double duration, double kept) {
    // A cut of 0.05 s or less, or a NaN one, gives no note: duration 90 and kept 75 give the kept
    // length 75 and the cut length 15, each through formatClock.
    const double cut = duration - kept;
    if (!(cut > 0.05)) return {};
    return QStringLiteral("после монтажа ") + formatClock(kept) + QStringLiteral(" · вырезано ") + formatClock(cut);
}

namespace {

// A short text on a tinted capsule.
class NotePill : public QWidget {
public:
    explicit NotePill(QString text, QWidget* parent = nullptr) : QWidget(parent), text_(std::move(text)) {
        // Sized once from the text in the same font paintEvent uses, plus 6 px each side, so the
        // text fits the capsule.
        const QFontMetricsF metrics(font());
        setFixedSize(int(std::ceil(metrics.horizontalAdvance(text_))) + 12, 18);
    }
    static QFont font() { return uiFont(10, QFont::Medium); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.fillPath(capsulePath(rect()), Theme::withOpacity(Theme::accent(), 0.15));
        painter.setFont(font());
        painter.setPen(Theme::accent());
        painter.drawText(rect(), Qt::AlignCenter, text_);
    }

private:
    QString text_;
};

}  // namespace

// --- VideoView -----------------------------------------------------------------------------

VideoView::VideoView(QWidget* parent) : QWidget(parent) { setMinimumSize(160, 90); }

void VideoView::setFrame(PixelBufferRef frame) {
    // Repaints at once; only the last frame set is ever shown.
    frame_ = std::move(frame);
    update();
}

void VideoView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Inset half a pixel so the 1 px border falls on whole pixels; the same path clips the picture
    // and the black bars to the rounded corners.
    const QPainterPath frameShape = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12);
    painter.setClipPath(frameShape);
    painter.fillRect(rect(), Qt::black);
    // Only BGRA frames with a positive size are drawn; any other frame, or none, leaves the black
    // fill.
    if (frame_ && frame_->format() == PixelFormat::BGRA && frame_->width() > 0 && frame_->height() > 0) {
        // B,G,R,A bytes are a little-endian 0xAARRGGBB word: Qt's premultiplied ARGB32. A view of
        // the buffer's own memory, valid while frame_ holds it.
        const QImage image(frame_->data(), frame_->width(), frame_->height(), frame_->bytesPerRow(),
                           QImage::Format_ARGB32_Premultiplied);
        // Fitted by the frame's own width over height, so the picture keeps its shape with bars
        // around it.
        const QRectF target = fittedVideoRect(double(frame_->width()) / frame_->height(), size());
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(target, image);
    }
    // The border is drawn unclipped, since the clip would cut away the half of its stroke lying
    // outside the path.
    painter.setClipping(false);
    painter.setPen(QPen(Theme::border(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(frameShape);
}

// --- PlayButton ----------------------------------------------------------------------------

PlayButton::PlayButton(QWidget* parent) : QWidget(parent) {
    setFixedSize(32, 32);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("Пробел"));
}

void PlayButton::setPlaying(bool playing) {
    // Repaints only on a real change.
    if (playing_ == playing) return;
    playing_ = playing;
    update();
}

void PlayButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::accent());
    painter.drawEllipse(QRectF(rect()));
    Icons::paint(painter, playing_ ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"),
                 QRectF(rect()).adjusted(9.5, 9.5, -9.5, -9.5), Qt::black, 1.3);
}

void PlayButton::mouseReleaseEvent(QMouseEvent* event) {
    // A release outside the button after pressing inside emits nothing, so dragging off cancels
    // the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

// --- TransportBar --------------------------------------------------------------------------

TransportBar::TransportBar(EditSession& session, QWidget* parent) : QWidget(parent), session_(session) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    play_ = new PlayButton;
    row->addWidget(play_);
    time_ = plainLabel(QString(), monospaceFont(12, QFont::Medium), Theme::textPrimary());
    row->addWidget(time_);
    note_ = new NotePill(QStringLiteral("превью с титрами"));
    row->addWidget(note_);
    row->addStretch(1);
    edit_ = plainLabel(QString(), uiFont(11), Theme::textSecondary());
    row->addWidget(edit_);

    // The button only asks the session to toggle; its icon follows the clock's isPlayingChanged,
    // not the click.
    links_.request(play_, &PlayButton::clicked, [this] { session_.togglePlay(); });
    links_.follow(&session_.clock(), &EditClock::isPlayingChanged,
                  [this] { play_->setPlaying(session_.clock().isPlaying()); });
    links_.follow(&session_.clock(), &EditClock::currentTimeChanged, [this] { showTimes(); });
    // A project change can alter the duration in the time label as well as the edit note.
    links_.follow(&session_, &EditSession::projectChanged, [this] {
        showTimes();
        double kept = 0;
        // The kept length is the sum of the kept ranges' lengths; the note hides whenever
        // editNoteText returns empty.
        for (const SourceRange& range : session_.project().keptRanges()) kept += range.length();
        const QString note = editNoteText(session_.project().duration, kept);
        edit_->setText(note);
        edit_->setVisible(!note.isEmpty());
    });
    // The preview pill shows only while previewRendering() is true.
    links_.follow(&session_, &EditSession::previewRenderingChanged,
                  [this] { note_->setVisible(session_.previewRendering()); });
}

void TransportBar::showTimes() {
    // The playhead's time over the project's whole duration, not the length after cuts.
    time_->setText(formatClock(session_.clock().currentTime()) + QStringLiteral("  /  ") +
                   formatClock(session_.project().duration));
}

// --- PlayerPane ----------------------------------------------------------------------------

PlayerPane::PlayerPane(EditSession& session, QWidget* parent) : QWidget(parent), session_(session) {
    setMinimumHeight(240);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 14, 20, 10);
    column->setSpacing(10);
    video_ = new VideoView;
    column->addWidget(video_, 1);
    strip_ = new TimelineStrip(session);
    column->addWidget(strip_);
    transport_ = new TransportBar(session);
    column->addWidget(transport_);
    captions_ = new CaptionLineBar(session);
    column->addWidget(captions_);
    // The overlay editor lies over the picture and follows its size and the preview's shape.
    overlay_ = new PlayerOverlayEditor(session, video_);
    // The overlay is a child of the picture, so the pane watches the picture's resizes to resize
    // the overlay with it.
    video_->installEventFilter(this);
    links_.follow(&session_, &EditSession::previewAspectChanged, [this] { placeOverlay(); });
}

bool PlayerPane::eventFilter(QObject* watched, QEvent* event) {
    // Returns the base result, so the resize still reaches the picture.
    if (watched == video_ && event->type() == QEvent::Resize) placeOverlay();
    return QWidget::eventFilter(watched, event);
}

void PlayerPane::placeOverlay() {
    // The overlay covers the whole picture widget, while its video rect marks where a preview of
    // the session's aspect sits inside it, so the boxes line up with the picture.
    overlay_->setGeometry(video_->rect());
    overlay_->setVideoRect(fittedVideoRect(session_.previewAspect(), QSizeF(video_->size())));
}

}  // namespace qev
