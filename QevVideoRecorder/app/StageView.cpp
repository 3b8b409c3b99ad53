#include "StageView.h"

#include "Icons.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTextLayout>

#include <cmath>

namespace qev {

QString sceneLabel(SceneKind scene) {
    switch (scene) {
    case SceneKind::camera: return QStringLiteral("Камера");
    case SceneKind::screen: return QStringLiteral("Экран");
    case SceneKind::pip: return QStringLiteral("Экран + аватар");
    case SceneKind::split: return QStringLiteral("Рядом");
    case SceneKind::grid: return QStringLiteral("Участники");
    case SceneKind::callStage: return QStringLiteral("Экран + участники");
    }
    return {};
}

QString sizeLabel(const QSizeF& size) {
    auto whole = [](double v) -> long long {
        if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
        return static_cast<long long>(std::trunc(v));
    };
    return QString::number(whole(size.width())) + QStringLiteral(" × ") + QString::number(whole(size.height()));
}

// ---------------------------------------------------------------- labels

ElidedLabel::ElidedLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
    : QWidget(parent), text_(text), color_(color) {
    setFont(font);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setTabularDigits(bool on) {
    if (on == tabular_) return;
    tabular_ = on;
    updateGeometry();
    update();
}

qreal ElidedLabel::textWidth(const QString& text) const {
    return tabular_ ? tabularTextWidth(font(), text) : QFontMetricsF(font()).horizontalAdvance(text);
}

QString ElidedLabel::shownText(qreal width) const {
    if (textWidth(text_) <= width) return text_;
    if (!tabular_) return QFontMetricsF(font()).elidedText(text_, Qt::ElideRight, width);
    // Digits drawn at the widest digit's width: cut by that measure, a character at a time.
    const QString ellipsis(QChar(0x2026));
    for (qsizetype keep = text_.size() - 1; keep > 0; --keep) {
        const QString candidate = text_.left(keep).trimmed() + ellipsis;
        if (textWidth(candidate) <= width) return candidate;
    }
    return textWidth(ellipsis) <= width ? ellipsis : QString();
}

void ElidedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

QSize ElidedLabel::sizeHint() const {
    return {int(std::ceil(textWidth(text_))), int(std::ceil(QFontMetricsF(font()).height()))};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, sizeHint().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(color_);
    painter.setFont(font());
    const QString shown = shownText(width());
    if (!tabular_) {
        painter.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter, shown);
        return;
    }
    const QFontMetricsF metrics(font());
    drawTabularText(painter, QPointF(0, (height() - metrics.height()) / 2 + metrics.ascent()), font(), shown);
}

WrappedLabel::WrappedLabel(const QString& text, const QFont& font, const QColor& color, int maxLines, QWidget* parent)
    : QWidget(parent), text_(text), color_(color), maxLines_(std::max(1, maxLines)) {
    setFont(font);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void WrappedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

QStringList WrappedLabel::linesForWidth(qreal width) const {
    QStringList lines;
    if (text_.isEmpty() || width <= 0) return lines;
    // Line breaks in outside text would otherwise break the two-line promise.
    QString flat = text_;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font());
    layout.beginLayout();
    int consumed = 0;
    while (lines.size() < maxLines_) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        lines << flat.mid(line.textStart(), line.textLength()).trimmed();
        consumed = line.textStart() + line.textLength();
    }
    layout.endLayout();
    if (consumed < flat.size() && !lines.isEmpty()) {
        const QFontMetricsF metrics(font());
        lines.back() = metrics.elidedText(lines.back() + QLatin1Char(' ') + flat.mid(consumed).trimmed(),
                                          Qt::ElideRight, width);
    }
    return lines;
}

QSize WrappedLabel::sizeHint() const {
    const QFontMetricsF metrics(font());
    return {int(std::ceil(metrics.horizontalAdvance(text_))), int(std::ceil(metrics.lineSpacing() * maxLines_))};
}

QSize WrappedLabel::minimumSizeHint() const { return {0, int(std::ceil(QFontMetricsF(font()).height()))}; }

void WrappedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(color_);
    painter.setFont(font());
    const QFontMetricsF metrics(font());
    const QStringList lines = linesForWidth(width());
    const qreal block = metrics.lineSpacing() * lines.size();
    qreal y = (height() - block) / 2 + metrics.ascent();
    for (const QString& line : lines) {
        painter.drawText(QPointF(0, y), line);
        y += metrics.lineSpacing();
    }
}

// ---------------------------------------------------------------- error banner

namespace {

// A borderless button that shows only an icon.
class IconButton : public QAbstractButton {
public:
    IconButton(const QString& icon, int fontSize, qreal weight, const QColor& color, QWidget* parent)
        : QAbstractButton(parent), icon_(icon), fontSize_(fontSize), weight_(weight), color_(color) {
        const int side = int(Icons::sizeForFont(fontSize)) + 8;
        setFixedSize(side, side);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const qreal side = Icons::sizeForFont(fontSize_);
        Icons::paint(painter, icon_, QRectF((width() - side) / 2, (height() - side) / 2, side, side), color_, weight_);
    }

private:
    QString icon_;
    int fontSize_;
    qreal weight_;
    QColor color_;
};

}  // namespace

ErrorBanner::ErrorBanner(QWidget* parent) : CardFrame(parent) {
    setFixedHeight(40);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(10);
    row->addWidget(new IconView("exclamationmark.triangle.fill", 13, Theme::warning(), 1.0, this), 0, Qt::AlignVCenter);
    text_ = new WrappedLabel({}, uiFont(12), Theme::textPrimary(), 2, this);
    row->addWidget(text_, 1);
    dismiss_ = new IconButton("xmark", 11, 1.4, Theme::textSecondary(), this);
    row->addWidget(dismiss_, 0, Qt::AlignVCenter);
    connect(dismiss_, &QAbstractButton::clicked, this, &ErrorBanner::dismissed);
}

void ErrorBanner::setMessage(const QString& message) { text_->setText(message); }

QString ErrorBanner::message() const { return text_->text(); }

// ---------------------------------------------------------------- pause button

PauseButton::PauseButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(34, 34);
    setFocusPolicy(Qt::NoFocus);
    setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    setToolTip(QStringLiteral("Пауза (Ctrl+P)"));
}

void PauseButton::setPaused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    setToolTip(paused ? QStringLiteral("Продолжить (Ctrl+P)") : QStringLiteral("Пауза (Ctrl+P)"));
    update();
}

bool PauseButton::hitButton(const QPoint& pos) const {
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    return std::hypot(d.x(), d.y()) <= width() / 2.0;
}

void PauseButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addEllipse(circle);
    fillAndStroke(painter, path, Theme::white(paused_ ? 0.14 : 0.06), paused_ ? Theme::warning() : Theme::white(0.1));
    const qreal side = Icons::sizeForFont(13);
    Icons::paint(painter, paused_ ? "play.fill" : "pause.fill",
                 QRectF((width() - side) / 2, (height() - side) / 2, side, side),
                 paused_ ? Theme::warning() : Theme::textPrimary(), 1.3);
}

// ---------------------------------------------------------------- popover

Popover::Popover(QWidget* parent) : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12 + kArrowHeight);
}

void Popover::setContent(QWidget* content) {
    if (content_) content_->deleteLater();
    content_ = content;
    if (content_) layout()->addWidget(content_);
}

void Popover::openAbove(QWidget* anchor) {
    anchor_ = anchor;
    setAttribute(Qt::WA_NoMouseReplay, false);
    adjustSize();
    const QSize size = sizeHint().expandedTo(QSize(320, 160));
    resize(size);
    const QPoint tip = anchor->mapToGlobal(QPoint(anchor->width() / 2, 0));
    QPoint origin(tip.x() - size.width() / 2, tip.y() - size.height());
    if (QScreen* screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        origin.setX(std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
        origin.setY(std::max(origin.y(), area.top()));
    }
    // Pushed sideways by the screen's edge, the arrow still points at the button, as far as
    // the rounded corners allow.
    const int reach = 12 + kArrowWidth / 2;
    arrowX_ = std::clamp(tip.x() - origin.x(), reach, std::max(reach, size.width() - reach));
    move(origin);
    show();
}

QPoint Popover::arrowTip() const { return {arrowX_, height()}; }

void Popover::mousePressEvent(QMouseEvent* event) {
    // A press on the button that opened the popover closes it and ends there: handed on to
    // the button, it would open the popover again at once.
    if (anchor_ && !rect().contains(event->position().toPoint())) {
        const QRect anchorArea(anchor_->mapToGlobal(QPoint(0, 0)), anchor_->size());
        if (anchorArea.contains(event->globalPosition().toPoint())) setAttribute(Qt::WA_NoMouseReplay);
    }
    QWidget::mousePressEvent(event);
}

void Popover::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit closed();
}

void Popover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF body = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5 - kArrowHeight);
    QPainterPath arrow;
    arrow.moveTo(arrowX_ - kArrowWidth / 2.0, body.bottom() - 1);
    arrow.lineTo(arrowX_, height() - 0.5);
    arrow.lineTo(arrowX_ + kArrowWidth / 2.0, body.bottom() - 1);
    arrow.closeSubpath();
    fillAndStroke(painter, continuousRoundedRect(body, 12).united(arrow), Theme::elevated(), Theme::border());
}

// ---------------------------------------------------------------- toolbar

namespace {

// The invisible button that owns the bare Space shortcut while the teleprompter shows.
class HiddenButton : public QAbstractButton {
public:
    explicit HiddenButton(QWidget* parent) : QAbstractButton(parent) {
        setFixedSize(0, 0);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {}
};

}  // namespace

StageToolbar::StageToolbar(QWidget* parent) : QWidget(parent) {
    // The row lives on an inner widget that never gets less than its minimum width: in a
    // narrow window the title gives up its width first, then the row runs past the right
    // edge and is cut there, instead of squeezing buttons or widening the window.
    row_ = new QWidget(this);
    auto* row = new QHBoxLayout(row_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);

    auto* titleBlock = new QWidget(row_);
    auto* lines = new QVBoxLayout(titleBlock);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(1);
    title_ = new ElidedLabel(QStringLiteral("Qev Recorder"), uiFont(15, QFont::DemiBold), Theme::textPrimary());
    detail_ = new ElidedLabel({}, uiFont(11), Theme::textSecondary());
    detail_->setTabularDigits(true);
    lines->addWidget(title_);
    lines->addWidget(detail_);
    // The title gives up width before any other item.
    titleBlock->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    titleBlock->setMinimumWidth(0);
    row->addWidget(titleBlock, 0, Qt::AlignVCenter);
    // At least 8 px between the title and the controls, with the row's spacing on both of
    // its sides (a layout's own spacer item would get none).
    auto* gap = new QWidget(row_);
    gap->setMinimumWidth(8);
    gap->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    row->addWidget(gap);

    profilesSlot_ = new QHBoxLayout;
    profilesSlot_->setContentsMargins(0, 0, 0, 0);
    row->addLayout(profilesSlot_);

    record_ = new RecordControl(row_);
    row->addWidget(record_, 0, Qt::AlignVCenter);
    connect(record_, &RecordControl::startRecordingRequested, this, &StageToolbar::startRecordingRequested);
    connect(record_, &RecordControl::stopRecordingRequested, this, &StageToolbar::stopRecordingRequested);

    pause_ = new PauseButton(row_);
    pause_->setVisible(false);
    row->addWidget(pause_, 0, Qt::AlignVCenter);
    connect(pause_, &QAbstractButton::clicked, this, &StageToolbar::pauseToggleRequested);

    prompter_ = new ToolbarButton(QStringLiteral("Суфлёр"), "text.alignleft", true, false, row_);
    prompter_->setToolTip(QStringLiteral("Текст над видео (Ctrl+T); пробел — пуск/пауза"));
    prompter_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    row->addWidget(prompter_, 0, Qt::AlignVCenter);
    connect(prompter_, &QAbstractButton::clicked, this, &StageToolbar::prompterToggleRequested);

    space_ = new HiddenButton(row_);
    space_->setShortcut(QKeySequence(Qt::Key_Space));
    space_->setVisible(false);  // outside the layout: it takes no room when shown
    connect(space_, &QAbstractButton::clicked, this, &StageToolbar::prompterRunToggleRequested);

    call_ = new ToolbarButton(QStringLiteral("Трансляция"), "dot.radiowaves.left.and.right", true, false, row_);
    call_->setToolTip(QStringLiteral("Собрать гостей у себя или подключиться к чужому эфиру"));
    row->addWidget(call_, 0, Qt::AlignVCenter);
    popover_ = new Popover(this);
    connect(call_, &QAbstractButton::clicked, this, [this] { setBroadcastShown(!broadcastShown_); });
    connect(popover_, &Popover::closed, this, [this] { broadcastShown_ = false; });

    mini_ = new ToolbarButton(QStringLiteral("Мини-окно"), "pip", true, false, row_);
    // X11 can't keep one window out of a screen capture, so the mini window shows up in a
    // recording of the screen it covers; the help text must not promise otherwise.
    mini_->setToolTip(QStringLiteral("Плавающее превью в углу экрана, когда ты в другом приложении (Ctrl+M)."));
    mini_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    row->addWidget(mini_, 0, Qt::AlignVCenter);
    connect(mini_, &QAbstractButton::clicked, this, &StageToolbar::miniPreviewToggleRequested);

    editor_ = new ToolbarButton(QStringLiteral("Монтаж"), "scissors", true, false, row_);
    editor_->setToolTip(QStringLiteral("Правка по тексту, автоочистка, экспорт (Ctrl+E)"));
    editor_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    row->addWidget(editor_, 0, Qt::AlignVCenter);
    connect(editor_, &QAbstractButton::clicked, this, &StageToolbar::editorRequested);

    recordings_ = new ToolbarButton(QStringLiteral("Записи"), "folder", true, false, row_);
    row->addWidget(recordings_, 0, Qt::AlignVCenter);
    connect(recordings_, &QAbstractButton::clicked, this, &StageToolbar::revealRecordingsRequested);

    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    updateDetail();
}

QSize StageToolbar::sizeHint() const { return row_->sizeHint(); }

QSize StageToolbar::minimumSizeHint() const { return {0, row_->sizeHint().height()}; }

void StageToolbar::resizeEvent(QResizeEvent*) { placeRow(); }

bool StageToolbar::event(QEvent* event) {
    // The row is not in a layout of ours, so a change of its items' sizes (the record
    // pill's text grows when recording starts) arrives here as a layout request.
    if (event->type() == QEvent::LayoutRequest) {
        placeRow();
        updateGeometry();
    }
    return QWidget::event(event);
}

void StageToolbar::placeRow() {
    // Too narrow for every title: the buttons drop theirs from the right, one by one, until
    // the row fits. Worked out from the widths alone, so placing never re-triggers itself.
    ToolbarButton* const fromRight[] = {recordings_, editor_, mini_, call_, prompter_};
    int needed = row_->minimumSizeHint().width();
    for (ToolbarButton* b : fromRight)
        if (b->isCompact()) needed += b->fullWidth() - b->compactWidth();
    for (ToolbarButton* b : fromRight) {
        const bool compact = needed > width();
        if (compact) needed -= b->fullWidth() - b->compactWidth();
        b->setCompact(compact);
    }
    row_->setGeometry(0, 0, std::max(width(), row_->minimumSizeHint().width()), height());
}

// An empty size: nothing that has one (no camera) is shown.
void StageToolbar::updateDetail() {
    detail_->setText(sceneLabel(scene_) + QStringLiteral(" · ") +
                     (programSize_.isEmpty() ? QStringLiteral("нет камеры") : sizeLabel(programSize_)));
}

void StageToolbar::setScene(SceneKind scene) {
    scene_ = scene;
    updateDetail();
}

void StageToolbar::setProgramSize(const QSizeF& size) {
    programSize_ = size;
    updateDetail();
}

void StageToolbar::setRecordingState(bool isRecording, bool isPaused) {
    record_->setRecordingState(isRecording, isPaused);
    pause_->setPaused(isPaused);
    pause_->setVisible(isRecording);
}

void StageToolbar::setElapsed(double seconds) { record_->setElapsed(seconds); }

void StageToolbar::setPrompterVisible(bool visible) {
    prompter_->setActive(visible);
    space_->setVisible(visible);
}

void StageToolbar::setCallRole(CallRole role) {
    call_->setTitle(role == CallRole::guest ? QStringLiteral("В эфире") : QStringLiteral("Трансляция"));
    call_->setActive(role != CallRole::none);
}

void StageToolbar::setMiniPreviewEnabled(bool enabled) { mini_->setActive(enabled); }

void StageToolbar::setProfilesMenu(QWidget* menu) {
    if (profilesMenu_) profilesMenu_->deleteLater();
    profilesMenu_ = menu;
    if (menu) profilesSlot_->addWidget(menu, 0, Qt::AlignVCenter);
}

void StageToolbar::setBroadcastPanel(QWidget* panel) { popover_->setContent(panel); }

void StageToolbar::setBroadcastShown(bool shown) {
    broadcastShown_ = shown;
    if (shown && !popover_->isVisible())
        popover_->openAbove(call_);
    else if (!shown && popover_->isVisible())
        popover_->hide();
}

// ---------------------------------------------------------------- stage view

namespace {

QWidget* padded(QWidget* inner, const QMargins& margins, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(margins);
    layout->setSpacing(0);
    layout->addWidget(inner);
    return box;
}

}  // namespace

StageView::StageView(DisplayLayerRef programme, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    banner_ = new ErrorBanner;
    bannerRow_ = padded(banner_, QMargins(24, 14, 24, 0), this);
    bannerRow_->setVisible(false);
    column->addWidget(bannerRow_);
    connect(banner_, &ErrorBanner::dismissed, this, [this] {
        setErrorMessage({});
        emit errorDismissed();
    });

    preview_ = new PreviewArea(std::move(programme));
    QWidget* previewRow = padded(preview_, QMargins(24, 2, 24, 14), this);
    column->addWidget(previewRow, 1);
    // The card's shadow is drawn here, so it follows every move of the card, the area or
    // its row.
    for (QWidget* w : {static_cast<QWidget*>(preview_->card()), static_cast<QWidget*>(preview_), previewRow})
        w->installEventFilter(this);

    toolbar_ = new StageToolbar;
    column->addWidget(padded(toolbar_, QMargins(24, 0, 24, 12), this));

    trackStrip_ = new QWidget;
    trackStrip_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    trackStrip_->setFixedHeight(0);
    column->addWidget(padded(trackStrip_, QMargins(24, 0, 24, 18), this));

    setMinimumWidth(560);
}

QWidget* StageView::stageSpace() const { return preview_; }

QWidget* StageView::editorSpace() const { return preview_->card(); }

bool StageView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show ||
        event->type() == QEvent::Hide)
        update();
    return QWidget::eventFilter(watched, event);
}

void StageView::paintEvent(QPaintEvent*) {
    PreviewCard* card = preview_->card();
    if (!card->isVisible()) return;
    QPainter painter(this);
    shadow_.paint(painter, QRect(card->mapTo(this, QPoint(0, 0)), card->size()));
}

void StageView::setErrorMessage(const QString& message) {
    banner_->setMessage(message);
    bannerRow_->setVisible(!message.isEmpty());
}

void StageView::setProgramSize(const QSizeF& size) {
    preview_->setProgramSize(size);
    toolbar_->setProgramSize(size);
}

}  // namespace qev
