#pragma once

#include "ui/kit/Dropdown.h"

#include "pipeline/audio/AudioDevices.h"
#include "pipeline/capture/CaptureDevice.h"
#include "pipeline/capture/CaptureFormat.h"
#include "pipeline/screen/ScreenTarget.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace qev {

// What the sources panel's lists and value texts show, computed from the studio's values so
// that the binding stays a table of ties and the rules can be checked without widgets.
namespace SourcesOptions {

// The prefix of a camera-mode row's id in the quality list; the rest is the mode's id.
inline const QString kModePrefix = QStringLiteral("mode-");

// One row per camera: its name, and what kind of camera it is below.
std::vector<DropdownOption> cameras(const std::vector<CaptureDeviceRef>& devices);
// The four quality presets (those no mode of `formats` gives are disabled), then, when the
// camera has modes, a header and one row per mode.
std::vector<DropdownOption> quality(const std::vector<CaptureFormat>& formats);
// The quality row that stands for the current choice: the preset it amounts to, else the mode.
QString qualitySelection(const std::optional<std::string>& presetID, const std::string& resolutionID);
// "Системный по умолчанию" (empty id), then the outputs.
std::vector<DropdownOption> outputs(const std::vector<AudioOutputDevice>& devices);
// One row per microphone, with its sample format below.
std::vector<DropdownOption> microphones(const std::vector<CaptureDeviceRef>& devices);
std::vector<DropdownOption> screenTargets(const std::vector<ScreenTarget>& targets);

// The narrow-band warning for a microphone delivering 16, 24 or 8 kHz (headsets), or none.
std::optional<QString> narrowbandWarning(const std::optional<std::string>& formatLabel);

// Value texts of the camera look and microphone controls.
QString signedPercent(double value);  // "+25", "0", "-7"
QString inputVolume(double value);    // value × 200 as "%.0f%%"
QString zoom(double value);           // "%.1f×"
QString framingOffset(double value);  // "центр" at exactly 0, else an arrow

}  // namespace SourcesOptions

}  // namespace qev
