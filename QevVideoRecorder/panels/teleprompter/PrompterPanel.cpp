/*
 * Paints the teleprompter. PrompterBarButton draws its icons by hand, and PrompterPanel lays the
 * script out in its own QTextDocument at the font size and scroller width from the settings. The
 * panel writes the laid-out height into the Prompter's contentHeight and draws the text shifted up
 * by the prompter's offset, under a reading line and a top fade, above a bar of buttons. Offset
 * changes repaint only the scroller; settings changes lay the text out again first.
 */
#include "PrompterPanel.h"

#include "PrompterGeometry.h"

#include "studio/Teleprompter.h"
#include "ui/kit/Icons.h"
#include "ui/kit/Theme.h"

#include <QAbstractTextDocumentLayout>
#include <QBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextCursor>
#include <QWheelEvent>

#include <cmath>

namespace qev {

PrompterBarButton::PrompterBarButton(const QString& icon, int iconPixels, qreal weight, const QColor& color,
                                     const QSize& frame, bool circle, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), iconPixels_(iconPixels), weight_(weight), color_(color), circle_(circle) {
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    // A default-constructed (invalid) frame gives a square just large enough for the icon.
    setFixedSize(frame.isValid() ? frame
                                 : QSize(int(std::ceil(Icons::sizeForFont(iconPixels))),
                                         int(std::ceil(Icons::sizeForFont(iconPixels)))));
}

void PrompterBarButton::setIconName(const QString& icon) {
    if (icon == icon_) return;
    icon_ = icon;
    update();
}

void PrompterBarButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (circle_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::accent());
        painter.drawEllipse(QRectF(rect()));
    }
    const qreal side = Icons::sizeForFont(iconPixels_);
    // While the button is held, the icon's alpha drops to 60 % of its own.
    const QColor color = isDown() ? Theme::withOpacity(color_, color_.alphaF() * 0.6) : color_;
    Icons::paint(painter, icon_, QRectF((width() - side) / 2, (height() - side) / 2, side, side), color, weight_);
}

bool PrompterBarButton::hitButton(const QPoint& pos) const {
    if (!circle_) return rect().contains(pos);
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    // On a 24×24 circle the centre is (12, 12). The corner point (0, 0) lies about 17 px away,
    // more than 12, so it misses even though it is inside the square.
    return std::hypot(d.x(), d.y()) <= width() / 2.0;
}

// Shown in place of an empty script.
QString PrompterPanel::emptyHint() { return QStringLiteral("Вставь текст в разделе «Суфлёр» справа."); }

PrompterPanel::PrompterPanel(Prompter& prompter, QWidget* parent) : QWidget(parent), prompter_(prompter) {
    setAttribute(Qt::WA_TranslucentBackground);
    // With no document margin, the first line starts exactly at topPadding and wraps at the full
    // scroller width.
    document_.setDocumentMargin(0);
    document_.setUndoRedoEnabled(false);

    auto* bar = new QWidget(this);
    bar->setFixedHeight(kBarHeight);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(10);
    // Play sits on the accent circle with a black icon; the others are plain icons.
    play_ = new PrompterBarButton(QStringLiteral("play.fill"), 11, 1.3, Theme::black(1), QSize(24, 24), true, bar);
    play_->setToolTip(QStringLiteral("Пуск/пауза (пробел)"));
    back_ = new PrompterBarButton(QStringLiteral("backward.end.fill"), 11, 1.2, Theme::white(0.8), QSize(), false, bar);
    back_->setToolTip(QStringLiteral("В начало"));
    close_ = new PrompterBarButton(QStringLiteral("xmark"), 10, 1.3, Theme::white(0.7), QSize(20, 20), false, bar);
    close_->setToolTip(QStringLiteral("Скрыть (Ctrl+T)"));
    row->addWidget(play_, 0, Qt::AlignVCenter);
    row->addWidget(back_, 0, Qt::AlignVCenter);
    row->addWidget(close_, 0, Qt::AlignVCenter);
    row->addSpacing(40);
    // The stretch keeps the buttons packed at the bar's left end.
    row->addStretch(1);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The stretch above the bar pushes it to the bottom. The scrolling text is painted into the
    // space above it rather than placed there as a child.
    column->addStretch(1);
    column->addWidget(bar);

    connect(play_, &QAbstractButton::clicked, this, [this] { prompter_.setRunning(!prompter_.running()); });
    connect(back_, &QAbstractButton::clicked, this, [this] {
        // Going back to the start also stops the scrolling, so the script waits at its first line.
        prompter_.setRunning(false);
        prompter_.setOffset(0);
    });
    connect(close_, &QAbstractButton::clicked, this, [this] {
        // Closing hides the prompter and stops it, so it is not running unseen.
        prompter_.setVisible(false);
        prompter_.setRunning(false);
    });

    links_.follow(&prompter_, &Prompter::runningChanged, [this] {
        play_->setIconName(prompter_.running() ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"));
    });
    // Only the scroller is repainted, leaving the bar alone.
    links_.follow(&prompter_, &Prompter::offsetChanged, [this] { update(scrollerRect().toAlignedRect()); });
    links_.follow(&prompter_, &Prompter::settingsChanged, [this] {
        relayout();
        update();
    });
}

// The bar's height is taken off the bottom, with a floor of 0 when the panel is shorter than the
// bar.
QRectF PrompterPanel::scrollerRect() const { return QRectF(0, 0, width(), std::max(0, height() - kBarHeight)); }

// For a 300 px scroller this gives 84 px.
qreal PrompterPanel::topPadding() const { return 0.28 * scrollerRect().height(); }

QRectF PrompterPanel::readingLineRect() const {
    const QRectF s = scrollerRect();
    const double fontSize = prompter_geometry::drawableFontSize(prompter_.settings().fontSize);
    // With that padding and a 34 px font, the line sits at 84 + 25.5 = 109.5, inset 20 px on each
    // side and 2 px tall.
    return QRectF(20, topPadding() + 0.75 * fontSize, std::max(0.0, s.width() - 40), 2);
}

// The fade spans 90 % of the top padding, so the first line at offset 0 starts just below it.
QRectF PrompterPanel::fadeRect() const { return QRectF(0, 0, scrollerRect().width(), 0.9 * topPadding()); }

QString PrompterPanel::shownText() const {
    const std::string& text = prompter_.settings().text;
    return text.empty() ? emptyHint() : QString::fromStdString(text);
}

void PrompterPanel::relayout() {
    const PrompterSettings& s = prompter_.settings();
    const double fontSize = prompter_geometry::drawableFontSize(s.fontSize);
    const Layout wanted{shownText(), fontSize, scrollerRect().width()};
    // Settings change on every drag step and keystroke; the text is laid out again only when
    // what it depends on changed.
    if (!(wanted == laidOut_)) {
        document_.setDefaultFont(uiFont(int(std::lround(fontSize)), QFont::Medium));
        document_.setPlainText(wanted.text);
        QTextBlockFormat lines;
        lines.setAlignment(Qt::AlignHCenter);
        // LineDistanceHeight adds fontSize × 0.25 between lines; a 34 px font gets 8.5 px.
        lines.setLineHeight(fontSize * 0.25, QTextBlockFormat::LineDistanceHeight);
        QTextCursor all(&document_);
        all.select(QTextCursor::Document);
        all.setBlockFormat(lines);
        // Lines wrap at the scroller's width; the side paddings lie outside it and are cut off.
        document_.setTextWidth(wanted.width);
        laidOut_ = wanted;
    }
    const qreal height = document_.size().height();
    // The height is written to the prompter only when it changed.
    if (height != measured_) {
        measured_ = height;
        prompter_.contentHeight = height;
    }
}

void PrompterPanel::resizeEvent(QResizeEvent*) { relayout(); }

void PrompterPanel::showEvent(QShowEvent*) {
    measured_ = -1;  // measured again when it appears
    relayout();
}

void PrompterPanel::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF whole = QRectF(rect());
    const QPainterPath shape = continuousRoundedRect(whole, kCornerRadius);
    // Clipping to the rounded shape keeps the fill and the text inside the corners.
    painter.setClipPath(shape);
    // The settings' opacity is the alpha of the panel's black.
    painter.fillRect(whole, Theme::black(prompter_.settings().opacity));

    const QRectF scroller = scrollerRect();
    painter.save();
    painter.setClipRect(scroller, Qt::IntersectClip);
    // At offset 0 the document's top sits at topPadding; a larger offset moves the text up.
    painter.translate(0, topPadding() - prompter_.offset());
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette.setColor(QPalette::Text, Qt::white);
    // Only the lines that show are drawn: a long script costs no more than a short one.
    context.clip = QRectF(event->rect()).intersected(scroller).translated(0, prompter_.offset() - topPadding());
    painter.setRenderHint(QPainter::TextAntialiasing);
    document_.documentLayout()->draw(&painter, context);
    painter.restore();

    // The reading line, fade and bar tint are drawn after the text, so they lie over it.
    painter.fillRect(readingLineRect(), Theme::withOpacity(Theme::accent(), 0.7));
    const QRectF fade = fadeRect();
    if (fade.height() > 0) {
        QLinearGradient gradient(fade.topLeft(), fade.bottomLeft());
        gradient.setColorAt(0, Theme::black(0.85));
        gradient.setColorAt(1, Theme::black(0));
        painter.fillRect(fade, gradient);
    }
    painter.fillRect(QRectF(0, scroller.bottom(), width(), kBarHeight), Theme::white(0.05));

    // The border is drawn without the clip and inset by half a pixel, so the 1 px line falls on
    // whole pixels inside the rounded edge.
    painter.setClipping(false);
    painter.setPen(QPen(Theme::white(0.12), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(continuousRoundedRect(whole.adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius));
}

qreal PrompterPanel::wheelDelta(const QPoint& pixelDelta, const QPoint& angleDelta) {
    // A precise delta is used as it stands. A notch is 120 units, so an angle delta of 240 moves
    // 20 px.
    if (!pixelDelta.isNull()) return pixelDelta.y();
    return 10.0 * angleDelta.y() / 120.0;
}

void PrompterPanel::scrollBy(qreal delta) { prompter_.scrollBy(delta); }

void PrompterPanel::wheelEvent(QWheelEvent* event) {
    // The event is accepted even over the bar, so the wheel never passes on to the floating widget
    // or the stage.
    if (scrollerRect().contains(event->position())) scrollBy(wheelDelta(event->pixelDelta(), event->angleDelta()));
    event->accept();
}

}  // namespace qev
