#pragma once

#include "SourcesControls.h"

#include "ui/kit/ColorWell.h"

#include "ui/kit/Dropdown.h"
#include "ui/kit/FilePickerRow.h"

#include "settings/CameraEffects.h"

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QGridLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace qev {

class LabeledSlider;
class LevelMeter;
class PanelSection;
class ProminentButton;
class SegmentedIcons;
class SettingToggle;
class ColorFill;

// The main window's left-hand column: a tab bar (camera, microphone, screen) over the chosen
// tab's content in a scroll view. The camera tab picks the camera, its mode and rate and
// edits the camera look; the microphone tab the speaker and the microphone; the screen tab
// the screen capture. The view knows no studio: it shows what its setters give it and
// reports what the user asks through its signals and the controls it exposes (see
// SourcesBinding). Main thread.
class SourcesPanel : public QWidget {
    Q_OBJECT
public:
    enum class Tab { camera, microphone, screen };
    static constexpr int kWidth = 300;
    static constexpr qreal kRecordingOpacity = 0.75;
    static inline const std::vector<double> kFrameRates{24, 30, 60};

    // Asks the user for one file; none when cancelled.
    using FileChooser = std::function<std::optional<std::filesystem::path>(QWidget* parent)>;

    // A look of the filter grid.
    struct Swatch {
        QString id;
        QString title;
        QImage picture;
    };

    // `backgrounds`: the picture library of the camera background.
    explicit SourcesPanel(FilePickerRow::Library backgrounds, QWidget* parent = nullptr);

    Tab tab() const { return tab_; }
    void setTab(Tab tab);
    // Locks the whole panel, the tab bar included, and dims it while a recording runs.
    void setRecording(bool recording);
    qreal shownOpacity() const;

    // The file and colour dialogs, replaceable so that tests answer them.
    void setLookChooser(FileChooser chooser) { lookChooser_ = std::move(chooser); }
    void setPictureChooser(FilePickerRow::Chooser chooser) { pictureChooser_ = std::move(chooser); }
    static FileChooser lookDialogChooser();

    // --- Camera tab ---------------------------------------------------------------------
    Dropdown* cameraList() const { return cameraList_; }
    Dropdown* qualityList() const { return qualityList_; }
    // The note for a phone used as a camera, shown below the camera list.
    void setPhoneCameraNote(bool shown);
    void setCameraDenied(bool denied);
    // The chosen rate, and the range of rates of the chosen mode (none: no mode chosen).
    void setFrameRates(double selected, std::optional<std::pair<double, double>> range);
    RateButton* rateButton(double rate) const;
    void setFilters(std::vector<Swatch> swatches);
    // The camera look as stored; every look control shows it and edits a copy of it.
    void setEffects(const CameraEffects& effects);
    const CameraEffects& effects() const { return effects_; }
    FilterSwatch* swatch(const QString& id) const;
    const std::vector<FilterSwatch*>& swatches() const { return swatches_; }

    LabeledSlider* intensitySlider() const { return intensity_; }
    LinkButton* importButton() const { return import_; }
    LabeledSlider* lookSlider(int index) const { return lookSliders_[size_t(index)]; }  // spotlight, then the four
    LinkButton* resetButton() const { return reset_; }
    SegmentedIcons* backgroundPicker() const { return backgroundPicker_; }
    LabeledSlider* blurSlider() const { return blur_; }
    QWidget* colorRow() const { return colorRow_; }
    ColorWell* colorWell() const { return colorWell_; }
    FilePickerRow* pictureRow() const { return pictureRow_; }
    QLabel* backgroundNote() const { return backgroundNote_; }
    TextSegments* aspectPicker() const { return aspectPicker_; }
    TextSegments* fillPicker() const { return fillPicker_; }
    QLabel* fitNote() const { return fitNote_; }
    LabeledSlider* offsetSlider() const { return offset_; }
    TextSegments* orientationPicker() const { return orientationPicker_; }
    SettingToggle* framingToggle() const { return framing_; }
    SettingToggle* mirrorToggle() const { return mirror_; }
    LabeledSlider* zoomSlider() const { return zoom_; }

    // --- Microphone tab -----------------------------------------------------------------
    void setMicDenied(bool denied);
    Dropdown* outputList() const { return outputList_; }
    LabeledSlider* outputVolumeSlider() const { return outputVolume_; }
    void setSpeakerTesting(bool testing);
    LinkButton* speakerTestButton() const { return speakerTest_; }
    Dropdown* microphoneList() const { return microphoneList_; }
    void setNarrowbandWarning(const std::optional<QString>& text);
    LevelMeter* levelMeter() const { return meter_; }
    SettingToggle* autoGainToggle() const { return autoGain_; }
    LabeledSlider* inputVolumeSlider() const { return inputVolume_; }
    void setInputVolumeShown(bool shown);
    void setMicMonitorOn(bool on);
    LinkButton* micMonitorButton() const { return monitor_; }
    QLabel* micMonitorNote() const { return monitorNote_; }

    // --- Screen tab ---------------------------------------------------------------------
    SettingToggle* screenToggle() const { return screen_; }
    SettingToggle* systemAudioToggle() const { return systemAudio_; }
    Dropdown* screenTargetList() const { return targetList_; }
    LinkButton* refreshButton() const { return refresh_; }
    void setScreenDenied(bool denied);

    // The content of each tab, and whether an optional item shows on it.
    QWidget* page(Tab tab) const;
    QWidget* cameraHint() const { return cameraHint_; }
    QWidget* phoneNote() const { return phoneNote_; }
    QWidget* micHint() const { return micHint_; }
    QWidget* narrowbandNote() const { return narrowband_; }
    QWidget* screenCard() const { return screenCard_; }
    SegmentedIcons* tabBar() const { return tabBar_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // The visible top-level items of a tab's page, in order, by their object names.
    QStringList shownItems(Tab tab) const;

signals:
    void tabChanged(Tab tab);
    // A copy of the shown look with the user's one change.
    void effectsEdited(const CameraEffects& effects);
    void frameRateChosen(double rate);
    void lookImportRequested(const std::filesystem::path& file);
    void lookResetRequested();
    void cameraAccessHelpRequested();
    void micAccessHelpRequested();
    void speakerTestRequested();
    void micMonitorToggleRequested();
    void refreshTargetsRequested();
    void screenAccessRequested();
    void screenAccessHelpRequested();
    void relaunchRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildCameraTab();
    QWidget* buildFilterSection();
    QWidget* buildLookSection();
    QWidget* buildBackgroundSection();
    QWidget* buildFrameSection();
    QWidget* buildMicrophoneTab();
    QWidget* buildScreenTab();
    QWidget* buildScreenCard();
    void edit(const std::function<void(CameraEffects&)>& change);
    void showEffects();

    Tab tab_ = Tab::camera;
    CameraEffects effects_;
    FileChooser lookChooser_;
    FilePickerRow::Chooser pictureChooser_;
    FilePickerRow::Library backgrounds_;
    // The window's background laid over the panel while recording, at the rest of the
    // recording opacity.
    ColorFill* dim_;
    SegmentedIcons* tabBar_;
    QScrollArea* scroll_;
    QWidget* pages_[3] = {};

    Dropdown* cameraList_ = nullptr;
    QWidget* phoneNote_ = nullptr;
    Dropdown* qualityList_ = nullptr;
    std::vector<RateButton*> rates_;
    QWidget* cameraHint_ = nullptr;
    QGridLayout* swatchGrid_ = nullptr;
    std::vector<FilterSwatch*> swatches_;
    LabeledSlider* intensity_ = nullptr;
    LinkButton* import_ = nullptr;
    std::vector<LabeledSlider*> lookSliders_;
    LinkButton* reset_ = nullptr;
    SegmentedIcons* backgroundPicker_ = nullptr;
    LabeledSlider* blur_ = nullptr;
    QWidget* colorRow_ = nullptr;
    ColorWell* colorWell_ = nullptr;
    FilePickerRow* pictureRow_ = nullptr;
    QLabel* backgroundNote_ = nullptr;
    TextSegments* aspectPicker_ = nullptr;
    QWidget* narrowShape_ = nullptr;
    TextSegments* fillPicker_ = nullptr;
    QLabel* fitNote_ = nullptr;
    QWidget* cropItems_ = nullptr;
    LabeledSlider* offset_ = nullptr;
    TextSegments* orientationPicker_ = nullptr;
    SettingToggle* framing_ = nullptr;
    SettingToggle* mirror_ = nullptr;
    LabeledSlider* zoom_ = nullptr;

    QWidget* micHint_ = nullptr;
    Dropdown* outputList_ = nullptr;
    LabeledSlider* outputVolume_ = nullptr;
    LinkButton* speakerTest_ = nullptr;
    Dropdown* microphoneList_ = nullptr;
    QWidget* narrowband_ = nullptr;
    QLabel* narrowbandText_ = nullptr;
    LevelMeter* meter_ = nullptr;
    SettingToggle* autoGain_ = nullptr;
    LabeledSlider* inputVolume_ = nullptr;
    LinkButton* monitor_ = nullptr;
    QLabel* monitorNote_ = nullptr;

    SettingToggle* screen_ = nullptr;
    SettingToggle* systemAudio_ = nullptr;
    Dropdown* targetList_ = nullptr;
    LinkButton* refresh_ = nullptr;
    QWidget* screenCard_ = nullptr;
};

}  // namespace qev
