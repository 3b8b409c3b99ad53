/*
 * Finds recordings under a root folder: each subfolder, or link to one, that holds .mov or .wav
 * files becomes an item listing those names sorted, noting whether project.json sits beside them,
 * and dated by the folder's birth time as statx reports it. Items come newest first; an unreadable
 * date becomes Date::min(), so those items sort last. editableFile() picks one movie by a fixed
 * preference.
 */
#include "RecordingItem.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

namespace qev {

namespace {

// The size check comes first, so a name shorter than the suffix is false rather than compared out
// of range.
bool endsWith(const std::string& name, std::string_view suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Tried in this order; a folder holding only other .mov names yields none.
std::optional<std::string> RecordingItem::editableFile() const {
    for (const char* preferred : {"program.mov", "camera.mov", "screen.mov"}) {
        if (std::find(files.begin(), files.end(), preferred) != files.end()) return std::string(preferred);
    }
    return std::nullopt;
}

std::optional<Date> RecordingItem::creationDate(const std::filesystem::path& path) {
    struct statx info {};
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &info) != 0) return std::nullopt;
    // statx can succeed yet leave the birth time out when the file system keeps none.
    if (!(info.stx_mask & STATX_BTIME)) return std::nullopt;
    using namespace std::chrono;
    // A time a point in time cannot hold (64-bit nanoseconds: about 1678 to 2261) is unread.
    const auto latest = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
    const auto earliest = duration_cast<seconds>(system_clock::duration::min()) + seconds(1);
    // The one-second margin leaves room for the nanoseconds added below, which are under a second.
    if (info.stx_btime.tv_sec > latest.count() || info.stx_btime.tv_sec < earliest.count()) return std::nullopt;
    auto since = seconds(info.stx_btime.tv_sec) + nanoseconds(info.stx_btime.tv_nsec);
    return Date(duration_cast<system_clock::duration>(since));
}

std::vector<RecordingItem> RecordingItem::scan(const std::filesystem::path& root) { return scan(root, &creationDate); }

std::vector<RecordingItem> RecordingItem::scan(const std::filesystem::path& root, const DateReader& readDate) {
    namespace fs = std::filesystem;
    std::vector<RecordingItem> items;
    std::error_code ec;
    // An unreadable root gives no items; an error later in the listing keeps the items found so
    // far.
    fs::directory_iterator entries(root, ec);
    if (ec) return items;
    for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::error_code entryError;
        // Follows a symbolic link to a folder; a dangling link has no readable flag.
        if (!entry.is_directory(entryError) || entryError) continue;

        std::vector<std::string> names;
        std::error_code listError;
        fs::directory_iterator inside(entry.path(), listError);
        if (listError) continue;
        for (auto f = fs::begin(inside); f != fs::end(inside); f.increment(listError)) {
            if (listError) break;
            names.push_back(f->path().filename().string());
        }
        // A folder whose listing failed partway is skipped whole rather than listed in part.
        if (listError) continue;

        RecordingItem item;
        item.folder = entry.path();
        for (const auto& name : names) {
            if (endsWith(name, ".mov") || endsWith(name, ".wav")) item.files.push_back(name);
            if (name == "project.json") item.hasProject = true;
        }
        if (item.files.empty()) continue;
        // Byte order of UTF-8 is code point order.
        std::sort(item.files.begin(), item.files.end());
        item.date = readDate(item.folder).value_or(Date::min());
        items.push_back(std::move(item));
    }
    // Stable, so items with equal dates keep the order the directory listing gave them.
    std::stable_sort(items.begin(), items.end(),
                     [](const RecordingItem& a, const RecordingItem& b) { return a.date > b.date; });
    return items;
}

}  // namespace qev
