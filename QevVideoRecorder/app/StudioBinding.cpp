#include "StudioBinding.h"

#include "Icons.h"
#include "ProgramPreview.h"
#include "Theme.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <cmath>

namespace qev {

void forwardFrames(SampleDisplayLayer& source, const DisplayLayerRef& target) {
    // The wake-up runs inside source.enqueue(), so the source is alive while it reads.
    source.setOnFrame([&source, target] {
        if (VideoSampleRef sample = source.latest())
            target->enqueue(std::move(sample));
        else
            target->flush();
    });
}

void followMicrophoneLevel(LiveState& live, LevelMeter& meter) {
    meter.setLevel(live.audioLevel());
    QObject::connect(&live, &LiveState::audioLevelChanged, &meter,
                     [&live, &meter] { meter.setLevel(live.audioLevel()); });
}

namespace {

qev::PermissionState stagePermission(Studio::PermissionState state) {
    switch (state) {
    case Studio::PermissionState::checking: return qev::PermissionState::checking;
    case Studio::PermissionState::denied: return qev::PermissionState::denied;
    case Studio::PermissionState::granted: break;
    }
    return qev::PermissionState::granted;
}

CallRole stageRole(CallState::Role role) {
    switch (role) {
    case CallState::Role::host: return CallRole::host;
    case CallState::Role::guest: return CallRole::guest;
    case CallState::Role::none: break;
    }
    return CallRole::none;
}

}  // namespace

StudioBinding::StudioBinding(Studio& studio, ContentView& content) : studio_(studio), content_(content) {
    StageView* stage = content.stage();
    StageToolbar* toolbar = stage->toolbar();
    PreviewCard* card = stage->previewArea()->card();
    Prompter& prompter = studio.prompter();

    // What the studio publishes, shown as it changes.
    const auto follow = [this](auto* sender, auto signal, auto show) {
        QObject::connect(sender, signal, &context_, show);
        show();
    };
    follow(&studio, &Studio::errorMessageChanged, [this] { showErrorMessage(); });
    follow(&studio, &Studio::sceneChanged, [this, toolbar] {
        toolbar->setScene(studio_.scene());
        showScreenHint();
    });
    follow(&studio, &Studio::programSizeChanged, [this, stage] { stage->setProgramSize(studio_.programSize()); });
    follow(&studio, &Studio::isRecordingChanged, [this] { showRecordingState(); });
    follow(&studio, &Studio::isPausedChanged, [this] { showRecordingState(); });
    follow(&studio.live(), &LiveState::elapsedChanged, [this, toolbar] { toolbar->setElapsed(studio_.live().elapsed()); });
    follow(&studio, &Studio::permissionStateChanged,
           [this, card] { card->setPermissionState(stagePermission(studio_.permissionState())); });
    follow(&studio, &Studio::screenActiveChanged, [this] { showScreenHint(); });
    follow(&studio, &Studio::screenPermissionDeniedChanged, [this] { showScreenHint(); });
    follow(&studio, &Studio::miniPreviewEnabledChanged,
           [this, toolbar] { toolbar->setMiniPreviewEnabled(studio_.miniPreviewEnabled()); });
    follow(&prompter, &Prompter::visibleChanged, [stage, toolbar, &prompter] {
        toolbar->setPrompterVisible(prompter.visible());
        stage->previewArea()->setPrompterVisible(prompter.visible());
    });
    // The call glue announces role changes once it exists; until then the role is read once.
    toolbar->setCallRole(stageRole(studio.call().role()));

    // What the user asks for, done by the studio.
    QObject::connect(toolbar, &StageToolbar::startRecordingRequested, &context_, [this] { studio_.startRecording(); });
    QObject::connect(toolbar, &StageToolbar::stopRecordingRequested, &context_,
                     [this] { studio_.stopRecording(Studio::FolderCompletion{}); });
    QObject::connect(toolbar, &StageToolbar::pauseToggleRequested, &context_, [this] { studio_.togglePause(); });
    QObject::connect(toolbar, &StageToolbar::prompterToggleRequested, &context_, [this] { studio_.togglePrompter(); });
    QObject::connect(toolbar, &StageToolbar::prompterRunToggleRequested, &context_,
                     [&prompter] { prompter.setRunning(!prompter.running()); });
    QObject::connect(toolbar, &StageToolbar::miniPreviewToggleRequested, &context_,
                     [this] { studio_.setMiniPreviewEnabled(!studio_.miniPreviewEnabled()); });
    QObject::connect(toolbar, &StageToolbar::revealRecordingsRequested, &context_,
                     [this] { studio_.revealRecordings(); });
    QObject::connect(stage, &StageView::errorDismissed, &context_, [this] { studio_.setErrorMessage(std::nullopt); });
    QObject::connect(card, &PreviewCard::openCameraPrivacySettingsRequested, &context_,
                     [this] { studio_.openCameraPrivacySettings(); });
    QObject::connect(card, &PreviewCard::openScreenPrivacySettingsRequested, &context_,
                     [this] { studio_.openScreenPrivacySettings(); });
    // The guest's own small picture: the choice is the call's (it is kept for the next call).
    card->setShowSelfView(studio.call().showSelfView());
    QObject::connect(card, &PreviewCard::showSelfViewRequested, &context_, [this, card](bool show) {
        studio_.call().setShowSelfView(show);
        card->setShowSelfView(studio_.call().showSelfView());
    });

    // The mini preview's window is ours to make. The studio shows it only once access is
    // granted and the application is in the background, both of which come after this.
    studio.miniPreview().setPanelFactory(
        [](MiniPreviewWindow& owner) { return std::make_unique<MiniPreviewPanelWindow>(owner); });
}

StudioBinding::~StudioBinding() {
    // A panel made later would outlive nothing it needs, but the views are going away.
    studio_.miniPreview().setPanelFactory(nullptr);
}

void StudioBinding::showRecordingState() {
    const bool recording = studio_.isRecording();
    const bool paused = studio_.isPaused();
    StageView* stage = content_.stage();
    stage->toolbar()->setRecordingState(recording, paused);
    stage->previewArea()->card()->setRecording(recording);
}

void StudioBinding::showScreenHint() {
    content_.stage()->previewArea()->card()->setScreenHint(usesScreen(studio_.scene()) && !studio_.screenActive(),
                                                          studio_.screenPermissionDenied());
}

void StudioBinding::showErrorMessage() {
    const auto& message = studio_.errorMessage();
    content_.stage()->setErrorMessage(message ? QString::fromStdString(*message) : QString());
}

// --- Mini preview panel -----------------------------------------------------------------------

MiniPreviewPanelWindow::MiniPreviewPanelWindow(MiniPreviewWindow& owner)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      owner_(owner),
      layer_(DisplayLayer::create()) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("Qev Recorder"));
    setMinimumSize(200, int(std::lround(200 / owner.aspect())));
    picture_ = new ProgramPreview(layer_, this);
    picture_->setCornerRadius(kCornerRadius);
    // Drags start on the picture too.
    picture_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* close = new RoundIconButton(QStringLiteral("xmark"), 26, 11, 1.3, this);
    close->setCursor(Qt::ArrowCursor);
    close->setToolTip(QStringLiteral("Закрыть"));
    close->hide();
    QObject::connect(close, &QAbstractButton::clicked, this, [this] { owner_.closeByUser(); });
    close_ = close;
    forwardFrames(owner.layer(), layer_);
    setBadge(std::nullopt, false);
    resize(int(MiniPreviewWindow::kPanelWidth), int(std::lround(MiniPreviewWindow::kPanelWidth / owner.aspect())));
    moveToCorner();
}

MiniPreviewPanelWindow::~MiniPreviewPanelWindow() { owner_.layer().setOnFrame(nullptr); }

void MiniPreviewPanelWindow::show() {
    QWidget::show();
    raise();
}

void MiniPreviewPanelWindow::orderOut() { hide(); }

void MiniPreviewPanelWindow::setAspect(double aspect) {
    if (!(aspect > 0)) return;
    const QPoint topLeft = pos();
    resize(width(), std::max(1, int(std::lround(width() / aspect))));
    move(topLeft);
}

void MiniPreviewPanelWindow::moveToCorner() {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect visible = screen ? screen->availableGeometry() : QRect(0, 0, 1440, 900);
    move(visible.right() + 1 - kScreenMargin - width(), visible.bottom() + 1 - kScreenMargin - height());
}

void MiniPreviewPanelWindow::setBadge(const std::optional<std::string>& text, bool hoverControls) {
    badge_ = text ? QString::fromStdString(*text) : QStringLiteral("ПРЕВЬЮ");
    close_->setVisible(hoverControls);
    update();
}

bool MiniPreviewPanelWindow::containsMouse() const {
    if (!isVisible()) return false;
    return frameGeometry().adjusted(-kHoverMargin, -kHoverMargin, kHoverMargin, kHoverMargin).contains(QCursor::pos());
}

void MiniPreviewPanelWindow::resizeEvent(QResizeEvent*) {
    picture_->setGeometry(rect());
    close_->move(width() - 8 - close_->width(), 8);
    close_->raise();
}

void MiniPreviewPanelWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The picture draws itself underneath; here its border and the status badge.
    painter.setPen(QPen(Theme::white(0.15), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius));

    QColor dot = Theme::accent();
    if (badge_ == QLatin1String("ЗАПИСЬ")) dot = Theme::record();
    if (badge_ == QLatin1String("ПАУЗА")) dot = Theme::warning();
    const QFont font = uiFont(10, QFont::Bold);
    const int textWidth = QFontMetrics(font).horizontalAdvance(badge_);
    const QRectF capsule(8, 8, 8 + 7 + 5 + textWidth + 8, 20);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::black(0.55));
    painter.drawPath(capsulePath(capsule));
    painter.setBrush(dot);
    painter.drawEllipse(QRectF(capsule.left() + 8, capsule.center().y() - 3.5, 7, 7));
    painter.setFont(font);
    painter.setPen(Theme::white(1));
    painter.drawText(QRectF(capsule.left() + 20, capsule.top(), textWidth + 1, capsule.height()), Qt::AlignVCenter,
                     badge_);
}

void MiniPreviewPanelWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) dragOffset_ = event->globalPosition().toPoint() - pos();
}

void MiniPreviewPanelWindow::mouseMoveEvent(QMouseEvent* event) {
    if (dragOffset_) move(event->globalPosition().toPoint() - *dragOffset_);
}

void MiniPreviewPanelWindow::mouseReleaseEvent(QMouseEvent*) { dragOffset_.reset(); }

}  // namespace qev
