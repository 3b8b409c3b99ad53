// What a guest owes its hosts, without a socket: limits per host, what a restart reads back,
// and a kept file that is not what the store wrote.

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

using Key = GuestUploadStore::Key;
using Pending = GuestUploadStore::Pending;

Key keyOf(const std::string& host) { return {upload::newKey(), host + "\n127.0.0.1:8443"}; }

std::vector<Pending> filesOf(const fs::path& dir, const Key& key, const std::string& take, int count = 2) {
    std::vector<Pending> files;
    for (int i = 0; i < count; ++i)
        files.push_back({QUuid::createUuid(), dir / ("file" + std::to_string(i)), 5, take, key.key, key.origin});
    return files;
}

// Each host has its own limit: a host at its limit has its newest take refused; what is owed to
// the others, and that host's earlier takes, stay. Past the limit of hosts a new host is refused.
TEST(GuestUploadStore, LimitsArePerHostAndRefuseTheNewest) {
    NetLogFolder log;
    TempDir dir;
    GuestUploadStore store;
    const Key first = keyOf("Host 1");
    ASSERT_TRUE(store.handOver("take-1", first, filesOf(dir.path(), first, "take-1")));
    std::vector<Key> flood;
    for (size_t take = 0; take < 3 * GuestUploadStore::kMaxTakesPerHost; ++take) {
        flood.push_back(keyOf("Host 2"));
        const bool kept = take % 2 ? store.owe("take-" + std::to_string(take), flood.back())
                                   : store.handOver("take-" + std::to_string(take), flood.back(),
                                                    filesOf(dir.path(), flood.back(), "take-" + std::to_string(take)));
        EXPECT_EQ(kept, take < GuestUploadStore::kMaxTakesPerHost) << take;
    }
    EXPECT_EQ(store.handedFolders(first.origin), std::vector<std::string>{"take-1"});
    size_t owedToFirst = 0;
    for (const Pending& file : store.owed()) owedToFirst += file.origin == first.origin;
    EXPECT_EQ(owedToFirst, 2u);
    EXPECT_EQ(store.keyFor(flood[1].origin, "take-1").key, flood[1].key);
    for (size_t host = 3; host <= GuestUploadStore::kMaxHosts + 4; ++host)
        EXPECT_EQ(store.owe("take", keyOf("Host " + std::to_string(host))), host <= GuestUploadStore::kMaxHosts)
            << host;
    const std::vector<std::string> lines = log.texts();
    for (const std::string line : {"upload: too many takes owed to this host; its newest take is not kept",
                                   "upload: files are owed to too many hosts; a new host's take is not kept"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
}

// Kept owner-only and read back: each take owed, with its key and files, until its host
// confirms every file or proves it takes no more. A key alone (no files yet) is not kept.
TEST(GuestUploadStore, ARestartReadsBackWhatIsStillOwed) {
    TempDir dir;
    const fs::path kept = dir / "recordings" / GuestUploadStore::kFileName;
    const Key a = keyOf("Host 1"), b = keyOf("Host 2"), c = keyOf("Host 2");
    std::vector<Pending> filesA = filesOf(dir.path(), a, "take-a");
    {
        GuestUploadStore store(kept);
        store.handOver("take-a", a, filesA);
        store.handOver("take-b", b, filesOf(dir.path(), b, "take-b"));
        store.owe("take-c", c);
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
    EXPECT_EQ(owed[0].origin, a.origin);
    EXPECT_EQ(owed[0].folderName, "take-a");
    EXPECT_TRUE(store.keyFor(c.origin, "take-c").key.empty());
    store.done(filesA[1].id);
    store.flush();
    EXPECT_TRUE(GuestUploadStore(kept).owed().empty());
}

// A kept file that is no store's own (another's, open to others, a link, a FIFO, garbage,
// unclean folder names, relative paths) gives nothing, and nothing waits on it.
TEST(GuestUploadStore, AKeptFileThatIsNotItsOwnGivesNothing) {
    TempDir dir;
    const Key key = keyOf("Host");
    const auto take = [&](const std::string& folder, const std::string& path) {
        return nlohmann::json{{"takes",
                               {{{"origin", key.origin},
                                 {"folder", folder},
                                 {"key", base64Encode(key.key)},
                                 {"files", {{{"id", uuidString(QUuid::createUuid())}, {"path", path}, {"size", 5}}}}}}}}
            .dump();
    };
    const std::string sound = take("take", (dir / "file").string());
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        size_t owed;
    } cases[] = {
        {"its own",
         [&](const fs::path& f) {
             writeFile(f, sound), fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
         },
         1},
        {"open to others", [&](const fs::path& f) { writeFile(f, sound), fs::permissions(f, fs::perms::all); }, 0},
        {"a link",
         [&](const fs::path& f) {
             writeFile(dir / "target", sound);
             fs::permissions(dir / "target", fs::perms::owner_read | fs::perms::owner_write);
             fs::create_symlink(dir / "target", f);
         },
         0},
        {"a FIFO", [&](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }, 0},
        {"garbage",
         [&](const fs::path& f) {
             writeFile(f, "{\"takes\": [1, \"x\", {\"key\": 3}]"),
                 fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
         },
         0},
        {"a folder that moves a path",
         [&](const fs::path& f) {
             writeFile(f, take("../x", (dir / "file").string())),
                 fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
         },
         0},
        {"a relative path",
         [&](const fs::path& f) {
             writeFile(f, take("take", "file")), fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir / "target");
        const fs::path kept = dir / c.what / GuestUploadStore::kFileName;
        fs::create_directories(kept.parent_path());
        c.make(kept);
        EXPECT_EQ(GuestUploadStore(kept).owed().size(), c.owed);
    }
}

}  // namespace
