#include "support/TestSupport.h"

#include "platform/Paths.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace qev::test {

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate = base / ("qev-test-" + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            break;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

IsolatedPaths::IsolatedPaths() {
    Paths::setRecordingsRoot(recordings());
    Paths::setApplicationSupport(applicationSupport());
    Paths::setUserDefaultsFile(userDefaults());
}

IsolatedPaths::~IsolatedPaths() {
    Paths::setRecordingsRoot(std::nullopt);
    Paths::setApplicationSupport(std::nullopt);
    Paths::setUserDefaultsFile(std::nullopt);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (condition()) return true;
        if (timer.elapsed() >= timeout.count()) return condition();
        if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
}

void pumpEvents(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

std::optional<std::string> serviceAddress(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

ProgramOnServices programOnServices(bool withXdotool) {
    ProgramOnServices check;
    check.program = std::getenv("QEV_RECORDER_BIN");
    if (!check.program) {
        check.why = "QEV_RECORDER_BIN not set";
    } else if (!serviceAddress("DISPLAY") || !serviceAddress("PULSE_SERVER")) {
        check.failed = serviceAddress("QEV_TEST_SERVICES").has_value();
        check.why = check.failed ? "DISPLAY or PULSE_SERVER is not set"
                                 : "needs the test X server and sound server (tools/test-services)";
    } else if (withXdotool && !commandOutput("xdotool", {"version"})) {
        check.why = "xdotool is not installed";
    }
    return check;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

QProcessEnvironment isolatedProgramEnvironment(const TempDir& home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home.path().string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
    std::filesystem::permissions(home.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(home.path().string()));
    // A program hosting a call asks neither the machine's router nor a public service.
    environment.insert("QEV_REACH", "off");
    return environment;
}

std::optional<std::string> commandOutput(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput().toStdString();
}

}  // namespace qev::test
