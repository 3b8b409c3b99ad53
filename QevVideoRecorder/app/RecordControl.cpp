/*
 * Draws the record button as a capsule: a red dot, a ring that grows and fades in a loop while
 * recording, and a label with the elapsed time. The label's measured width sets the pill's size,
 * so a change of state or of the shown time calls updateGeometry(). RecordControl holds one pill
 * and turns its clicks into a start or a stop request, chosen by the pill's current state.
 */
#include "RecordControl.h"

#include "ui/kit/TabularText.h"
#include "ui/kit/Theme.h"
#include "ui/kit/ValueFormat.h"

#include <QBoxLayout>
#include <QEasingCurve>
#include <QFontMetricsF>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

namespace qev {

namespace {
constexpr int kPillHeight = 34;
// As the toolbar's buttons: narrower than a roomy capsule, so the whole toolbar and its
// title fit the stage at the window's default width.
constexpr int kPillPadding = 10;
constexpr int kPillSpacing = 8;
constexpr int kIndicator = 18;
}  // namespace

RecordPill::RecordPill(QWidget* parent) : QAbstractButton(parent) {
    setFont(uiFont(13, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
    setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    pulse_ = new QVariantAnimation(this);
    pulse_->setStartValue(0.0);
    pulse_->setEndValue(1.0);
    pulse_->setDuration(1200);
    // The standard ease-out: a cubic Bézier through (0, 0), (0.58, 1).
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    pulse_->setEasingCurve(easeOut);
    // A loop count of -1 repeats without end. Each loop moves phase_ from 0 to 1 over 1200 ms and
    // repaints.
    pulse_->setLoopCount(-1);
    connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        phase_ = v.toReal();
        update();
    });
    // Not recording yet, so this only sets the phase to 0 and the animation stays stopped.
    restartPulse();
}

void RecordPill::setRecordingState(bool isRecording, bool isPaused) {
    const bool recordingChanged = isRecording != recording_;
    if (!recordingChanged && isPaused == paused_) return;
    recording_ = isRecording;
    paused_ = isPaused;
    // Only a change of recording restarts the ring. Pausing or resuming keeps it running and
    // changes just the label.
    if (recordingChanged) restartPulse();
    updateGeometry();
    update();
}

void RecordPill::setElapsed(double seconds) {
    if (seconds == elapsed_) return;
    // Times that format to the same text cause neither relayout nor repaint. While not recording
    // the label shows no time, so the value is only stored.
    const bool shown = recording_ && formatElapsed(seconds) != formatElapsed(elapsed_);
    elapsed_ = seconds;
    if (shown) {
        updateGeometry();
        update();
    }
}

QString RecordPill::labelText() const {
    if (!recording_) return QStringLiteral("Записывать");
    return (paused_ ? QStringLiteral("Пауза · ") : QStringLiteral("Стоп · ")) + formatElapsed(elapsed_);
}

std::optional<qreal> RecordPill::ringPhase() const {
    if (!recording_) return std::nullopt;
    return phase_;
}

void RecordPill::restartPulse() {
    pulse_->stop();
    phase_ = 0;
    // With animations off the ring is still drawn while recording, held at phase 0: small and at
    // its fullest opacity.
    if (recording_ && Animations::enabled()) pulse_->start();
    update();
}

QSize RecordPill::sizeHint() const {
    // 10·2 + 18 + 8 = 46 px around the text. A label 80 px wide gives a pill 126 px wide and 34 px
    // high.
    const qreal width = kPillPadding * 2 + kIndicator + kPillSpacing + tabularTextWidth(font(), labelText());
    return {int(std::ceil(width)), kPillHeight};
}

// Presses in the rectangle's corners, outside the rounded capsule, do not count as clicks.
bool RecordPill::hitButton(const QPoint& pos) const { return capsulePath(QRectF(rect())).contains(QPointF(pos)); }

void RecordPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    paintCapsule(painter, rect(), recording_ ? Theme::withOpacity(Theme::record(), 0.9) : Theme::white(0.1),
                 recording_ ? Theme::record() : Theme::white(0.12));

    const QString text = labelText();
    const qreal contentWidth = kIndicator + kPillSpacing + tabularTextWidth(font(), text);
    const qreal x = (width() - contentWidth) / 2;
    const QPointF centre(x + kIndicator / 2.0, height() / 2.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::record());
    painter.drawEllipse(centre, 5, 5);
    if (auto phase = ringPhase()) {
        // Over one loop the scale goes from 0.8 to 1.2: a radius of 7.2 to 10.8 px, a pen of 1.6
        // to 2.4 px, and an opacity of 0.6 down to 0.
        const qreal scale = 0.8 + 0.4 * *phase;
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Theme::withOpacity(Theme::record(), 0.6 * (1.0 - *phase)), 2 * scale));
        // The 18 px circle is stroked on its outline, half the line outside the frame.
        const qreal r = kIndicator / 2.0 * scale;
        painter.drawEllipse(centre, r, r);
    }
    painter.setPen(QColor(Qt::white));
    const QFontMetricsF metrics(font());
    // Centres the font's line height in the pill and places the baseline one ascent below its top.
    const qreal baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    drawTabularText(painter, QPointF(x + kIndicator + kPillSpacing, baseline), font(), text);
}

// ---------------------------------------------------------------- RecordControl

RecordControl::RecordControl(QWidget* parent) : QWidget(parent), pill_(new RecordPill(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pill_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The click does not change the pill itself. The new state arrives only when the studio calls
    // setRecordingState().
    connect(pill_, &QAbstractButton::clicked, this, [this] {
        if (pill_->isRecording())
            emit stopRecordingRequested();
        else
            emit startRecordingRequested();
    });
}

void RecordControl::setRecordingState(bool isRecording, bool isPaused) {
    pill_->setRecordingState(isRecording, isPaused);
}

void RecordControl::setElapsed(double seconds) { pill_->setElapsed(seconds); }

}  // namespace qev
