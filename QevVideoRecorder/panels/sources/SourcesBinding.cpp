/*
 * Keeps the sources panel and the Studio in step for the camera, the look, the microphone and
 * speaker, and the screen. The constructor follows the recording state and then runs the four bind
 * groups. Each wiring goes through links_ in one of three forms. follow refreshes the panel when a
 * Studio signal fires. request turns a panel signal into a Studio call. twoWay pairs a Studio
 * getter, setter and change signal with a widget's setter and edit signal. The quality dropdown
 * and the frame-rate row are not bound directly; showQuality rebuilds them from the Studio's
 * formats whenever a related value changes.
 */
#include "SourcesBinding.h"

#include "SourcesOptions.h"

#include "ui/kit/LabeledSlider.h"
#include "ui/kit/LevelMeter.h"
#include "ui/kit/SettingToggle.h"

#include "pipeline/image/FilterCatalog.h"

namespace qev {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// A studio string property as a dropdown's selection, both ways.
template <class Get, class Set>
auto asText(Get get, Set set) {
    // Turns two Studio member-function pointers for a std::string property into the getter and
    // setter lambdas that twoWay takes, converting to QString and back. The camera, output,
    // microphone and screen-target selections all use it.
    return std::pair{[get](Studio& studio) { return text((studio.*get)()); },
                     [set](Studio& studio, const QString& value) { (studio.*set)(value.toStdString()); }};
}

}  // namespace

SourcesBinding::SourcesBinding(Studio& studio, SourcesPanel& panel) : studio_(studio), panel_(panel) {
    links_.follow(&studio, &Studio::isRecordingChanged, [this] { panel_.setRecording(studio_.isRecording()); });
    bindCamera();
    bindLook();
    bindMicrophone();
    bindScreen();
}

// Restores the default effects but keeps the background choice and its image path. Each of the
// three setEffects calls edits the effects as the Studio reports them after the previous call, not
// a local copy, and the background is restored before its image path.
void SourcesBinding::resetLook(Studio& studio) {
    const CameraEffects kept = studio.effects();
    studio.setEffects(CameraEffects{});
    CameraEffects effects = studio.effects();
    effects.background = kept.background;
    studio.setEffects(effects);
    effects = studio.effects();
    effects.backgroundImagePath = kept.backgroundImagePath;
    studio.setEffects(effects);
}

void SourcesBinding::bindCamera() {
    SourcesPanel* panel = &panel_;
    // The note shows only when a camera is selected, its reference is non-null, and its device
    // type is ContinuityCamera. Both the camera list and the selection can change that, so it is
    // checked again on either signal.
    auto showPhoneNote = [this] {
        const std::optional<CaptureDeviceRef> camera = studio_.selectedCamera();
        panel_.setPhoneCameraNote(camera && *camera &&
                                  (*camera)->deviceType == CaptureDevice::DeviceType::ContinuityCamera);
    };
    links_.follow(&studio_, &Studio::camerasChanged, [this, showPhoneNote] {
        panel_.cameraList()->setOptions(SourcesOptions::cameras(studio_.cameras()));
        showPhoneNote();
    });
    links_.follow(&studio_, &Studio::selectedCameraIDChanged, showPhoneNote);
    auto [cameraGet, cameraSet] = asText(&Studio::selectedCameraID, &Studio::setSelectedCameraID);
    links_.twoWay(&studio_, cameraGet, cameraSet, &Studio::selectedCameraIDChanged, panel->cameraList(),
                  &Dropdown::setSelection, &Dropdown::chosen);

    // The list, its selection and the frame-rate range depend on the formats, the resolution and
    // the fps, so a change in any of the three rebuilds them.
    links_.follow(&studio_, &Studio::formatsChanged, [this] { showQuality(); });
    links_.follow(&studio_, &Studio::selectedResolutionIDChanged, [this] { showQuality(); });
    links_.follow(&studio_, &Studio::selectedFPSChanged, [this] { showQuality(); });
    // An id that starts with the mode prefix carries a resolution id after it: prefix+"abc"
    // selects resolution "abc". Any other id is applied as a preset. The explicit showQuality call
    // then resets the dropdown to what the Studio holds, even when nothing was announced.
    links_.request(panel->qualityList(), &Dropdown::chosen, [this](const QString& id) {
        if (id.startsWith(SourcesOptions::kModePrefix))
            studio_.setSelectedResolutionID(id.mid(SourcesOptions::kModePrefix.size()).toStdString());
        else
            studio_.applyPreset(id.toStdString());
        // A preset that fits no mode changes nothing and announces nothing.
        showQuality();
    });
    links_.request(panel, &SourcesPanel::frameRateChosen, [this](double rate) { studio_.setSelectedFPS(rate); });

    links_.follow(&studio_, &Studio::cameraDeniedChanged, [this] { panel_.setCameraDenied(studio_.cameraDenied()); });
    links_.request(panel, &SourcesPanel::cameraAccessHelpRequested, [this] { studio_.openCameraPrivacySettings(); });
}

// The options come from the formats, and the selection from the current preset and resolution ids.
// The frame-rate range is the selected format's min and max fps, and it stays empty when no format
// is selected.
void SourcesBinding::showQuality() {
    Dropdown* list = panel_.qualityList();
    list->setOptions(SourcesOptions::quality(studio_.formats()));
    list->setSelection(SourcesOptions::qualitySelection(studio_.currentPresetID(), studio_.selectedResolutionID()));
    std::optional<std::pair<double, double>> range;
    if (std::optional<CaptureFormat> format = studio_.selectedFormat()) range = {format->minFPS, format->maxFPS};
    panel_.setFrameRates(studio_.selectedFPS(), range);
}

void SourcesBinding::bindLook() {
    SourcesPanel* panel = &panel_;
    // The grid changes only with an imported look, which arrives as an effects change.
    links_.follow(&studio_, &Studio::effectsChanged, [this] {
        // Each filter becomes a swatch of its id, its title and the image FilterCatalog::shared()
        // makes for it. The whole list is replaced on every effects change.
        std::vector<SourcesPanel::Swatch> swatches;
        for (const ColorFilter& filter : studio_.availableFilters())
            swatches.push_back({text(filter.id), text(filter.title), FilterCatalog::shared().swatch(filter)});
        panel_.setFilters(std::move(swatches));
    });
    // The whole CameraEffects value moves in both directions: panel edits go to setEffects, and
    // every effectsChanged pushes the Studio's effects back into the panel.
    links_.twoWay(&studio_, &Studio::effects, &Studio::setEffects, &Studio::effectsChanged, panel,
                  &SourcesPanel::setEffects, &SourcesPanel::effectsEdited);
    links_.request(panel, &SourcesPanel::lookImportRequested,
                   [this](const std::filesystem::path& file) { studio_.importLUT(file); });
    links_.request(panel, &SourcesPanel::lookResetRequested, [this] { resetLook(studio_); });
}

void SourcesBinding::bindMicrophone() {
    SourcesPanel* panel = &panel_;
    links_.follow(&studio_, &Studio::micDeniedChanged, [this] { panel_.setMicDenied(studio_.micDenied()); });
    links_.request(panel, &SourcesPanel::micAccessHelpRequested, [this] { studio_.openMicPrivacySettings(); });

    links_.follow(&studio_, &Studio::outputDevicesChanged,
                  [this] { panel_.outputList()->setOptions(SourcesOptions::outputs(studio_.outputDevices())); });
    auto [outputGet, outputSet] = asText(&Studio::selectedOutputID, &Studio::setSelectedOutputID);
    links_.twoWay(&studio_, outputGet, outputSet, &Studio::selectedOutputIDChanged, panel->outputList(),
                  &Dropdown::setSelection, &Dropdown::chosen);
    links_.twoWay(&studio_, &Studio::outputVolume, &Studio::setOutputVolume, &Studio::outputVolumeChanged,
                  panel->outputVolumeSlider(), &LabeledSlider::setValue, &LabeledSlider::valueChanged);
    links_.follow(&studio_, &Studio::speakerTestingChanged,
                  [this] { panel_.setSpeakerTesting(studio_.speakerTesting()); });
    links_.request(panel, &SourcesPanel::speakerTestRequested, [this] { studio_.testSpeaker(); });

    auto showNarrowband = [this] {
        // The warning is derived from the selected microphone's audio format label, or from
        // nullopt when no microphone is selected or its reference is empty.
        const std::optional<CaptureDeviceRef> mic = studio_.selectedMic();
        panel_.setNarrowbandWarning(
            SourcesOptions::narrowbandWarning(mic && *mic ? (*mic)->audioFormatLabel() : std::nullopt));
    };
    links_.follow(&studio_, &Studio::microphonesChanged, [this, showNarrowband] {
        panel_.microphoneList()->setOptions(SourcesOptions::microphones(studio_.microphones()));
        showNarrowband();
    });
    links_.follow(&studio_, &Studio::selectedMicIDChanged, showNarrowband);
    auto [micGet, micSet] = asText(&Studio::selectedMicID, &Studio::setSelectedMicID);
    links_.twoWay(&studio_, micGet, micSet, &Studio::selectedMicIDChanged, panel->microphoneList(),
                  &Dropdown::setSelection, &Dropdown::chosen);

    // The level comes from the Studio's LiveState, not from the Studio itself, so this wiring
    // follows that object's own signal and writes straight into the level meter.
    LiveState& live = studio_.live();
    links_.follow(&live, &LiveState::audioLevelChanged,
                  [panel, &live] { panel->levelMeter()->setLevel(live.audioLevel()); });
    links_.twoWay(&studio_, &Studio::micAutoGain, &Studio::setMicAutoGain, &Studio::micAutoGainChanged,
                  panel->autoGainToggle(), &SettingToggle::setOn, &SettingToggle::toggled);
    // This is a second handler on the same signal as the toggle's twoWay. The input volume slider
    // shows only while automatic gain is off.
    links_.follow(&studio_, &Studio::micAutoGainChanged,
                  [this] { panel_.setInputVolumeShown(!studio_.micAutoGain()); });
    links_.twoWay(&studio_, &Studio::inputVolume, &Studio::setInputVolume, &Studio::inputVolumeChanged,
                  panel->inputVolumeSlider(), &LabeledSlider::setValue, &LabeledSlider::valueChanged);
    links_.follow(&studio_, &Studio::micMonitorOnChanged, [this] { panel_.setMicMonitorOn(studio_.micMonitorOn()); });
    links_.request(panel, &SourcesPanel::micMonitorToggleRequested, [this] { studio_.toggleMicMonitor(); });
}

void SourcesBinding::bindScreen() {
    SourcesPanel* panel = &panel_;
    links_.twoWay(&studio_, &Studio::screenEnabled, &Studio::setScreenEnabled, &Studio::screenEnabledChanged,
                  panel->screenToggle(), &SettingToggle::setOn, &SettingToggle::toggled);
    links_.twoWay(&studio_, &Studio::systemAudioEnabled, &Studio::setSystemAudioEnabled,
                  &Studio::systemAudioEnabledChanged, panel->systemAudioToggle(), &SettingToggle::setOn,
                  &SettingToggle::toggled);
    // A new target list replaces the options. The selection is kept in step separately by the
    // twoWay below.
    links_.follow(&studio_, &Studio::screenTargetsChanged, [this] {
        panel_.screenTargetList()->setOptions(SourcesOptions::screenTargets(studio_.screenTargets()));
    });
    auto [targetGet, targetSet] = asText(&Studio::selectedScreenTargetID, &Studio::setSelectedScreenTargetID);
    links_.twoWay(&studio_, targetGet, targetSet, &Studio::selectedScreenTargetIDChanged, panel->screenTargetList(),
                  &Dropdown::setSelection, &Dropdown::chosen);
    links_.request(panel, &SourcesPanel::refreshTargetsRequested, [this] { studio_.refreshScreenTargets(); });
    links_.follow(&studio_, &Studio::screenPermissionDeniedChanged,
                  [this] { panel_.setScreenDenied(studio_.screenPermissionDenied()); });
    // Asking for access and opening the privacy settings are two separate requests, each forwarded
    // to its own Studio call. A relaunch is a third one.
    links_.request(panel, &SourcesPanel::screenAccessRequested, [this] { studio_.requestScreenAccess(); });
    links_.request(panel, &SourcesPanel::screenAccessHelpRequested, [this] { studio_.openScreenPrivacySettings(); });
    links_.request(panel, &SourcesPanel::relaunchRequested, [this] { studio_.relaunch(); });
}

}  // namespace qev
