// Recording control through the studio: the tracks a recording gets, refusals, the folder-name
// rule, pause and the recording clock, and a whole recording read back from its files.

#include "ProgramTake.h"
#include "StudioFixture.h"
#include "call/session/IdleSession.h"

#include "pipeline/recording/MediaProbe.h"
#include "pipeline/recording/RecordingFixtures.h"
#include "support/FakeXdgOpen.h"
#include "platform/HostClock.h"
#include "platform/Paths.h"

#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>

using namespace std::chrono_literals;
using namespace qev;
using namespace qev::test;
using Track = RecordingSession::Track;

namespace {

std::vector<std::filesystem::path> foldersIn(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec))
        if (entry.is_directory()) folders.push_back(entry.path());
    return folders;
}

std::string firstMicID(Studio& s) {
    return s.microphones().empty() ? std::string() : s.microphones().front()->uniqueID;
}

// Neither the camera nor the microphone is recorded.
void deselectCameraAndMicrophone(Studio& s) {
    ASSERT_TRUE(waitUntil([&] { return s.selectedCamera().has_value(); }, kHungRun));
    s.setSelectedCameraID(std::string());
    s.setSelectedMicID(std::string());
}

// The screen is captured, from the target the studio picks.
void captureTheScreen(Studio& s) {
    s.refreshScreenTargets();
    ASSERT_TRUE(waitUntil([&] { return !s.screenTargets().empty() && s.selectedScreenTarget(); }, kHungRun));
    s.setScreenEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return s.screenActive(); }, kHungRun));
}

std::string readLog() {
    NetLog::flush();
    std::ifstream in(NetLog::location());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until each of the recording's movies `files` has its first picture: a movie opens,
// naming its video encoder in the log, once its source's first frame has come. A busy machine
// may take seconds after the start for a source's first frame, and a track that got none by
// the stop has no file.
bool firstPicturesCame(std::initializer_list<const char*> files) {
    return waitUntil(
        [&] {
            const std::string log = readLog();
            return std::all_of(files.begin(), files.end(), [&](const char* file) {
                return log.find(std::string(file) + " video encoder ") != std::string::npos;
            });
        },
        kHungRun);
}

// The seconds of sound a WAVE file being written holds on the disk so far, by its format's byte
// rate; 0 before its header is there.
double secondsOnDisk(const std::filesystem::path& wave) {
    std::ifstream in(wave, std::ios::binary);
    std::string header(512, '\0');
    in.read(header.data(), std::streamsize(header.size()));
    header.resize(size_t(in.gcount()));
    const size_t format = header.find("fmt "), data = header.find("data");
    if (format == std::string::npos || data == std::string::npos || format + 20 > header.size()) return 0;
    uint32_t byteRate = 0;  // little-endian, 8 bytes into the format chunk's body
    for (int i = 3; i >= 0; --i) byteRate = byteRate << 8 | uint8_t(header[format + 16 + size_t(i)]);
    std::error_code ec;
    const auto size = std::filesystem::file_size(wave, ec);
    if (ec || byteRate == 0 || size < data + 8) return 0;
    return double(size - (data + 8)) / byteRate;
}

}  // namespace

TEST(StudioRecording, FolderNamesFromAHostAreOnePlainName) {
    struct Case {
        std::string name;
        bool safe;
    };
    const std::vector<Case> cases{
        {"2025-03-03_09-05-07", true},
        {"Интервью 1", true},
        {std::string(80, 'a'), true},
        {std::string(81, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {".hidden", false},
        {"../escape", false},
        {"a/b", false},
        {"/absolute", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(Studio::isSafeFolderName(c.name), c.safe) << c.name;
}

TEST(StudioRecording, PlannedTracksFollowSourcesLookAndCall) {
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    ASSERT_TRUE(waitUntil([&] { return s.selectedCamera().has_value(); }));
    s.setSelectedMicID(std::string());
    EXPECT_EQ(s.plannedTracks(), (std::set<Track>{Track::camera}));
    if (!firstMicID(s).empty()) {
        s.setSelectedMicID(firstMicID(s));
        EXPECT_EQ(s.plannedTracks(), (std::set<Track>{Track::camera, Track::microphone}));
        s.setSelectedMicID(std::string());
    }

    LowerThird plate = s.lowerThird();
    plate.enabled = true;
    s.setLowerThird(plate);
    EXPECT_EQ(s.plannedTracks(), (std::set<Track>{Track::camera, Track::program}));
    plate.enabled = false;
    s.setLowerThird(plate);

    // A host plans its call's sound whether or not a guest is there yet: one may come during the
    // take.
    s.call().setSession(CallState::Role::host, std::make_shared<IdleSession>());
    for (int seated : {1, 2}) {
        s.call().setRoster(std::vector<ParticipantInfo>(size_t(seated)));
        EXPECT_EQ(s.plannedTracks(), (std::set<Track>{Track::camera, Track::program, Track::callAudio})) << seated;
    }
    s.call().setSession(CallState::Role::guest, std::make_shared<IdleSession>());
    EXPECT_EQ(s.plannedTracks(), (std::set<Track>{Track::camera}));
    s.call().setSession(CallState::Role::none, nullptr);
}

TEST(StudioRecording, RefusedStartsChangeNothing) {
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    ASSERT_TRUE(waitUntil([&] { return s.selectedCamera().has_value(); }));
    const std::string camera = s.selectedCameraID();

    // Nothing to record.
    s.setSelectedCameraID(std::string());
    s.setSelectedMicID(std::string());
    s.startRecording();
    EXPECT_EQ(s.errorMessage(), std::optional<std::string>("Нет ни одного источника для записи."));
    EXPECT_FALSE(s.isRecording());
    EXPECT_EQ(s.recording(), nullptr);

    // A host's folder name that would leave the recordings root.
    s.setSelectedCameraID(camera);
    s.setErrorMessage(std::nullopt);
    for (const char* name : {"../outside", "/tmp/x", ".."}) {
        s.startRecording(std::string(name));
        EXPECT_FALSE(s.isRecording()) << name;
    }
    EXPECT_FALSE(s.errorMessage());
    EXPECT_TRUE(foldersIn(s.recordingsRoot()).empty());
    EXPECT_FALSE(std::filesystem::exists(s.recordingsRoot().parent_path() / "outside"));

    // Stopping with nothing recording answers at once with no folder.
    bool answered = false;
    s.stopRecording([&](std::optional<std::filesystem::path> folder) {
        answered = true;
        EXPECT_FALSE(folder);
    });
    EXPECT_TRUE(answered);
    EXPECT_FALSE(s.currentRecordingFolderName());
}

TEST(StudioRecording, AccessNotGrantedIgnoresTheStart) {
    StudioRig rig;
    rig.build(std::nullopt);
    Studio& s = *rig.studio;
    s.startRecording();
    EXPECT_FALSE(s.isRecording());
    EXPECT_FALSE(s.errorMessage());
}

// Camera, microphone, screen with system audio and the programme, with a pause in the middle:
// every planned file is there, decodes, and holds the recorded time without the pause.
TEST(StudioRecording, WholeRecordingLeavesEveryTrackInAFreshFolder) {
    QEV_REQUIRE_SERVICE("DISPLAY");
    QEV_REQUIRE_SERVICE("PULSE_SERVER");
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    ASSERT_TRUE(waitUntil([&] { return s.thumbnails().size() == 14; }, kHungRun));
    ASSERT_TRUE(waitUntil([&] { return s.selectedCamera() && s.selectedMic(); }, kHungRun));
    s.refreshScreenTargets();
    ASSERT_TRUE(waitUntil([&] { return !s.screenTargets().empty() && s.selectedScreenTarget(); }, kHungRun));
    s.setSystemAudioEnabled(true);
    s.setScreenEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return s.screenActive(); }, kHungRun));
    LowerThird plate = s.lowerThird();
    plate.enabled = true;
    plate.name = "Гость";
    s.setLowerThird(plate);

    std::vector<std::string> startedForCall;
    QObject::connect(&s, &Studio::callDidStartRecording,
                     [&](const std::string& name) { startedForCall.push_back(name); });
    s.prompter().setVisible(true);
    PrompterSettings prompterSettings = s.prompter().settings();
    prompterSettings.text = "Добрый день";
    prompterSettings.autoStart = true;
    s.prompter().setSettings(prompterSettings);

    int64_t startedAt = HostClock::nowNanoseconds();
    s.startRecording();
    ASSERT_TRUE(s.isRecording());
    ASSERT_TRUE(s.recording());
    EXPECT_TRUE(s.prompter().running());
    EXPECT_TRUE(s.miniPreview().recording);
    const std::filesystem::path folder = s.recording()->folder();
    EXPECT_EQ(folder.parent_path(), s.recordingsRoot());
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}$")
                    .match(QString::fromStdString(folder.filename().string()))
                    .hasMatch());
    EXPECT_EQ(startedForCall, std::vector<std::string>{folder.filename().string()});
    EXPECT_EQ(s.currentRecordingFolderName(), folder.filename().string());
    EXPECT_EQ(s.recording()->tracks(),
              (std::set<Track>{Track::camera, Track::microphone, Track::screen, Track::systemAudio, Track::program}));
    // A second start while one runs changes nothing.
    s.startRecording();
    EXPECT_EQ(s.recording()->folder(), folder);
    ASSERT_TRUE(firstPicturesCame({"camera.mov", "screen.mov", "program.mov"}));

    pumpEvents(1500ms);
    EXPECT_GT(s.live().elapsed(), 0.5);
    s.togglePause();
    EXPECT_TRUE(s.isPaused());
    EXPECT_FALSE(s.prompter().running());
    EXPECT_TRUE(s.miniPreview().paused);
    double atPause = s.live().elapsed();
    pumpEvents(1500ms);
    EXPECT_DOUBLE_EQ(s.live().elapsed(), atPause);
    s.togglePause();
    EXPECT_FALSE(s.isPaused());
    EXPECT_TRUE(s.prompter().running());
    pumpEvents(1000ms);

    std::optional<std::filesystem::path> finished;
    bool called = false;
    s.stopRecording([&](std::optional<std::filesystem::path> f) {
        called = true;
        finished = f;
    });
    EXPECT_EQ(s.recording(), nullptr);
    EXPECT_FALSE(s.prompter().running());
    EXPECT_FALSE(s.miniPreview().recording);
    double recorded = s.live().elapsed();
    double wall = double(HostClock::nowNanoseconds() - startedAt) / 1e9;
    EXPECT_GT(wall - recorded, 1.2);
    ASSERT_TRUE(waitUntil([&] { return called; }, kHungRun));
    EXPECT_FALSE(s.isRecording());
    EXPECT_EQ(finished, folder);
    EXPECT_EQ(s.lastRecordingFolder(), folder);
    EXPECT_EQ(s.currentRecordingFolderName(), folder.filename().string());
    EXPECT_FALSE(s.errorMessage());
    s.setScreenEnabled(false);

    struct Expect {
        const char* file;
        const char* type;
    };
    for (const Expect& e :
         {Expect{"camera.mov", "video"}, Expect{"screen.mov", "video"}, Expect{"program.mov", "video"},
          Expect{"microphone.wav", "audio"}, Expect{"system_audio.wav", "audio"}}) {
        SCOPED_TRACE(e.file);
        std::optional<ProbedFile> file = probe(folder / e.file);
        ASSERT_TRUE(file);
        ASSERT_FALSE(file->streams.empty());
        EXPECT_EQ(file->streams[0].type, e.type);
        EXPECT_GT(file->streams[0].packets, 0);
        // The pause is cut out: no picture file holds the wall-clock time, each reaches about
        // the recorded time (the sources stop a little apart; a busy machine may start one
        // late, which its first sample's time shows). The test microphone delivers a burst of
        // buffered sound when it opens, so sound may run longer. The still screen sends one
        // frame a second, and a busy machine can lose one of those, so its track may end up
        // to two seconds early.
        bool video = std::string(e.type) == "video";
        EXPECT_LT(file->streams[0].duration, video ? wall - 0.8 : wall + 2.5);
        const double shortBy = std::string(e.file) == "screen.mov" ? 2.5 : 1.5;
        EXPECT_GT(file->streams[0].start + file->streams[0].duration, recorded - shortBy);
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "call_audio.wav"));

    // Reveal shows that folder.
    s.revealRecordings();
    EXPECT_EQ(rig.shownFolders, std::vector<std::filesystem::path>{folder});
}

// Without a camera the programme is the only picture of a take: it is recorded, and its movie
// holds the still picture from the start to the stop, across a pause too.
TEST(StudioRecording, WithoutACameraTheProgrammeHoldsTheWholeTake) {
    QEV_REQUIRE_SERVICE("PULSE_SERVER");
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    ASSERT_TRUE(waitUntil([&] { return s.selectedCamera() && s.selectedMic(); }, kHungRun));
    ASSERT_TRUE(waitUntil([&] { return s.live().audioLevel() > 0; }, kHungRun));
    s.setSelectedCameraID(std::string());
    ASSERT_EQ(s.plannedTracks(), (std::set<Track>{Track::microphone, Track::program}));
    // Nothing the programme shows changes from here on.
    pumpEvents(500ms);

    s.startRecording();
    ASSERT_TRUE(s.isRecording());
    const std::filesystem::path folder = s.recording()->folder();
    pumpEvents(2500ms);
    s.togglePause();
    pumpEvents(600ms);
    s.togglePause();
    pumpEvents(1500ms);
    const StopWindow stop = stopAndFinish(s);
    EXPECT_FALSE(s.errorMessage());
    expectProgrammeCoversTheTake(folder / "program.mov", stop);
}

// With the screen on, its own track is the take's picture: no programme of the bare background
// is added for want of a camera.
TEST(StudioRecording, WithoutACameraTheScreenNeedsNoProgramme) {
    QEV_REQUIRE_SERVICE("DISPLAY");
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    ASSERT_NO_FATAL_FAILURE(deselectCameraAndMicrophone(s));
    EXPECT_TRUE(s.plannedTracks().empty());
    ASSERT_NO_FATAL_FAILURE(captureTheScreen(s));
    EXPECT_EQ(s.plannedTracks().count(Track::screen), 1u);
    EXPECT_EQ(s.plannedTracks().count(Track::program), 0u);
    s.setScreenEnabled(false);
    ASSERT_TRUE(waitUntil([&] { return !s.screenActive(); }, kHungRun));
    EXPECT_EQ(s.plannedTracks().count(Track::program), 0u) << "nothing else to record";
}

// "Записи" with xdg-open: a folder it opens shows no error; when nothing can open folders
// (xdg-open fails, or is not there at all) the window says so and where the recordings are.
TEST(StudioRecording, RevealSaysWhenNoFileManagerOpensTheFolder) {
    TempDir bin;
    const QByteArray path = qgetenv("PATH");
    struct Case {
        const char* script;  // none: no xdg-open at all
        bool error;
    };
    for (const Case& c :
         // The fake file manager says what it opened only once it is written in full: the test
         // reads the file as soon as it appears.
         {Case{"#!/bin/sh\nd=$(dirname \"$0\")\necho \"$1\" > \"$d/opening\" && mv \"$d/opening\" \"$d/opened\"\n",
               false},
          Case{"#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 3\n", true}, Case{nullptr, true}}) {
        SCOPED_TRACE(c.script ? c.script : "no xdg-open");
        std::filesystem::remove(bin / "xdg-open");
        std::filesystem::remove(bin / "opened");
        if (c.script) {
            std::ofstream(bin / "xdg-open") << c.script;
            std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        }
        qputenv("PATH", c.script ? QByteArray((bin.path().string() + ":").c_str()) + path : QByteArray("/nonexistent"));
        StudioRig rig;
        rig.systemFileManager = true;
        rig.buildGranted();
        Studio& s = *rig.studio;
        s.revealRecordings();
        if (c.error) {
            EXPECT_TRUE(waitUntil([&] { return s.errorMessage().has_value(); }));
            EXPECT_EQ(s.errorMessage().value_or(""),
                      "Не получилось открыть папку: не найден файловый менеджер. Записи лежат здесь: " +
                          s.recordingsRoot().string());
        } else {
            EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(bin / "opened"); }));
            EXPECT_EQ(readFile(bin / "opened"), s.recordingsRoot().string() + "\n");
            pumpEvents(200ms);
            EXPECT_FALSE(s.errorMessage().has_value());
        }
        qputenv("PATH", path);
    }
}

// A recordings folder named in Latin-1 (copied from another system, say) is no valid text:
// xdg-open gets its exact bytes, so the folder that opens is the one on disk.
TEST(StudioRecording, RevealOpensARecordingsFolderNamedInLatin1ByItsBytes) {
    FakeXdgOpen xdgOpen;
    StudioRig rig;
    // "Aufnahmen été" with its accents in Latin-1.
    const std::filesystem::path root = rig.paths.root() / "Aufnahmen \xE9t\xE9";
    Paths::setRecordingsRoot(root);
    rig.systemFileManager = true;
    rig.buildGranted();
    Studio& s = *rig.studio;
    ASSERT_EQ(s.recordingsRoot(), root);
    s.revealRecordings();
    ASSERT_TRUE(xdgOpen.waitRan());
    EXPECT_TRUE(xdgOpen.argument() == root.native()) << "xdg-open was given " << xdgOpen.argument();
    EXPECT_TRUE(std::filesystem::is_directory(root));
    pumpEvents(200ms);
    EXPECT_FALSE(s.errorMessage().has_value());
}

TEST(StudioRecording, HostNamedFolderAndRevealCreatesTheRoot) {
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    ASSERT_TRUE(waitUntil([&] { return s.selectedCamera().has_value(); }));
    s.setSelectedMicID(std::string());

    std::error_code ec;
    std::filesystem::remove_all(s.recordingsRoot(), ec);
    s.revealRecordings();
    EXPECT_EQ(rig.shownFolders, std::vector<std::filesystem::path>{s.recordingsRoot()});
    EXPECT_TRUE(std::filesystem::is_directory(s.recordingsRoot()));

    int startedForCall = 0;
    std::vector<bool> pausesForCall;
    QObject::connect(&s, &Studio::callDidStartRecording, [&](const std::string&) { ++startedForCall; });
    QObject::connect(&s, &Studio::callDidPause, [&](bool paused) { pausesForCall.push_back(paused); });
    // A shown teleprompter without text does not start with the recording, but does at a resume.
    s.prompter().setVisible(true);
    PrompterSettings prompterSettings = s.prompter().settings();
    prompterSettings.text.clear();
    prompterSettings.autoStart = true;
    s.prompter().setSettings(prompterSettings);
    s.startRecording(std::string("Интервью"));
    ASSERT_TRUE(s.isRecording());
    EXPECT_EQ(s.recording()->folder(), s.recordingsRoot() / "Интервью");
    EXPECT_FALSE(s.prompter().running());
    // A recording started on the host's command sends nothing back.
    EXPECT_EQ(startedForCall, 0);
    pumpEvents(300ms);
    s.togglePause();
    s.togglePause();
    EXPECT_TRUE(s.prompter().running());
    EXPECT_EQ(pausesForCall, (std::vector<bool>{true, false}));
    // A track's file is made with its first frame, which a busy machine can deliver late.
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(s.recording()->folder() / "camera.mov"); }, kHungRun));
    pumpEvents(300ms);
    bool done = false;
    s.stopRecording([&](std::optional<std::filesystem::path>) { done = true; });
    // While finishing, a start is ignored.
    s.startRecording();
    EXPECT_EQ(foldersIn(s.recordingsRoot()).size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return done; }, kHungRun));
    EXPECT_TRUE(std::filesystem::exists(s.recordingsRoot() / "Интервью" / "camera.mov"));
}

// Quick on-off switching ends in the state last asked for: a start overtaken by a stop never
// leaves the screen marked active, and the last start wins.
TEST(StudioScreenCapture, OnOffRacesEndInTheLastState) {
    QEV_REQUIRE_SERVICE("DISPLAY");
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    s.refreshScreenTargets();
    ASSERT_TRUE(waitUntil([&] { return s.selectedScreenTarget().has_value(); }, kHungRun));
    s.setSystemAudioEnabled(false);
    for (int i = 0; i < 4; ++i) {
        s.setScreenEnabled(true);
        s.setScreenEnabled(false);
    }
    std::atomic<int> activations{0};
    QObject::connect(&s, &Studio::screenActiveChanged, [&] {
        if (s.screenActive()) activations.fetch_add(1);
    });
    pumpEvents(1500ms);
    EXPECT_FALSE(s.screenActive());
    EXPECT_EQ(activations.load(), 0);

    s.setScreenEnabled(true);
    s.setScreenEnabled(false);
    s.setScreenEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return s.screenActive(); }, kHungRun));
    // Another target (or the system-audio switch) restarts the capture and it stays active.
    if (s.screenTargets().size() > 1) {
        s.setSelectedScreenTargetID(s.screenTargets()[1].id);
        pumpEvents(500ms);
        EXPECT_TRUE(waitUntil([&] { return s.screenActive(); }, kHungRun));
    }
    s.setSystemAudioEnabled(true);
    pumpEvents(500ms);
    EXPECT_TRUE(waitUntil([&] { return s.screenActive(); }, kHungRun));
    s.setScreenEnabled(false);
    EXPECT_FALSE(s.screenActive());
    pumpEvents(500ms);
    EXPECT_FALSE(s.screenActive());
}

TEST(StudioScreenCapture, ShareAndStopSharingFollowTheCallScenes) {
    QEV_REQUIRE_SERVICE("DISPLAY");
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    s.refreshScreenTargets();
    ASSERT_TRUE(waitUntil([&] { return !s.screenTargets().empty(); }, kHungRun));
    s.setSystemAudioEnabled(false);
    ScreenTarget target = s.screenTargets().back();
    s.shareScreen(target);
    EXPECT_EQ(s.selectedScreenTargetID(), target.id);
    EXPECT_EQ(s.scene(), SceneKind::callStage);
    EXPECT_EQ(s.lastTemplateID(), std::optional<std::string>("callstage"));
    EXPECT_TRUE(s.screenEnabled());
    ASSERT_TRUE(waitUntil([&] { return s.screenActive(); }, kHungRun));
    s.stopSharingScreen();
    EXPECT_FALSE(s.screenActive());
    EXPECT_EQ(s.scene(), SceneKind::grid);
    EXPECT_EQ(s.lastTemplateID(), std::optional<std::string>("call"));

    // Outside the call stage, stopping only stops the capture.
    s.setScene(SceneKind::camera);
    s.setScreenEnabled(true);
    s.stopSharingScreen();
    EXPECT_FALSE(s.screenEnabled());
    EXPECT_EQ(s.scene(), SceneKind::camera);
}

namespace {

int pactl(const std::string& arguments) { return std::system(("pactl " + arguments + " >/dev/null 2>&1").c_str()); }

}  // namespace

// A microphone that stops delivering is re-attached by the watchdog (and at most once in six
// seconds); the start log line names the folder and the role, also for a refused start.
TEST(StudioRecording, WatchdogReattachesASilentMicrophone) {
    QEV_REQUIRE_SERVICE("PULSE_SERVER");
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    s.startRecording(std::string("../x"));
    EXPECT_NE(readLog().find("startRecording folder=../x role=none"), std::string::npos);

    ASSERT_TRUE(waitUntil([&] { return s.selectedMic().has_value(); }, kHungRun));
    const std::string source = s.selectedMicID();
    ASSERT_TRUE(waitUntil([&] { return s.live().audioLevel() > 0; }, kHungRun));
    ASSERT_EQ(pactl("suspend-source " + source + " 1"), 0);
    bool reattached = waitUntil([&] { return readLog().find("mic: no samples for ") != std::string::npos; }, 30s);
    pactl("suspend-source " + source + " 0");
    ASSERT_TRUE(reattached);
    std::string log = readLog();
    size_t line = log.find("mic: no samples for ");
    EXPECT_NE(log.find(" s — re-attaching " + (*s.selectedMic())->localizedName, line), std::string::npos);
}

// A disk that fills up while recording stops the whole recording at once and in order, the
// studio says why in Russian, and every file up to that moment plays. Starting on a disk
// that is already full stops at once too, leaving no empty file. The disk is a tiny real file
// system when this process may mount one; a file size limit stands in for it always.
TEST(StudioRecording, AFullDiskStopsTheRecordingAtOnceAndSaysWhy) {
    QEV_REQUIRE_SERVICE("PULSE_SERVER");
    for (bool realDisk : {true, false}) {
        SCOPED_TRACE(realDisk ? "full disk" : "file size limit");
        StudioRig rig;
        rig.buildGranted();
        Studio& s = *rig.studio;
        ASSERT_TRUE(waitUntil([&] { return s.selectedCamera() && s.selectedMic(); }, kHungRun));
        ASSERT_TRUE(waitUntil([&] { return s.live().audioLevel() > 0; }, kHungRun));
        std::unique_ptr<TinyFilesystem> disk;
        if (realDisk) {
            disk = TinyFilesystem::mount(s.recordingsRoot(), 64 * 1024 * 1024);
            if (!disk) {
                std::cout << "[ SKIPPED  ] cannot mount a tmpfs here: " << std::strerror(errno) << "\n";
                continue;
            }
        }
        const int code = realDisk ? ENOSPC : EFBIG;
        std::unique_ptr<FileSizeLimit> limit;

        s.startRecording();
        ASSERT_TRUE(s.isRecording());
        const auto folder = s.recording()->folder();
        // The disk fills (or the size limit comes in) once more than a second of sound is on it,
        // in the sound file and in the camera's movie beside its first pictures: the movie's
        // fragments go at its encoder's pace, which on a busy machine is seconds behind.
        ASSERT_TRUE(waitUntil(
            [&] {
                if (secondsOnDisk(folder / "microphone.wav") < 1.2) return false;
                const std::optional<ProbedFile> camera = probe(folder / "camera.mov");
                if (!camera) return false;
                bool pictures = false, sound = false;
                for (const ProbedStream& stream : camera->streams) {
                    pictures = pictures || (stream.type == "video" && stream.packets > 0);
                    sound = sound || (stream.type == "audio" && stream.start + stream.duration >= 1.2);
                }
                return pictures && sound;
            },
            kHungRun));
        if (disk)
            disk->fill();
        else
            limit = std::make_unique<FileSizeLimit>(1024 * 1024);
        ASSERT_TRUE(waitUntil([&] { return s.errorMessage().has_value(); }, kHungRun));
        // Stopped at once: the sources feed nothing more, the files are being finished.
        EXPECT_FALSE(s.recording());
        EXPECT_EQ(*s.errorMessage(), "Запись остановлена. " + *RecorderError::userText(code));
        ASSERT_TRUE(waitUntil([&] { return !s.isRecording(); }, kHungRun));
        EXPECT_EQ(s.lastRecordingFolder(), folder);
        // The finishing doesn't replace the message that says why.
        EXPECT_EQ(*s.errorMessage(), "Запись остановлена. " + *RecorderError::userText(code));
        limit.reset();
        EXPECT_NE(readLog().find("recording stopped: "), std::string::npos);

        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
            SCOPED_TRACE(names.back());
            auto streams = decodeEveryStream(entry.path());
            ASSERT_TRUE(streams);
            // Sound reaches the disk as it comes; pictures only as fast as their encoder, which on
            // a busy machine may be seconds behind when the disk fills (the frames it had not
            // taken are counted as dropped), so a movie's pictures need only have begun.
            for (const auto& stream : *streams) {
                if (stream.type == "video")
                    EXPECT_GT(stream.end, 0.0) << stream.type;
                else
                    EXPECT_GE(stream.end, 1.0) << stream.type;
            }
            EXPECT_EQ(ffmpegErrors(entry.path()), "");
        }
        // The strip doesn't mark the folder as a good recording.
        EXPECT_TRUE(s.lastRecordingFailed());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"camera.mov", "microphone.wav"}));

        if (!disk) continue;
        // Now the disk is full before the start.
        disk->fill();
        s.setErrorMessage(std::nullopt);
        s.startRecording();
        ASSERT_TRUE(waitUntil([&] { return s.errorMessage().has_value() && !s.isRecording(); }, kHungRun));
        EXPECT_NE(s.errorMessage()->find("Запись остановлена. "), std::string::npos) << *s.errorMessage();
        EXPECT_NE(s.errorMessage()->find(RecorderError::userText(code)->substr(2)), std::string::npos)
            << *s.errorMessage();
        ASSERT_TRUE(s.lastRecordingFolder());
        EXPECT_NE(*s.lastRecordingFolder(), folder);
        EXPECT_TRUE(std::filesystem::is_empty(*s.lastRecordingFolder()));
    }
}

// A recordings folder that cannot be made: the user reads in Russian what to do, the
// diagnostic log keeps the system's words, and nothing starts.
TEST(StudioRecording, AFolderThatCannotBeMadeSaysWhatToDoInRussian) {
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    ASSERT_TRUE(waitUntil([&] { return s.selectedCamera().has_value(); }));
    s.setSelectedMicID(std::string());
    const auto root = s.recordingsRoot();
    struct Case {
        const char* name;
        int code;
        std::function<std::shared_ptr<int>()> make;  // undoes it when released; none: cannot be made here
    } cases[] = {
        {"a file where the folder goes", ENOTDIR,
         [&]() -> std::shared_ptr<int> {
             std::filesystem::remove_all(root);
             std::filesystem::create_directories(root.parent_path());
             std::ofstream(root) << "not a folder";
             return std::shared_ptr<int>(new int(0), [root](int* p) {
                 delete p;
                 std::filesystem::remove(root);
             });
         }},
        {"a read-only disk", EROFS,
         [&]() -> std::shared_ptr<int> {
             std::filesystem::create_directories(root);
             if (::mount("qevtest", root.c_str(), "tmpfs", MS_RDONLY, "size=65536") != 0) return nullptr;
             return std::shared_ptr<int>(new int(0), [root](int* p) {
                 delete p;
                 ::umount2(root.c_str(), MNT_DETACH);
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto undo = c.make();
        if (!undo) {
            std::cout << "[ SKIPPED  ] cannot be made here: " << std::strerror(errno) << "\n";
            continue;
        }
        s.setErrorMessage(std::nullopt);
        s.startRecording();
        EXPECT_FALSE(s.isRecording());
        EXPECT_EQ(s.errorMessage(), RecorderError::userText(c.code));
        const std::string log = readLog();
        const size_t line = log.rfind("startRecording failed: ");
        ASSERT_NE(line, std::string::npos) << log;
        EXPECT_NE(log.find(std::strerror(c.code), line), std::string::npos) << log.substr(line);
    }
}

namespace {

std::string pactlOutput(const std::string& arguments) {
    std::string out;
    FILE* p = popen(("pactl " + arguments + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buffer[128];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Where sound begins in a decoded file, in seconds.
double soundStarts(const std::filesystem::path& file) {
    int channels = 1, rate = 48000;
    std::vector<float> samples = decodeAudio(file, &channels, &rate);
    for (size_t i = 0; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > 0.02f) return double(i / size_t(std::max(channels, 1))) / rate;
    return 1e9;
}

}  // namespace

// The first samples of every source come late (a stall as capture starts or as the recording
// starts): the camera runs on a clock of its own, the microphone, the screen and the system
// audio on the host clock. However late those first samples were, every track of the
// recording begins on time: the microphone within one frame of the recording's start, the
// pictures before the stall was over (a busy machine may grab the first one late, but a stall
// carried into the track puts it after the stall's end, never before).
TEST(StudioRecording, StalledFirstSamplesLeaveEveryTrackOnTime) {
    QEV_REQUIRE_SERVICE("DISPLAY");
    QEV_REQUIRE_SERVICE("PULSE_SERVER");
    // Something playing, so the system audio has sound to place.
    const std::string tone = pactlOutput("load-module module-sine sink=qev_null frequency=1000");
    ASSERT_FALSE(tone.empty());
    // Unloaded however the test ends: a tone left playing would sound in every later test's sink.
    struct Unload {
        std::string module;
        ~Unload() { pactlOutput("unload-module " + module); }
    } unload{tone};
    const double oneFrame = 1.0 / 30;
    // Stalls far longer than a busy machine's late first grab (0.8 s seen with 0.4 free cores).
    for (double stallSeconds : {2.0, 3.0}) {
        SCOPED_TRACE("stall " + std::to_string(stallSeconds) + " s");
        const auto stall = std::chrono::milliseconds(int(stallSeconds * 1000));
        StudioRig rig;
        rig.backend->setClockOffset(MediaTime(1000, 1));
        rig.buildGranted();
        Studio& s = *rig.studio;
        ASSERT_TRUE(waitUntil([&] { return s.selectedCamera() && s.selectedMic(); }, kHungRun));
        s.refreshScreenTargets();
        ASSERT_TRUE(waitUntil([&] { return s.selectedScreenTarget().has_value(); }, kHungRun));
        s.setSystemAudioEnabled(true);
        s.setScreenEnabled(true);
        ASSERT_TRUE(waitUntil([&] { return s.screenActive(); }, kHungRun));

        // The sources start anew (as after a device switch) and their first samples stall.
        // `ended`, when given, gets the host time the stall was over.
        auto stallQueue = [stall](SerialQueue& queue, std::vector<TimeAligner*> aligners,
                                  std::shared_ptr<std::atomic<int64_t>> ended = nullptr) {
            queue.async([stall, aligners, ended] {
                for (TimeAligner* a : aligners) a->clear();
                std::this_thread::sleep_for(stall);
                if (ended) ended->store(HostClock::nowNanoseconds());
            });
        };
        auto cameraStallEnded = std::make_shared<std::atomic<int64_t>>(0);
        auto screenStallBeforeEnded = std::make_shared<std::atomic<int64_t>>(0);
        stallQueue(s.camera().sampleQueue(), {&s.cameraAligner(), &s.micAligner()}, cameraStallEnded);
        stallQueue(s.screen().queue(), {&s.screenAligner()}, screenStallBeforeEnded);
        // The aligners learn anew from the samples after the stalls.
        ASSERT_TRUE(waitUntil(
            [&] {
                return cameraStallEnded->load() != 0 && screenStallBeforeEnded->load() != 0 &&
                       s.cameraAligner().settled() && s.micAligner().offset() && s.screenAligner().offset();
            },
            kHungRun));
        // The camera's clock runs 1000 s ahead of the host clock.
        EXPECT_NEAR(s.cameraAligner().offset()->seconds(), -1000, oneFrame);
        EXPECT_EQ(s.micAligner().offset(), MediaTime::zero());
        EXPECT_EQ(s.screenAligner().offset(), MediaTime::zero());

        // The system audio's first buffers reach a recording only: they stall as it starts. The
        // screen's queue is drained first: a busy machine's backlog there would fill the room for
        // frames grabbed during the stall, and the first picture could then only follow it.
        s.screen().queue().sync([] {});
        s.startRecording();
        ASSERT_TRUE(s.isRecording());
        auto screenStallEnded = std::make_shared<std::atomic<int64_t>>(0);
        stallQueue(s.screen().queue(), {}, screenStallEnded);
        const std::filesystem::path folder = s.recording()->folder();
        const int64_t recordingStarted = s.recording()->startTime().convertScale(HostClock::kTimescale).value;
        pumpEvents(stall + 1200ms);
        // Not stopped before the stall is over and both movies have their first pictures, however
        // long a busy machine takes for them.
        ASSERT_TRUE(waitUntil([&] { return screenStallEnded->load() != 0; }, kHungRun));
        ASSERT_TRUE(firstPicturesCame({"camera.mov", "screen.mov"}));
        bool done = false;
        s.stopRecording([&](std::optional<std::filesystem::path>) { done = true; });
        ASSERT_TRUE(waitUntil([&] { return done; }, kHungRun));
        s.setScreenEnabled(false);

        ASSERT_GT(screenStallEnded->load(), recordingStarted);
        // When the screen's stall at the start was over, in the recording's time.
        const double screenStallOver = double(screenStallEnded->load() - recordingStarted) / 1e9;
        for (const char* name : {"camera.mov", "screen.mov"}) {
            SCOPED_TRACE(name);
            std::optional<ProbedFile> file = probe(folder / name);
            ASSERT_TRUE(file);
            ASSERT_FALSE(file->streams.empty());
            ASSERT_FALSE(file->streams[0].packetTimes.empty());
            const double first = file->streams[0].packetTimes.front();
            if (std::string(name) == "screen.mov") {
                // Every screen frame of the stall reached the recording after it: one stamped
                // with its arrival lies at the stall's end (less the rounding to its frame),
                // one stamped with its grab well before, unless a busy machine grabbed nothing
                // for nearly the whole stall.
                EXPECT_LT(first, screenStallOver - 0.25) << "the screen's stall was carried into its track";
            } else {
                // The camera's clock offset was learnt from late first frames: one that took the
                // stall in would put every picture the whole stall late. A busy machine's first
                // frame comes a few tenths of a second in.
                EXPECT_LE(first, stallSeconds / 2);
            }
        }
        EXPECT_LE(soundStarts(folder / "microphone.wav"), oneFrame);
        // The null sink's monitor is stamped up to a fifth of a second late at times, stall or
        // not (its latency report), and on a busy machine up to half a second; a stall's delay
        // carried into the track would be the whole stall.
        EXPECT_LE(soundStarts(folder / "system_audio.wav"), stallSeconds * 0.6);
    }
}

// The screen's queue may hand a recording that has just started frames grabbed before its start.
// Its file keeps none of them, and none stands for its first picture: the next frame, unchanged
// or not, still begins the screen track, however long the screen then stands still.
TEST(StudioRecording, ScreenFramesFromBeforeTheStartLeaveTheTrackItsFirstPicture) {
    QEV_REQUIRE_SERVICE("DISPLAY");
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    ASSERT_NO_FATAL_FAILURE(deselectCameraAndMicrophone(s));
    ASSERT_NO_FATAL_FAILURE(captureTheScreen(s));
    ASSERT_EQ(s.plannedTracks().count(Track::screen), 1u);

    const auto before = solidPicture(160, 90, 20, 60, 220);
    const auto after = solidPicture(160, 90, 220, 60, 20);
    for (bool changedBefore : {true, false}) {
        SCOPED_TRACE(changedBefore ? "a new frame before the start" : "an unchanged frame before the start");
        // The screen's queue waits for the start; then, before any frame the capture sends it, it
        // hands over one grabbed before the start and an unchanged one grabbed after it.
        auto started = std::make_shared<std::promise<MediaTime>>();
        std::shared_future<MediaTime> startTime = started->get_future().share();
        s.screen().queue().async([&s, startTime, before, after, changedBefore] {
            if (startTime.wait_for(20s) != std::future_status::ready) return;
            const MediaTime start = startTime.get();
            const VideoSampleRef early = VideoSample::make(before, start - MediaTime(1, 2), MediaTime(1, 30));
            if (changedBefore)
                s.screen().onVideo(early);
            else
                s.screen().onUnchanged(early);
            s.screen().onUnchanged(VideoSample::make(after, start + MediaTime(1, 20), MediaTime(1, 30)));
        });
        s.startRecording();
        ASSERT_TRUE(s.isRecording());
        const std::filesystem::path folder = s.recording()->folder();
        started->set_value(s.recording()->startTime());
        pumpEvents(1000ms);
        bool done = false;
        s.stopRecording([&](std::optional<std::filesystem::path>) { done = true; });
        ASSERT_TRUE(waitUntil([&] { return done; }, kHungRun));

        std::optional<ProbedFile> file = probe(folder / "screen.mov");
        ASSERT_TRUE(file);
        ASSERT_FALSE(file->streams.empty());
        ASSERT_FALSE(file->streams[0].packetTimes.empty());
        EXPECT_NEAR(file->streams[0].packetTimes.front(), 0.05, 0.001);
        const auto colour = averageColourOfFirstFrame(folder / "screen.mov");
        ASSERT_TRUE(colour);
        EXPECT_NEAR((*colour)[0], 220, 6);
        EXPECT_NEAR((*colour)[2], 20, 6);
    }
    s.setScreenEnabled(false);
}
