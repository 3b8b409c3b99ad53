#pragma once

#include <filesystem>
#include <optional>

namespace qev {

// Where the program keeps its files. Each folder can be redirected (tests point them into
// a temporary folder so they never touch a user's real data); nothing here creates folders.
namespace Paths {

// The XDG videos folder + "Qev Recorder": one folder per recording below it.
std::filesystem::path recordingsRoot();
// The XDG data folder + "Qev Recorder": net.log, Logos, Backgrounds, LUTs, invite.txt ...
std::filesystem::path applicationSupport();
// The user-defaults file: the XDG config folder + "Qev Recorder/defaults.ini".
std::filesystem::path userDefaultsFile();

// Redirections; none restores the standard location.
void setRecordingsRoot(std::optional<std::filesystem::path> path);
void setApplicationSupport(std::optional<std::filesystem::path> path);
// The redirection of the application-support folder in force, if any.
std::optional<std::filesystem::path> applicationSupportRedirection();
void setUserDefaultsFile(std::optional<std::filesystem::path> path);

}  // namespace Paths

}  // namespace qev
