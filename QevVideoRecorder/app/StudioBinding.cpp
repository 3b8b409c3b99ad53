/*
 * Links the studio to the stage's views in both directions. Studio change signals run handlers
 * that read the studio's current values and pass them to the toolbar, preview card, stage and
 * banners. The views' request signals run studio or call operations. Connections kept in `links_`
 * end with the binding. Connections to the current guest session use `guestLinks_` as their
 * context object, and that object is replaced each time the session changes. The constructor
 * installs the mini preview's panel factory and the destructor removes it.
 */
#include "StudioBinding.h"

#include "MiniPreviewPanel.h"

#include "call/session/GuestSession.h"
#include "ui/kit/Reveal.h"

namespace qev {

// Shows the current level at once, then follows changes. Because the meter is the connection's
// context object, Qt drops the connection when the meter is destroyed, so the lambda's reference
// to the meter never outlives it.
void followMicrophoneLevel(LiveState& live, LevelMeter& meter) {
    meter.setLevel(live.audioLevel());
    QObject::connect(&live, &LiveState::audioLevelChanged, &meter,
                     [&live, &meter] { meter.setLevel(live.audioLevel()); });
}

StudioBinding::StudioBinding(Studio& studio, ContentView& content) : studio_(studio), content_(content) {
    StageView* stage = content.stage();
    StageToolbar* toolbar = stage->toolbar();
    PreviewCard* card = stage->previewArea()->card();
    Prompter& prompter = studio.prompter();

    // What the studio publishes, shown as it changes.
    links_.follow(&studio, &Studio::errorMessageChanged, [this] { showErrorMessage(); });
    // A scene change touches three views: the toolbar's scene, the screen hint (only scenes that
    // use the screen need it) and the camera state (only the camera scene needs a camera).
    links_.follow(&studio, &Studio::sceneChanged, [this, toolbar] {
        toolbar->setScene(studio_.scene());
        showScreenHint();
        showCameraState();
    });
    // The stage takes the size as it is. The toolbar gets it through showCameraState, which blanks
    // it while the camera scene has no camera.
    links_.follow(&studio, &Studio::programSizeChanged, [this, stage] {
        stage->setProgramSize(studio_.programSize());
        showCameraState();
    });
    links_.follow(&studio, &Studio::camerasChanged, [this] { showCameraState(); });
    links_.follow(&studio, &Studio::selectedCameraIDChanged, [this] { showCameraState(); });
    links_.follow(&studio, &Studio::isRecordingChanged, [this] { showRecordingState(); });
    links_.follow(&studio, &Studio::isPausedChanged, [this] { showRecordingState(); });
    links_.follow(&studio.live(), &LiveState::elapsedChanged,
                  [this, toolbar] { toolbar->setElapsed(studio_.live().elapsed()); });
    links_.follow(&studio, &Studio::permissionStateChanged,
                  [this, card] { card->setPermissionState(studio_.permissionState()); });
    links_.follow(&studio, &Studio::screenActiveChanged, [this] { showScreenHint(); });
    links_.follow(&studio, &Studio::screenPermissionDeniedChanged, [this] { showScreenHint(); });
    links_.follow(&studio, &Studio::miniPreviewEnabledChanged,
                  [this, toolbar] { toolbar->setMiniPreviewEnabled(studio_.miniPreviewEnabled()); });
    // The prompter's visibility is mirrored into two places, the toolbar's toggle and the preview
    // area, from one signal.
    links_.follow(&prompter, &Prompter::visibleChanged, [stage, toolbar, &prompter] {
        toolbar->setPrompterVisible(prompter.visible());
        stage->previewArea()->setPrompterVisible(prompter.visible());
    });
    links_.follow(&studio.call(), &CallState::roleChanged, [this] { showCallLayers(); });
    // A new or cleared session needs its guest-only signals rewired, not just a redraw.
    links_.follow(&studio.call(), &CallState::sessionChanged, [this] { followGuestSession(); });
    for (auto changed : {&CallState::roleChanged, &CallState::micMutedChanged, &CallState::hostRequestChanged})
        links_.follow(&studio.call(), changed, [this] { showCallLayers(); });
    HostRequestBanner* request = stage->hostRequestBanner();
    // For `unmute` the microphone is unmuted. Any other request is treated as the camera one.
    // Clearing the request afterwards leaves it empty, which is what makes showCallLayers hide the
    // banner.
    links_.request(request, &HostRequestBanner::accepted, [this](HostRequest asked) {
        // The switch first, through its setter (which applies it to the call), then the request.
        if (asked == HostRequest::unmute)
            studio_.call().setMicMuted(false);
        else
            studio_.call().setCameraOff(false);
        studio_.call().setHostRequest(std::nullopt);
    });
    // Postponing clears the request without touching the microphone or camera.
    links_.request(request, &HostRequestBanner::postponed, [this] { studio_.call().setHostRequest(std::nullopt); });

    // What the user asks for, done by the studio.
    links_.request(toolbar, &StageToolbar::startRecordingRequested, [this] { studio_.startRecording(); });
    links_.request(toolbar, &StageToolbar::stopRecordingRequested,
                   [this] { studio_.stopRecording(Studio::FolderCompletion{}); });
    links_.request(toolbar, &StageToolbar::pauseToggleRequested, [this] { studio_.togglePause(); });
    links_.request(toolbar, &StageToolbar::prompterToggleRequested, [this] { studio_.togglePrompter(); });
    // Running is toggled on the prompter itself, without going through the studio.
    links_.request(toolbar, &StageToolbar::prompterRunToggleRequested,
                   [&prompter] { prompter.setRunning(!prompter.running()); });
    links_.request(toolbar, &StageToolbar::miniPreviewToggleRequested,
                   [this] { studio_.setMiniPreviewEnabled(!studio_.miniPreviewEnabled()); });
    links_.request(toolbar, &StageToolbar::revealRecordingsRequested, [this] { studio_.revealRecordings(); });
    links_.request(stage, &StageView::errorDismissed, [this] { studio_.setErrorMessage(std::nullopt); });
    links_.request(card, &PreviewCard::openCameraPrivacySettingsRequested,
                   [this] { studio_.openCameraPrivacySettings(); });
    links_.request(card, &PreviewCard::openScreenPrivacySettingsRequested,
                   [this] { studio_.openScreenPrivacySettings(); });
    // The guest's own small picture: the choice is the call's (it is kept for the next call).
    card->setShowSelfView(studio.call().showSelfView());
    // The card is set from the call's value read back after the setter, not from `show`, so it
    // shows whatever the call actually kept.
    links_.request(card, &PreviewCard::showSelfViewRequested, [this, card](bool show) {
        studio_.call().setShowSelfView(show);
        card->setShowSelfView(studio_.call().showSelfView());
    });

    // The mini preview's window is ours to make. The studio shows it only once access is
    // granted and the application is in the background, both of which come after this.
    studio.miniPreview().setPanelFactory(
        [](MiniPreviewWindow& owner) { return std::make_unique<MiniPreviewPanelWindow>(owner); });
}

// Without this the studio could build a panel window through a factory belonging to views that are
// gone.
StudioBinding::~StudioBinding() {
    // A panel made later would outlive nothing it needs, but the views are going away.
    studio_.miniPreview().setPanelFactory(nullptr);
}

// Assigning a fresh QObject destroys the previous one, and Qt then drops every connection to the
// old session's signals. For a host session or no session the cast gives null and nothing is
// connected. The final redraw reflects the new session at once.
void StudioBinding::followGuestSession() {
    guestLinks_ = std::make_unique<QObject>();
    if (auto guest = std::dynamic_pointer_cast<GuestSession>(studio_.call().session())) {
        QObject::connect(guest.get(), &GuestSession::connectedChanged, guestLinks_.get(), [this] { showCallLayers(); });
        QObject::connect(guest.get(), &GuestSession::hostEndedChanged, guestLinks_.get(), [this] { showCallLayers(); });
    }
    showCallLayers();
}

// For example, a connected guest whose host has ended the call is shown with role `none` and no
// host picture. The muted badge still follows the raw role and mute flag, so it stays while that
// guest is muted. An empty DisplayLayerRef clears the card's host picture.
void StudioBinding::showCallLayers() {
    CallState& call = studio_.call();
    StageView* stage = content_.stage();
    auto guest = std::dynamic_pointer_cast<GuestSession>(call.session());
    // A guest whose host ended the call is no longer on air, though its session waits to be closed.
    const bool ended = guest && guest->hostEnded();
    stage->toolbar()->setCallRole(ended ? CallState::Role::none : call.role());
    const bool seesHost = call.role() == CallState::Role::guest && guest && guest->connected() && !ended;
    stage->previewArea()->card()->setHostPicture(seesHost ? call.remoteLayer() : DisplayLayerRef());
    setShownAnimated(stage->mutedBadge(), call.role() != CallState::Role::none && call.micMuted(), Qt::BottomEdge);
    const auto& request = call.hostRequest();
    const bool asked = call.role() == CallState::Role::guest && request.has_value();
    // The banner's text is set only when it will be shown. The call's request kinds map to the
    // banner's: `unmute` to `unmute`, anything else to `camera`.
    if (asked)
        stage->hostRequestBanner()->setRequest(*request == CallState::HostRequest::unmute ? HostRequest::unmute
                                                                                          : HostRequest::camera);
    setShownAnimated(stage->hostRequestBanner(), asked, Qt::TopEdge);
}

// The toolbar needs both flags to choose between record, pause and resume. The card only needs
// whether recording is on.
void StudioBinding::showRecordingState() {
    const bool recording = studio_.isRecording();
    const bool paused = studio_.isPaused();
    StageView* stage = content_.stage();
    stage->toolbar()->setRecordingState(recording, paused);
    stage->previewArea()->card()->setRecording(recording);
}

// The hint is shown when the scene uses the screen and capture is not running. Denial is passed
// separately so the card can say why.
void StudioBinding::showScreenHint() {
    content_.stage()->previewArea()->card()->setScreenHint(usesScreen(studio_.scene()) && !studio_.screenActive(),
                                                           studio_.screenPermissionDenied());
}

// The camera scene without a camera would show an empty picture and a size no camera gives.
void StudioBinding::showCameraState() {
    const bool missing = studio_.scene() == SceneKind::camera && !studio_.selectedCamera();
    content_.stage()->previewArea()->card()->setCameraMissing(missing);
    // An empty QSizeF tells the toolbar there is no size to show.
    content_.stage()->toolbar()->setProgramSize(missing ? QSizeF() : studio_.programSize());
}

void StudioBinding::showErrorMessage() {
    const auto& message = studio_.errorMessage();
    // No message becomes an empty QString, which clears the stage's error.
    content_.stage()->setErrorMessage(message ? QString::fromStdString(*message) : QString());
}

}  // namespace qev
