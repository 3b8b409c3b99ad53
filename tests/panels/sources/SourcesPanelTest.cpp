// The sources panel without a studio: the lists and value texts it builds from the studio's
// values, and which items each tab shows for a given look.

#include "panels/sources/SourcesOptions.h"
#include "panels/sources/SourcesPanel.h"

#include "pipeline/capture/SyntheticCamera.h"
#include "ui/kit/Icons.h"
#include "ui/kit/LabeledSlider.h"
#include "ui/kit/SegmentedIcons.h"
#include "ui/kit/SettingToggle.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>

#include <cmath>

using namespace qev;

namespace {

// Builds a capture format of the given size with a 30 fps ceiling unless another rate is given.
// The remaining fields are fixed.
CaptureFormat mode(int width, int height, double maxFPS = 30) { return CaptureFormat{width, height, 1, maxFPS, {}}; }

// Three 16:9 modes, largest first, one for each of the 4K, 1080p and 720p presets.
std::vector<CaptureFormat> threeModes() { return {mode(3840, 2160), mode(1920, 1080), mode(1280, 720)}; }

// A library that does nothing: it lists nothing, thumbnails are null images, touch and remove are
// no-ops, and import returns the source path. The panel can then be built without touching files.
FilePickerRow::Library noLibrary() {
    FilePickerRow::Library library;
    library.list = [](const std::filesystem::path&) { return std::vector<std::string>{}; };
    library.thumbnail = [](const std::string&, double) { return QImage(); };
    library.touch = [](const std::filesystem::path&) {};
    library.remove = [](const std::string&) {};
    library.importFile = [](const std::filesystem::path& f, const std::filesystem::path&) { return f.string(); };
    return library;
}

}  // namespace

// With no modes, the list still holds the four presets in the order max, fhd, stream, hd. Each is
// disabled with the "not supported" subtitle, and there is no header.
TEST(SourcesOptions, QualityListWithoutModesHoldsOnlyDisabledPresets) {
    const auto rows = SourcesOptions::quality({});
    ASSERT_EQ(rows.size(), 4u);
    const char* ids[] = {"max", "fhd", "stream", "hd"};
    const char* titles[] = {"Максимум", "Full HD", "Стриминг", "HD"};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, QString::fromUtf8(ids[i]));
        EXPECT_EQ(rows[i].title, QString::fromUtf8(titles[i]));
        EXPECT_EQ(rows[i].subtitle, QStringLiteral("камера не поддерживает"));
        EXPECT_FALSE(rows[i].enabled);
        EXPECT_FALSE(rows[i].isHeader);
    }
    // Without a preset id, the selection is "mode-" plus the resolution; with one, it is the
    // preset id itself.
    EXPECT_EQ(SourcesOptions::qualitySelection(std::nullopt, "1920x1080"), QStringLiteral("mode-1920x1080"));
    EXPECT_EQ(SourcesOptions::qualitySelection(std::string("fhd"), "1920x1080"), QStringLiteral("fhd"));
}

TEST(SourcesOptions, QualityListNamesPresetsAndEveryMode) {
    // Eight rows: four presets, one header, three modes.
    const auto rows = SourcesOptions::quality(threeModes());
    ASSERT_EQ(rows.size(), 8u);
    struct Row {
        const char* id;
        const char* title;
        const char* subtitle;
        bool enabled;
        bool header;
    };
    // "stream" stays disabled even with these modes. Preset subtitles state a fixed rate, while
    // mode subtitles state an upper limit ("до"). The header's id is "header-" plus its title.
    const Row expected[] = {
        {"max", "Максимум", "4K 16:9 · 30 fps", true, false},
        {"fhd", "Full HD", "1080p 16:9 · 30 fps", true, false},
        {"stream", "Стриминг", "камера не поддерживает", false, false},
        {"hd", "HD", "720p 16:9 · 30 fps", true, false},
        {"header-Все режимы камеры", "Все режимы камеры", nullptr, false, true},
        {"mode-3840x2160", "3840 × 2160", "4K 16:9 · до 30 fps", true, false},
        {"mode-1920x1080", "1920 × 1080", "1080p 16:9 · до 30 fps", true, false},
        {"mode-1280x720", "1280 × 720", "720p 16:9 · до 30 fps", true, false},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].id, QString::fromUtf8(expected[i].id));
        EXPECT_EQ(rows[i].title, QString::fromUtf8(expected[i].title));
        EXPECT_EQ(rows[i].subtitle,
                  expected[i].subtitle ? std::optional(QString::fromUtf8(expected[i].subtitle)) : std::nullopt);
        EXPECT_EQ(rows[i].enabled, expected[i].enabled);
        EXPECT_EQ(rows[i].isHeader, expected[i].header);
    }
}

// The label is built from the mode height plus "p", then the reduced aspect ratio (2560x1080 gives
// 2.37:1), then the maximum rate rounded to whole fps (29.97 to 30, 59.94 to 60).
TEST(SourcesOptions, ModeLabelsAndRateRounding) {
    struct Case {
        CaptureFormat format;
        const char* subtitle;
    };
    const Case cases[] = {
        {mode(1440, 1080), "1080p 4:3 · до 30 fps"},       {mode(2560, 1080), "1080p 2.37:1 · до 30 fps"},
        {mode(640, 480), "480p 4:3 · до 30 fps"},          {mode(1920, 1080, 29.97), "1080p 16:9 · до 30 fps"},
        {mode(1280, 720, 59.94), "720p 16:9 · до 60 fps"},
    };
    for (const Case& c : cases) {
        const auto rows = SourcesOptions::quality({c.format});
        // quality() with a single mode puts that mode's row last.
        EXPECT_EQ(rows.back().subtitle, QString::fromUtf8(c.subtitle));
    }
}

TEST(SourcesOptions, ValueTexts) {
    struct Case {
        std::function<QString(double)> format;
        double value;
        const char* text;
    };
    // signedPercent is round(value*100) with a plus sign when positive; ±0.004 gives 0.4, which
    // rounds to "0". inputVolume is value*200 percent: 0.0625 gives 12.5, shown as 12, and 0.1875
    // gives 37.5, shown as 38. zoom has one decimal.
    const Case cases[] = {
        {SourcesOptions::signedPercent, 0.25, "+25"},
        {SourcesOptions::signedPercent, 0.004, "0"},
        {SourcesOptions::signedPercent, -0.004, "0"},
        {SourcesOptions::signedPercent, -0.07, "-7"},
        {SourcesOptions::signedPercent, 1, "+100"},
        {SourcesOptions::signedPercent, -1, "-100"},
        {SourcesOptions::inputVolume, 0.5, "100%"},
        {SourcesOptions::inputVolume, 1, "200%"},
        {SourcesOptions::inputVolume, 0.25, "50%"},
        {SourcesOptions::inputVolume, 0, "0%"},
        {SourcesOptions::zoom, 1, "1.0×"},
        {SourcesOptions::zoom, 2.5, "2.5×"},
        {SourcesOptions::zoom, 1.26, "1.3×"},
        // Exact halves round as printf rounds them (to the even digit), not away from zero.
        {SourcesOptions::zoom, 1.25, "1.2×"},
        {SourcesOptions::zoom, 1.75, "1.8×"},
        {SourcesOptions::inputVolume, 0.0625, "12%"},
        {SourcesOptions::inputVolume, 0.1875, "38%"},
        {SourcesOptions::framingOffset, 0, "центр"},
        {SourcesOptions::framingOffset, 0.01, "→"},
        {SourcesOptions::framingOffset, -0.01, "←"},
        {SourcesOptions::framingOffset, -0.0, "центр"},
        {formatPercent, 0.6, "60%"},
        // A value that is no number shows as a dash rather than as garbage.
        {SourcesOptions::signedPercent, std::nan(""), "—"},
        {SourcesOptions::inputVolume, std::nan(""), "—"},
        {SourcesOptions::zoom, std::nan(""), "—"},
    };
    // Streaming the value on failure shows which input broke.
    for (const Case& c : cases) EXPECT_EQ(c.format(c.value), QString::fromUtf8(c.text)) << c.value;
}

TEST(SourcesOptions, DeviceLists) {
    // With no devices, the list is just the default row, whose id is an empty QString.
    const auto outputs = SourcesOptions::outputs({});
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].id, QString());
    EXPECT_EQ(outputs[0].title, QStringLiteral("Системный по умолчанию"));
    const auto two = SourcesOptions::outputs({{"a", "Колонки"}, {"b", "Наушники"}});
    // Two devices give three rows, the default first. Device rows carry no subtitle.
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(two[2].id, QStringLiteral("b"));
    EXPECT_EQ(two[2].title, QStringLiteral("Наушники"));
    EXPECT_FALSE(two[2].subtitle);

    auto camera = SyntheticCamera::makeDevice("Камера & Co <b>", {{1280, 720}}, 30, "cam-1");
    const auto cameras = SourcesOptions::cameras({camera});
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].id, QStringLiteral("cam-1"));
    // The ampersand and angle brackets are kept as literal title text.
    EXPECT_EQ(cameras[0].title, QStringLiteral("Камера & Co <b>"));
    EXPECT_EQ(cameras[0].subtitle, QString::fromStdString(camera->kindLabel()));

    auto mic = std::make_shared<CaptureDevice>();
    mic->uniqueID = "mic-1";
    mic->localizedName = "Гарнитура";
    mic->deviceType = CaptureDevice::DeviceType::Microphone;
    mic->activeAudioFormat = AudioStreamDescription{16000, 1};
    // A copy of the headset without an audio format gets no subtitle.
    auto bare = std::make_shared<CaptureDevice>(*mic);
    bare->activeAudioFormat.reset();
    const auto mics = SourcesOptions::microphones({mic, bare});
    ASSERT_EQ(mics.size(), 2u);
    // 16000 Hz with one channel renders as "16 кГц · моно".
    EXPECT_EQ(mics[0].subtitle, QStringLiteral("16 кГц · моно"));
    EXPECT_FALSE(mics[1].subtitle);

    ScreenTarget target;
    target.id = "display:1";
    target.title = "Экран 1";
    target.subtitle = "1920 × 1080";
    const auto targets = SourcesOptions::screenTargets({target});
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].subtitle, QStringLiteral("1920 × 1080"));
}

TEST(SourcesOptions, NarrowbandWarningOnlyForHeadsetRates) {
    struct Case {
        std::optional<std::string> label;
        bool warns;
    };
    // Labels for 8, 16 and 24 kHz warn. Labels for 44.1, 48 and 88.2 kHz, or no label at all, do
    // not.
    const Case cases[] = {{"16 кГц · моно", true},    {"24 кГц · моно", true},    {"8 кГц · моно", true},
                          {"48 кГц · 2 кан.", false}, {"44.1 кГц · моно", false}, {"88.2 кГц · моно", false},
                          {std::nullopt, false}};
    for (const Case& c : cases) {
        const auto warning = SourcesOptions::narrowbandWarning(c.label);
        EXPECT_EQ(warning.has_value(), c.warns) << c.label.value_or("none");
        if (warning) {
            // The warning is a fixed sentence with the microphone's label inserted.
            EXPECT_EQ(*warning, QStringLiteral("Этот микрофон отдаёт только ") + QString::fromStdString(*c.label) +
                                    QStringLiteral(". Так работают Bluetooth-гарнитуры. Для чистого звука выбери "
                                                   "встроенный или USB-микрофон."));
        }
    }
}

// The camera tab is the default. The panel is 300 px wide and lists its items in a fixed order.
TEST(SourcesPanelView, CameraTabOrderAndHint) {
    SourcesPanel panel(noLibrary());
    panel.show();
    EXPECT_EQ(panel.tab(), SourcesPanel::Tab::camera);
    EXPECT_EQ(panel.width(), 300);
    EXPECT_EQ(panel.shownItems(SourcesPanel::Tab::camera),
              (QStringList{"device", "quality", "filter", "background", "frame", "look"}));
    panel.setCameraDenied(true);
    // A denied camera inserts "cameraHint" right after "quality".
    EXPECT_EQ(panel.shownItems(SourcesPanel::Tab::camera),
              (QStringList{"device", "quality", "cameraHint", "filter", "background", "frame", "look"}));
    panel.setCameraDenied(false);
    EXPECT_TRUE(panel.cameraHint()->isHidden());

    // The tab bar switches the content.
    int tabs = 0;
    QObject::connect(&panel, &SourcesPanel::tabChanged, [&] { ++tabs; });
    panel.tabBar()->button(1)->click();
    EXPECT_EQ(panel.tab(), SourcesPanel::Tab::microphone);
    EXPECT_TRUE(panel.page(SourcesPanel::Tab::camera)->isHidden());
    EXPECT_FALSE(panel.page(SourcesPanel::Tab::microphone)->isHidden());
    // tabChanged fires once per tab switch.
    EXPECT_EQ(tabs, 1);
    EXPECT_EQ(panel.tabBar()->button(0)->toolTip(), QStringLiteral("Камера"));
    EXPECT_EQ(panel.tabBar()->button(1)->toolTip(), QStringLiteral("Микрофон"));
    EXPECT_EQ(panel.tabBar()->button(2)->toolTip(), QStringLiteral("Экран"));
}

TEST(SourcesPanelView, EmptyListsShowTheirPlaceholders) {
    SourcesPanel panel(noLibrary());
    struct Case {
        Dropdown* list;
        const char* placeholder;
    };
    const Case cases[] = {{panel.cameraList(), "Камера не найдена"},
                          {panel.qualityList(), "—"},
                          {panel.microphoneList(), "Микрофон не найден"},
                          {panel.outputList(), "Нет устройств вывода"},
                          {panel.screenTargetList(), "Нет доступных экранов"}};
    // Each list shows its placeholder title and disables itself when given no options.
    for (const Case& c : cases) {
        c.list->setOptions({});
        EXPECT_EQ(c.list->shownTitle(), QString::fromUtf8(c.placeholder));
        EXPECT_FALSE(c.list->isEnabled());
    }
    // The default output is an option of its own, so the speaker list always opens.
    panel.outputList()->setOptions(SourcesOptions::outputs({}));
    panel.outputList()->setSelection(QString());
    EXPECT_EQ(panel.outputList()->shownTitle(), QStringLiteral("Системный по умолчанию"));
    EXPECT_TRUE(panel.outputList()->isEnabled());
}

TEST(SourcesPanelView, RateButtonsFollowTheModeRange) {
    SourcesPanel panel(noLibrary());
    struct Case {
        double selected;
        std::optional<std::pair<double, double>> range;
        bool enabled[3];  // 24, 30, 60
        bool selectedRow[3];
    };
    // Buttons cover 24, 30 and 60 fps. With no range all are disabled, yet 30 stays selected. The
    // range check has slack: a 29.97 maximum still enables 30, and a 24.5 minimum still enables
    // 24, but a 25 minimum disables it. A selected 24.3 highlights the 24 button.
    const Case cases[] = {
        {30, std::nullopt, {false, false, false}, {false, true, false}},
        {30, std::pair{1.0, 29.97}, {true, true, false}, {false, true, false}},
        {60, std::pair{1.0, 60.0}, {true, true, true}, {false, false, true}},
        {24.3, std::pair{24.5, 30.0}, {true, true, false}, {true, false, false}},
        {30, std::pair{25.0, 30.0}, {false, true, false}, {false, true, false}},
        {30, std::pair{30.0, 30.0}, {false, true, false}, {false, true, false}},
    };
    for (const Case& c : cases) {
        panel.setFrameRates(c.selected, c.range);
        for (int i = 0; i < 3; ++i) {
            RateButton* button = panel.rateButton(SourcesPanel::kFrameRates[size_t(i)]);
            EXPECT_EQ(button->isEnabled(), c.enabled[i]) << c.selected << " " << i;
            EXPECT_EQ(button->isSelected(), c.selectedRow[i]) << c.selected << " " << i;
        }
    }
}

TEST(SourcesPanelView, LookItemsFollowTheEffects) {
    using Background = CameraEffects::Background;
    SourcesPanel panel(noLibrary());
    panel.show();
    CameraEffects effects;
    // With the default look, the filter intensity, reset, background rows, note and fill picker
    // are hidden.
    panel.setEffects(effects);
    EXPECT_TRUE(panel.intensitySlider()->isHidden() || panel.intensitySlider()->parentWidget()->isHidden());
    EXPECT_TRUE(panel.resetButton()->isHidden());
    EXPECT_TRUE(panel.blurSlider()->parentWidget()->isHidden());
    EXPECT_TRUE(panel.colorRow()->isHidden());
    EXPECT_TRUE(panel.pictureRow()->isHidden());
    EXPECT_TRUE(panel.backgroundNote()->isHidden());
    EXPECT_TRUE(panel.fillPicker()->isHidden() || panel.fillPicker()->parentWidget()->isHidden());
    // The automatic framing of other systems has no Linux counterpart: shown, never usable.
    EXPECT_FALSE(panel.framingToggle()->isHidden());
    // The framing toggle is visible but disabled.
    EXPECT_FALSE(panel.framingToggle()->isEnabled());

    struct Case {
        Background background;
        QWidget* shown;
    };
    const Case cases[] = {{Background::blur, panel.blurSlider()->parentWidget()},
                          {Background::color, panel.colorRow()},
                          {Background::image, panel.pictureRow()}};
    // Each background mode shows only its own row, plus the background note and the reset button.
    // The inner loop checks that the other two rows are hidden.
    for (const Case& c : cases) {
        effects.background = c.background;
        panel.setEffects(effects);
        EXPECT_FALSE(c.shown->isHidden());
        EXPECT_FALSE(panel.backgroundNote()->isHidden());
        EXPECT_FALSE(panel.resetButton()->isHidden());
        for (const Case& other : cases)
            if (other.shown != c.shown) {
                EXPECT_TRUE(other.shown->isHidden());
            }
    }

    effects = CameraEffects{};
    effects.filterID = "warm";
    effects.filterIntensity = 0.3;
    effects.aspect = CameraEffects::Aspect::square;
    effects.fill = CameraEffects::Fill::fit;
    // A filter shows its intensity (0.3 as 30%). A non-default aspect shows the fill picker. Fit
    // shows the fit note and hides the offset slider.
    panel.setEffects(effects);
    EXPECT_FALSE(panel.intensitySlider()->parentWidget()->isHidden());
    EXPECT_EQ(panel.intensitySlider()->valueText(), QStringLiteral("30%"));
    EXPECT_FALSE(panel.fillPicker()->parentWidget()->isHidden());
    EXPECT_FALSE(panel.fitNote()->isHidden());
    EXPECT_TRUE(panel.offsetSlider()->parentWidget()->isHidden());
    effects.fill = CameraEffects::Fill::crop;
    effects.framingOffset = 0;
    // Crop brings back the offset slider; offset 0 reads "центр".
    panel.setEffects(effects);
    EXPECT_TRUE(panel.fitNote()->isHidden());
    EXPECT_FALSE(panel.offsetSlider()->parentWidget()->isHidden());
    EXPECT_EQ(panel.offsetSlider()->valueText(), QStringLiteral("центр"));
}

// Each expected value starts from shown. The edit is therefore built from the look last given to
// setEffects plus only this control's field, not from earlier edits.
TEST(SourcesPanelView, EachLookControlEditsOneField) {
    SourcesPanel panel(noLibrary());
    CameraEffects shown;
    shown.background = CameraEffects::Background::color;
    shown.aspect = CameraEffects::Aspect::vertical;
    shown.filterID = "warm";
    panel.setEffects(shown);
    std::vector<CameraEffects> edits;
    QObject::connect(&panel, &SourcesPanel::effectsEdited, [&](const CameraEffects& e) { edits.push_back(e); });

    struct Case {
        const char* what;
        std::function<void()> act;
        std::function<void(CameraEffects&)> expected;
    };
    const Case cases[] = {
        {"intensity", [&] { emit panel.intensitySlider()->valueChanged(0.4); },
         [](CameraEffects& e) { e.filterIntensity = 0.4; }},
        {"spotlight", [&] { emit panel.lookSlider(0)->valueChanged(0.5); },
         [](CameraEffects& e) { e.spotlight = 0.5; }},
        {"brightness", [&] { emit panel.lookSlider(1)->valueChanged(-0.2); },
         [](CameraEffects& e) { e.brightness = -0.2; }},
        {"contrast", [&] { emit panel.lookSlider(2)->valueChanged(0.3); }, [](CameraEffects& e) { e.contrast = 0.3; }},
        {"saturation", [&] { emit panel.lookSlider(3)->valueChanged(-1); },
         [](CameraEffects& e) { e.saturation = -1; }},
        {"temperature", [&] { emit panel.lookSlider(4)->valueChanged(0.7); },
         [](CameraEffects& e) { e.temperature = 0.7; }},
        {"background", [&] { panel.backgroundPicker()->button(1)->click(); },
         [](CameraEffects& e) { e.background = CameraEffects::Background::blur; }},
        {"blur", [&] { emit panel.blurSlider()->valueChanged(0.2); }, [](CameraEffects& e) { e.blurAmount = 0.2; }},
        {"aspect", [&] { panel.aspectPicker()->button(3)->click(); },
         [](CameraEffects& e) { e.aspect = CameraEffects::Aspect::portrait; }},
        {"fill", [&] { panel.fillPicker()->button(1)->click(); },
         [](CameraEffects& e) { e.fill = CameraEffects::Fill::fit; }},
        {"offset", [&] { emit panel.offsetSlider()->valueChanged(-0.4); },
         [](CameraEffects& e) { e.framingOffset = -0.4; }},
        {"orientation", [&] { panel.orientationPicker()->button(2)->click(); },
         [](CameraEffects& e) { e.orientation = CameraEffects::Orientation::portraitRight; }},
        {"mirror", [&] { panel.mirrorToggle()->toggle()->click(); }, [](CameraEffects& e) { e.mirror = true; }},
        {"zoom", [&] { emit panel.zoomSlider()->valueChanged(2); }, [](CameraEffects& e) { e.zoom = 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        edits.clear();
        c.act();
        // Exactly one effectsEdited per action.
        ASSERT_EQ(edits.size(), 1u);
        CameraEffects expected = shown;
        c.expected(expected);
        EXPECT_EQ(edits[0], expected);
    }
    // Showing a value never reads as an edit.
    edits.clear();
    CameraEffects other = shown;
    other.zoom = 1.7;
    other.mirror = true;
    // setEffects never emits effectsEdited, even when several fields change.
    panel.setEffects(other);
    EXPECT_TRUE(edits.empty());
}

// "Разрешить запись экрана" as the screen card shows it: the shield icon before the title in
// 12 pt semibold black on the accent, 30 pt high.
TEST(SourcesPanelView, TheScreenAccessButtonHasItsIconSizeAndWeight) {
    SourcesPanel panel(noLibrary());
    // The button is found by its object name, "screenAllow".
    auto* allow = panel.findChild<QAbstractButton*>("screenAllow");
    ASSERT_NE(allow, nullptr);
    EXPECT_EQ(allow->text(), QStringLiteral("Разрешить запись экрана"));
    EXPECT_EQ(allow->sizeHint().height(), 30);
    EXPECT_EQ(allow->font().pixelSize(), 12);
    EXPECT_EQ(allow->font().weight(), QFont::DemiBold);
    allow->resize(allow->sizeHint());
    QImage picture(allow->size(), QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    allow->render(&picture);
    // The icon's strokes: dark pixels between the left padding and the title.
    const int iconRight = 12 + int(Icons::sizeForFont(12));
    int dark = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 12; x < iconRight; ++x)
            if (qGray(picture.pixel(x, y)) < 60 && qAlpha(picture.pixel(x, y)) > 200) ++dark;
    EXPECT_GT(dark, 10);
    // The size hint must fit the padding, the icon and the full text width.
    EXPECT_GE(allow->sizeHint().width(),
              12 + iconRight + QFontMetrics(allow->font()).horizontalAdvance(allow->text()) - 12);
}
