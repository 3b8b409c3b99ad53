#pragma once

#include "EditJson.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qev {

// One recording folder of the editor's library, fixed when made; identified by `folder`.
struct RecordingItem {
    std::filesystem::path folder;
    // The folder's creation date; the earliest representable time when the file system gives none.
    Date date = Date::min();
    // Names of the folder's own ".mov" and ".wav" files (exact, case-sensitive endings), sorted
    // by code point.
    std::vector<std::string> files;
    bool hasProject = false;  // the folder holds "project.json"

    bool operator==(const RecordingItem&) const = default;

    // The file the editor opens and cuts: the first of program.mov, camera.mov, screen.mov that
    // the folder holds.
    std::optional<std::string> editableFile() const;

    // Reads a folder's creation date; none when the file system cannot tell.
    using DateReader = std::function<std::optional<Date>(const std::filesystem::path&)>;
    static std::optional<Date> creationDate(const std::filesystem::path& path);

    // The folders directly inside `root` that hold media files, newest first (equal dates keep
    // the listing order). Never fails: a root that cannot be listed gives an empty list, and
    // entries that cannot be read are left out. Synchronous.
    static std::vector<RecordingItem> scan(const std::filesystem::path& root);
    static std::vector<RecordingItem> scan(const std::filesystem::path& root, const DateReader& readDate);
};

}  // namespace qev

template <>
struct std::hash<qev::RecordingItem> {
    std::size_t operator()(const qev::RecordingItem& item) const noexcept {
        return std::filesystem::hash_value(item.folder);
    }
};
