#pragma once

// What the calls' soak drives the studio programs with, and reads them by: the programs' logs,
// their recordings' folders and records, and the link proxy in front of each host.

#include "CutProxy.h"
#include "StudioPrograms.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qev::test::soak {

using WallClock = std::chrono::system_clock;
using nlohmann::json;

uint64_t envNumber(const char* name, uint64_t fallback);

// Until `done`, at most `limit`; whether done. It sleeps between looks: a look reads the
// programs' logs and files, which grow to megabytes, and looking every few milliseconds takes
// a core from the very programs it waits on.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

// What the soak waits for now, each with its limit. A wait that outlasts its limit by a
// minute is stuck in a call that does not keep its own limit: the watchdog then says what it
// waited for and ends the test's process, rather than leaving it to ctest's time limit with
// nothing said. The programs it started see their standard input close and quit.
class Watchdog {
public:
    static constexpr auto kGrace = std::chrono::seconds(60);
    Watchdog();
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    class Waiting {
    public:
        Waiting(Watchdog& dog, uint64_t id) : dog_(dog), id_(id) {}
        ~Waiting() { dog_.done(id_); }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        Watchdog& dog_;
        uint64_t id_;
    };
    // Held while the wait lasts.
    [[nodiscard]] std::unique_ptr<Waiting> waiting(std::string what, std::chrono::milliseconds limit);

private:
    struct Wait {
        uint64_t id;
        std::string what;
        std::chrono::milliseconds limit;
        std::chrono::steady_clock::time_point since;
    };
    void done(uint64_t id);
    void watch();
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    uint64_t next_ = 0;
    std::vector<Wait> waits_;
    std::thread thread_;
};

inline const std::string kGuestName = "Гость";

// A line of a program's log: its second, the process that wrote it, and its text.
struct LogLine {
    WallClock::time_point at;
    int64_t pid = 0;
    std::string text;
};

// "2026-12-15T13:48:06Z [1234] text"
std::vector<LogLine> logLines(const Program& program);

// The last line of a program's log that holds `text`.
std::string lastLine(const Program& program, const std::string& text);

// What the guest program running now last said of itself: its call's status line, and
// whether it records (from its start until its files are finished).
struct GuestNow {
    std::string status;
    WallClock::time_point statusAt;
    bool recording = false;
};

GuestNow guestNow(const Program& guest);

// The wall clock's milliseconds of the program's recording start after its first `before`
// ("driver: began at"), if it said so.
std::optional<int64_t> beganAt(const Program& program, size_t before);

std::optional<WallClock::time_point> lastWrite(const std::filesystem::path& file);
std::string seconds(WallClock::duration d);
std::string milliseconds(std::chrono::nanoseconds d);

// When a take began, by its folder's name; none for another name.
std::optional<WallClock::time_point> folderStart(const std::string& folder);

// Every string member `key` anywhere in `value`, with the object holding it.
void objectsWith(const json& value, const std::string& key, std::vector<const json*>& found);

json readJson(const std::filesystem::path& file);

// The states a host's record of a take gives the keys of guests named `kGuestName` (or "-2"...).
std::vector<std::string> guestKeyStates(const json& record);
bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b);

// The lines of a program's log that tell what happened to calls, takes and files.
std::string callLines(const Program& program);

// A host's recordings as a studio that hosted for years leaves them when guests never came
// back: `takes` takes of one guest each whose files it still waits for, each in a folder of
// its own with the record the host keeps of it, made by the host's own ledger.
void fillWithOwedTakes(const std::filesystem::path& root, size_t takes);

std::set<std::string> foldersIn(const std::filesystem::path& root);

struct Host {
    std::string name;
    std::unique_ptr<Program> program = std::make_unique<Program>();
    uint16_t port = freeLoopbackPort();
    std::unique_ptr<CutProxy> proxy = std::make_unique<CutProxy>("127.0.0.1", port, 0);
    std::string link;                   // the invitation through the proxy, of the running host
    bool taking = false;                // what the soak told it last
    std::optional<std::string> folder;  // the take it records, by its folder's name
    // Stopped, and not yet reported its take finished: the counts of its log's "driver:
    // recording off" and "driver: stop not followed" lines before that stop.
    std::optional<std::pair<size_t, size_t>> finishing;
};

}  // namespace qev::test::soak
