#pragma once

#include <QImage>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qev {

// The user's own pictures and colour lookup tables, kept in folders of the application so
// that a logo, background or look stays available after its source file has moved. Entries
// are identified by their full path text. Folders are created only by importFile.
class ImageLibrary {
public:
    ImageLibrary() = delete;

    static std::filesystem::path root();         // the application-support folder
    static std::filesystem::path logos();        // root / "Logos"
    static std::filesystem::path backgrounds();  // root / "Backgrounds"
    static std::filesystem::path luts();         // root / "LUTs"

    // The folder's entries (not descending, hidden entries skipped), newest content change
    // first; an unreadable folder lists as empty.
    static std::vector<std::string> all(const std::filesystem::path& folder);
    static std::optional<std::filesystem::file_time_type> date(const std::filesystem::path& file);
    // A picture of the file reduced to fit `size` x `size` (never enlarged), cached by path for
    // the life of the process; a null image when the file is not a readable picture. Any thread.
    static QImage thumbnail(const std::string& path, double size);
    // Marks the file as changed now, so that it lists first.
    static void touch(const std::filesystem::path& file);
    // Deletes the file when it lies inside root (compared by whole path components after
    // resolving "." and ".."); anything else is left alone. Errors are ignored.
    static void remove(const std::string& path);
    // Copies `file` into `folder` under a free name and returns the path to use from now on:
    // the file itself when it already lies in the folder, an existing copy with the very same
    // contents (touched), the new copy, or the source path when copying fails.
    static std::string importFile(const std::filesystem::path& file, const std::filesystem::path& folder);

    // Whether `path` lies inside `folder` (not the folder itself), by whole components.
    static bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder);
};

}  // namespace qev
