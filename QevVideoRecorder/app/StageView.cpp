#include "StageView.h"

#include "ui/kit/IconView.h"
#include "ui/kit/Icons.h"
#include "ui/kit/Theme.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTextLayout>

#include <cmath>
#include <vector>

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
    // Tight spacing and button paddings leave the title and its format line whole at the
    // window's default width.
    row->setSpacing(6);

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
    std::vector<ToolbarButton*> fromRight = {recordings_, editor_, mini_, call_, prompter_};
    // The profiles button keeps its name for as long as any other button can give way.
    if (auto* profiles = qobject_cast<ToolbarButton*>(profilesMenu_)) fromRight.push_back(profiles);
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

void StageToolbar::setCallRole(CallState::Role role) {
    call_->setTitle(role == CallState::Role::guest ? QStringLiteral("В эфире") : QStringLiteral("Трансляция"));
    call_->setActive(role != CallState::Role::none);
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

    trackStrip_ = new TrackStrip;
    column->addWidget(padded(trackStrip_, QMargins(24, 0, 24, 18), this));

    // The banners over the card; each shows itself when it has something to say.
    PreviewCard* card = preview_->card();
    overlayEditor_ = new OverlayEditor;
    card->setLayer(CardLayer::overlayEditor, overlayEditor_);
    permissionBanner_ = new PermissionBanner;
    permissionBanner_->hide();
    card->setLayer(CardLayer::permissionBanner, permissionBanner_);
    hostRequestBanner_ = new HostRequestBanner;
    hostRequestBanner_->hide();
    card->setLayer(CardLayer::hostRequestBanner, hostRequestBanner_);
    mutedBadge_ = new MutedBadge;
    mutedBadge_->hide();
    card->setLayer(CardLayer::mutedBadge, mutedBadge_);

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
