#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qev::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Gives this process data, settings, cache, state and videos folders of its own (the XDG
// variables, and user-dirs.dirs for the videos) in a fresh folder under the temporary folder,
// removed when the process exits normally; a test program started by a test program (a death
// test's child) shares its parent's. Called first thing in every test main, before Qt reads the
// environment, so that whatever writes before a test redirects Paths (a log line, a settings
// file) never writes among the user's files, and nothing the user keeps there changes a test.
// The user's data folder still leads XDG_DATA_DIRS, read-only, so installed models are found.
void keepOutOfUserFolders();
// The folder keepOutOfUserFolders() made or shares; empty before it ran.
std::filesystem::path ownUserFolders();

// Points the recordings root, the application-support folder and the user-defaults file
// into a temporary folder for the life of the object, and back to the standard places after.
class IsolatedPaths {
public:
    IsolatedPaths();
    ~IsolatedPaths();
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path recordings() const { return dir_.path() / "Movies" / "Qev Recorder"; }
    std::filesystem::path applicationSupport() const { return dir_.path() / "data" / "Qev Recorder"; }
    std::filesystem::path userDefaults() const { return dir_.path() / "config" / "defaults.ini"; }

private:
    TempDir dir_;
};

// The bound of a wait for something the program reports (a log line, a file, a state) that
// only a hung run reaches: far past what a loaded two-core machine takes, never what a test
// measures.
inline constexpr std::chrono::minutes kHungRun{3};

// Processes Qt events until `condition` holds or `timeout` passes; returns the condition's last value.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Processes Qt events for `duration`.
void pumpEvents(std::chrono::milliseconds duration);

// A test service's address from the environment tools/test-services sets (DISPLAY, PULSE_SERVER).
std::optional<std::string> serviceAddress(const char* variable);

// Whether a test that runs the studio program on the test services' servers can run here:
// the program (QEV_RECORDER_BIN), the X server and sound server and, when asked, xdotool.
// `why` is empty when it can; `failed` says the services were meant to be there.
struct ProgramOnServices {
    const char* program = nullptr;
    std::string why;
    bool failed = false;
};
ProgramOnServices programOnServices(bool withXdotool);
// Declares `const char* var`, the program, in a test body; skips or fails the test first when it
// can't run here.
#define QEV_PROGRAM_ON_SERVICES(var, withXdotool)                                                  \
    const ::qev::test::ProgramOnServices var##Check = ::qev::test::programOnServices(withXdotool); \
    if (var##Check.failed) FAIL() << var##Check.why;                                               \
    if (!var##Check.why.empty()) GTEST_SKIP() << var##Check.why;                                   \
    const char* var = var##Check.program

std::string readFile(const std::filesystem::path& file);
// Writes the bytes as the whole file, making its folder first.
void writeFile(const std::filesystem::path& file, const std::string& bytes);

// The environment for starting the real program from a test: home, data and settings inside
// `home`, which is also its own owner-only runtime folder, so a studio running elsewhere on the
// machine never takes the start over.
QProcessEnvironment isolatedProgramEnvironment(const TempDir& home);

// What a command (xdotool, say) printed on its standard output; none when it could not run,
// failed or took more than 20 s.
std::optional<std::string> commandOutput(const QString& program, const QStringList& arguments);

}  // namespace qev::test
