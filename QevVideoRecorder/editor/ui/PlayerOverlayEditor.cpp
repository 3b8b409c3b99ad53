/*
 * Draws outlines over the preview picture for the caption block and each title shown now, and
 * turns left-button drags on them into edits of the session's project. boxes() is the one source
 * of box geometry: painting, hit-testing on a press and the check that a running drag's target is
 * still shown all build it afresh from the project and the clock, so no box position is cached. A
 * press only records a Drag. The first move past a small threshold marks it started, the switch in
 * mouseMoveEvent then takes the start value from the project once, and each later move sets the
 * value to that start plus the whole pointer travel. A release, a vanished box or a deleted title
 * clears the drag and its start values together through endDrag().
 */
#include "PlayerOverlayEditor.h"

#include "editor/core/EditSession.h"
#include "editor/media/TextDrawing.h"
#include "ui/kit/Theme.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace qev {

// The box is W*maxWidth wide and as tall as 1.6 (word-by-word grouping) or 2.6 (any other
// grouping) times the font size scaled from 1080 p to the picture, centred across and at
// `position` of the height: a 960×540 picture with maxWidth 0.8, fontSize 48 and word grouping
// gives 768 × 38.4 px (1.6 × 0.5 × 48).
QRectF captionBoxRect(const CaptionStyle& style, const QRectF& video) {
    const double W = video.width(), H = video.height();
    const double f = style.grouping == CaptionStyle::Grouping::word ? 1.6 : 2.6;
    const double width = W * style.maxWidth;
    const double height = f * (H / 1080.0) * style.fontSize;
    const QPointF centre(video.x() + W / 2, video.y() + H * style.position);
    return {centre.x() - width / 2, centre.y() - height / 2, width, height};
}

QRectF titleBoxRect(const TitleClip& clip, const QRectF& video) {
    const double W = video.width(), H = video.height();
    const QPointF at(video.x() + W * clip.position.x, video.y() + H * clip.position.y);
    // Where the text is really drawn at this size, so the box holds every glyph.
    const QRectF drawn = TextImages(video.size()).titleTextBounds(clip);
    // The bounds are relative to the title's anchor point, so they are shifted onto it.
    if (!drawn.isEmpty()) return drawn.translated(at);
    // Nothing drawn (no text): a box of the text's height to hold on to.
    const double h = H * clip.fontSize;
    // fontSize is a fraction of the picture height, and the width guesses 0.62 h per character, at
    // least one character and one h, at most the picture width: H 540, fontSize 0.05 and two
    // characters give h 27, width max(27, 33.48) = 33.48, height 32.4.
    const double n = std::max<qsizetype>(1, QString::fromStdString(clip.text).size());
    const double width = std::min(std::max(h, 0.62 * h * n), W);
    const double height = 1.2 * h;
    const QPointF centre(video.x() + W * clip.position.x, video.y() + H * clip.position.y);
    return {centre.x() - width / 2, centre.y() - height / 2, width, height};
}

PlayerOverlayEditor::PlayerOverlayEditor(EditSession& session, QWidget* parent) : QWidget(parent), session_(session) {
    setAttribute(Qt::WA_TranslucentBackground);
    // Ignores the pointer until setVideoRect gives it a picture wider than 10 px.
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    // The boxes depend on the project and, for titles, on the playhead, so either change repaints
    // and may end a running drag.
    links_.request(&session_, &EditSession::projectChanged, [this] { refresh(); });
    links_.request(&session_.clock(), &EditClock::currentTimeChanged, [this] { refresh(); });
}

void PlayerOverlayEditor::setVideoRect(const QRectF& rect) {
    video_ = rect;
    // A picture too small to hold a box leaves the pointer to the view below.
    setAttribute(Qt::WA_TransparentForMouseEvents, !(rect.width() > 10));
    // A pointer-transparent overlay shows its boxes unhovered.
    if (!(rect.width() > 10)) hovering_ = false;
    refresh();
}

std::vector<PlayerOverlayEditor::Box> PlayerOverlayEditor::boxes() const {
    std::vector<Box> out;
    const EditProject& project = session_.project();
    // No caption box while captions are off or there is no word to show.
    if (project.captionsEnabled && !project.words.empty())
        out.push_back({QStringLiteral("Субтитры"), captionBoxRect(project.captions, video_), std::nullopt});
    const double now = session_.clock().currentTime();
    for (const TitleClip& clip : project.titles) {
        // Half-open range: at exactly its end time a title is gone, so one ending and another
        // starting at the same moment do not both show.
        if (clip.start <= now && now < clip.end)
            out.push_back({QString::fromStdString(clip.text), titleBoxRect(clip, video_), clip.id});
    }
    return out;
}

QRectF PlayerOverlayEditor::handleRect(const QRectF& box) {
    // A 12 px square whose top-left lies 8 px in from the box's bottom-right corner, so it stands
    // 4 px out past the corner: a box ending at (100, 50) gets a handle over 92–104 × 42–54.
    return {box.right() - 12 + 4, box.bottom() - 12 + 4, 12, 12};
}

bool PlayerOverlayEditor::targetShown(const Drag& drag) const {
    // A caption drag carries no title and so matches the caption box, whose title is also empty.
    for (const Box& box : boxes())
        if (box.title == drag.title) return true;
    return false;
}

void PlayerOverlayEditor::refresh() {
    // A drag whose box has gone (the playhead left the title, captions went off) ends here: its
    // start values must not be met by the next drag.
    if (drag_ && !targetShown(*drag_)) endDrag();
    update();
}

void PlayerOverlayEditor::endDrag() {
    drag_.reset();
    dragStartPos_.reset();
    dragStartSize_.reset();
}

void PlayerOverlayEditor::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QFont labelFont = uiFont(10, QFont::DemiBold);
    const QFontMetricsF metrics(labelFont);
    for (const Box& box : boxes()) {
        painter.fillRect(box.rect, QColor(255, 255, 255, 0));
        // Outlines stay faint until the pointer is over the overlay, then turn nearly opaque, and
        // only then are the name pills drawn.
        painter.setPen(QPen(Theme::withOpacity(Theme::accent(), hovering_ ? 0.9 : 0.35), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(continuousRoundedRect(box.rect, 6));
        if (hovering_) {
            const QString text = box.label;
            // The name pill sits 20 px above the box, as wide as the label plus 6 px each side.
            const QRectF pill(box.rect.left(), box.rect.top() - 20, metrics.horizontalAdvance(text) + 12, 16);
            painter.fillPath(capsulePath(pill), Theme::accent());
            painter.setFont(labelFont);
            painter.setPen(Qt::black);
            painter.drawText(pill, Qt::AlignCenter, text);
        }
        if (box.title) {
            // Only titles get a handle; it is half transparent until hovered, and the opacity is
            // put back for the next box.
            painter.setOpacity(hovering_ ? 1.0 : 0.5);
            painter.setPen(QPen(Theme::black(0.6), 1));
            painter.setBrush(Theme::accent());
            painter.drawEllipse(handleRect(box.rect));
            painter.setOpacity(1.0);
        }
    }
}

void PlayerOverlayEditor::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    hovering_ = true;
    update();
}

void PlayerOverlayEditor::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    hovering_ = false;
    update();
}

void PlayerOverlayEditor::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPointF at = event->position();
    const auto shown = boxes();
    // Front to back: the last drawn box takes the press; a title's handle before its box.
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        if (it->title && handleRect(it->rect).contains(at)) {
            // Only records where the press was; nothing changes until a move passes the threshold.
            drag_ = Drag{Kind::resize, it->title, at};
            return;
        }
        if (it->rect.contains(at)) {
            drag_ = Drag{it->title ? Kind::move : Kind::caption, it->title, at};
            return;
        }
    }
}

void PlayerOverlayEditor::mouseMoveEvent(QMouseEvent* event) {
    if (!drag_) return;
    const QPointF translation = event->position() - drag_->pressAt;
    const double W = video_.width(), H = video_.height();
    if (!drag_->started) {
        // A resize begins after 1 px of pointer travel, a move or caption drag after 2 px,
        // measured in a straight line.
        const double minimum = drag_->kind == Kind::resize ? 1 : 2;
        if (std::hypot(translation.x(), translation.y()) < minimum) return;
        drag_->started = true;
        // Every drag starts from the value its own box shows now.
        dragStartPos_.reset();
        dragStartSize_.reset();
    }
    // A picture with no size would divide by zero below, so this move changes nothing.
    if (!(W > 0) || !(H > 0)) return;
    const EditProject& project = session_.project();
    const TitleClip* clip = nullptr;
    // The title is looked up by id in the current project, as the list may have changed since the
    // press; if it was deleted the drag ends.
    if (drag_->title) {
        for (const TitleClip& c : project.titles)
            if (c.id == *drag_->title) clip = &c;
        if (!clip) {
            endDrag();
            return;
        }
    }
    switch (drag_->kind) {
    case Kind::caption: {
        // Captions only move up and down; the 0.5 held as x is not used.
        if (!dragStartPos_) dragStartPos_ = NormPoint{0.5, project.captions.position};
        EditProject changed = project;
        // The whole travel since the press is added to the start value, not the last step: from
        // 0.85 in a 540 px high picture, 54 px up gives 0.85 − 0.1 = 0.75, kept within 0.08–0.95.
        changed.captions.position = std::clamp(dragStartPos_->y + translation.y() / H, 0.08, 0.95);
        session_.setProject(changed);
        break;
    }
    case Kind::move: {
        if (!dragStartPos_) dragStartPos_ = clip->position;
        // Travel is normalised per axis: 96 px right in a 960 px wide picture adds 0.1 to x.
        session_.moveTitle(*drag_->title,
                           NormPoint{dragStartPos_->x + translation.x() / W, dragStartPos_->y + translation.y() / H});
        break;
    }
    case Kind::resize: {
        if (!dragStartSize_) dragStartSize_ = clip->fontSize;
        // Dragging the handle down grows the title by the travel over the picture height: 27 px
        // down in a 540 px picture turns 0.05 into 0.1; dragging up shrinks it.
        session_.resizeTitle(*drag_->title, *dragStartSize_ + translation.y() / H);
        break;
    }
    }
}

void PlayerOverlayEditor::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing another button leaves a left-button drag running.
    if (event->button() != Qt::LeftButton) return;
    endDrag();
}

}  // namespace qev
