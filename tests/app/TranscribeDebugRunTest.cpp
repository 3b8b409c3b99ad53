// The transcription debug run: its flags, and the real program run on a generated folder.
#include "StartupActions.h"
#include "editor/speech/WavFile.h"
#include "support/TestSupport.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>

namespace qev {
namespace {

using test::TempDir;

TEST(TranscribeFlags, ParsesTheRunsFlags) {
    EXPECT_FALSE(TranscribeFlags::parse({}).has_value());
    EXPECT_FALSE(TranscribeFlags::parse({"--chunk", "5", "--transcribe"}).has_value()) << "no folder after it";

    const auto defaults = TranscribeFlags::parse({"--transcribe", "/rec/a"});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->folder, std::filesystem::path("/rec/a"));
    EXPECT_FALSE(defaults->forceOnDevice.has_value());
    EXPECT_EQ(defaults->chunkSeconds, 20);
    EXPECT_EQ(defaults->out, "transcript-debug.txt");
    EXPECT_EQ(defaults->locale, "ru-RU");

    const auto relative = TranscribeFlags::parse({"--transcribe", "rec"});
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->folder, std::filesystem::current_path() / "rec");

    struct Case {
        std::vector<std::string> arguments;
        std::optional<bool> forceOnDevice;
        double chunk;
    };
    const std::vector<Case> cases = {
        {{"--mode", "server"}, false, 20},
        {{"--mode", "device"}, true, 20},
        {{"--mode", "Server"}, true, 20},
        {{"--chunk", "7.5"}, std::nullopt, 7.5},
        {{"--chunk", "abc"}, std::nullopt, 20},
        {{"--chunk", " 5"}, std::nullopt, 20},
        {{"--chunk", "5s"}, std::nullopt, 20},
        {{"--chunk", ""}, std::nullopt, 20},
        {{"--chunk", "3", "--chunk", "4"}, std::nullopt, 3},
        {{"--chunk"}, std::nullopt, 20},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"--transcribe", "/f"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto flags = TranscribeFlags::parse(arguments);
        ASSERT_TRUE(flags);
        EXPECT_EQ(flags->forceOnDevice, c.forceOnDevice) << c.arguments[0];
        EXPECT_EQ(flags->chunkSeconds, c.chunk) << c.arguments[0];
    }
    const auto named = TranscribeFlags::parse({"--out", "t.txt", "--transcribe", "/f", "--locale", "en-US"});
    ASSERT_TRUE(named);
    EXPECT_EQ(named->out, "t.txt");
    EXPECT_EQ(named->locale, "en-US");
}

struct Outcome {
    int status = -1;
    std::string report;
};

Outcome runProgram(const TempDir& home, const std::filesystem::path& folder, const QStringList& extra,
                   const std::string& reportName = "transcript-debug.txt") {
    QProcess program;
    program.setProcessEnvironment(test::isolatedProgramEnvironment(home));
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    QStringList arguments = {"--transcribe", QString::fromStdString(folder.string())};
    arguments += extra;
    program.start(QString::fromLocal8Bit(std::getenv("QEV_RECORDER_BIN")), arguments);
    EXPECT_TRUE(program.waitForFinished(60000));
    Outcome outcome;
    outcome.status = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    std::error_code ec;
    if (std::filesystem::exists(folder / reportName, ec)) outcome.report = test::readFile(folder / reportName);
    return outcome;
}

// A recording folder whose microphone track is a man saying "go forward ten meters".
std::filesystem::path speechFolder(const TempDir& dir) {
    const auto folder = dir / "2026-12-12_10-00-00";
    std::filesystem::create_directories(folder);
    std::ifstream in("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MonoPcm pcm;
    pcm.samples.resize(bytes.size() / 2);
    std::memcpy(pcm.samples.data(), bytes.data(), pcm.samples.size() * 2);
    EXPECT_FALSE(pcm.samples.empty()) << "tools/install-deps installs pocketsphinx-testdata";
    EXPECT_FALSE(writeWav(folder / "microphone.wav", pcm).has_value());
    // A movie beside it that must not be the one transcribed.
    std::ofstream(folder / "program.mov") << "not a movie";
    return folder;
}

TEST(TranscribeDebugRun, TheProgramWritesItsReportAndExitsWithTheOutcome) {
    if (!std::getenv("QEV_RECORDER_BIN")) GTEST_SKIP() << "QEV_RECORDER_BIN not set";
    TempDir home;
    TempDir dir;
    const auto folder = speechFolder(dir);

    // English speech in chunks of 7.5 s, report under another name.
    const Outcome ok = runProgram(home, folder, {"--locale", "en-US", "--chunk", "7.5", "--out", "t.txt"}, "t.txt");
    EXPECT_EQ(ok.status, 0);
    EXPECT_TRUE(std::regex_match(ok.report, std::regex("words: 4 in [0-9]+s\n"
                                                       "go\\[[0-9]\\.[0-9]\\] forward\\[[0-9]\\.[0-9]\\] "
                                                       "ten\\[[0-9]\\.[0-9]\\] meters\\[[0-9]\\.[0-9]\\]\n"
                                                       "распознаватель en-US, офлайн: true, куски по 7 с, файл "
                                                       "microphone.wav\n"
                                                       "chunk-0.m4a: final, 4 слов")))
        << ok.report;

    // "server" lets the recogniser leave the machine; a chunk that is not a number is 20 s.
    const Outcome server = runProgram(home, folder, {"--locale", "en", "--mode", "server", "--chunk", "abc"});
    EXPECT_EQ(server.status, 0);
    EXPECT_NE(server.report.find("\nраспознаватель en, офлайн: false, куски по 20 с, файл microphone.wav\n"),
              std::string::npos)
        << server.report;

    // A language no recogniser here knows: the failure's report and status 1. (Russian would
    // fetch the fast engine's model from its public home, which tests never reach.)
    const Outcome unknown = runProgram(home, folder, {"--locale", "xx-YY"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.report, "ERROR: unavailable");

    // Without a microphone track the movie is tried, and it does not read.
    std::filesystem::remove(folder / "microphone.wav");
    const Outcome broken = runProgram(home, folder, {"--locale", "en-US"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.report.rfind("ERROR: Error Domain=qev.audio Code=1 ", 0), 0u) << broken.report;
    EXPECT_EQ(broken.report.find('\n'), std::string::npos) << "the log is empty: the file never opened";

    // A report that cannot be written gives status 1 even after a transcription.
    const auto fresh = speechFolder(dir);
    const Outcome unwritten = runProgram(home, fresh, {"--locale", "en-US", "--out", "missing/t.txt"});
    EXPECT_EQ(unwritten.status, 1);
}

}  // namespace
}  // namespace qev
