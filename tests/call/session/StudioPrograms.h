#pragma once

// Real studio programs started from a test, each in a home of its own (settings, log,
// recordings), on the test X server and sound server: qev-recorder itself, or the studio
// driver (the same program, told on its standard input what its user does).

#include "call/transport/Invite.h"
#include "platform/UserDefaults.h"
#include "settings/ProfileStore.h"
#include "settings/StudioSettings.h"
#include "support/LoopbackPort.h"
#include "support/TestSupport.h"

#include <QProcess>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qev::test {

// kHungRun for Qt's waits, which take milliseconds.
inline constexpr int kHungRunMs = int(std::chrono::milliseconds(kHungRun).count());

inline std::filesystem::path logOf(const TempDir& home) { return home / "data" / "Qev Recorder" / "net.log"; }

inline size_t logCount(const TempDir& home, const std::string& text) {
    const std::string log = readFile(logOf(home));
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

inline bool logHas(const TempDir& home, const std::string& text) { return logCount(home, text) > 0; }

struct Program {
    TempDir home;
    QProcess process;
    // Added to the program's environment at its start (the studio driver's synthetic camera, say).
    std::vector<std::pair<QString, QString>> extraEnvironment;

    // A direct call only: the relay and anything else off this machine stay out of the test.
    // The test machine has no camera, so a programme of the camera alone would never change:
    // `screenScene` shows the X server's screen instead.
    void configure(const std::string& name, uint16_t port, bool screenScene = false) {
        std::filesystem::create_directories(home / "config" / "Qev Recorder");
        UserDefaults defaults(home / "config" / "Qev Recorder" / "defaults.ini");
        if (screenScene) {
            StudioSettings settings;
            settings.scene = SceneKind::screen;
            ProfileStore::saveLast(settings, defaults);
        }
        defaults.set("qev.displayName", name);
        defaults.set("qev.useRelay", false);
        defaults.set("qev.waitingRoom", false);
        defaults.set("qev.hostPort", int64_t(port));
    }
    void start(const char* program, const QStringList& arguments) {
        QProcessEnvironment environment = isolatedProgramEnvironment(home);
        environment.insert("QT_QPA_PLATFORM", "xcb");
        for (const auto& [name, value] : extraEnvironment) environment.insert(name, value);
        process.setProcessEnvironment(environment);
        // Nobody reads it: a full pipe would hold the program up.
        process.setStandardOutputFile(QProcess::nullDevice());
        // Into its home, not the test's own: ctest waits for every holder of a test's output to
        // close it, so a program that outlived its test (killed and stuck in the kernel) would
        // hold the whole run past every time limit.
        process.setStandardErrorFile(QString::fromStdString(errorFile().string()), QIODevice::Append);
        // It goes when the test goes, however the test ends (its watchdog, ctest's time limit):
        // nothing of a run outlives it.
        process.setChildProcessModifier([] {
            const pid_t parent = ::getppid();
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
        });
        process.start(program, arguments);
    }
    // What the program wrote to its standard error (its system log lines, a crash's report).
    std::filesystem::path errorFile() const { return home / "stderr.log"; }
    bool running() const { return process.state() != QProcess::NotRunning; }
    // A line on the driver's standard input.
    void tell(const std::string& line) {
        process.write((line + "\n").c_str());
        process.waitForBytesWritten(5000);
    }
    // The recordings of the program's first call instance (each test program runs one at a time).
    std::filesystem::path recordingsRoot() const { return home / "Videos" / "Qev Recorder call-1"; }
    std::filesystem::path inviteFile() const { return home / "data" / "Qev Recorder" / "invite.txt"; }
    // A termination signal, then the end of the process (killed after `patience`).
    void end(int patienceMs = 20000) {
        if (!running()) return;
        process.terminate();
        if (!process.waitForFinished(patienceMs)) process.kill();
        process.waitForFinished(5000);
    }
    ~Program() { end(); }
};

// A host studio started with --host on `port` (its programme shows the screen), and the call
// it writes an invitation to; none when it wrote none in time.
inline std::optional<Invite> startHosting(Program& host, const char* program, uint16_t port,
                                          const std::string& name = "Хост") {
    using namespace std::chrono_literals;
    host.configure(name, port, true);
    std::error_code ec;
    std::filesystem::remove(host.inviteFile(), ec);
    // The port on the command line too: a call instance keeps the settings of its first start.
    host.start(program, {"--host", "--port", QString::number(port)});
    if (!host.process.waitForStarted()) return std::nullopt;
    // A loaded machine's first start takes its time (it measures its encoders meanwhile).
    waitUntil([&] { return !readFile(host.inviteFile()).empty(); }, kHungRun);
    return Invite::parse(readFile(host.inviteFile()));
}

}  // namespace qev::test
