#include "StageOverlayBinding.h"

namespace qev {

StageOverlayBinding::StageOverlayBinding(Studio& studio, StageView& stage) : studio_(studio), stage_(stage) {
    PermissionBanner* banner = stage.permissionBanner();
    TrackStrip* strip = stage.trackStrip();

    // The permission rows: only once access was answered with at least one device granted;
    // before that, and when both were refused, the card's placeholder speaks instead.
    for (auto changed : {&Studio::permissionStateChanged, &Studio::cameraDeniedChanged, &Studio::micDeniedChanged,
                         &Studio::sceneChanged, &Studio::screenPermissionDeniedChanged})
        links_.follow(&studio, changed, [this] { showPermissions(); });
    links_.request(banner, &PermissionBanner::settingsRequested, [this](AccessKind kind) {
        switch (kind) {
        case AccessKind::camera: studio_.openCameraPrivacySettings(); break;
        case AccessKind::microphone: studio_.openMicPrivacySettings(); break;
        case AccessKind::screen: studio_.openScreenPrivacySettings(); break;
        }
    });
    links_.request(banner, &PermissionBanner::relaunchRequested, [this] { studio_.relaunch(); });

    // The planned tracks are worked out from the devices, the screen capture and the look,
    // so the strip looks again whenever any of them changes (every look change reaches the
    // compositor).
    for (auto changed : {&Studio::isRecordingChanged, &Studio::selectedCameraIDChanged, &Studio::camerasChanged,
                         &Studio::selectedMicIDChanged, &Studio::microphonesChanged, &Studio::screenActiveChanged,
                         &Studio::systemAudioEnabledChanged, &Studio::sceneChanged})
        links_.follow(&studio, changed, [this] { showTracks(); });
    links_.follow(&studio, &Studio::compositorConfigured, [this] { showTracks(); });
    links_.follow(&studio, &Studio::lastRecordingFolderChanged, [this, strip] {
        const auto& folder = studio_.lastRecordingFolder();
        strip->setLastFolder(folder ? std::optional<QString>(QString::fromStdString(folder->filename().string()))
                                    : std::nullopt);
    });
    links_.request(strip, &TrackStrip::revealRequested, [this] { studio_.revealRecordings(); });
}

void StageOverlayBinding::showPermissions() {
    const bool granted = studio_.permissionState() == PermissionState::granted;
    stage_.permissionBanner()->setItems(granted ? PermissionBanner::itemsFor(studio_.cameraDenied(), studio_.micDenied(),
                                                                             studio_.scene(),
                                                                             studio_.screenPermissionDenied())
                                                : std::vector<PermissionBanner::Item>{});
}

void StageOverlayBinding::showTracks() { stage_.trackStrip()->setState(studio_.plannedTracks(), studio_.isRecording()); }

}  // namespace qev
