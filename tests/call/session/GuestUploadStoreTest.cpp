// What a guest owes its hosts, without a socket: a take owed from its start, limits per joined
// call and over the whole store, what a restart reads back, and a kept file that is not what the
// store wrote.

#include "call/session/GuestUploadStore.h"

#include "call/transport/MediaPayload.h"
#include "support/NetLogLines.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>

using namespace qev;
using namespace qev::test;
namespace fs = std::filesystem;

namespace {

// The folders of the takes handedTakes() lists.
std::vector<std::string> foldersOf(const std::vector<std::pair<std::string, std::string>>& takes) {
    std::vector<std::string> folders;
    for (const auto& take : takes) folders.push_back(take.first);
    return folders;
}

using Key = GuestUploadStore::Key;
using Pending = GuestUploadStore::Pending;

Key keyOf(const std::string& call) { return {upload::newKey(), call}; }

std::vector<Pending> filesOf(const fs::path& dir, const Key& key, const std::string& take, int count = 2) {
    std::vector<Pending> files;
    for (int i = 0; i < count; ++i) {
        const fs::path file = dir / (take + "-file" + std::to_string(i));
        writeFile(file, "bytes");
        files.push_back({QUuid::createUuid(), file, 5, take, key.key, key.call});
    }
    return files;
}

size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return size_t(std::count(lines.begin(), lines.end(), line));
}

void ownerOnly(const fs::path& file) { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); }

// An honest user's 50 short retakes, all still owed on a slow uplink, are kept. Each joined call
// has its own limit and the store one over all: at either, the newest take is refused with one
// line, and what is owed to anybody else stays, files and all: a host the user joined again and
// again can't push out another host's take.
TEST(GuestUploadStore, ALimitRefusesTheNewestTakeNeverOneOwedToAnother) {
    NetLogFolder log;
    TempDir dir;
    GuestUploadStore store;
    const Key first = keyOf("call 1");
    ASSERT_TRUE(store.handOver("take-1", first, filesOf(dir.path(), first, "take-1")));
    for (size_t take = 0; take < 50; ++take) {
        const Key key = keyOf("retakes");
        const std::string folder = "retake-" + std::to_string(take);
        ASSERT_TRUE(store.begin(folder, key, dir / folder)) << take;
        ASSERT_TRUE(store.handOver(folder, key, filesOf(dir.path(), key, folder))) << take;
    }
    EXPECT_EQ(store.owed().size(), 2u + 50 * 2);

    for (size_t take = 0; take < GuestUploadStore::kMaxTakesPerCall + 2; ++take) {
        const Key key = keyOf("call 2");
        const std::string folder = "take-" + std::to_string(take);
        const bool kept = take % 2 ? store.begin(folder, key, dir / folder)
                                   : store.handOver(folder, key, filesOf(dir.path(), key, folder, 1));
        EXPECT_EQ(kept, take < GuestUploadStore::kMaxTakesPerCall) << take;
    }
    EXPECT_EQ(count(log.texts(), "upload: too many takes owed from this call; its newest take is not kept"), 1u);

    // Call after call of a host that never takes its files fills the store; then a new call's
    // take is the one refused, and every earlier take stays.
    size_t calls = 3;
    while (store.keys().size() < GuestUploadStore::kMaxTakes) {
        const std::string call = "call " + std::to_string(calls++);
        const size_t room =
            std::min(GuestUploadStore::kMaxTakesPerCall, GuestUploadStore::kMaxTakes - store.keys().size());
        for (size_t take = 0; take < room; ++take)
            ASSERT_TRUE(store.begin("take-" + std::to_string(take), keyOf(call), dir / "x"));
    }
    const std::vector<Key> full = store.keys();
    ASSERT_EQ(full.size(), GuestUploadStore::kMaxTakes);
    for (const std::string call : {"the current call", "another call"}) {
        const Key current = keyOf(call);
        EXPECT_FALSE(store.handOver("now", current, filesOf(dir.path(), current, "now")));
        EXPECT_FALSE(store.begin("later", keyOf(call), dir / "later"));
    }
    const std::vector<Key> keys = store.keys();
    ASSERT_EQ(keys.size(), full.size());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i].key, full[i].key) << i;
    EXPECT_EQ(foldersOf(store.handedTakes({upload::keyID(first.key)})), std::vector<std::string>{"take-1"});
    EXPECT_EQ(count(log.texts(), "upload: too many takes owed; the newest take is not kept"), 2u);

    // A take whose files all arrived owes no more than its word: it gives way to a new take.
    for (const Pending& file : store.owed())
        if (file.folderName == "take-1") store.done(file.id);
    const Key later = keyOf("another call");
    EXPECT_TRUE(store.handOver("later", later, filesOf(dir.path(), later, "later")));
    EXPECT_TRUE(foldersOf(store.handedTakes({upload::keyID(first.key)})).empty());
    EXPECT_EQ(foldersOf(store.handedTakes({upload::keyID(later.key)})), std::vector<std::string>{"later"});
    EXPECT_EQ(store.keys().size(), GuestUploadStore::kMaxTakes);
}

// A take is kept from its start, before any file exists: an earlier run that ended mid-recording
// leaves it to be completed, and every take's key is there to be checked. Owner-only.
TEST(GuestUploadStore, ATakeIsKeptFromItsStartAndARestartReadsBackWhatIsStillOwed) {
    TempDir dir;
    const fs::path root = dir / "recordings";
    const fs::path kept = root / GuestUploadStore::kFileName;
    const Key a = keyOf("call 1"), b = keyOf("call 2"), c = keyOf("call 2");
    std::vector<Pending> filesA = filesOf(root, a, "take-a");
    {
        GuestUploadStore store(kept);
        store.handOver("take-a", a, filesA);
        store.handOver("take-b", b, filesOf(root, b, "take-b"));
        EXPECT_TRUE(store.begin("take-c", c, root / "local-c", 3));
        store.done(filesA[0].id);
        store.drop(upload::keyID(b.key));
        store.flush();
    }
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    GuestUploadStore store(kept);
    const std::vector<Pending> owed = store.owed();
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_EQ(owed[0].id, filesA[1].id);
    EXPECT_EQ(owed[0].file, filesA[1].file);
    EXPECT_EQ(owed[0].key, a.key);
    EXPECT_EQ(owed[0].call, a.call);
    EXPECT_EQ(owed[0].folderName, "take-a");
    const auto interrupted = store.interrupted();
    ASSERT_EQ(interrupted.size(), 1u);
    EXPECT_EQ(interrupted[0].folder, "take-c");
    EXPECT_EQ(interrupted[0].key.key, c.key);
    EXPECT_EQ(interrupted[0].recording, root / "local-c");
    // The part of its folder it records, so its recovery hands over that part's files.
    EXPECT_EQ(interrupted[0].part, 3);
    EXPECT_EQ(store.keys().size(), 2u);
    // Its recording completes it.
    store.handOver("take-c", c, filesOf(root, c, "take-c", 1));
    EXPECT_TRUE(store.interrupted().empty());
    store.done(filesA[1].id);
    store.flush();
    GuestUploadStore again(kept);
    ASSERT_EQ(again.owed().size(), 1u);
    EXPECT_EQ(again.owed()[0].folderName, "take-c");
    // Its files all arrived, a take is still owed its word until its host proves it takes no more
    // of it, also after a restart.
    EXPECT_EQ(foldersOf(again.handedTakes({upload::keyID(a.key)})), std::vector<std::string>{"take-a"});
    again.drop(upload::keyID(a.key));
    EXPECT_TRUE(foldersOf(again.handedTakes({upload::keyID(a.key)})).empty());
    EXPECT_EQ(again.keys().size(), 1u);
}

// Only regular files below the recordings root are ever offered: a crafted entry naming a file
// elsewhere, a path that climbs out, a link (as the file or as any folder on its way) or a FIFO
// gives nothing; folder names "" and "." are not read back; an entry whose file is gone is
// dropped, with a log line.
TEST(GuestUploadStore, OnlyRegularFilesBelowTheRecordingsAreReadBack) {
    TempDir dir;
    const fs::path root = dir / "recordings";
    fs::create_directories(root / "take");
    writeFile(root / "take" / "camera.mov", "take");
    writeFile(dir / "elsewhere.mov", "other");
    writeFile(dir / "elsewhere" / "camera.mov", "other");
    fs::create_symlink(dir / "elsewhere.mov", root / "take" / "link.mov");
    fs::create_symlink("/etc", root / "etcdir");
    fs::create_symlink("/proc/self", root / "procself");
    fs::create_symlink(dir / "elsewhere", root / "linked-take");
    fs::create_symlink(dir / "elsewhere", root / "take" / "inner-link");
    ::mkfifo((root / "take" / "fifo.mov").c_str(), 0600);
    const Key key = keyOf("call");
    const auto storeOf = [&](const std::string& folder, const std::string& path) {
        return nlohmann::json{{"takes",
                               {{{"call", key.call},
                                 {"folder", folder},
                                 {"key", base64Encode(key.key)},
                                 {"files", {{{"id", uuidString(QUuid::createUuid())}, {"path", path}, {"size", 5}}}}}}}}
            .dump();
    };
    const std::string own = (root / "take" / "camera.mov").string();
    const struct Case {
        const char* what;
        std::string folder, path;
        size_t owed;
        const char* line;
    } cases[] = {
        {"its own", "take", own, 1, nullptr},
        {"a system file", "take", "/etc/passwd", 0,
         "upload: 1 file(s) in the list of files owed are no regular file below the recordings; they are not offered"},
        {"a file of another folder", "take", (dir / "elsewhere.mov").string(), 0,
         "upload: 1 file(s) in the list of files owed are no regular file below the recordings; they are not offered"},
        {"a path that climbs out", "take", (root / ".." / "elsewhere.mov").string(), 0,
         "upload: 1 file(s) in the list of files owed are no regular file below the recordings; they are not offered"},
        {"a link", "take", (root / "take" / "link.mov").string(), 0,
         "upload: 1 file(s) in the list of files owed are no regular file below the recordings; they are not offered"},
        {"a folder linked to /etc", "take", (root / "etcdir" / "passwd").string(), 0,
         "upload: 1 file(s) in the list of files owed are no regular file below the recordings; they are not offered"},
        {"a folder linked to /proc/self", "take", (root / "procself" / "environ").string(), 0,
         "upload: 1 file(s) in the list of files owed are no regular file below the recordings; they are not offered"},
        {"a recording folder that is a link", "take", (root / "linked-take" / "camera.mov").string(), 0,
         "upload: 1 file(s) in the list of files owed are no regular file below the recordings; they are not offered"},
        {"a link in a middle folder", "take", (root / "take" / "inner-link" / "camera.mov").string(), 0,
         "upload: 1 file(s) in the list of files owed are no regular file below the recordings; they are not offered"},
        {"a FIFO", "take", (root / "take" / "fifo.mov").string(), 0,
         "upload: 1 file(s) in the list of files owed are no regular file below the recordings; they are not offered"},
        {"a relative path", "take", "take/camera.mov", 0,
         "upload: 1 file(s) in the list of files owed are no regular file below the recordings; they are not offered"},
        {"a file that is gone", "take", (root / "take" / "gone.mov").string(), 0,
         "upload: 1 file(s) owed to hosts are gone from the recording folder; they are no longer offered"},
        {"an empty folder name", "", own, 0, nullptr},
        {"the folder \".\"", ".", own, 0, nullptr},
        {"a folder that moves a path", "../x", own, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetLogFolder log;
        const fs::path kept = root / GuestUploadStore::kFileName;
        fs::remove(kept);
        writeFile(kept, storeOf(c.folder, c.path));
        ownerOnly(kept);
        GuestUploadStore store(kept);
        EXPECT_EQ(store.owed().size(), c.owed);
        store.flush();
        if (!c.line) continue;
        EXPECT_EQ(count(log.texts(), c.line), 1u);
        // What was left out is out of the kept file too.
        EXPECT_TRUE(GuestUploadStore(kept).owed().empty());
    }
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename().string().starts_with(".guest-owed-uploads.json.unreadable")) fs::remove(entry);
}

// A kept file that is no store's own (open to others, a link, a FIFO, over the size limit,
// malformed) gives nothing and nothing waits on it; it is set aside with a log line, never
// overwritten by the next take.
TEST(GuestUploadStore, AKeptFileThatCantBeReadIsSetAsideNotOverwritten) {
    TempDir dir;
    const Key key = keyOf("call");
    std::string sound;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* line;  // none: read as it is
    } cases[] = {
        {"its own", [&](const fs::path& f) { writeFile(f, sound), ownerOnly(f); }, nullptr},
        {"open to others", [&](const fs::path& f) { writeFile(f, sound), fs::permissions(f, fs::perms::all); },
         "is not a file of this user's alone that can be read"},
        {"a link",
         [&](const fs::path& f) {
             writeFile(f.parent_path() / "target", sound);
             ownerOnly(f.parent_path() / "target");
             fs::create_symlink(f.parent_path() / "target", f);
         },
         "is not a file of this user's alone that can be read"},
        {"a FIFO", [&](const fs::path& f) { ::mkfifo(f.c_str(), 0600); },
         "is not a file of this user's alone that can be read"},
        {"over the size limit",
         [&](const fs::path& f) { writeFile(f, std::string(17 * 1024 * 1024, ' ')), ownerOnly(f); },
         "is not a file of this user's alone that can be read"},
        {"garbage", [&](const fs::path& f) { writeFile(f, "{\"takes\": [1, \"x\", {\"key\": 3}]"), ownerOnly(f); },
         "is malformed"},
        {"malformed entries",
         [&](const fs::path& f) { writeFile(f, "{\"takes\": [1, \"x\", {\"key\": 3}]}"), ownerOnly(f); },
         "has 3 malformed entries, left out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetLogFolder log;
        const fs::path root = dir / c.what;
        const fs::path kept = root / GuestUploadStore::kFileName;
        fs::create_directories(root);
        sound = nlohmann::json{{"takes",
                                {{{"call", key.call},
                                  {"folder", "take"},
                                  {"key", base64Encode(key.key)},
                                  {"recording", (root / "take").string()}}}}}
                    .dump();
        c.make(kept);
        {
            GuestUploadStore store(kept);
            EXPECT_EQ(store.interrupted().size(), c.line ? 0u : 1u);
            // The next take is kept anew.
            const Key next = keyOf("call");
            EXPECT_TRUE(store.begin("next", next, root / "next"));
            store.flush();
        }
        size_t aside = 0;
        for (const auto& entry : fs::directory_iterator(root))
            aside += entry.path().filename().string().starts_with(".guest-owed-uploads.json.unreadable-");
        EXPECT_EQ(aside, c.line ? 1u : 0u);
        if (!c.line) continue;
        const std::vector<std::string> lines = log.texts();
        const std::string prefix = std::string("upload: the list of files owed to hosts ") + c.line +
                                   "; it is set aside as .guest-owed-uploads.json.unreadable-";
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }), 1);
        EXPECT_EQ(GuestUploadStore(kept).interrupted().size(), 1u) << "the next take is kept in a file of its own";
    }
}

}  // namespace

namespace {
std::vector<std::string> keyIDs(const std::vector<Key>& keys) {
    std::vector<std::string> ids;
    for (const Key& key : keys) ids.push_back(upload::keyID(key.key));
    return ids;
}
}  // namespace

// A start the guest did not follow (busy with another take) is kept as a take with no files:
// its key is checked with every host, the word that all of it is offered goes to the host that
// proves it, also after a restart, and it goes only on that host's proof that it takes no more.
// A take recording under the same key is never made one of these.
TEST(GuestUploadStore, ADeclinedTakeIsKeptForItsWordUntilItsHostsProof) {
    TempDir dir;
    const fs::path file = dir / GuestUploadStore::kFileName;
    const Key declined = keyOf("call"), recording = keyOf("call");
    const std::string declinedID = upload::keyID(declined.key);
    {
        GuestUploadStore store(file);
        ASSERT_TRUE(store.begin("take-a", recording, dir / "take-a"));
        ASSERT_TRUE(store.decline("take-b", declined));
        ASSERT_TRUE(store.decline("take-a", recording));
        EXPECT_EQ(foldersOf(store.handedTakes({upload::keyID(recording.key)})), std::vector<std::string>{});
        ASSERT_TRUE(store.decline("take-b", declined));  // again: one take
        EXPECT_EQ(foldersOf(store.handedTakes({declinedID})), std::vector<std::string>{"take-b"});
        EXPECT_TRUE(store.owed().empty());
        EXPECT_FALSE(store.decline("../x", keyOf("call")));
        store.flush();
    }
    GuestUploadStore store(file);
    EXPECT_EQ(keyIDs(store.keys()), (std::vector<std::string>{upload::keyID(recording.key), declinedID}));
    EXPECT_EQ(foldersOf(store.handedTakes({declinedID})), std::vector<std::string>{"take-b"});
    EXPECT_EQ(store.interrupted().size(), 1u) << "only the take that was recording";
    store.drop(declinedID);
    EXPECT_TRUE(foldersOf(store.handedTakes({declinedID})).empty());
    EXPECT_EQ(keyIDs(store.keys()), std::vector<std::string>{upload::keyID(recording.key)});
}

// The guest keys hosts gave with their welcomes are kept beside the takes, owner-only, read back
// after a restart: at most 32, the least recently given or proven going first.
TEST(GuestUploadStore, GuestKeysAreKeptTheLeastRecentlyUsedGoingFirst) {
    TempDir dir;
    const fs::path file = dir / GuestUploadStore::kFileName;
    std::vector<std::vector<uint8_t>> given;
    {
        GuestUploadStore store(file);
        for (size_t i = 0; i < GuestUploadStore::kMaxGuestKeys; ++i) {
            given.push_back(upload::newKey());
            store.keepGuestKey(given.back());
        }
        // The first host proves its key: in use, it stays.
        store.guestKeyProven(upload::keyID(given[0]));
        // Neither a key of another length nor one proven that it does not keep changes anything.
        store.keepGuestKey({1, 2, 3});
        store.guestKeyProven(upload::keyID(upload::newKey()));
        for (size_t i = 0; i < 8; ++i) {
            given.push_back(upload::newKey());
            store.keepGuestKey(given.back());
        }
        // Given again: the newest.
        store.keepGuestKey(given[9]);
        store.flush();
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    GuestUploadStore store(file);
    const std::vector<std::vector<uint8_t>> kept = store.guestKeys();
    ASSERT_EQ(kept.size(), GuestUploadStore::kMaxGuestKeys);
    EXPECT_EQ(kept.back(), given[9]);
    EXPECT_NE(std::find(kept.begin(), kept.end(), given[0]), kept.end());
    for (size_t gone = 1; gone <= 8; ++gone) {
        EXPECT_EQ(std::find(kept.begin(), kept.end(), given[gone]), kept.end()) << gone;
    }
    EXPECT_EQ(kept[kept.size() - 2], given.back());
    // No take is owed for them.
    EXPECT_TRUE(store.keys().empty());
}
