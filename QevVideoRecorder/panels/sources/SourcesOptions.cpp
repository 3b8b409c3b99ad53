/*
 * Turns the studio's device lists, capture formats and raw effect values into dropdown rows and
 * display texts for the sources panel. The functions take their inputs as arguments, hold no
 * state, and convert std::string fields through fromStd. The quality list joins the fixed presets
 * with the camera's own modes, and qualitySelection builds ids in the same form as those rows, so
 * the dropdown can find the row for the current choice.
 */
#include "SourcesOptions.h"
#include "ui/kit/ValueFormat.h"

#include "studio/QualityPreset.h"

#include <cmath>

namespace qev::SourcesOptions {

namespace {

QString fromStd(const std::string& value) { return QString::fromStdString(value); }

// A whole number of a value that may be anything a device reports.
QString whole(double value) {
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return QStringLiteral("—");
    return QString::number(static_cast<long long>(std::llround(value)));
}

// The tier label, a space, then the aspect label.
QString modeLabel(const CaptureFormat& format) {
    return fromStd(format.tierLabel()) + QLatin1Char(' ') + fromStd(format.aspectLabel());
}

}  // namespace

// Row id is the device's unique ID, title its localized name and subtitle its kind label. Null
// references are skipped rather than dereferenced.
std::vector<DropdownOption> cameras(const std::vector<CaptureDeviceRef>& devices) {
    std::vector<DropdownOption> rows;
    for (const CaptureDeviceRef& device : devices) {
        if (!device) continue;
        rows.push_back({fromStd(device->uniqueID), fromStd(device->localizedName), fromStd(device->kindLabel())});
    }
    return rows;
}

// Presets come first, in QualityPreset::all() order. A preset that resolve cannot map onto any of
// the formats stays in the list, disabled, with a "not supported" subtitle, so every camera shows
// the same preset rows. A resolvable preset reads "<tier> <aspect> · 30 fps" for a 30 fps preset.
std::vector<DropdownOption> quality(const std::vector<CaptureFormat>& formats) {
    std::vector<DropdownOption> rows;
    for (const QualityPreset& preset : QualityPreset::all()) {
        DropdownOption row{fromStd(preset.id), fromStd(preset.title), std::nullopt};
        if (std::optional<CaptureFormat> mode = preset.resolve(formats)) {
            row.subtitle = modeLabel(*mode) + QStringLiteral(" · ") + whole(preset.fps) + QStringLiteral(" fps");
        } else {
            row.subtitle = QStringLiteral("камера не поддерживает");
            row.enabled = false;
        }
        rows.push_back(std::move(row));
    }
    // With no formats there is nothing to list under a header, so only the preset rows come back.
    if (formats.empty()) return rows;
    const QString header = QStringLiteral("Все режимы камеры");
    // The header's id is "header-" plus its text, which keeps it apart from the mode rows'
    // kModePrefix ids.
    rows.push_back({QStringLiteral("header-") + header, header, std::nullopt, false, true});
    for (const CaptureFormat& format : formats) {
        // One row per format: id kModePrefix plus the format id, title such as "1920 × 1080", and
        // a subtitle ending in the format's maximum rate rounded through whole.
        rows.push_back({kModePrefix + fromStd(format.id()),
                        QStringLiteral("%1 × %2").arg(format.width).arg(format.height),
                        modeLabel(format) + QStringLiteral(" · до ") + whole(format.maxFPS) + QStringLiteral(" fps")});
    }
    return rows;
}

// A preset id wins when the current choice amounts to a preset. Otherwise the resolution id gets
// the same kModePrefix that quality() gives that mode's row, so both name the same row.
QString qualitySelection(const std::optional<std::string>& presetID, const std::string& resolutionID) {
    if (presetID) return fromStd(*presetID);
    return kModePrefix + fromStd(resolutionID);
}

std::vector<DropdownOption> outputs(const std::vector<AudioOutputDevice>& devices) {
    // The first row's empty id stands for the system default, and it is there even when the device
    // list is empty.
    std::vector<DropdownOption> rows{{QString(), QStringLiteral("Системный по умолчанию"), std::nullopt}};
    for (const AudioOutputDevice& device : devices)
        rows.push_back({fromStd(device.id), fromStd(device.name), std::nullopt});
    return rows;
}

std::vector<DropdownOption> microphones(const std::vector<CaptureDeviceRef>& devices) {
    std::vector<DropdownOption> rows;
    for (const CaptureDeviceRef& device : devices) {
        if (!device) continue;
        DropdownOption row{fromStd(device->uniqueID), fromStd(device->localizedName), std::nullopt};
        // The subtitle is set only when the device reports an audio format label; otherwise it
        // stays nullopt.
        if (std::optional<std::string> label = device->audioFormatLabel()) row.subtitle = fromStd(*label);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<DropdownOption> screenTargets(const std::vector<ScreenTarget>& targets) {
    std::vector<DropdownOption> rows;
    rows.reserve(targets.size());
    for (const ScreenTarget& target : targets)
        rows.push_back({fromStd(target.id), fromStd(target.title), fromStd(target.subtitle)});
    return rows;
}

// Matches by the label's beginning only. "8 " carries a space, so a label starting "80" or "88"
// does not count, while one starting "48" matches none of the prefixes and gives no warning.
std::optional<QString> narrowbandWarning(const std::optional<std::string>& formatLabel) {
    if (!formatLabel) return std::nullopt;
    const QString label = fromStd(*formatLabel);
    if (!label.startsWith(QStringLiteral("16")) && !label.startsWith(QStringLiteral("24")) &&
        !label.startsWith(QStringLiteral("8 ")))
        return std::nullopt;
    return QStringLiteral("Этот микрофон отдаёт только ") + label +
           QStringLiteral(". Так работают Bluetooth-гарнитуры. Для чистого звука выбери встроенный или USB-микрофон.");
}

// The value × 100 is rounded to a whole number. Results below 1 (zero and negatives) print as they
// are, since a negative number brings its own minus sign; positives get a "+". So 0.25 gives
// "+25", −0.071 gives "-7" and 0.004 gives "0".
QString signedPercent(double value) {
    const double rounded = std::round(value * 100);
    if (!std::isfinite(rounded) || std::fabs(rounded) >= 9.2e18) return QStringLiteral("—");
    const auto hundredths = static_cast<long long>(rounded);
    if (hundredths < 1) return QString::number(hundredths);
    return QLatin1Char('+') + QString::number(hundredths);
}

// A slider value from 0 to 1 reads as 0 to 200 %, so the microphone slider's 0.5 shows "100%".
QString inputVolume(double value) {
    const double percent = value * 200;
    if (!std::isfinite(percent)) return QStringLiteral("—");
    return printfText("%.0f%%", percent);
}

// One decimal place with a multiplication sign: 1 shows "1.0×" and 2.5 shows "2.5×".
QString zoom(double value) {
    if (!std::isfinite(value)) return QStringLiteral("—");
    return printfText("%.1f×", value);
}

// Only an exact 0 reads "центр"; any other value shows just the direction, not the amount.
QString framingOffset(double value) {
    if (value == 0) return QStringLiteral("центр");
    return value < 0 ? QStringLiteral("←") : QStringLiteral("→");
}

}  // namespace qev::SourcesOptions
