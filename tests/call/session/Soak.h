#pragma once

// The calls' soak: a guest and two hosts, each a real studio program, driven through a seeded
// run of steps and stories, then checked. Its stories are in SoakStories.cpp, what a run proves
// at its end in SoakChecks.cpp, and how it drives the programs in SoakHarness.cpp.

#include "SoakHarness.h"

#include <QThread>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace qev::test::soak {

using namespace std::chrono_literals;

// A guest's recording that ends this much before its host's own was ended by somebody else.
constexpr int kCutShortMs = 10000;
// A guest that was seated at a take's host when it stopped, or came back there after, hears
// the stop at once; its recording ends within this much of that moment (its file's last write
// against the host's, and the seconds of its log; a loaded machine finishes files late).
constexpr auto kOverrun = 15s;
// A seat that lasts this long with no cut or stall of its link around it is a link the stop
// went over, not one that was already dead when the guest still showed it.
constexpr auto kWholeSeat = 5s;
// A host's stop finishes its take's files within this (a loaded machine has taken a minute).
constexpr auto kFinishing = 240s;
// How long a killed program may take to end: its threads leave the kernel first.
constexpr auto kKilled = 240s;

class Soak {
public:
    // Thrown by `stuck`: the run ends there.
    struct Stuck : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // `list`: the fixed stories come first (see `tellEveryStory`).
    Soak(const char* program, uint64_t seed, int steps, bool list);

    // The seeded steps, the final visits, the end of every program; what went wrong, if anything.
    std::vector<std::string> run();

    std::string journal() const { return journal_.str(); }
    std::string logs() const;
    void keep(const std::filesystem::path& where) const;

private:
    // ---- the stories and the steps (SoakStories.cpp) -----------------------------------------
    void burst(size_t h);
    void leaveDuringTake(size_t h);
    void secondHost(size_t h, size_t other, bool back);
    void tellEveryStory();
    void meetAt(size_t h);
    void busyLeavesBeforeStop(size_t h, size_t other);
    void lostStart(size_t h, bool firstGrant);
    void restartAfterLostStart(size_t h);
    void crashDuringTake(size_t h);
    void heldStart(size_t h);
    void sameSecondTakes(size_t h, size_t other);
    void blipBetweenTakes(size_t h);
    void restartSwallowsStop(size_t h);
    bool keylessNow();
    void keylessHost();
    bool laterStory();
    void joinDuringTake(size_t h);
    void startLostInBlip(size_t h, bool stall);
    void oneStep();
    void settle();
    void endAll();

    // ---- driving the programs (SoakHarness.cpp) ----------------------------------------------
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    void note(const std::string& what);
    static bool alive(Program& program);
    void noticeEnds();
    static void leftCall(std::array<std::vector<WallClock::time_point>, 2>& left, std::optional<size_t>& call,
                         WallClock::time_point at = WallClock::now());
    void hostEnded(size_t h, WallClock::time_point at = WallClock::now());
    bool waitFor(const std::string& what, const std::function<bool()>& done, std::chrono::milliseconds limit);
    [[noreturn]] void stuck(const std::string& what);
    bool ends(Program& program, std::chrono::milliseconds limit, const std::string& who);
    void kill(Program& program, const std::string& who);
    static std::string threadStates(qint64 pid);
    bool waitMore(Program& program, const std::string& line, size_t before, std::chrono::milliseconds limit);
    void tell(Program& program, const std::string& line);
    void startHost(size_t h);
    bool finished(size_t h);
    void take(size_t h, bool start, const std::function<void()>& meanwhile = {});
    void cutLinks(size_t h);
    void stallLinks(size_t h);
    bool seatedAt(const GuestNow& now, size_t h) const;
    void sampleSeats(const std::string& why);
    bool storyBegins(const std::string& story, size_t h, bool free);
    void quitHost(size_t h);
    void crashHost(size_t h);
    void startGuest(std::optional<size_t> h);
    std::string seatedLine(size_t h) const { return "status В эфире у " + hosts_[h].name; }
    void join(size_t h);
    void leave();
    void quit(Program& guest, std::vector<WallClock::time_point>& endedByUser, const std::string& who);
    void quitGuest();
    void crashGuest();
    void guestStops(const std::string& why);
    bool guestFollows(size_t h);
    void outlast();
    void pause(int low, int high) { QThread::msleep(uniform(low, high)); }
    void freeTheGuest(const std::string& why);
    void startCompanion(size_t h);
    void quitCompanion();
    bool takeArrived(const Program& guest, size_t h, const std::string& folder) const;
    bool allArrived(size_t h) const;
    bool waitWhileMoving(size_t h, const std::function<bool()>& done);
    std::string progress(size_t h) const;
    std::map<std::string, std::vector<size_t>> guestTakes(const Program& guest) const;
    static std::vector<std::filesystem::path> takeFiles(const std::filesystem::path& folder, bool empty = false);
    static int partOf(const std::filesystem::path& file);
    std::optional<std::string> arrivedCopy(size_t h, const std::string& folder,
                                           const std::filesystem::path& file) const;

    // ---- the end checks (SoakChecks.cpp) -------------------------------------------------------
    struct Guest {
        const Program& program;
        std::string label;
        // When its own user ended what it recorded (stop, quit, crash).
        const std::vector<WallClock::time_point>& ends;
        // When its call with each host ended.
        const std::array<std::vector<WallClock::time_point>, 2>& left;
        // When it was killed.
        const std::vector<WallClock::time_point>& crashes;
        // Whether it made the final visits: what it still owes then is lost.
        bool visitedLast;
    };

    enum class Fate { arrived, owed, unsent, lost };

    // What the check counts, per host.
    struct Counts {
        std::array<size_t, 2> takes{}, arrived{}, owed{}, unsent{};
    };

    static std::optional<WallClock::time_point> recordingEnd(const std::filesystem::path& folder);
    static bool killedDuring(const Guest& guest, const std::string& folder, WallClock::time_point end);
    static std::optional<double> recordedSeconds(const Guest& guest, const std::vector<LogLine>& log,
                                                 const std::string& folder);
    static std::string secondsText(double s);
    void checkWhole(const Guest& guest, size_t h, const std::string& folder, const std::filesystem::path& file,
                    std::optional<double> recorded);
    std::vector<std::pair<WallClock::time_point, WallClock::time_point>> seatedSpans(const std::vector<LogLine>& log,
                                                                                     size_t h) const;
    void checkOverrun(const Guest& guest, const std::vector<LogLine>& log, const std::string& folder,
                      const std::vector<size_t>& owners);
    bool keyless(size_t h, const std::string& folder) const;
    bool goneWithItsCall(const std::array<std::vector<WallClock::time_point>, 2>& left, size_t h,
                         const std::string& folder) const;
    Fate fate(const Guest& guest, size_t h, const std::string& folder, const std::filesystem::path& file,
              const std::optional<std::string>& key, std::string& why) const;
    void fail(const std::string& what);
    void checkGuest(const Guest& guest, Counts& counts);
    bool allCopied(const Program& guest, size_t h, const std::string& folder,
                   const std::set<std::string>& copies) const;
    void checkExpected();
    void checkRecordingErrors(const Guest& guest);
    void checkCrashReturns();
    void checkChecked();
    void checkArrivedOnce(size_t h);
    std::set<std::string> companionOwes() const;
    void checkRecords(size_t h);
    void checkStartsAt(size_t h);
    // `precise`: where the guest's first part begins in the take by the programs' own clocks
    // ("driver: began at"), checked within a second and a half rather than the log's seconds.
    void checkStartsAt(size_t h, const std::string& folder, const std::vector<LogLine>& log,
                       std::optional<double> precise = std::nullopt);
    void check();

    const char* program_;
    const uint64_t seed_;
    const int steps_;
    const bool list_;
    std::mt19937_64 rng_;
    // Which bursts run over the slower uplink: drawn apart, so that each seed's steps stay the
    // ones they were before bursts had two kinds.
    std::mt19937_64 burstRng_;
    // Whether and where a host gives no key: drawn apart too, once a run.
    std::mt19937_64 keylessRng_;
    // The stories of a guest that comes to a running take, drawn apart too.
    std::mt19937_64 laterRng_;
    // The hosts' takes the guest was seated for, free of any other: by host and folder, why.
    std::map<std::pair<size_t, std::string>, std::string> expected_;
    // The hosts' takes the guest was seen seated for while it recorded another.
    std::set<std::pair<size_t, std::string>> busy_;
    // When a host's links were cut or stalled, or the host ended: a seat shown around then may
    // have been a dead link.
    std::array<std::vector<WallClock::time_point>, 2> linkFaults_;
    // The stories whose guest was where they need it, and those whose guest was not.
    int storiesTested_ = 0;
    int storiesUntested_ = 0;
    // The fixed stories that began without the guest where they need it.
    std::vector<std::string> listUntested_;
    // The take each final visit recorded at each host.
    std::array<std::optional<std::string>, 2> finalTakes_;
    // The takes the guest was back at after its crash while they ran, with when it was seen back.
    std::map<std::pair<size_t, std::string>, WallClock::time_point> crashReturns_;
    // The takes whose start the route held on its way to the guest, by host and folder.
    std::set<std::pair<size_t, std::string>> heldStarts_;
    // The takes of two hosts started in one second, by folder, with the host whose take the
    // guest recorded: only that host's stop ends it.
    std::map<std::string, size_t> sameSecond_;
    // The grants whose `startsAt` was checked, by host, folder and key.
    std::set<std::tuple<size_t, std::string, std::string>> startsAtChecked_;
    // The busy guest's declines whose record was looked at while it stayed.
    size_t declinesChecked_ = 0;
    // What the end checks checked, per host: a check that must run and checked nothing fails.
    struct Checked {
        std::array<size_t, 2> lengths{}, cameras{}, records{}, overruns{}, startsAt{};
        size_t crashReturns = 0;
        size_t heldStarts = 0;
    };
    Checked checked_;
    bool keylessDrawn_ = false;
    // A host filled with owed takes: the folders it had then, its takes with keys.
    std::array<std::optional<std::set<std::string>>, 2> keyedBefore_;
    // When each guest's call with each host ended (it left, quit or crashed, or the host ended).
    std::array<std::vector<WallClock::time_point>, 2> guestLeft_;
    std::array<std::vector<WallClock::time_point>, 2> companionLeft_;
    std::optional<size_t> companionCall_;
    // When the final visit at each host was over: its files had their time.
    std::array<std::optional<WallClock::time_point>, 2> settled_;
    int step_ = 0;
    std::array<Host, 2> hosts_;
    std::array<bool, 2> hostRunning_{false, false};
    Program guest_;
    bool guestRunning_ = false;
    std::optional<size_t> guestCall_;
    std::vector<WallClock::time_point> guestEnds_;
    // When it was killed: its files' last writes are then its recovery's at its next start.
    std::vector<WallClock::time_point> guestCrashes_;
    // A second guest program of the same name, on a link of its own.
    Program companion_;
    bool companionRunning_ = false;
    bool companionStarted_ = false;
    std::vector<WallClock::time_point> companionEnds_;
    const std::vector<WallClock::time_point> noCrashes_;
    std::ostringstream journal_;
    std::vector<std::string> failures_;
    Watchdog watchdog_;
};

}  // namespace qev::test::soak
