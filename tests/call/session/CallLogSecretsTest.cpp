// Two real studio programs (the studio driver: the program told on its standard input what its
// user does) hold a call with a take, a guest that leaves during it and comes back, and the
// guest's files sent to the host. Every key issued in the call, read back from the guest's
// store and the host's record, and the room's code and key stay out of both diagnostic logs,
// which are their user's alone, as the stores are.

#include "StudioPrograms.h"

#include "call/transport/PeerTestSupport.h"
#include "call/transport/RoomCrypto.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qev::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each key by where it was read first (for the failure's message).
using Keys = std::map<std::string, std::string>;  // base64 -> where

json readJson(const std::filesystem::path& file) {
    const std::string text = readFile(file);
    json value = json::parse(text, nullptr, false);
    return value.is_discarded() ? json() : value;
}

void keep(Keys& keys, const json& value, const std::string& where) {
    if (value.is_string() && !value.get<std::string>().empty()) keys.try_emplace(value.get<std::string>(), where);
}

// Every key the guest's store and the host's records hold now, added to `keys`: the stores only
// hold a take's key while it is owed, so they are read at every step of the call.
void harvest(const Program& host, const Program& guest, Keys& keys) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(guest.home.path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename() != ".guest-owed-uploads.json") continue;
        const json store = readJson(it->path());
        if (!store.is_object()) continue;
        for (const json& take : store.value("takes", json::array()))
            keep(keys, take.value("key", json()), "guest take");
        for (const json& key : store.value("guestKeys", json::array())) keep(keys, key, "guest identity");
    }
    for (std::filesystem::recursive_directory_iterator it(host.home.path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename() != ".guest-uploads.json") continue;
        const json record = readJson(it->path());
        if (!record.is_object()) continue;
        for (const json& key : record.value("keys", json::array())) {
            keep(keys, key.value("key", json()), "host record");
            keep(keys, key.value("guestKey", json()), "host record of the guest");
        }
    }
}

// The states the host's records give the guest's keys.
std::vector<std::string> guestKeyStates(const Program& host) {
    std::vector<std::string> states;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(host.recordingsRoot(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename() != ".guest-uploads.json") continue;
        const json record = readJson(it->path());
        if (!record.is_object()) continue;
        for (const json& key : record.value("keys", json::array()))
            if (key.value("guest", std::string()).starts_with("Гость"))
                states.push_back(key.value("state", std::string()));
    }
    return states;
}

// Every log file in the program's application-support folder, whole.
std::string logsOf(const Program& program) {
    std::string all;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(program.home / "data" / "Qev Recorder", ec), end; !ec && it != end;
         it.increment(ec))
        if (it->path().filename().string().starts_with("net.log")) all += readFile(it->path());
    return all;
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(07777);
}

TEST(CallLogSecrets, NoKeyOfACallWithATakeAReturnAndAnUploadReachesEitherLog) {
    QEV_PROGRAM_ON_SERVICES(program, false);
    Program host;
    const std::optional<Invite> invite = startHosting(host, program, freeLoopbackPort());
    ASSERT_TRUE(invite) << readFile(logOf(host.home));
    Invite direct = *invite;
    direct.host = "127.0.0.1";  // the link names the machine's own address; the test stays on loopback
    const std::optional<std::string> link = direct.url();
    ASSERT_TRUE(link);
    Program guest;
    guest.configure("Гость", freeLoopbackPort(), true);
    guest.start(program, {"--join", QString::fromStdString(*link)});
    ASSERT_TRUE(guest.process.waitForStarted());
    Keys keys;
    // Reads the stores on every look at a step of the call.
    const auto reached = [&](const Program& who, const std::string& line, size_t times) {
        return waitUntil(
            [&] {
                harvest(host, guest, keys);
                return logCount(who.home, line) >= times;
            },
            kHungRun);
    };
    const auto both = [&] { return readFile(logOf(host.home)) + "\n--- guest:\n" + readFile(logOf(guest.home)); };
    ASSERT_TRUE(reached(host, "call: first picture from ", 1)) << both();

    // A take the guest records; the guest leaves during it (its recording goes on) and comes
    // back on a new link, where it proves the keys it holds again.
    // Each step waits for a line the step adds to the program's log.
    const auto step = [&](Program& to, const std::string& what, const Program& who, const std::string& line) {
        const size_t before = logCount(who.home, line);
        to.tell(what);
        return reached(who, line, before + 1);
    };
    ASSERT_TRUE(step(host, "start", guest, "driver: recording on")) << both();
    ASSERT_TRUE(step(guest, "leave", guest, "driver: role none")) << both();
    ASSERT_TRUE(step(guest, "join " + *link, guest, "driver: role guest status В эфире у Хост")) << both();
    ASSERT_TRUE(reached(host, "bytes: {\"keysShown\":", 2)) << both();
    ASSERT_TRUE(step(host, "stop", guest, "driver: recording off")) << both();

    // The guest's files arrive.
    EXPECT_TRUE(waitUntil(
        [&] {
            harvest(host, guest, keys);
            const std::vector<std::string> states = guestKeyStates(host);
            return !states.empty() &&
                   std::all_of(states.begin(), states.end(), [](const auto& s) { return s == "arrived"; });
        },
        kHungRun))
        << both();
    guest.end();
    host.end();
    harvest(host, guest, keys);

    // Keys of each kind were issued, and what a log line says of them is their kind alone.
    const auto issued = [&](const std::string& where) {
        return std::count_if(keys.begin(), keys.end(), [&](const auto& k) { return k.second == where; });
    };
    EXPECT_GE(issued("guest take") + issued("host record"), 1) << both();
    EXPECT_GE(issued("guest identity") + issued("host record of the guest"), 1) << both();
    EXPECT_EQ(logCount(guest.home, " bytes: welcome (content withheld)"), 2u) << both();

    const std::vector<std::pair<std::string, std::string>> logs = {{"host", logsOf(host)}, {"guest", logsOf(guest)}};
    const crypto::Key roomKey = RoomCrypto::key(invite->code);
    for (const auto& [who, log] : logs) {
        SCOPED_TRACE(who + "'s log");
        ASSERT_FALSE(log.empty());
        for (const auto& [encoded, where] : keys) {
            const std::optional<std::vector<uint8_t>> key = base64Decode(encoded);
            ASSERT_TRUE(key) << where;
            EXPECT_EQ(secretIn(log, *key), std::nullopt) << where;
        }
        EXPECT_EQ(log.find(invite->code), std::string::npos) << "the room code";
        EXPECT_EQ(secretIn(log, roomKey), std::nullopt) << "the room key";
        // The proofs are made afresh on each link and kept nowhere: no message that carries
        // one, nor any other secret, shows its fields.
        for (const char* member : {"\"guestKey\"", "\"uploadKey\"", "\"holderProof\"", "\"proof\"", "\"nonce\""})
            EXPECT_EQ(log.find(member), std::string::npos) << member;
    }

    // The logs and their folder are their user's alone.
    for (const Program* program : {&host, &guest}) {
        EXPECT_EQ(modeOf(program->home / "data" / "Qev Recorder"), 0700u);
        EXPECT_EQ(modeOf(logOf(program->home)), 0600u);
    }
}

}  // namespace
}  // namespace qev::test
