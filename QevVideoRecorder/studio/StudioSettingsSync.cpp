// The set-up as one storable value: snapshot and apply, the debounced autosave of the last
// settings, named profiles and the built-in scene templates.

#include "Studio.h"

#include "platform/UserDefaults.h"
#include "settings/ProfileStore.h"

#include <QTimer>

#include <algorithm>

namespace qev {

StudioSettings Studio::snapshot() const {
    StudioSettings s;
    s.cameraID = selectedCameraID_;
    s.micID = selectedMicID_;
    s.resolutionID = selectedResolutionID_;
    s.fps = selectedFPS_;
    s.centerStage = centerStage_;
    s.screenTargetID = selectedScreenTargetID_;
    s.systemAudio = systemAudioEnabled_;
    s.scene = scene_;
    s.avatar = avatar_;
    s.effects = effects_;
    s.lowerThird = lowerThird_;
    s.watermark = watermark_;
    s.sceneBackground = sceneBackground_;
    s.screenLayer = screenLayer_;
    s.callLayout = callLayout_;
    s.programQuality = programQuality_;
    s.templateID = lastTemplateID_.value_or("clean");
    return s;
}

// Goes through the same setters a user's edit does, so devices, mode, screen capture and the
// compositor follow. A camera, microphone or screen target that is not connected is skipped.
void Studio::apply(const StudioSettings& settings) {
    restoring_ = true;

    setAvatar(settings.avatar);
    setEffects(settings.effects);
    setLowerThird(settings.lowerThird);
    setWatermark(settings.watermark);
    setSceneBackground(settings.sceneBackground);
    setScreenLayer(settings.screenLayer);
    setCallLayout(settings.callLayout);
    setProgramQuality(settings.programQuality);

    setLastTemplateID(settings.templateID);
    setCenterStage(settings.centerStage);
    setSystemAudioEnabled(settings.systemAudio);

    bool targetKnown = std::any_of(screenTargets_.begin(), screenTargets_.end(),
                                   [&](const ScreenTarget& t) { return t.id == settings.screenTargetID; });
    if (targetKnown) setSelectedScreenTargetID(settings.screenTargetID);

    auto hasID = [](const std::vector<CaptureDeviceRef>& devices, const std::string& id) {
        return std::any_of(devices.begin(), devices.end(),
                           [&](const CaptureDeviceRef& d) { return d->uniqueID == id; });
    };
    if (hasID(microphones_, settings.micID)) setSelectedMicID(settings.micID);

    if (hasID(cameras_, settings.cameraID)) {
        setSelectedFPS(settings.fps);
        bool offered = std::any_of(formats_.begin(), formats_.end(),
                                   [&](const CaptureFormat& f) { return f.id() == settings.resolutionID; });
        if (selectedCameraID_ == settings.cameraID && offered) {
            setSelectedResolutionID(settings.resolutionID);
        } else {
            // The mode waits for the camera's formats (or for the next camera switch).
            pendingResolutionID_ = settings.resolutionID;
            setSelectedCameraID(settings.cameraID);
        }
    }

    setScene(settings.scene);  // its handler pushes the configuration once more
    restoring_ = false;
}

void Studio::subscribeAutosave() {
    autosaveTimer_ = std::make_unique<QTimer>();
    autosaveTimer_->setSingleShot(true);
    autosaveTimer_->setInterval(int(kAutosaveDelay * 1000));
    connect(autosaveTimer_.get(), &QTimer::timeout, this, &Studio::autosave);
    // Each change restarts the wait.
    connect(this, &Studio::willChange, autosaveTimer_.get(), qOverload<>(&QTimer::start));
}

void Studio::autosave() {
    if (restoring_ || permissionState_ != PermissionState::granted) return;
    ProfileStore::saveLast(snapshot(), *defaults_);
    emit settingsSaved();
}

void Studio::applyTemplate(const SceneTemplate& sceneTemplate) {
    StudioSettings s = snapshot();
    if (sceneTemplate.apply) sceneTemplate.apply(s);
    // The views animate what follows; the studio itself changes state at once.
    apply(s);
    setLastTemplateID(sceneTemplate.id);
}

void Studio::applyProfile(const Profile& profile) {
    apply(profile.settings);
    setActiveProfileID(profile.id);
}

void Studio::saveProfile(const std::string& name) {
    Profile profile;
    profile.id = QUuid::createUuid();
    profile.name = name;
    profile.settings = snapshot();
    std::vector<Profile> list = profiles_;
    list.push_back(profile);
    setProfiles(std::move(list));
    setActiveProfileID(profile.id);
    ProfileStore::save(profiles_, *defaults_);
}

void Studio::updateActiveProfile() {
    if (!activeProfileID_) return;
    auto it =
        std::find_if(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.id == *activeProfileID_; });
    if (it == profiles_.end()) return;
    std::vector<Profile> list = profiles_;
    list[size_t(it - profiles_.begin())].settings = snapshot();
    setProfiles(std::move(list));
    ProfileStore::save(profiles_, *defaults_);
}

void Studio::deleteProfile(const Profile& profile) {
    std::vector<Profile> list = profiles_;
    std::erase_if(list, [&](const Profile& p) { return p.id == profile.id; });
    setProfiles(std::move(list));
    if (activeProfileID_ == profile.id) setActiveProfileID(std::nullopt);
    ProfileStore::save(profiles_, *defaults_);
}

}  // namespace qev
