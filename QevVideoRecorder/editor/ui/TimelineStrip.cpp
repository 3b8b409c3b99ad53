/*
 * Draws the source timeline as a bar and turns presses and left-button drags on it into seeks, and
 * provides the line where the caption under the playhead can be retyped. The strip maps time to x
 * linearly over span() inside bar(), which is inset by kOverhang; timeAt clamps and xAt does not.
 * CaptionLineBar looks up the caption group under the playhead each time it needs it and keys a
 * typed draft to that group's start time. typed() records the draft, showGroup() keeps showing it
 * while the playhead is in that group, and commit() hands it to the session only when Return is
 * pressed within the same group.
 */
#include "TimelineStrip.h"
#include "EditorControls.h"

#include "ui/kit/ValueFormat.h"
#include "TranscriptPane.h"
#include "editor/core/EditSession.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace qev {

// --- TimelineStrip -------------------------------------------------------------------------

TimelineStrip::TimelineStrip(EditSession& session, QWidget* parent) : QWidget(parent), session_(session) {
    // Tall enough for the bar plus the overhang above it.
    setFixedHeight(kHeight + kOverhang);
    setMinimumWidth(40);
    setCursor(Qt::PointingHandCursor);
    // Cuts and titles come from the project and the playhead from the clock, so a change to either
    // repaints.
    links_.follow(&session_, &EditSession::projectChanged, [this] { update(); });
    links_.follow(&session_.clock(), &EditClock::currentTimeChanged, [this] { update(); });
}

double TimelineStrip::span() const {
    const double duration = session_.project().duration;
    // A broken duration (NaN) is drawn like an empty one.
    return duration > 0.001 ? duration : 0.001;
}

// The bar starts kOverhang px down and stops kOverhang px short of the right edge; a widget
// narrower than that gives a zero-width bar.
QRectF TimelineStrip::bar() const { return QRectF(0, kOverhang, std::max(0, width() - kOverhang), kHeight); }

double TimelineStrip::timeAt(qreal x) const {
    const qreal w = bar().width();
    // A 200 px bar over a 60 s project maps x 50 to 15 s; an x below 0 or past the bar gives 0 or
    // 60 s, and a zero-width bar gives 0.
    const double f = w > 0 ? std::clamp(double(x / w), 0.0, 1.0) : 0.0;
    return f * span();
}

// Not clamped; the playhead is clamped before it is drawn.
qreal TimelineStrip::xAt(double t) const { return t * bar().width() / span(); }

void TimelineStrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF area = bar();
    const qreal w = area.width(), h = area.height(), top = area.top();
    const double d = span();
    painter.fillPath(continuousRoundedRect(area, 4), Theme::withOpacity(Theme::accent(), 0.35));
    const EditProject& project = session_.project();
    for (const Cut& cut : project.cuts) {
        QColor fill = Theme::white(0.18);
        if (cut.reason == Cut::Reason::pause) fill = Theme::withOpacity(Theme::warning(), 0.5);
        if (cut.reason == Cut::Reason::filler) fill = Theme::withOpacity(Theme::record(), 0.5);
        // Cuts are coloured by reason (pause, filler, any other) and drawn at least 2 px wide so
        // the shortest stay visible.
        const qreal width = std::max<qreal>(w * (cut.end - cut.start) / d, 2);
        painter.fillPath(continuousRoundedRect(QRectF(xAt(cut.start), top, width, h), 2), fill);
    }
    for (const TitleClip& title : project.titles) {
        const qreal width = std::max<qreal>(w * (title.end - title.start) / d, 2);
        // Centred on the bar's top edge, in the overhang above it.
        painter.fillPath(continuousRoundedRect(QRectF(xAt(title.start), top + h / 2 - 11 - 2, width, 4), 2),
                         Theme::white(0.7));
    }
    const double now = session_.clock().currentTime();
    // A NaN or infinite time draws the playhead at 0; any other time is clamped to the strip's
    // span.
    const qreal x = xAt(std::isfinite(now) ? std::clamp(now, 0.0, d) : 0.0);
    // At the very end the playhead stands just right of the bar, in the overhang.
    painter.fillRect(QRectF(x, top, 2, h), Qt::white);
}

void TimelineStrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // A press seeks straight to the time under the pointer.
    session_.seek(timeAt(event->position().x()));
}

void TimelineStrip::mouseMoveEvent(QMouseEvent* event) {
    // A move seeks only while the left button is held, so hovering does nothing.
    if (!(event->buttons() & Qt::LeftButton)) return;
    session_.seek(timeAt(event->position().x()));
}

// --- CaptionLineBar ------------------------------------------------------------------------

CaptionLineBar::CaptionLineBar(EditSession& session, QWidget* parent) : QWidget(parent), session_(session) {
    setFixedHeight(38);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(10);
    row->addWidget(plainLabel(QStringLiteral("На экране"), uiFont(11, QFont::DemiBold), Theme::textSecondary()));
    field_ = new QLineEdit;
    field_->setObjectName(QStringLiteral("captionLine"));
    field_->setFrame(false);
    field_->setFont(uiFont(14, QFont::Medium));
    QPalette palette = field_->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, Theme::textPrimary());
    palette.setColor(QPalette::PlaceholderText, Theme::textSecondary());
    field_->setPalette(palette);
    row->addWidget(field_, 1);
    times_ = plainLabel(QString(), monospaceFont(11), Theme::textSecondary());
    row->addWidget(times_);

    // textEdited fires only for the user's typing, not for setText in showGroup, so refilling the
    // field never records a draft.
    connect(field_, &QLineEdit::textEdited, this, &CaptionLineBar::typed);
    connect(field_, &QLineEdit::returnPressed, this, &CaptionLineBar::commit);
    links_.follow(&session_.clock(), &EditClock::currentTimeChanged, [this] { showGroup(); });
    // The screens are asked for each time, not held: the session then brings them up to date
    // in place after a caption text change instead of making all of them again.
    links_.follow(&session_, &EditSession::projectChanged, [this] { showGroup(); });
}

void CaptionLineBar::showGroup() {
    const auto groups = session_.sharedCaptionGroups();
    const CaptionGroup* group = captionGroupAt(*groups, session_.clock().currentTime());
    QString text;
    if (group) {
        // The draft stays on screen while the playhead is in the group it was typed for, so
        // leaving and coming back keeps the typing; groups are matched by their start time.
        if (editingGroupStart_ && *editingGroupStart_ == group->start()) {
            text = draft_;
        } else {
            QStringList words;
            for (const Word& word : group->words) words << QString::fromStdString(word.text);
            text = words.join(QLatin1Char(' '));
        }
    }
    // With no group under the playhead the field is disabled and shows a placeholder instead of
    // text.
    field_->setEnabled(group != nullptr);
    field_->setPlaceholderText(group ? QString() : QStringLiteral("— (нет субтитра в этот момент)"));
    // Rewriting the same text would throw away the cursor while the user types.
    if (field_->text() != text) field_->setText(text);
    times_->setVisible(group != nullptr);
    if (group) {
        // From the first word's start to the last word's end, one decimal each: words starting at
        // 12.34 and ending at 15.06 show 12.3–15.1.
        const double start = group->words.empty() ? 0 : group->words.front().start;
        const double end = group->words.empty() ? 0 : group->words.back().end;
        times_->setText(printfText("%.1f–%.1f с", start, end));
    }
}

void CaptionLineBar::typed(const QString& text) {
    const auto groups = session_.sharedCaptionGroups();
    const CaptionGroup* group = captionGroupAt(*groups, session_.clock().currentTime());
    // Typing with no group under the playhead records neither the text nor a target.
    if (!group) return;
    draft_ = text;
    // Typing in another group replaces both the draft and its target, so only one draft exists at
    // a time.
    editingGroupStart_ = group->start();
}

void CaptionLineBar::commit() {
    const auto groups = session_.sharedCaptionGroups();
    const CaptionGroup* group = captionGroupAt(*groups, session_.clock().currentTime());
    // Return applies only while the playhead is still in the group the draft was typed for;
    // otherwise the target is dropped and the field goes back to the group's words.
    const bool applies = group && editingGroupStart_ && *editingGroupStart_ == group->start();
    // Cleared before the change, so the refreshed field shows the group's words rather than the
    // draft.
    editingGroupStart_.reset();
    if (applies) {
        const CaptionGroup target = *group;  // the groups are rebuilt by the change itself
        session_.replaceText(target, draft_.toStdString());
    }
    showGroup();
}

void CaptionLineBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintCard(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

}  // namespace qev
