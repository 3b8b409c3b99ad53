/*
 * Resolves the program's folders from Qt's writable standard locations unless a redirection set
 * through the setters is in force. One mutex guards the three overrides. Getters hold it only
 * while reading their override and build the standard path after releasing it.
 */
#include "Paths.h"

#include <QStandardPaths>

#include <mutex>

namespace qev::Paths {

namespace {

std::mutex mutex;
std::optional<std::filesystem::path> recordingsOverride;
std::optional<std::filesystem::path> supportOverride;
std::optional<std::filesystem::path> defaultsOverride;

// toStdString yields the location as UTF-8 bytes, which become the filesystem path.
std::filesystem::path standard(QStandardPaths::StandardLocation location) {
    return std::filesystem::path(QStandardPaths::writableLocation(location).toStdString());
}

}  // namespace

std::filesystem::path recordingsRoot() {
    {
        std::lock_guard lock(mutex);
        if (recordingsOverride) return *recordingsOverride;
    }
    return standard(QStandardPaths::MoviesLocation) / "Qev Recorder";
}

std::filesystem::path applicationSupport() {
    {
        std::lock_guard lock(mutex);
        if (supportOverride) return *supportOverride;
    }
    return standard(QStandardPaths::GenericDataLocation) / "Qev Recorder";
}

std::filesystem::path userDefaultsFile() {
    {
        std::lock_guard lock(mutex);
        if (defaultsOverride) return *defaultsOverride;
    }
    return standard(QStandardPaths::GenericConfigLocation) / "Qev Recorder" / "defaults.ini";
}

void setRecordingsRoot(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex);
    // Passing nullopt clears the redirection, so the getter falls back to the standard location.
    recordingsOverride = std::move(path);
}

void setApplicationSupport(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex);
    supportOverride = std::move(path);
}

std::optional<std::filesystem::path> applicationSupportRedirection() {
    std::lock_guard lock(mutex);
    // Returns a copy of the override, taken under the lock.
    return supportOverride;
}

void setUserDefaultsFile(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex);
    defaultsOverride = std::move(path);
}

}  // namespace qev::Paths
