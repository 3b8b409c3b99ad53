/*
 * Keeps test processes away from the user's folders and gives tests temporary folders,
 * event-pumping waits, file helpers and checks for outside programs. keepOutOfUserFolders makes
 * one root for a process and its children. It shares the root through an environment variable, so
 * re-run or forked children reuse it. An exit handler removes the root only in the process that
 * created it. TempDir and IsolatedPaths scope temporary folders, and IsolatedPaths points Paths at
 * its own until destroyed. waitUntil and pumpEvents process Qt events only when an application
 * object exists, so tests without one can use them too.
 */
#include "support/TestSupport.h"

#include "platform/Paths.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include <unistd.h>

namespace qev::test {

namespace {

// Outlives every static destructor: removed by the last exit handler, after whatever wrote there.
std::filesystem::path* userFoldersRoot = nullptr;
// Stays 0 when the root came from the parent's variable; getpid() is never 0, so such a process
// never removes the shared root.
pid_t userFoldersOwner = 0;
// Names the folder to a test program's children: a death test run again in a child that dies
// uses its parent's folders, which the parent removes, rather than leaving folders of its own.
constexpr const char* kOwnFoldersVariable = "QEV_TEST_OWN_FOLDERS";

void removeOwnUserFolders() {
    // A forked child that exits (a death test's) shares the folder with the test still running.
    if (!userFoldersRoot || ::getpid() != userFoldersOwner) return;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing while the process exits.
    std::filesystem::remove_all(*userFoldersRoot, ec);
}

[[noreturn]] void failWithoutOwnFolders(const std::string& why) {
    // Running on would put the test's files among the user's own.
    std::fprintf(stderr, "no folders of this test's own: %s\n", why.c_str());
    std::exit(1);
}

}  // namespace

void keepOutOfUserFolders() {
    // Later calls keep the first root.
    if (userFoldersRoot) return;
    std::error_code ec;
    // An unset or empty value, or one naming a folder that no longer exists, falls through to a
    // fresh folder.
    if (const char* parents = std::getenv(kOwnFoldersVariable); parents && std::filesystem::is_directory(parents, ec)) {
        userFoldersRoot = new std::filesystem::path(parents);
        return;
    }
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "qev-home-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the path of the folder it made.
    if (ec || !::mkdtemp(pattern.data())) failWithoutOwnFolders("mkdtemp under " + pattern);
    const std::filesystem::path root(pattern);
    userFoldersRoot = new std::filesystem::path(root);
    userFoldersOwner = ::getpid();
    std::atexit(removeOwnUserFolders);

    // Read-only, the user's data folder still lends what is installed there (the models).
    std::string dataHome;
    // The user's data home goes first in the search list; with only HOME=/h set, the list is
    // "/h/.local/share:/usr/local/share:/usr/share".
    if (const char* value = std::getenv("XDG_DATA_HOME"); value && *value)
        dataHome = value;
    else if (const char* home = std::getenv("HOME"); home && *home)
        dataHome = (std::filesystem::path(home) / ".local" / "share").string();
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string searched = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
    if (!dataHome.empty()) searched = dataHome + ":" + searched;

    const std::pair<const char*, const char*> folders[] = {{"XDG_DATA_HOME", "data"},
                                                           {"XDG_CONFIG_HOME", "config"},
                                                           {"XDG_CACHE_HOME", "cache"},
                                                           {"XDG_STATE_HOME", "state"},
                                                           {nullptr, "videos"}};
    // The videos folder has no variable of its own; only user-dirs.dirs below names it.
    for (const auto& [variable, name] : folders) {
        std::filesystem::create_directories(root / name, ec);
        if (ec) failWithoutOwnFolders("cannot make " + (root / name).string());
        if (variable) ::setenv(variable, (root / name).c_str(), 1);
    }
    ::setenv("XDG_DATA_DIRS", searched.c_str(), 1);
    ::setenv(kOwnFoldersVariable, root.c_str(), 1);
    // Without it the videos folder is the user's $HOME/Videos, where recordings go.
    std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"" << (root / "videos").string() << "\"\n";
}

std::filesystem::path ownUserFolders() { return userFoldersRoot ? *userFoldersRoot : std::filesystem::path(); }

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    // A new random name is tried until create_directory reports that it made the folder; it
    // returns false for an existing one, so two TempDirs never share a folder.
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

// Clearing each override puts Paths back on its standard places.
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
        // The condition is checked once more at the deadline, so a change that came during the
        // last sleep still counts.
        if (timer.elapsed() >= timeout.count()) return condition();
        if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
}

// Unlike waitUntil, this always runs for the whole duration.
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
    // An unset variable and an empty one both count as absent.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// The checks run in order and stop at the first gap: the program, then both servers, then xdotool.
ProgramOnServices programOnServices(bool withXdotool) {
    ProgramOnServices check;
    check.program = std::getenv("QEV_RECORDER_BIN");
    if (!check.program) {
        check.why = "QEV_RECORDER_BIN not set";
    } else if (!serviceAddress("DISPLAY") || !serviceAddress("PULSE_SERVER")) {
        // Missing servers fail the test only when QEV_TEST_SERVICES is set, since the services
        // were then meant to run; otherwise the test is skipped.
        check.failed = serviceAddress("QEV_TEST_SERVICES").has_value();
        check.why = check.failed ? "DISPLAY or PULSE_SERVER is not set"
                                 : "needs the test X server and sound server (tools/test-services)";
    } else if (withXdotool && !commandOutput("xdotool", {"version"})) {
        check.why = "xdotool is not installed";
    }
    return check;
}

std::string readFile(const std::filesystem::path& file) {
    // A missing or unreadable file gives an empty string.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    // Unlike the error_code calls elsewhere, this throws when the folder cannot be made.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

QProcessEnvironment isolatedProgramEnvironment(const TempDir& home) {
    // Because it starts from this process's environment, XDG_CACHE_HOME and XDG_STATE_HOME keep
    // the values keepOutOfUserFolders set.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home.path().string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
    // The folder becomes owner-only before it is offered as the runtime folder.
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
    // A program that cannot start, times out, crashes or exits non-zero gives none; only standard
    // output is returned.
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput().toStdString();
}

}  // namespace qev::test
