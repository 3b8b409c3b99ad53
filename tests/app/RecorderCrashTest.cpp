// The real program killed mid-recording (kill -9, as a crash or a power cut leaves it): every
// track it was writing keeps all it had written, up to the movie fragment being gathered.

#include "pipeline/recording/MediaProbe.h"
#include "platform/UserDefaults.h"
#include "settings/ProfileStore.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using namespace qev;
using namespace qev::test;

namespace {

std::optional<std::filesystem::path> onlyFolderIn(const std::filesystem::path& root) {
    std::error_code ec;
    std::optional<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        if (!entry.is_directory()) continue;
        if (found) return std::nullopt;
        found = entry.path();
    }
    return found;
}

}  // namespace

TEST(RecorderProgram, KilledMidRecordingEveryTrackPlaysUpToItsLastFragment) {
    QEV_PROGRAM_ON_SERVICES(program, true);

    TempDir home;
    // A set-up that records the screen with its sound, the microphone and the programme: every
    // kind of file (movie with audio tracks, WAVE) is written. No camera exists here.
    {
        std::filesystem::create_directories(home / "config" / "Qev Recorder");
        UserDefaults defaults(home / "config" / "Qev Recorder" / "defaults.ini");
        StudioSettings settings;
        settings.scene = SceneKind::screen;
        settings.systemAudio = true;
        ProfileStore::saveLast(settings, defaults);
    }
    QProcessEnvironment environment = isolatedProgramEnvironment(home);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    QProcess recorder;
    recorder.setProcessEnvironment(environment);
    recorder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    recorder.start(program, {});
    ASSERT_TRUE(recorder.waitForStarted());
    const QString pid = QString::number(recorder.processId());

    // Access settled, the start has put back the plain camera scene (the log says so before the
    // keys below are taken), so the template picked next is not undone.
    const auto log = home / "data" / "Qev Recorder" / "net.log";
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("permissions: ") != std::string::npos; }, 120s));
    // Ctrl+R on its window starts a recording, as a person would press it. It is pressed again
    // until a recording folder appears (the studio ignores it until access is settled).
    const auto root = home / "Videos" / "Qev Recorder";
    std::optional<std::filesystem::path> folder;
    QString windowID;
    for (int attempt = 0; attempt < 20 && !folder; ++attempt) {
        auto window = commandOutput("xdotool", {"search", "--onlyvisible", "--pid", pid});
        if (window && !window->empty()) {
            windowID = QString::fromStdString(window->substr(0, window->find('\n')));
            commandOutput("xdotool", {"windowactivate", "--sync", windowID});
            // Every start shows the plain camera; the third template ("Презентация") puts the
            // screen in the programme, so the programme is recorded beside the screen.
            commandOutput("xdotool", {"key", "--clearmodifiers", "ctrl+3"});
            commandOutput("xdotool", {"key", "--clearmodifiers", "ctrl+r"});
        }
        waitUntil([&] { return (folder = onlyFolderIn(root)).has_value(); }, 3s);
    }
    ASSERT_TRUE(folder) << "no recording started";

    // The program's own timeline is its sound files: PCM, written as it comes. A moment into
    // the recording (as the microphone file says, not as a clock outside says), Ctrl+P pauses
    // it, so the point to measure from stays put while the encoders, which a busy machine
    // may leave seconds behind, catch up.
    const auto live = [&](const std::string& name) -> double {
        std::error_code ec;
        const auto copy = home / ("live-" + name);
        if (!std::filesystem::copy_file(*folder / name, copy, std::filesystem::copy_options::overwrite_existing, ec))
            return 0;
        auto streams = decodeEveryStream(copy);
        double end = streams && !streams->empty() ? 1e9 : 0;
        if (streams)
            for (const auto& stream : *streams) end = std::min(end, stream.end);
        return end;
    };
    ASSERT_TRUE(waitUntil([&] { return live("microphone.wav") >= 6.0; }, 120s)) << "the microphone wrote nothing";
    commandOutput("xdotool", {"windowactivate", "--sync", windowID});
    commandOutput("xdotool", {"key", "--clearmodifiers", "ctrl+p"});
    // Paused, every file reaches the point the sound files stop at, less at most the movie
    // fragment still being gathered (half a second) and the pictures capture had not handed
    // over yet when the pause came (a busy machine hands them over later than the sound):
    // the moment a crash comes, that is all it can take. (The limit only ends a run whose
    // files never get there.)
    constexpr double kLossAtMost = 1.5;
    const std::vector<std::string> files{"microphone.wav", "screen.mov", "system_audio.wav", "program.mov"};
    double reached = 0;
    std::map<std::string, double> beforeKill;
    const bool caughtUp = waitUntil(
        [&] {
            for (const auto& name : files) beforeKill[name] = live(name);
            const double sound = std::max(beforeKill["microphone.wav"], beforeKill["system_audio.wav"]);
            // Still recording while the sound files grow: the pause has not come through yet.
            if (sound > reached + 0.05) {
                reached = sound;
                return false;
            }
            return std::all_of(files.begin(), files.end(),
                               [&](const auto& name) { return beforeKill[name] >= reached - kLossAtMost; });
        },
        120s);
    for (const auto& [name, end] : beforeKill) std::cout << name << " on disk up to " << end << " s\n";
    EXPECT_TRUE(caughtUp) << "the files never reached " << reached - kLossAtMost << " s";
    EXPECT_GE(reached, 6.0);

    recorder.kill();  // SIGKILL
    // Only a limit for a hang: tearing down a large process can take seconds on a busy machine.
    ASSERT_TRUE(recorder.waitForFinished(60000));

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(*folder)) {
        const std::string name = entry.path().filename().string();
        names.push_back(name);
        SCOPED_TRACE(name);
        auto streams = decodeEveryStream(entry.path());
        ASSERT_TRUE(streams) << "does not open";
        ASSERT_FALSE(streams->empty());
        for (const auto& stream : *streams) {
            std::cout << name << " " << stream.type << " plays " << stream.begin << " .. " << stream.end << " s\n";
            // The kill takes nothing that was on disk.
            EXPECT_GE(stream.end, reached - kLossAtMost) << stream.type;
            EXPECT_GE(stream.end, beforeKill[name] - 0.001) << stream.type;
        }
        if (entry.path().extension() == ".wav") {
            // Its header counts what is on disk (all but at most the packet being written when
            // the kill came), so players that trust the sizes read it to its end too.
            const std::string bytes = readFile(entry.path());
            const size_t dataTag = bytes.find("data");
            ASSERT_NE(dataTag, std::string::npos);
            auto le32 = [&](size_t at) {
                uint32_t v = 0;
                for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(bytes.at(at + size_t(i)));
                return v;
            };
            const size_t onDisk = bytes.size() - (dataTag + 8);
            EXPECT_LE(le32(dataTag + 4), onDisk);
            EXPECT_GE(double(le32(dataTag + 4)), double(onDisk) - 4096.0 * 8);
            EXPECT_EQ(le32(4), le32(dataTag + 4) + dataTag);
        }
    }
    // The screen's movie with its sound, the programme's (its still picture written again and
    // again) and both WAVE files.
    for (const char* name : {"microphone.wav", "screen.mov", "system_audio.wav", "program.mov"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}
