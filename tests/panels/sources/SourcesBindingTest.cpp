// The sources panel bound to a real studio on the synthetic camera and the test sound server:
// every control writes its studio property through the studio's setter, the studio's values
// show in the panel, an imported look reaches the programme picture, and the speaker test and
// the microphone check are heard on the null sink.

#include "panels/sources/SourcesBinding.h"
#include "panels/sources/SourcesOptions.h"

#include "pipeline/callmedia/AudioTestSupport.h"
#include "pipeline/image/ImageLibrary.h"
#include "studio/StudioFixture.h"
#include "ui/kit/KitTestSupport.h"
#include "ui/kit/LabeledSlider.h"
#include "ui/kit/LevelMeter.h"
#include "ui/kit/SegmentedIcons.h"
#include "ui/kit/SettingToggle.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QLabel>

#include <fstream>

using namespace qev;
using namespace std::chrono_literals;

namespace {

// Fixture that builds a studio on two synthetic cameras, waits for its device lists, then puts a
// shown panel and a binding on top of it. Each test drives one side (panel controls or studio
// setters) and reads the other.
class SourcesBindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The studio's audio side uses the test sound server, so the PULSE_SERVER service is
        // required before anything is built.
        QEV_REQUIRE_SERVICE("PULSE_SERVER");
        // Camera A offers 1280x720 and 640x360, camera B only 854x480, all at 30 fps. The quality
        // tests depend on A's two modes: "hd" resolves to 1280x720, and no mode fits "stream".
        rig.backend->setDevices({SyntheticCamera::makeDevice("Камера А", {{1280, 720}, {640, 360}}, 30, "cam-a"),
                                 SyntheticCamera::makeDevice("Камера Б", {{854, 480}}, 30, "cam-b")});
        // The devices are set on the backend first so the studio built here sees both cameras.
        rig.buildGranted();
        // Formats and microphones arrive asynchronously. The panel and binding are created only
        // after both lists are non-empty, so the binding's first pass fills every list.
        ASSERT_TRUE(test::waitUntil([&] { return !studio().formats().empty() && !studio().microphones().empty(); }));
        // The picture row is backed by the real background library, so a chosen picture is
        // imported into ImageLibrary::backgrounds() rather than used in place.
        panel = std::make_unique<SourcesPanel>(FilePickerRow::Library::of<ImageLibrary>(ImageLibrary::backgrounds()));
        // The binding keeps references to both the studio and the panel. It is created after the
        // panel and, in TearDown, released before it.
        binding = std::make_unique<SourcesBinding>(studio(), *panel);
        panel->resize(300, 1400);
        panel->show();
    }
    void TearDown() override {
        // Binding first: destroying the panel while the binding is still connected to it would
        // leave the binding pointing at a dead widget.
        binding.reset();
        panel.reset();
    }
    Studio& studio() { return *rig.studio; }

    // The programme picture's centre as the compositor last rendered it.
    std::optional<QColor> programmeCentre() {
        // Before the compositor has rendered a frame the sample or its buffer is missing, which
        // yields nullopt. Callers poll this with waitUntil.
        VideoSampleRef sample = studio().displayLayer()->latest();
        if (!sample || !sample->pixelBuffer()) return std::nullopt;
        const PixelBuffer& pixels = *sample->pixelBuffer();
        // Offset of the centre pixel, assuming 4 bytes per pixel: (height/2) rows of bytesPerRow,
        // plus (width/2)*4 bytes. For a 1280x720 frame that is 360*bytesPerRow + 2560.
        const uint8_t* p =
            pixels.data() + size_t(pixels.height() / 2) * size_t(pixels.bytesPerRow()) + size_t(pixels.width() / 2) * 4;
        // The bytes are taken in blue, green, red order, so the QColor is built from p[2], p[1],
        // p[0].
        return QColor(p[2], p[1], p[0]);
    }

    test::NoAnimations still;
    test::StudioRig rig;
    std::unique_ptr<SourcesPanel> panel;
    std::unique_ptr<SourcesBinding> binding;
};

// A colour counts as green when green exceeds 200 and red and blue stay below 60. A missing frame
// is never green.
bool isGreen(const std::optional<QColor>& c) { return c && c->green() > 200 && c->red() < 60 && c->blue() < 60; }

}  // namespace

// Cases run in order on one shared studio. The later checks (133 onward) read the state they leave
// behind: cam-b chosen, auto gain off, blur background, warm filter, zoom 1.5.
TEST_F(SourcesBindingTest, EachControlWritesItsStudioProperty) {
    struct Case {
        const char* what;
        std::function<void()> act;
        std::function<bool()> written;
    };
    // Toggles are clicked once from their defaults. The expectations show auto gain and system
    // audio start on, and mirror starts off.
    const Case cases[] = {
        {"mode", [&] { emit panel->qualityList()->chosen(QStringLiteral("mode-640x360")); },
         [&] { return studio().selectedResolutionID() == "640x360"; }},
        {"rate", [&] { panel->rateButton(24)->click(); }, [&] { return studio().selectedFPS() == 24; }},
        {"output", [&] { emit panel->outputList()->chosen(QStringLiteral("qev_null")); },
         [&] { return studio().selectedOutputID() == "qev_null"; }},
        {"output volume", [&] { emit panel->outputVolumeSlider()->valueChanged(0.3); },
         [&] { return studio().outputVolume() == 0.3; }},
        {"auto gain", [&] { panel->autoGainToggle()->toggle()->click(); }, [&] { return !studio().micAutoGain(); }},
        {"input volume", [&] { emit panel->inputVolumeSlider()->valueChanged(0.25); },
         [&] { return studio().inputVolume() == 0.25; }},
        {"system audio", [&] { panel->systemAudioToggle()->toggle()->click(); },
         [&] { return !studio().systemAudioEnabled(); }},
        {"zoom", [&] { emit panel->zoomSlider()->valueChanged(1.5); }, [&] { return studio().effects().zoom == 1.5; }},
        {"mirror", [&] { panel->mirrorToggle()->toggle()->click(); }, [&] { return studio().effects().mirror; }},
        {"background", [&] { panel->backgroundPicker()->button(1)->click(); },
         [&] { return studio().effects().background == CameraEffects::Background::blur; }},
        {"brightness", [&] { emit panel->lookSlider(1)->valueChanged(-0.25); },
         [&] { return studio().effects().brightness == -0.25; }},
        {"filter", [&] { panel->swatch(QStringLiteral("warm"))->click(); },
         [&] { return studio().effects().filterID == "warm"; }},
        // The camera switches on its own queue; its modes arrive after it.
        {"camera", [&] { emit panel->cameraList()->chosen(QStringLiteral("cam-b")); },
         [&] { return studio().selectedCameraID() == "cam-b"; }},
    };
    // SCOPED_TRACE labels any failure inside the loop with the case's name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        // Polled rather than read at once, because some writes (the camera switch) finish on
        // another queue.
        EXPECT_TRUE(test::waitUntil(c.written));
    }
    // The colour keeps no opacity; a picture is copied into the background library first.
    panel->colorWell()->click();
    ASSERT_NE(panel->colorWell()->dialog(), nullptr);
    // The chosen colour has alpha 128; the studio keeps only ColorRGB(1, 0, 0).
    panel->colorWell()->dialog()->setCurrentColor(QColor(255, 0, 0, 128));
    panel->colorWell()->dialog()->accept();
    // Read without waiting: the colour dialog's accept writes the studio synchronously.
    EXPECT_EQ(studio().effects().backgroundColor, ColorRGB(1, 0, 0));
    test::TempDir pictures;
    QImage picture(32, 18, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(QString::fromStdString((pictures / "фон.png").string())));
    // Replaces the file dialog with a function that returns the blue PNG just saved.
    panel->setPictureChooser([&](QWidget*) { return std::optional(pictures / "фон.png"); });
    emit panel->pictureRow()->chooseRequested();
    ASSERT_TRUE(studio().effects().backgroundImagePath);
    // The stored path lies inside the background library, i.e. it is the imported copy, not the
    // temp file.
    EXPECT_TRUE(ImageLibrary::isInside(*studio().effects().backgroundImagePath, ImageLibrary::backgrounds()));
    // Choosing a picture does not switch the background mode, which stays at the blur the cases
    // chose.
    EXPECT_EQ(studio().effects().background, CameraEffects::Background::blur);
    emit panel->pictureRow()->clearRequested();
    // Clearing the picture row empties the optional path.
    EXPECT_FALSE(studio().effects().backgroundImagePath);

    // A look edit sends the compositor exactly one configuration.
    const size_t pushes = rig.pushes.size();
    emit panel->lookSlider(2)->valueChanged(0.4);
    // rig.pushes records each configuration sent to the compositor. The contrast slider (look
    // slider 2) adds exactly one entry.
    EXPECT_EQ(rig.pushes.size(), pushes + 1);
    EXPECT_EQ(rig.pushes.back().effects.contrast, 0.4);

    // What the studio keeps shows in the panel.
    EXPECT_EQ(panel->cameraList()->selection(), QStringLiteral("cam-b"));
    // Visible because the "auto gain" case turned automatic gain off.
    EXPECT_FALSE(panel->inputVolumeSlider()->isHidden());
    // The 0.25 volume shows as 50%, since inputVolume text is value*200 percent.
    EXPECT_EQ(panel->inputVolumeSlider()->valueText(), QStringLiteral("50%"));
    // Brightness -0.25 shows as -25 (signed percent).
    EXPECT_EQ(panel->lookSlider(1)->valueText(), QStringLiteral("-25"));
    EXPECT_EQ(panel->zoomSlider()->valueText(), QStringLiteral("1.5×"));
    // The blur slider's row is shown because the background case left the mode at blur.
    EXPECT_FALSE(panel->blurSlider()->parentWidget()->isHidden());
    EXPECT_TRUE(panel->swatch(QStringLiteral("warm"))->isSelected());
    EXPECT_FALSE(panel->intensitySlider()->parentWidget()->isHidden());
    // Writing through the studio's setter updates the panel: with auto gain back on, the manual
    // input slider is hidden and the toggle reads on.
    studio().setMicAutoGain(true);
    EXPECT_TRUE(panel->inputVolumeSlider()->isHidden());
    EXPECT_TRUE(panel->autoGainToggle()->isOn());
}

// The quality list shows a preset id when the studio's current settings match a preset, and
// otherwise a "mode-" entry for the resolution, as computed by SourcesOptions::qualitySelection.
TEST_F(SourcesBindingTest, QualityListShowsPresetOrModeOfTheStudio) {
    Dropdown* list = panel->qualityList();
    ASSERT_FALSE(list->options().empty());
    // Mode rows follow the presets; the last row is camera A's smaller mode.
    EXPECT_EQ(list->options().back().id, QStringLiteral("mode-640x360"));
    EXPECT_EQ(list->selection(),
              SourcesOptions::qualitySelection(studio().currentPresetID(), studio().selectedResolutionID()));

    // On this camera "HD" amounts to its largest 16:9 mode at 30 fps, so the first preset that
    // matches, "Максимум", is the one shown.
    emit list->chosen(QStringLiteral("hd"));
    EXPECT_EQ(studio().selectedResolutionID(), "1280x720");
    // Even though "hd" was chosen, the selection reads "max", because the preset is re-derived
    // from the studio.
    EXPECT_EQ(list->selection(), QStringLiteral("max"));
    emit list->chosen(QStringLiteral("mode-640x360"));
    EXPECT_EQ(studio().selectedResolutionID(), "640x360");
    // After choosing a raw mode, the selection is whatever qualitySelection gives for the studio's
    // preset id and 640x360.
    EXPECT_EQ(list->selection(), SourcesOptions::qualitySelection(studio().currentPresetID(), std::string("640x360")));
    // "Стриминг" fits no mode of this camera: nothing changes.
    const std::string before = studio().selectedResolutionID();
    emit list->chosen(QStringLiteral("stream"));
    EXPECT_EQ(studio().selectedResolutionID(), before);
    // The rate buttons reflect the current mode's range: camera A tops out at 30 fps, so 60 is
    // disabled and 30 enabled.
    EXPECT_FALSE(panel->rateButton(60)->isEnabled());
    EXPECT_TRUE(panel->rateButton(30)->isEnabled());
}

// Reset returns every look field to its default except the background mode and its image path. The
// paths point nowhere on purpose: only stored values are compared, not files.
TEST_F(SourcesBindingTest, ResetKeepsTheBackgroundAndAssignsThreeTimes) {
    CameraEffects look = studio().effects();
    look.background = CameraEffects::Background::image;
    look.backgroundImagePath = "/tmp/qev-nowhere/background.png";
    look.blurAmount = 0.2;
    look.zoom = 2;
    look.mirror = true;
    look.accurateMask = true;
    look.filterLUTPath = "/tmp/qev-nowhere/look.cube";
    look.filterID = "lut:/tmp/qev-nowhere/look.cube";
    // A non-default look makes the reset button visible.
    studio().setEffects(look);
    ASSERT_FALSE(panel->resetButton()->isHidden());
    const size_t pushes = rig.pushes.size();
    panel->resetButton()->click();
    // A single reset click sends three configurations to the compositor, not one.
    EXPECT_EQ(rig.pushes.size(), pushes + 3);
    CameraEffects expected;
    expected.background = CameraEffects::Background::image;
    expected.backgroundImagePath = look.backgroundImagePath;
    // Zoom, blur, mirror, accurateMask and both filter fields are back at their CameraEffects
    // defaults.
    EXPECT_EQ(studio().effects(), expected);
    // The reset also drops the swatch that setEffects added for the look file.
    EXPECT_EQ(panel->swatch(QString::fromStdString(look.filterID)), nullptr);
    // Still not the identity look: a background is chosen.
    EXPECT_FALSE(panel->resetButton()->isHidden());
}

// Imports a LUT that maps every colour to green and checks the rendered programme picture turns
// green, then reverts after reset.
TEST_F(SourcesBindingTest, ImportedLookChangesTheProgrammePicture) {
    test::TempDir folder;
    // Every colour to pure green.
    const std::filesystem::path cube = folder / "Зелёный.cube";
    {
        std::ofstream out(cube);
        // LUT_3D_SIZE 2 requires 2*2*2 = 8 entries. The loop writes all eight as 0 1 0, so every
        // input colour maps to pure green.
        out << "TITLE \"green\"\nLUT_3D_SIZE 2\n";
        for (int i = 0; i < 8; ++i) out << "0 1 0\n";
    }
    const std::filesystem::path broken = folder / "broken.cube";
    // Declares size 2 but supplies only one entry, so reading it fails.
    std::ofstream(broken) << "LUT_3D_SIZE 2\n0 0 0\n";

    ASSERT_TRUE(test::waitUntil([&] { return programmeCentre().has_value(); }));
    // The picture must not already be green, otherwise the later green check would prove nothing.
    ASSERT_FALSE(isGreen(programmeCentre()));

    std::filesystem::path offered = broken;
    panel->setLookChooser([&](QWidget*) { return std::optional(offered); });
    panel->importButton()->click();
    // A failed import reports through the studio's error message, naming the file, and leaves the
    // filter at "none".
    ASSERT_TRUE(studio().errorMessage());
    EXPECT_EQ(*studio().errorMessage(), "Не удалось прочитать LUT: broken.cube");
    EXPECT_EQ(studio().effects().filterID, "none");

    offered = cube;
    panel->importButton()->click();
    const std::string id = studio().effects().filterID;
    // rfind with position 0 is a prefix test: imported looks get ids of the form "lut:" plus a
    // path.
    ASSERT_EQ(id.rfind("lut:", 0), 0u) << id;
    FilterSwatch* swatch = panel->swatch(QString::fromStdString(id));
    ASSERT_NE(swatch, nullptr);
    EXPECT_TRUE(swatch->isSelected());
    // The swatch is titled with the file's stem, without the .cube extension.
    EXPECT_EQ(swatch->text(), QStringLiteral("Зелёный"));
    // An imported swatch is appended after the built-in swatches.
    EXPECT_EQ(panel->swatches().back(), swatch);
    EXPECT_FALSE(panel->intensitySlider()->parentWidget()->isHidden());
    // Polled, since the compositor renders the new look on a later frame.
    EXPECT_TRUE(test::waitUntil([&] { return isGreen(programmeCentre()); }));

    // A cancelled dialog changes nothing.
    panel->setLookChooser([](QWidget*) { return std::optional<std::filesystem::path>(); });
    panel->importButton()->click();
    EXPECT_EQ(studio().effects().filterID, id);

    // The reset drops the imported look from the grid; its copy stays in the look library.
    const std::string copy = id.substr(4);
    EXPECT_TRUE(ImageLibrary::isInside(copy, ImageLibrary::luts()));
    panel->resetButton()->click();
    EXPECT_EQ(panel->swatch(QString::fromStdString(id)), nullptr);
    EXPECT_EQ(studio().effects().filterID, "none");
    // The reset removes only the swatch; the copied file in the look library remains on disk.
    EXPECT_TRUE(std::filesystem::exists(copy));
    EXPECT_TRUE(test::waitUntil([&] { return programmeCentre() && !isGreen(programmeCentre()); }));
}

// While recording, the panel is disabled and dimmed. Clicks on its tab bar and toggles change
// neither the tab nor the studio.
TEST_F(SourcesBindingTest, PanelIsLockedWhileRecording) {
    EXPECT_TRUE(panel->isEnabled());
    EXPECT_EQ(panel->shownOpacity(), 1.0);
    studio().startRecording();
    ASSERT_TRUE(studio().isRecording());
    EXPECT_FALSE(panel->isEnabled());
    EXPECT_EQ(panel->shownOpacity(), SourcesPanel::kRecordingOpacity);
    // Tab button 2 is the screen tab, as the final check after recording shows.
    panel->tabBar()->button(2)->click();
    EXPECT_EQ(panel->tab(), SourcesPanel::Tab::camera);
    panel->mirrorToggle()->toggle()->click();
    EXPECT_FALSE(studio().effects().mirror);

    bool stopped = false;
    studio().stopRecording([&](const std::optional<std::filesystem::path>&) { stopped = true; });
    // Stopping completes through the callback. The longer 20 s limit allows for finishing the
    // recording.
    ASSERT_TRUE(test::waitUntil([&] { return stopped && !studio().isRecording(); }, 20s));
    EXPECT_TRUE(panel->isEnabled());
    EXPECT_EQ(panel->shownOpacity(), 1.0);
    panel->tabBar()->button(2)->click();
    EXPECT_EQ(panel->tab(), SourcesPanel::Tab::screen);
}

// Records the null sink's monitor to show that both the speaker tone and the microphone loopback
// are actually played.
TEST_F(SourcesBindingTest, SpeakerTestAndMicrophoneCheckAreHeardOnTheSink) {
    auto context = test::connectTestPulse();
    ASSERT_TRUE(context);
    {
        // Scoped so this recorder is gone before the second one starts on the same monitor.
        test::Recorder sink(context, "qev_null.monitor");
        // Waits for silence first, so the sound heard next is the tone and not earlier output.
        ASSERT_TRUE(sink.waitForSound(false));
        panel->speakerTestButton()->click();
        EXPECT_TRUE(studio().speakerTesting());
        EXPECT_FALSE(panel->speakerTestButton()->isEnabled());
        // During the test the button is disabled and shows a playing label. Both are restored when
        // the tone ends by itself (274-276).
        EXPECT_EQ(panel->speakerTestButton()->text(), QStringLiteral("Звучит…"));
        EXPECT_TRUE(sink.waitForSound(true));
        ASSERT_TRUE(test::waitUntil([&] { return !studio().speakerTesting(); }));
        EXPECT_TRUE(panel->speakerTestButton()->isEnabled());
        EXPECT_EQ(panel->speakerTestButton()->text(), QStringLiteral("Проверить динамик"));
    }
    test::Recorder sink(context, "qev_null.monitor");
    // Quiet first: what comes next is the microphone, not the end of the tone.
    std::vector<float> heard;
    // Samples accumulate across polls until the last 4800 of them peak below 0.02, i.e. the tone
    // has fully died away.
    ASSERT_TRUE(test::waitUntil([&] {
        const auto more = sink.take();
        heard.insert(heard.end(), more.begin(), more.end());
        return heard.size() >= 4800 && test::peak({heard.end() - 4800, heard.end()}) < 0.02;
    }));
    // Discards whatever the recorder holds, so the next sound check only sees audio played after
    // the microphone check starts.
    sink.take();
    panel->micMonitorButton()->click();
    EXPECT_TRUE(studio().micMonitorOn());
    EXPECT_EQ(panel->micMonitorButton()->text(), QStringLiteral("Остановить проверку"));
    // While monitoring, the button offers to stop the check, and the note tells the user to speak.
    EXPECT_TRUE(panel->micMonitorNote()->text().startsWith(QStringLiteral("Говори")));
    EXPECT_TRUE(sink.waitForSound(true));
    // The meter follows the microphone.
    EXPECT_TRUE(test::waitUntil([&] { return panel->levelMeter()->level() > 0; }));
    panel->micMonitorButton()->click();
    EXPECT_FALSE(studio().micMonitorOn());
    EXPECT_EQ(panel->micMonitorButton()->text(), QStringLiteral("Проверить микрофон"));
}

// Studio-side changes must update the panel without the panel echoing them back as edits. This is
// counted through the studio's change signals and compositor pushes.
TEST_F(SourcesBindingTest, StudioChangesShowWithoutWritingBack) {
    int volumeWrites = 0, effectsWrites = 0;
    QObject::connect(&studio(), &Studio::inputVolumeChanged, [&] { ++volumeWrites; });
    QObject::connect(&studio(), &Studio::effectsChanged, [&] { ++effectsWrites; });
    const size_t pushes = rig.pushes.size();

    studio().setInputVolume(0.7);
    // 0.7 shows as 140% (0.7*200). A single volume signal proves the slider update wrote nothing
    // back.
    EXPECT_EQ(panel->inputVolumeSlider()->valueText(), QStringLiteral("140%"));
    EXPECT_EQ(volumeWrites, 1);

    // A look from a loaded profile: its imported file shows in the grid beside the chosen look.
    CameraEffects look = studio().effects();
    look.filterID = "warm";
    look.filterLUTPath = "/tmp/qev-nowhere/Ночь.cube";
    look.zoom = 2.2;
    look.framingOffset = 0.3;
    look.aspect = CameraEffects::Aspect::portrait;
    studio().setEffects(look);
    EXPECT_EQ(effectsWrites, 1);
    // One effects signal and one compositor push: only the setEffects call itself.
    EXPECT_EQ(rig.pushes.size(), pushes + 1);
    // The stored look equals what was set, so showing it in the panel altered no field.
    EXPECT_EQ(studio().effects(), look);
    // A filterLUTPath that is not the chosen filter still gets a grid swatch, keyed "lut:" plus
    // the path and titled by its stem, but left unselected.
    FilterSwatch* imported = panel->swatch(QStringLiteral("lut:/tmp/qev-nowhere/Ночь.cube"));
    ASSERT_NE(imported, nullptr);
    EXPECT_EQ(imported->text(), QStringLiteral("Ночь"));
    EXPECT_FALSE(imported->isSelected());
    EXPECT_TRUE(panel->swatch(QStringLiteral("warm"))->isSelected());
    EXPECT_EQ(panel->zoomSlider()->valueText(), QStringLiteral("2.2×"));
    // A positive offset (0.3) shows as a right arrow.
    EXPECT_EQ(panel->offsetSlider()->valueText(), QStringLiteral("→"));
    // The aspect picker's selection holds the enum's integer value.
    EXPECT_EQ(panel->aspectPicker()->selection(), QVariant(int(CameraEffects::Aspect::portrait)));
}

TEST_F(SourcesBindingTest, DeviceListsFollowTheStudio) {
    // The default output is a row of its own, chosen while no output is.
    ASSERT_NE(panel->outputList()->current(), nullptr);
    // With no output selected, the list's current row is the default-output row.
    EXPECT_EQ(panel->outputList()->current()->title, QStringLiteral("Системный по умолчанию"));
    // The microphone list has one row per studio microphone, with the studio's microphone
    // selected.
    EXPECT_EQ(panel->microphoneList()->options().size(), studio().microphones().size());
    EXPECT_EQ(panel->microphoneList()->selection(), QString::fromStdString(studio().selectedMicID()));

    // A camera plugged in shows at once; a phone used as a camera gets its note.
    auto phone = std::make_shared<CaptureDevice>(*SyntheticCamera::makeDevice("Телефон", {{1280, 720}}, 30, "phone"));
    phone->deviceType = CaptureDevice::DeviceType::ContinuityCamera;
    std::vector<CaptureDeviceRef> cameras = studio().cameras();
    cameras.push_back(phone);
    studio().setCameras(cameras);
    ASSERT_EQ(panel->cameraList()->options().size(), cameras.size());
    EXPECT_EQ(panel->cameraList()->options().back().title, QStringLiteral("Телефон"));
    // The phone note depends on the selected camera, not on the phone being present in the list.
    EXPECT_TRUE(panel->phoneNote()->isHidden());
    emit panel->cameraList()->chosen(QStringLiteral("phone"));
    EXPECT_FALSE(panel->phoneNote()->isHidden());
    emit panel->cameraList()->chosen(QStringLiteral("cam-a"));
    EXPECT_TRUE(panel->phoneNote()->isHidden());

    // A microphone that delivers headset quality is pointed out.
    auto headset = std::make_shared<CaptureDevice>();
    headset->uniqueID = "headset";
    headset->localizedName = "Гарнитура";
    headset->deviceType = CaptureDevice::DeviceType::Microphone;
    // A 16 kHz mono format is what triggers the narrowband note once this microphone is selected.
    headset->activeAudioFormat = AudioStreamDescription{16000, 1};
    std::vector<CaptureDeviceRef> microphones = studio().microphones();
    microphones.push_back(headset);
    studio().setMicrophones(microphones);
    // Adding the headset alone does not show the note; selecting it does (361-363).
    EXPECT_TRUE(panel->narrowbandNote()->isHidden());
    emit panel->microphoneList()->chosen(QStringLiteral("headset"));
    EXPECT_EQ(studio().selectedMicID(), "headset");
    EXPECT_FALSE(panel->narrowbandNote()->isHidden());
}

TEST_F(SourcesBindingTest, ScreenTargetsFromTheDisplay) {
    // Screen targets come from the X display, so DISPLAY is required.
    QEV_REQUIRE_SERVICE("DISPLAY");
    panel->refreshButton()->click();
    // The refresh fills the targets asynchronously.
    ASSERT_TRUE(test::waitUntil([&] { return !studio().screenTargets().empty(); }));
    const auto& options = panel->screenTargetList()->options();
    ASSERT_EQ(options.size(), studio().screenTargets().size());
    // Each list row carries the target's id and title in the same order.
    EXPECT_EQ(options[0].id, QString::fromStdString(studio().screenTargets()[0].id));
    EXPECT_EQ(options[0].title, QString::fromStdString(studio().screenTargets()[0].title));
    emit panel->screenTargetList()->chosen(options.back().id);
    EXPECT_EQ(studio().selectedScreenTargetID(), options.back().id.toStdString());
    EXPECT_EQ(panel->screenTargetList()->selection(), options.back().id);

    panel->screenToggle()->toggle()->click();
    EXPECT_TRUE(studio().screenEnabled());
    // Enabling the screen starts a capture asynchronously. Disabling it stops the capture;
    // screenActive tracks both.
    EXPECT_TRUE(test::waitUntil([&] { return studio().screenActive(); }));
    panel->screenToggle()->toggle()->click();
    EXPECT_FALSE(studio().screenEnabled());
    EXPECT_TRUE(test::waitUntil([&] { return !studio().screenActive(); }));
}

// Each hint button writes its fixed banner text to the studio's error message.
TEST_F(SourcesBindingTest, AccessHintsAskTheStudio) {
    studio().setCameraDenied(true);
    studio().setMicDenied(true);
    studio().setScreenPermissionDenied(true);
    EXPECT_FALSE(panel->cameraHint()->isHidden());
    EXPECT_FALSE(panel->micHint()->isHidden());
    // The screen card appears once screen permission is denied.
    EXPECT_FALSE(panel->screenCard()->isHidden());
    struct Case {
        QAbstractButton* button;
        const char* banner;
    };
    // Camera and microphone hints have one button each. The screen card has several, so its
    // buttons are found by object name.
    const Case cases[] = {
        {panel->cameraHint()->findChild<QAbstractButton*>(), Studio::cameraAccessHint()},
        {panel->micHint()->findChild<QAbstractButton*>(), Studio::micAccessHint()},
        {panel->screenCard()->findChild<QAbstractButton*>(QStringLiteral("screenHelp")), Studio::screenAccessHint()},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.button, nullptr);
        // Clearing the banner first makes each comparison see only the text from this click.
        studio().setErrorMessage(std::nullopt);
        c.button->click();
        EXPECT_EQ(studio().errorMessage(), std::optional<std::string>(c.banner));
    }
    panel->screenCard()->findChild<QAbstractButton*>(QStringLiteral("relaunch"))->click();
    // rig.launches counts relaunch requests; one click gives one.
    EXPECT_EQ(rig.launches, 1);
    studio().setCameraDenied(false);
    // Granting camera access hides the hint again.
    EXPECT_TRUE(panel->cameraHint()->isHidden());
}

// Saves one screenshot per tab only when QEV_TEST_ARTEFACTS names a folder.
TEST_F(SourcesBindingTest, PicturesOfEachTab) {
    const char* dir = std::getenv("QEV_TEST_ARTEFACTS");
    if (!dir) GTEST_SKIP() << "no artefact folder";
    CameraEffects look = studio().effects();
    look.background = CameraEffects::Background::blur;
    look.aspect = CameraEffects::Aspect::vertical;
    look.filterID = "warm";
    studio().setEffects(look);
    studio().setMicAutoGain(false);
    studio().setCameraDenied(true);
    studio().setScreenPermissionDenied(true);
    const std::pair<SourcesPanel::Tab, const char*> tabs[] = {{SourcesPanel::Tab::camera, "sources-camera.png"},
                                                              {SourcesPanel::Tab::microphone, "sources-microphone.png"},
                                                              {SourcesPanel::Tab::screen, "sources-screen.png"}};
    // Taller than the fixture's 1400 px so each tab's items fit in the picture.
    panel->resize(300, 2300);
    for (const auto& [tab, file] : tabs) {
        panel->setTab(tab);
        test::saveScreenshot(*panel, dir, file);
    }
    EXPECT_TRUE(QFile::exists(QDir(dir).filePath("sources-camera.png")));
}
