/*
 * Ties the studio to the stage's overlays in both directions. Studio signals make the permission
 * banner, the track strip and the overlay editor read the studio's current values again in full;
 * the requests from the banner, the strip and the editor call back into studio methods. All of
 * these connections are made once, in the constructor; the two show methods are the refreshes that
 * several signals share.
 */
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
    // Each refused access opens its own settings hint in the studio.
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
    for (auto changed : {&Studio::lastRecordingFolderChanged, &Studio::lastRecordingFailedChanged})
        links_.follow(&studio, changed, [this, strip] {
            // Only the folder's last path component is shown; with no recording yet, the strip
            // gets nullopt.
            const auto& folder = studio_.lastRecordingFolder();
            strip->setLastFolder(
                folder ? std::optional<QString>(QString::fromStdString(folder->filename().string())) : std::nullopt,
                studio_.lastRecordingFailed());
        });
    // Guests' files that did not arrive belong to the folder of the recording they were for.
    for (auto changed : {&Studio::lastRecordingFolderChanged, &Studio::missingGuestFilesChanged})
        links_.follow(&studio, changed, [this, strip] {
            const auto& folder = studio_.lastRecordingFolder();
            const auto& missing = studio_.missingGuestFiles();
            QStringList guests, nothing;
            size_t more = 0;
            // Missing guest files are listed only when they belong to the current last folder by
            // name. Otherwise empty lists and zero are passed, which clears what the strip showed.
            if (folder && missing && folder->filename().string() == missing->folderName) {
                for (const std::string& name : missing->guests) guests << QString::fromStdString(name);
                for (const std::string& name : missing->recordedNothing) nothing << QString::fromStdString(name);
                more = missing->more;
            }
            strip->setMissingGuestFiles(guests, more, nothing);
        });
    links_.request(strip, &TrackStrip::revealRequested, [this] { studio_.revealRecordings(); });

    // The overlay editor: the rectangles of the last frame in, the studio's geometry out.
    OverlayEditor* editor = stage.overlayEditor();
    LiveState& live = studio.live();
    links_.follow(&live, &LiveState::overlayLayoutChanged,
                  [editor, &live] { editor->setOverlayLayout(live.overlayLayout()); });
    // Names are rebuilt from callNames on every tile layout change and given before the layout, so
    // the editor has a name for each tile it receives. The local tile is identified by
    // Compositor::localTileID.
    links_.follow(&live, &LiveState::tileLayoutChanged, [this, editor, &live] {
        std::map<QUuid, QString> names;
        for (const auto& [id, name] : studio_.callNames()) names[id] = QString::fromStdString(name);
        editor->setTileNames(std::move(names), Compositor::localTileID);
        editor->setTileLayout(live.tileLayout());
    });
    links_.follow(&studio, &Studio::sceneChanged,
                  [this, editor] { editor->setParticipantsShown(usesParticipants(studio_.scene())); });
    // Move and swap ignore the studio's outcome; resize hands the studio's result back to the
    // editor.
    OverlayEditor::Actions actions;
    actions.move = [this](OverlayKind kind, NormPoint point, std::optional<QSizeF> size) {
        studio_.move(kind, point, size);
    };
    actions.resize = [this](OverlayKind kind, double width) { return studio_.resize(kind, width); };
    actions.swapTiles = [this](const QUuid& a, const QUuid& b) { studio_.swapTiles(a, b); };
    editor->setActions(std::move(actions));
}

void StageOverlayBinding::showPermissions() {
    const bool granted = studio_.permissionState() == PermissionState::granted;
    // Granted, with the camera refused, the microphone allowed and a scene without the screen,
    // this gives a single camera row; any other permission state gives an empty list and hides the
    // banner.
    stage_.permissionBanner()->setItems(granted ? PermissionBanner::itemsFor(studio_.cameraDenied(),
                                                                             studio_.micDenied(), studio_.scene(),
                                                                             studio_.screenPermissionDenied())
                                                : std::vector<PermissionBanner::Item>{});
}

void StageOverlayBinding::showTracks() {
    // The planned tracks and the recording flag are always passed together, so the strip never
    // pairs a new list with an old recording state.
    stage_.trackStrip()->setState(studio_.plannedTracks(), studio_.isRecording());
}

}  // namespace qev
