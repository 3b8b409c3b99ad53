// The stage's permission banner and track strip around a real studio on the synthetic camera,
// and the banner's relaunch, which must never cost a recording.

#include "StudioWindowTest.h"
#include "QevVideoRecorderApp.h"

#include "pipeline/recording/MediaProbe.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QScrollArea>
#include <QTest>

#include <chrono>
#include <filesystem>

using namespace std::chrono_literals;
using namespace qev;
using namespace qev::test;
using Track = RecordingSession::Track;

namespace {

class StageBanners : public StudioWindowTest {
protected:
    void open(bool mic, bool launchSucceeds = true) {
        Studio::Options options = syntheticStudio(true, mic);
        options.launchNewInstance = [this, launchSucceeds] {
            // The files are finished before anything new starts.
            recordingWhenLaunched = studio().isRecording();
            ++launches;
            return launchSucceeds;
        };
        options.terminate = [this] { ++terminations; };
        options.showFolder = [this](const std::filesystem::path& folder) { revealed = folder; };
        openWindow(std::move(options));
    }
    PermissionBanner* banner() { return stage()->permissionBanner(); }
    TrackStrip* strip() { return stage()->trackStrip(); }

    int launches = 0;
    int terminations = 0;
    bool recordingWhenLaunched = false;
    std::optional<std::filesystem::path> revealed;
};

}  // namespace

TEST_F(StageBanners, PermissionRowsFollowTheStudio) {
    open(true);
    struct Case {
        const char* name;
        PermissionState permission;
        bool camera, mic;
        SceneKind scene;
        bool screen;
        std::vector<AccessKind> rows;
    };
    const Case cases[] = {
        {"all granted", PermissionState::granted, false, false, SceneKind::pip, false, {}},
        {"camera and microphone",
         PermissionState::granted,
         true,
         true,
         SceneKind::camera,
         false,
         {AccessKind::camera, AccessKind::microphone}},
        {"all three",
         PermissionState::granted,
         true,
         true,
         SceneKind::pip,
         true,
         {AccessKind::camera, AccessKind::microphone, AccessKind::screen}},
        {"screen in a scene without it",
         PermissionState::granted,
         false,
         true,
         SceneKind::grid,
         true,
         {AccessKind::microphone}},
        {"screen alone", PermissionState::granted, false, false, SceneKind::callStage, true, {AccessKind::screen}},
        // Until access is answered, and when it was refused, the placeholder speaks instead.
        {"checking", PermissionState::checking, true, true, SceneKind::pip, true, {}},
        {"denied", PermissionState::denied, true, true, SceneKind::pip, true, {}},
    };
    const std::map<AccessKind, std::pair<QString, QString>> looks = {
        {AccessKind::camera, {"Нет доступа к камере — тебя не видно", "video.slash.fill"}},
        {AccessKind::microphone, {"Нет доступа к микрофону — тебя не слышно", "mic.slash.fill"}},
        {AccessKind::screen, {"Нет доступа к экрану — захват экрана не работает", "rectangle.dashed.badge.record"}},
    };
    const std::map<AccessKind, const char*> hints = {{AccessKind::camera, Studio::cameraAccessHint()},
                                                     {AccessKind::microphone, Studio::micAccessHint()},
                                                     {AccessKind::screen, Studio::screenAccessHint()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        studio().setPermissionState(c.permission);
        studio().setCameraDenied(c.camera);
        studio().setMicDenied(c.mic);
        studio().setScene(c.scene);
        studio().setScreenPermissionDenied(c.screen);
        pumpEvents(20ms);
        const auto& items = banner()->items();
        ASSERT_EQ(items.size(), c.rows.size());
        EXPECT_EQ(banner()->isVisible(), !c.rows.empty());
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].kind, c.rows[i]);
            EXPECT_EQ(items[i].text, looks.at(c.rows[i]).first);
            EXPECT_EQ(items[i].icon, looks.at(c.rows[i]).second);
            // Every row offers its own hint and the same relaunch.
            EXPECT_EQ(banner()->settingsButton(int(i))->text(), QString("Настройки"));
            EXPECT_EQ(banner()->relaunchButton(int(i))->text(), QString("Перезапустить"));
            studio().setErrorMessage(std::nullopt);
            banner()->settingsButton(int(i))->click();
            EXPECT_EQ(studio().errorMessage(), std::optional<std::string>(hints.at(c.rows[i])));
        }
        if (!c.rows.empty()) {
            // Top-left over the card, 14 px in.
            const QRect placed = banner()->geometry();
            EXPECT_EQ(placed.topLeft(), QPoint(14, 14));
            EXPECT_GE(placed.height(), banner()->sizeHint().height() - 1);
        }
    }
    studio().setErrorMessage(std::nullopt);
}

TEST_F(StageBanners, TrackChipsFollowThePlannedTracks) {
    open(false);
    struct Case {
        const char* name;
        std::function<void()> set;
        std::set<Track> planned;
        bool recording;
    };
    const std::string camera = studio().selectedCameraID();
    ASSERT_FALSE(camera.empty());
    const Case cases[] = {
        {"the camera only", [&] { studio().setSelectedMicID(""); }, {Track::camera}, false},
        {"no camera chosen", [&] { studio().setSelectedCameraID(""); }, {}, false},
        {"screen with its sound",
         [&] {
             studio().setSelectedCameraID(camera);
             studio().setScreenActive(true);
         },
         {Track::camera, Track::screen, Track::systemAudio},
         false},
        {"screen without sound", [&] { studio().setSystemAudioEnabled(false); }, {Track::camera, Track::screen}, false},
        {"recording",
         [&] {
             studio().setScreenActive(false);
             studio().setIsRecording(true);
         },
         {Track::camera},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        pumpEvents(20ms);
        ASSERT_EQ(studio().plannedTracks(), c.planned);
        for (Track track : RecordingSession::allTracks) {
            TrackChip* chip = strip()->chip(track);
            const bool planned = c.planned.count(track) > 0;
            EXPECT_EQ(chip->isPlanned(), planned) << chip->fileName().toStdString();
            EXPECT_EQ(chip->dotColor(), !planned      ? Theme::white(0.15)
                                        : c.recording ? Theme::record()
                                                      : Theme::accent());
            EXPECT_EQ(chip->fill(), Theme::white(planned ? 0.07 : 0.03));
            EXPECT_EQ(chip->outline(), Theme::white(planned ? 0.1 : 0.04));
            EXPECT_EQ(chip->foreground().rgb(), planned ? Theme::textPrimary().rgb() : Theme::textSecondary().rgb());
            EXPECT_EQ(chip->height(), 28);
        }
    }
    studio().setIsRecording(false);

    // Every track's file name, icon and help text, in the recording's order.
    const std::tuple<Track, const char*, const char*, const char*> tracks[] = {
        {Track::camera, "camera.mov", "video.fill", "Камера"},
        {Track::screen, "screen.mov", "macwindow", "Экран"},
        {Track::program, "program.mov", "rectangle.on.rectangle", "Программа"},
        {Track::microphone, "microphone.wav", "mic.fill", "Микрофон"},
        {Track::systemAudio, "system_audio.wav", "speaker.wave.2.fill", "Системный звук"},
        {Track::callAudio, "call_audio.wav", "person.wave.2.fill", "Звук гостей (эфир)"},
    };
    int lastX = -1;
    for (const auto& [track, file, icon, help] : tracks) {
        TrackChip* chip = strip()->chip(track);
        EXPECT_EQ(chip->fileName(), QString(file));
        EXPECT_EQ(chip->iconName(), QString(icon));
        EXPECT_EQ(chip->toolTip(), QString(help));
        EXPECT_GT(chip->x(), lastX);
        lastX = chip->x();
    }

    // No folder before a recording finished; then its name, which reveals it.
    EXPECT_TRUE(strip()->folderButton()->isHidden());
    const std::filesystem::path folder = paths.recordings() / "2026-01-02_10-00-00 <take>";
    studio().setLastRecordingFolder(folder);
    ASSERT_FALSE(strip()->folderButton()->isHidden());
    EXPECT_EQ(strip()->folderButton()->text(), QString("2026-01-02_10-00-00 <take>"));
    EXPECT_EQ(strip()->folderIconName(), QString("checkmark.circle.fill"));
    EXPECT_EQ(strip()->folderColor(), Theme::accent());
    strip()->folderButton()->click();
    EXPECT_EQ(revealed, folder);
    // A recording that stopped on an error is not marked as a good one.
    studio().setLastRecordingFailed(true);
    EXPECT_EQ(strip()->folderIconName(), QString("exclamationmark.triangle.fill"));
    EXPECT_EQ(strip()->folderColor(), Theme::warning());
    EXPECT_EQ(strip()->folderButton()->text(), QString("2026-01-02_10-00-00 <take>"));
    studio().setLastRecordingFailed(false);
    EXPECT_EQ(strip()->folderIconName(), QString("checkmark.circle.fill"));

    // In a narrow window the chips scroll sideways, no scroll bar shows, and the folder
    // button stays at the right edge.
    window->resize(1180, 900);
    pumpEvents(50ms);
    QScrollArea* scroll = strip()->scrollArea();
    EXPECT_EQ(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    const QAbstractButton* button = strip()->folderButton();
    EXPECT_EQ(button->geometry().right(), strip()->width() - 1);
    EXPECT_LE(scroll->geometry().right(), button->x());
}

// The relaunch from the banner while a recording runs: the files are finished, then the new
// instance starts, then this one ends, and the files play.
TEST_F(StageBanners, RelaunchMidRecordingFinishesPlayableFiles) {
    open(false);
    ASSERT_EQ(banner()->items().size(), 1u) << "the refused microphone's row";
    studio().startRecording();
    ASSERT_TRUE(studio().isRecording());
    const std::filesystem::path folder = studio().recording()->folder();
    ASSERT_TRUE(waitUntil([&] { return studio().live().elapsed() >= 1.5; }, 20s));

    banner()->relaunchButton(0)->click();
    // A second press while the files are being finished changes nothing.
    banner()->relaunchButton(0)->click();
    EXPECT_EQ(launches, 0);
    ASSERT_TRUE(waitUntil([&] { return terminations == 1; }, 30s));
    EXPECT_EQ(launches, 1);
    EXPECT_FALSE(recordingWhenLaunched);
    EXPECT_FALSE(studio().isRecording());
    EXPECT_EQ(studio().lastRecordingFolder(), std::optional<std::filesystem::path>(folder));

    const std::optional<ProbedFile> camera = probe(folder / "camera.mov");
    ASSERT_TRUE(camera.has_value()) << "camera.mov does not open";
    // The test's microphone refusal is only the answer the studio was given; the sound server
    // may still deliver, so the file can carry the microphone too. The picture is what counts.
    ASSERT_FALSE(camera->streams.empty());
    EXPECT_EQ(camera->streams[0].type, "video");
    // How many frames the camera delivered in that time is the machine's affair (a loaded one
    // gives few); that the movie was finished and spans the take is the relaunch's.
    EXPECT_GE(camera->streams[0].packets, 2);
    EXPECT_GT(camera->streams[0].duration, 1.0);
    EXPECT_TRUE(averageColourOfFirstFrame(folder / "camera.mov").has_value()) << "no frame decodes";
}

// When the new instance cannot be started, this one keeps running and says so.
TEST_F(StageBanners, RelaunchThatCannotStartKeepsThisInstance) {
    open(false, /*launchSucceeds=*/false);
    banner()->relaunchButton(0)->click();
    pumpEvents(100ms);
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(terminations, 0);
    ASSERT_TRUE(studio().errorMessage().has_value());
    EXPECT_TRUE(stage()->errorBanner()->isVisible());
    EXPECT_TRUE(stage()->errorBanner()->message().startsWith("Не удалось перезапустить программу"));
    // It can be asked again.
    banner()->relaunchButton(0)->click();
    EXPECT_EQ(launches, 2);
    EXPECT_EQ(terminations, 0);
}
