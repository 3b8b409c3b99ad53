// The recordings library over a real temporary recordings root, with the odd entries a user's
// Videos folder collects.
#include "editor/core/RecordingItem.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

using namespace qev;
using qev::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Writes a single byte so the file exists with non-zero size; opening in binary mode truncates any
// file already at that path.
void touch(const fs::path& file) { std::ofstream(file, std::ios::binary) << "x"; }

// Creates the folder and any missing parents, then touches each name in it; create_directories
// does not fail on an existing folder, so this can also add a sub-folder to a recording made
// earlier.
fs::path folderWith(const fs::path& root, const std::string& name, std::initializer_list<const char*> files) {
    fs::path folder = root / name;
    fs::create_directories(folder);
    for (const char* file : files) touch(folder / file);
    return folder;
}

// Dates are minutes from the clock's epoch, so at(-5) sorts before at(10) and larger numbers are
// newer.
Date at(int minutes) { return Date(std::chrono::minutes(minutes)); }

// Folder base names in the order scan returned them, which is what the ordering checks compare.
std::vector<std::string> names(const std::vector<RecordingItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.folder.filename().string());
    return out;
}

}  // namespace

// Three roots that cannot hold recordings: a path that does not exist, an existing empty
// directory, and a plain file. Each gives an empty list, not an error.
TEST(RecordingItem, MissingOrEmptyRootGivesNothing) {
    TempDir dir;
    EXPECT_TRUE(RecordingItem::scan(dir / "missing").empty());
    EXPECT_TRUE(RecordingItem::scan(dir.path()).empty());
    touch(dir / "file");
    EXPECT_TRUE(RecordingItem::scan(dir / "file").empty());
}

TEST(RecordingItem, WhichFoldersCountAndWhatEachHolds) {
    TempDir dir;
    const fs::path root = dir.path();
    // listed says whether scan returns the folder. media is the expected file list: only
    // lower-case .mov and .wav names, sorted by code point. editable is the expected pick, which
    // by these rows prefers program.mov over camera.mov over screen.mov, with none for other
    // movies.
    struct Case {
        const char* folder;
        std::initializer_list<const char*> files;
        bool listed;
        std::vector<std::string> media = {};
        std::optional<std::string> editable = std::nullopt;
        bool hasProject = false;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"project only", {"project.json"}, false},
        {"other endings", {"notes.txt", "cover.png", "take.mp4"}, false},
        {"upper-case endings", {"program.MOV", "microphone.WAV"}, false},
        {"unfinished upload", {"guest_Аня_camera.mov.part"}, false},
        {"audio only", {"microphone.wav"}, true, {"microphone.wav"}, std::nullopt},
        {"screen and camera", {"screen.mov", "camera.mov"}, true, {"camera.mov", "screen.mov"}, "camera.mov"},
        {"full recording",
         {"screen.mov", "camera.mov", "program.mov", "microphone.wav", "system_audio.wav", "project.json", "notes.txt"},
         true,
         {"camera.mov", "microphone.wav", "program.mov", "screen.mov", "system_audio.wav"},
         "program.mov",
         true},
        {"other video only", {"guest_Боб_camera.mov", "b-roll.mov"}, true, {"b-roll.mov", "guest_Боб_camera.mov"}},
        {".hidden recording", {".program.mov", "screen.mov"}, true, {".program.mov", "screen.mov"}, "screen.mov"},
        {"code point order", {"Я.wav", "я.wav", "a.wav", "Z.wav"}, true, {"Z.wav", "a.wav", "Я.wav", "я.wav"}},
    };
    // Every case folder must exist before the extra sub-folders, stray file and link are added
    // beside them.
    for (const auto& c : cases) folderWith(root, c.folder, c.files);
    // Media only in a sub-folder does not count; a sub-folder never shows up in files.
    folderWith(root, "export only", {"notes.txt"});
    folderWith(root / "export only", "export", {"export_монтаж_12-00.mov"});
    // Puts a movie under "full recording/export"; the expected files of that row exclude it, so
    // sub-folder contents never join a recording's files.
    folderWith(root / "full recording", "export", {"full_монтаж_12-00.mov"});
    // Plain files at the root, even movies, are no recordings.
    touch(root / "stray.mov");
    // A link to nowhere has no directory flag to read.
    fs::create_symlink(root / "gone", root / "dangling");

    auto items = RecordingItem::scan(root);
    std::map<std::string, RecordingItem> byName;
    // Keyed by base name, so each row is checked whatever order scan used.
    for (const auto& item : items) byName[item.folder.filename().string()] = item;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto found = byName.find(c.folder);
        // An assertion rather than an expectation, so an unlisted folder never reaches
        // found->second.
        ASSERT_EQ(found != byName.end(), c.listed);
        if (!c.listed) continue;
        const RecordingItem& item = found->second;
        EXPECT_EQ(item.folder, root / c.folder);
        EXPECT_EQ(item.files, c.media);
        EXPECT_EQ(item.editableFile(), c.editable);
        EXPECT_EQ(item.hasProject, c.hasProject);
    }
    EXPECT_FALSE(byName.count("export only"));
    EXPECT_FALSE(byName.count("stray.mov"));
    EXPECT_FALSE(byName.count("dangling"));
    // Six is the number of rows with listed true, so nothing outside the table was added.
    EXPECT_EQ(items.size(), 6u);
}

TEST(RecordingItem, UnreadableFolderIsLeftOut) {
    TempDir dir;
    folderWith(dir.path(), "readable", {"program.mov"});
    fs::path locked = folderWith(dir.path(), "locked", {"program.mov"});
    fs::permissions(locked, fs::perms::none);
    std::error_code ec;
    // Probes whether this process is really denied; a privileged user lists the folder despite
    // permissions none.
    fs::directory_iterator probe(locked, ec);
    const bool deniedHere = bool(ec);
    auto items = RecordingItem::scan(dir.path());
    // Permissions are restored before any skip or assertion, so the temporary directory can still
    // be removed.
    fs::permissions(locked, fs::perms::owner_all);
    if (!deniedHere) GTEST_SKIP() << "this user reads folders whatever their permissions (root)";
    EXPECT_EQ(names(items), std::vector<std::string>{"readable"});
}

TEST(RecordingItem, NewestFirstWithStableTiesAndUndatedLast) {
    TempDir dir;
    const fs::path root = dir.path();
    // Dates by folder name; "undated" has none.
    const std::map<std::string, Date> dates{{"2025-01-01_10-00-00", at(10)},
                                            {"b tie", at(20)},
                                            {"a tie", at(20)},
                                            {"2025-03-01_09-00-00", at(30)},
                                            {"old", at(-5)}};
    for (const auto& [name, date] : dates) folderWith(root, name, {"program.mov"});
    folderWith(root, "undated", {"camera.mov"});
    // Injected date reader: names missing from the map give nullopt, as "undated" does.
    auto reader = [&](const fs::path& folder) -> std::optional<Date> {
        auto found = dates.find(folder.filename().string());
        if (found == dates.end()) return std::nullopt;
        return found->second;
    };
    auto items = RecordingItem::scan(root, reader);
    ASSERT_EQ(items.size(), 6u);
    // Ties keep the order of the listing.
    std::vector<std::string> listing;
    // The directory listing order is unspecified, so the expected order of the two at(20) ties is
    // taken from the actual listing; scan must keep that order for equal dates.
    for (const auto& entry : fs::directory_iterator(root)) listing.push_back(entry.path().filename().string());
    auto pos = [&](const std::string& n) { return std::find(listing.begin(), listing.end(), n) - listing.begin(); };
    std::vector<std::string> ties = pos("a tie") < pos("b tie") ? std::vector<std::string>{"a tie", "b tie"}
                                                                : std::vector<std::string>{"b tie", "a tie"};
    // Newest first: at(30), then the ties at(20), then at(10) and at(-5), with the undated folder
    // last.
    EXPECT_EQ(names(items), (std::vector<std::string>{"2025-03-01_09-00-00", ties[0], ties[1], "2025-01-01_10-00-00",
                                                      "old", "undated"}));
    // An undated folder gets Date::min, which is why it sorts after every real date.
    EXPECT_EQ(items.back().date, Date::min());
    EXPECT_EQ(items.front().date, at(30));
}

TEST(RecordingItem, CreationDateComesFromTheFileSystem) {
    TempDir dir;
    // Taken before the folder is made, so the creation date can be checked against it.
    const auto before = std::chrono::system_clock::now();
    fs::path folder = folderWith(dir.path(), "2026-12-12_10-00-00", {"program.mov"});
    auto items = RecordingItem::scan(dir.path());
    ASSERT_EQ(items.size(), 1u);
    auto date = RecordingItem::creationDate(folder);
    // Some file systems record no birth time, so the comparison is skipped rather than failed.
    if (!date) GTEST_SKIP() << "this file system keeps no creation dates";
    // Without a reader, scan's date must equal creationDate of the folder.
    EXPECT_EQ(items[0].date, *date);
    // Within a minute of the folder being made: the clock of the file system is not the test's.
    EXPECT_LT(std::chrono::abs(*date - before), std::chrono::minutes(1));
    // A missing path gives nullopt, not an error.
    EXPECT_FALSE(RecordingItem::creationDate(dir / "missing"));
}

TEST(RecordingItem, ItemsCompareByAllFields) {
    RecordingItem a{"/r/one", at(1), {"program.mov"}, false};
    RecordingItem b = a;
    EXPECT_EQ(a, b);
    b.hasProject = true;
    EXPECT_NE(a, b);
    b = a;
    b.date = at(2);
    EXPECT_NE(a, b);
    // a and b differ only in date, yet their hashes match, so the hash does not depend on the
    // date.
    EXPECT_EQ(std::hash<RecordingItem>{}(a), std::hash<RecordingItem>{}(b));
}
