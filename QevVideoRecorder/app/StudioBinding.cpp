#include "StudioBinding.h"

#include "MiniPreviewPanel.h"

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
        showCameraState();
    });
    follow(&studio, &Studio::programSizeChanged, [this, stage] {
        stage->setProgramSize(studio_.programSize());
        showCameraState();
    });
    follow(&studio, &Studio::camerasChanged, [this] { showCameraState(); });
    follow(&studio, &Studio::selectedCameraIDChanged, [this] { showCameraState(); });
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

// The camera scene without a camera would show an empty picture and a size no camera gives.
void StudioBinding::showCameraState() {
    const bool missing = studio_.scene() == SceneKind::camera && !studio_.selectedCamera();
    content_.stage()->previewArea()->card()->setCameraMissing(missing);
    content_.stage()->toolbar()->setProgramSize(missing ? QSizeF() : studio_.programSize());
}

void StudioBinding::showErrorMessage() {
    const auto& message = studio_.errorMessage();
    content_.stage()->setErrorMessage(message ? QString::fromStdString(*message) : QString());
}

}  // namespace qev
