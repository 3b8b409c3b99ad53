// A soak between real studio programs: a guest and two hosts, each a studio driver process
// (the real program, told on its standard input what its user does), each host reached through
// a link proxy of its own. A seeded sequence of steps runs: the hosts' takes start and stop,
// the guest stops a take itself, either side quits, crashes and starts again, the guest leaves
// and joins (the other host too), links are cut, stalled and slowed. Some steps are a short
// story of their own: a burst of short takes over a slow uplink, the guest leaving during a
// take and coming back after its stop, the other host starting and stopping a take while the
// guest still records the first host's, a link cut between a stop and the next start, a host
// whose restart swallows its stop, a second guest of the same name, a host that comes back with
// as many takes owed in its folder as it keeps and so gives no key from then on, the guest
// joining while a take runs, a take's start lost in a cut or a stall with the guest back while
// the take runs. A story that begins without the guest seated where it needs it (its own word,
// from its log) says so; a run whose stories mostly began so fails. At the end every link is
// whole, the guest visits each host once more and records one take there, and everything
// ends. Then:
// - every host take during which the guest was seated there (by its log, at the take's start,
//   at a join, at a step) and recorded no other take has the guest's recording, or that host's
//   record says the guest recorded nothing of it;
// - every file a guest recorded for a host's take is byte for byte in that host's folder, decodes
//   packet by packet to its end and lasts about as long as the guest recorded; or else (only
//   the second guest, which makes no final visit) it is named as missing by that host and still
//   in that guest's list of files it owes; or else, of a take its host gave no key for, neither
//   of these names it and the guest's call with that host ended after the take began and before
//   the final visit there was over (that call is the only one that sends it); no file is empty;
// - after the final visits a host's record says of every take of the guest's that it arrived or
//   that the guest recorded nothing;
// - a host's record says a guest's take `arrived` only when it holds that take's files, and says
//   so once it does;
// - no guest's recording of a host's take ended well before that host's own, unless that guest
//   stopped, quit or crashed meanwhile: only the host that started a take ends it; nor well
//   after that host's stop with the guest seated there, or after the guest was back there
//   (over a seat that lasted, no cut or stall around it): the host tells it of the stop;
// - the guest recorded at least one take for each host, and files arrived at each.
//
// The sequence of steps follows from the seed alone (the timing of the programs does not);
// a failure names the seed and the steps, and runs again the same way with them:
//   QEV_SOAK_SEED=N      the seed (default 64, the run CI makes)
//   QEV_SOAK_STEPS=K     how many steps (default 36, a few minutes)
//   QEV_SOAK_KEEP=DIR    on a failure, the programs' homes (logs, recordings) are copied there
// e.g. `QEV_SOAK_SEED=$RANDOM QEV_SOAK_STEPS=60 ctest -R session_soak_tests --output-on-failure`.
// Seeds whose first steps tell one story, for a short run of it: with QEV_SOAK_STEPS=1 a second
// host during a take (8, 48, 64; with 288 the guest goes back to the first host), a burst of
// takes (31, 53, 70, each over the slower uplink: 70 found a first take left `receiving` with
// its files there, its word that all was offered dropped by a guest that kept only the newest
// 8 such words while key checks waited; 31 left one so, after the guest left and came back
// while the word of its first take, whose files had all arrived, still waited on a key check,
// and the guest's list of owed takes had let that take go), the guest
// leaving during a take (99, 142), a host that gives no key (155; with a cut while the take's
// files come 194; the guest then leaving during a take and back after its stop 339; both 41);
// with QEV_SOAK_STEPS=2, after a take's start, a link cut between a stop and the next start
// (49, 80) or a restart that swallows a stop (192, 291); with QEV_SOAK_STEPS=1 again, the guest
// joining during a take (44 at the first host, 72 at the second), a take's start lost in a
// stall (105, 199) or in a cut (134, 231). Seed 1234 with 36 steps found a take
// the guest stopped itself left `receiving`: its host's stop, lost with a cut link, was what its
// word waited for.
// The checks find the faults a host's repeated stop and a guest's own host's stop exist to
// prevent; put either back by hand and a short run fails:
// - a host that never repeats a stop to a guest back with a take's key (the first line of
//   `HostSession::tellTakeEnded` a `return;`): QEV_SOAK_SEED=99 QEV_SOAK_STEPS=3 ("... ended
//   93 s after Хост had it seated again, back after the take's stop");
// - a guest that obeys any host's stop (in `Studio::handleRemoteRecordCommand`, a stop that is not
//   from the take's own host, or names another take, ending the take all the same):
//   QEV_SOAK_SEED=8 QEV_SOAK_STEPS=1 ("... ended 42 s before Хост's own, and its user did not
//   end it").
// A run longer than ctest's time limit (a step takes a few seconds): the binary itself, with
// the test services started (tools/test-services) and QEV_RECORDER_BIN naming the driver,
// `QEV_RECORDER_BIN=build/tests/call/session/qev_test_studio_driver QEV_SOAK_SEED=N
// QEV_SOAK_STEPS=400 build/tests/call/session/session_soak_tests`.

#include "CutProxy.h"
#include "StudioPrograms.h"

#include "pipeline/recording/MediaProbe.h"

#include "call/session/RecordingUpload.h"
#include "call/session/UploadLedger.h"

#include <QDateTime>
#include <QThread>
#include <QTime>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace qev::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

uint64_t envNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return std::strtoull(text, nullptr, 10);
}

const std::string kGuestName = "Гость";

using WallClock = std::chrono::system_clock;

// A guest's recording that ends this much before its host's own was ended by somebody else.
constexpr int kCutShortMs = 10000;
// A guest that was seated at a take's host when it stopped, or came back there after, hears
// the stop at once; its recording ends within this much of that moment (its file's last write
// against the host's, and the seconds of its log; a loaded machine finishes files late).
constexpr auto kOverrun = 15s;
// A seat that lasts this long with no cut or stall of its link around it is a link the stop
// went over, not one that was already dead when the guest still showed it.
constexpr auto kWholeSeat = 5s;

// A line of a program's log: its second, the process that wrote it, and its text.
struct LogLine {
    WallClock::time_point at;
    int64_t pid = 0;
    std::string text;
};

// "2026-12-15T13:48:06Z [1234] text"
std::vector<LogLine> logLines(const Program& program) {
    std::istringstream log(readFile(logOf(program.home)));
    std::vector<LogLine> lines;
    for (std::string line; std::getline(log, line);) {
        const size_t open = line.find(" [");
        const size_t close = open == std::string::npos ? open : line.find("] ", open);
        if (close == std::string::npos) continue;
        const QDateTime at = QDateTime::fromString(QString::fromStdString(line.substr(0, open)), Qt::ISODate);
        if (!at.isValid()) continue;
        lines.push_back({WallClock::from_time_t(time_t(at.toSecsSinceEpoch())),
                         std::strtoll(line.c_str() + open + 2, nullptr, 10), line.substr(close + 2)});
    }
    return lines;
}

// What the guest program running now last said of itself: its call's status line, and
// whether it records (from its start until its files are finished).
struct GuestNow {
    std::string status;
    WallClock::time_point statusAt;
    bool recording = false;
};

GuestNow guestNow(const Program& guest) {
    GuestNow now;
    const int64_t pid = guest.process.processId();
    for (const LogLine& line : logLines(guest)) {
        if (line.pid != pid) continue;
        if (line.text.starts_with("driver: role ")) {
            now.status = line.text;
            now.statusAt = line.at;
        } else if (line.text == "driver: recording on")
            now.recording = true;
        else if (line.text == "driver: recording off")
            now.recording = false;
    }
    return now;
}

std::optional<WallClock::time_point> lastWrite(const std::filesystem::path& file) {
    std::error_code ec;
    const std::filesystem::file_time_type written = std::filesystem::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return std::chrono::time_point_cast<WallClock::duration>(std::chrono::file_clock::to_sys(written));
}

std::string seconds(WallClock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

std::string milliseconds(std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// When a take began, by its folder's name; none for another name.
std::optional<WallClock::time_point> folderStart(const std::string& folder) {
    const QDateTime started = QDateTime::fromString(QString::fromStdString(folder), "yyyy-MM-dd_HH-mm-ss");
    if (!started.isValid()) return std::nullopt;
    return WallClock::from_time_t(time_t(started.toSecsSinceEpoch()));
}

// Every string member `key` anywhere in `value`, with the object holding it.
void objectsWith(const json& value, const std::string& key, std::vector<const json*>& found) {
    if (value.is_object()) {
        if (auto it = value.find(key); it != value.end() && it->is_string()) found.push_back(&value);
        for (const auto& [name, member] : value.items()) objectsWith(member, key, found);
    } else if (value.is_array()) {
        for (const json& member : value) objectsWith(member, key, found);
    }
}

json readJson(const std::filesystem::path& file) { return json::parse(readFile(file), nullptr, false); }

bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    if (std::filesystem::file_size(a, ec) != std::filesystem::file_size(b, ec) || ec) return false;
    return readFile(a) == readFile(b);
}

// The lines of a program's log that tell what happened to calls, takes and files.
std::string callLines(const Program& program) {
    std::istringstream log(readFile(logOf(program.home)));
    std::string out;
    for (std::string line; std::getline(log, line);)
        for (const char* word : {"driver:", "upload", "record", "endCall", "quit:", "guest:", "recovery", "peer:"})
            if (line.find(word) != std::string::npos) {
                out += "  " + line + "\n";
                break;
            }
    return out;
}

// A host's recordings as a studio that hosted for years leaves them when guests never came
// back: `takes` takes of one guest each whose files it still waits for, each in a folder of
// its own with the record the host keeps of it, made by the host's own ledger. Written
// without the ledger's sync of every file, which would take most of a minute.
void fillWithOwedTakes(const std::filesystem::path& root, size_t takes) {
    UploadLedger ledger(root);
    const QDateTime first(QDate(2020, 1, 1), QTime(0, 0));
    for (size_t i = 0; i < takes; ++i) {
        const std::string folder = first.addSecs(qint64(i)).toString("yyyy-MM-dd_HH-mm-ss").toStdString();
        ledger.grant(folder, {{QUuid(), "Давний гость"}}, UploadLedger::Clock::now());
        const UploadLedger::Record record = ledger.record(folder, {});
        std::filesystem::create_directories(root / folder);
        const std::filesystem::path file = root / folder / upload::kResumeFileName;
        writeFile(file, record.text.value_or(""));
        // The host trusts only a record nobody else may read or change.
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

std::set<std::string> foldersIn(const std::filesystem::path& root) {
    std::set<std::string> folders;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        if (it->is_directory()) folders.insert(it->path().filename().string());
    return folders;
}

struct Host {
    std::string name;
    std::unique_ptr<Program> program = std::make_unique<Program>();
    uint16_t port = freeLoopbackPort();
    std::unique_ptr<CutProxy> proxy = std::make_unique<CutProxy>("127.0.0.1", port, 0);
    std::string link;                   // the invitation through the proxy, of the running host
    bool taking = false;                // what the soak told it last
    std::optional<std::string> folder;  // the take it records, by its folder's name
};

class Soak {
public:
    Soak(const char* program, uint64_t seed, int steps)
        : program_(program),
          seed_(seed),
          steps_(steps),
          rng_(seed),
          burstRng_(seed ^ 1),
          keylessRng_(seed ^ 2),
          laterRng_(seed ^ 7) {
        hosts_[0].name = "Хост";
        hosts_[1].name = "Второй";
        guest_.configure(kGuestName, freeLoopbackPort(), true);
        companion_.configure(kGuestName, freeLoopbackPort(), true);
    }

    // The seeded steps, the final visits, the end of every program; what went wrong, if anything.
    std::vector<std::string> run() {
        note("start");
        startHost(0);
        startHost(1);
        startGuest(0);
        for (step_ = 1; step_ <= steps_; ++step_) {
            noticeEnds();
            sampleSeats("seated during the take at the step's start");
            if (keylessNow())
                keylessHost();
            else if (!laterStory())
                oneStep();
            QThread::msleep(uniform(500, 3000));
        }
        step_ = steps_ + 1;
        noticeEnds();
        settle();
        endAll();
        check();
        return failures_;
    }

    std::string journal() const { return journal_.str(); }
    std::string logs() const {
        std::string out = "--- guest log:\n" + callLines(guest_);
        if (companionStarted_) out += "--- second guest log:\n" + callLines(companion_);
        for (const Host& host : hosts_) out += "--- " + host.name + " log:\n" + callLines(*host.program);
        return out;
    }
    void keep(const std::filesystem::path& where) const {
        std::error_code ec;
        const auto copy = [&](const Program& program, const std::string& name) {
            std::filesystem::create_directories(where / name, ec);
            std::filesystem::copy(
                program.home.path(), where / name,
                std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, ec);
        };
        copy(guest_, "guest");
        if (companionStarted_) copy(companion_, "guest2");
        copy(*hosts_[0].program, "host0");
        copy(*hosts_[1].program, "host1");
    }

private:
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    // Each step with the time of day, which the folders' names (a take's start) are made of.
    void note(const std::string& what) {
        const QString time = QTime::currentTime().toString("HH-mm-ss");
        journal_ << time.toStdString() << " seed=" << seed_ << " step=" << step_ << ": " << what << "\n";
        std::cout << "[soak] " << time.toStdString() << " seed=" << seed_ << " step=" << step_ << ": " << what
                  << std::endl;
    }

    static bool alive(Program& program) {
        return program.process.state() != QProcess::NotRunning && !program.process.waitForFinished(0);
    }

    // A program that ended without being told is a failure in itself (a crash of the studio).
    void noticeEnds() {
        const auto check = [&](Program& program, bool& running, const std::string& who) {
            if (!running || alive(program)) return;
            running = false;
            failures_.push_back("seed=" + std::to_string(seed_) + " step=" + std::to_string(step_) + ": " + who +
                                " ended on its own (status " + std::to_string(program.process.exitCode()) +
                                (program.process.exitStatus() == QProcess::CrashExit ? ", crashed" : "") + ")");
            note(failures_.back());
        };
        check(guest_, guestRunning_, "the guest");
        if (!guestRunning_) leftCall(guestLeft_, guestCall_);
        check(companion_, companionRunning_, "the second guest");
        if (!companionRunning_) leftCall(companionLeft_, companionCall_);
        for (size_t h = 0; h < hosts_.size(); ++h) {
            const bool was = hostRunning_[h];
            check(*hosts_[h].program, hostRunning_[h], hosts_[h].name);
            if (!hostRunning_[h]) hosts_[h].taking = false;
            if (was && !hostRunning_[h]) hostEnded(h);
        }
    }

    // A guest's call with a host ends (it left, quit or crashed): what it records for a host
    // that gave it no key goes in that call only.
    static void leftCall(std::array<std::vector<WallClock::time_point>, 2>& left, std::optional<size_t>& call) {
        if (call) left[*call].push_back(WallClock::now());
        call.reset();
    }

    // The host's program ended: so did the call of every guest in it. A guest may still show
    // its seat there a moment: no stop went over that link from then on.
    void hostEnded(size_t h) {
        linkFaults_[h].push_back(WallClock::now());
        if (guestCall_ == h) guestLeft_[h].push_back(WallClock::now());
        if (companionCall_ == h) companionLeft_[h].push_back(WallClock::now());
    }

    // Whether the program has ended, waiting up to `limit` for it.
    static bool ends(Program& program, int limitMs) {
        return !alive(program) || program.process.waitForFinished(limitMs) || !alive(program);
    }

    // SIGKILL, and the end of the process: a program that is still there can't be started again.
    void kill(Program& program, const std::string& who) {
        program.process.kill();
        if (!ends(program, 60000))
            failures_.push_back("seed=" + std::to_string(seed_) + " step=" + std::to_string(step_) + ": " + who +
                                " did not end on SIGKILL");
    }

    static bool waitMore(const Program& program, const std::string& line, size_t before,
                         std::chrono::milliseconds limit) {
        return waitUntil([&] { return logCount(program.home, line) > before; }, limit);
    }

    // ---- the hosts ------------------------------------------------------------------------------

    void startHost(size_t h) {
        Host& host = hosts_[h];
        note("start " + host.name);
        // A port of its own each time: while it was away another program on this machine may
        // have taken the last one. The guest still dials the proxy.
        host.port = freeLoopbackPort();
        host.proxy->retarget(host.port);
        std::optional<Invite> invite = startHosting(*host.program, program_, host.port, host.name);
        // A loaded machine may take longer to open the call.
        if (!invite && waitUntil([&] { return !readFile(host.program->inviteFile()).empty(); }, 60s))
            invite = Invite::parse(readFile(host.program->inviteFile()));
        hostRunning_[h] = true;
        host.taking = false;
        if (!invite) {
            note(host.name + " wrote no invitation");
            host.link.clear();
            return;
        }
        invite->host = "127.0.0.1";
        invite->port = host.proxy->port();
        host.link = invite->url().value_or("");
    }

    // `meanwhile` runs as soon as the host is told, while its start or stop goes out.
    void take(size_t h, bool start, const std::function<void()>& meanwhile = {}) {
        Host& host = hosts_[h];
        note(std::string(start ? "take starts on " : "take stops on ") + host.name);
        const std::string line = start ? "driver: recording on" : "driver: recording off";
        const size_t before = logCount(host.program->home, line);
        const std::set<std::string> folders = foldersIn(host.program->recordingsRoot());
        host.program->tell(start ? "start" : "stop");
        if (meanwhile) meanwhile();
        host.taking = start;
        host.folder.reset();
        if (!waitMore(*host.program, line, before, 30s)) note(host.name + " did not report it");
        if (!start) return;
        for (const std::string& name : foldersIn(host.program->recordingsRoot()))
            if (!folders.contains(name)) host.folder = name;
        sampleSeats("seated at the take's start");
    }

    void cutLinks(size_t h) {
        note("cut the links to " + hosts_[h].name);
        linkFaults_[h].push_back(WallClock::now());
        hosts_[h].proxy->cut();
    }

    void stallLinks(size_t h) {
        note("stall the links to " + hosts_[h].name);
        linkFaults_[h].push_back(WallClock::now());
        hosts_[h].proxy->stall();
    }

    // Whether the guest shows itself seated at `h`, on a seat shown since that host's links were
    // last cut or stalled or it ended: one shown before may be a link the guest has not yet
    // found dead (its log has whole seconds).
    bool seatedAt(const GuestNow& now, size_t h) const {
        const auto& faults = linkFaults_[h];
        return now.status.ends_with(seatedLine(h)) && (faults.empty() || now.statusAt + 1s > faults.back());
    }

    // Each take a host records while the guest is seated there and records no other take is
    // one the guest must record, or say truthfully it recorded nothing of: noted here, checked
    // at the end. The guest's own word for its seat counts, not what the soak told it last.
    void sampleSeats(const std::string& why) {
        if (!guestRunning_ || !alive(guest_)) return;
        const GuestNow now = guestNow(guest_);
        for (size_t h = 0; h < hosts_.size(); ++h) {
            const Host& host = hosts_[h];
            if (!hostRunning_[h] || !host.taking || !host.folder || !seatedAt(now, h)) continue;
            // Busy with another take: it records nothing of this one.
            if (now.recording && !std::filesystem::is_directory(guest_.recordingsRoot() / *host.folder)) {
                busy_.emplace(h, *host.folder);
                continue;
            }
            if (expected_.emplace(std::pair(h, *host.folder), why + " (step " + std::to_string(step_) + ")").second)
                note("the guest owes " + host.name + "'s take " + *host.folder + " its recording: " + why);
        }
    }

    // A story tests something only when the guest is seated where the soak thinks it is (a
    // host that went away, or a link still coming back, leave it elsewhere) and, for one that
    // starts a take, records nothing else. It waits a while for that; a story that begins
    // without it runs all the same (the seed's steps stay as they are), says so, and counts.
    void storyBegins(const std::string& story, size_t h, bool free) {
        const auto ready = [&] {
            if (!guestRunning_ || !alive(guest_) || !hostRunning_[h]) return false;
            const GuestNow now = guestNow(guest_);
            return seatedAt(now, h) && (!free || !now.recording);
        };
        if (waitUntil(ready, 30s)) {
            ++storiesTested_;
            return;
        }
        ++storiesUntested_;
        note(story + ": the guest is not seated at " + hosts_[h].name + (free ? " or records another take" : "") +
             "; the story tests nothing");
    }

    // A quit asks the host to finish its take and, while a guest still sends, to wait for its
    // files; sometimes the user lets it wait a while, sometimes ends it at once.
    void quitHost(size_t h) {
        Host& host = hosts_[h];
        const bool patient = chance(0.5);
        note("quit " + host.name + (patient ? " (waits for the guest's files a while)" : " (ends the wait at once)"));
        const std::string waiting = "quit: waiting for the guests' files first";
        const size_t before = logCount(host.program->home, waiting);
        host.program->process.terminate();
        const auto ended = [&] { return !alive(*host.program); };
        if (!waitUntil([&] { return ended() || logCount(host.program->home, waiting) > before; }, 60s))
            note(host.name + " neither ended nor waited");
        if (!ended()) {
            if (patient) waitUntil(ended, 20s);
            if (!ended()) host.program->process.terminate();
        }
        if (!ends(*host.program, 60000)) {
            failures_.push_back("seed=" + std::to_string(seed_) + " step=" + std::to_string(step_) + ": " + host.name +
                                " did not end on its second termination signal");
            host.program->process.kill();
            host.program->process.waitForFinished(5000);
        }
        hostRunning_[h] = false;
        host.taking = false;
        hostEnded(h);
    }

    void crashHost(size_t h) {
        note("crash " + hosts_[h].name);
        kill(*hosts_[h].program, hosts_[h].name);
        hostRunning_[h] = false;
        hosts_[h].taking = false;
        hostEnded(h);
    }

    // ---- the guest ------------------------------------------------------------------------------

    void startGuest(std::optional<size_t> h) {
        const bool joining = h && hostRunning_[*h] && !hosts_[*h].link.empty();
        note("start the guest" + (joining ? " joining " + hosts_[*h].name : std::string(" outside any call")));
        const size_t seated = joining ? logCount(guest_.home, seatedLine(*h)) : 0;
        guest_.start(program_, joining ? QStringList{"--join", QString::fromStdString(hosts_[*h].link)}
                                       : QStringList{"--name", QString::fromStdString(kGuestName)});
        guestRunning_ = guest_.process.waitForStarted();
        guestCall_ = joining ? h : std::nullopt;
        if (joining && !waitMore(guest_, seatedLine(*h), seated, 30s))
            note("the guest was not seated at " + hosts_[*h].name);
    }

    std::string seatedLine(size_t h) const { return "status В эфире у " + hosts_[h].name; }

    void join(size_t h) {
        if (guestCall_) leave();
        note("the guest joins " + hosts_[h].name);
        const size_t seated = logCount(guest_.home, seatedLine(h));
        guest_.tell("join " + hosts_[h].link);
        guestCall_ = h;
        if (!waitMore(guest_, seatedLine(h), seated, 30s)) note("the guest was not seated at " + hosts_[h].name);
        sampleSeats("joined during the take");
    }

    void leave() {
        note("the guest leaves" + (guestCall_ ? " " + hosts_[*guestCall_].name : std::string()));
        const size_t before = logCount(guest_.home, "driver: role none");
        guest_.tell("leave");
        leftCall(guestLeft_, guestCall_);
        waitMore(guest_, "driver: role none", before, 20s);
    }

    // A guest program's user quits it: what it records ends, by its own doing.
    void quit(Program& guest, std::vector<WallClock::time_point>& endedByUser, const std::string& who) {
        note("quit " + who);
        endedByUser.push_back(WallClock::now());
        guest.process.terminate();
        if (!ends(guest, 90000)) {
            failures_.push_back("seed=" + std::to_string(seed_) + " step=" + std::to_string(step_) + ": " + who +
                                " did not end on a termination signal");
            guest.process.kill();
            guest.process.waitForFinished(5000);
        }
    }

    void quitGuest() {
        quit(guest_, guestEnds_, "the guest");
        guestRunning_ = false;
        leftCall(guestLeft_, guestCall_);
    }

    void crashGuest() {
        note("crash the guest");
        guestEnds_.push_back(WallClock::now());
        guestCrashes_.push_back(WallClock::now());
        kill(guest_, "the guest");
        guestRunning_ = false;
        leftCall(guestLeft_, guestCall_);
    }

    // The guest's user presses stop: whatever it records ends here, and that is the guest's doing.
    void guestStops(const std::string& why) {
        note(why);
        guestEnds_.push_back(WallClock::now());
        guest_.tell("stop");
    }

    // A take starts on `h` with the guest seated there; whether the guest reported recording.
    bool guestFollows(size_t h) {
        const size_t before = logCount(guest_.home, "driver: recording on");
        take(h, true);
        if (waitMore(guest_, "driver: recording on", before, 30s)) return true;
        note("the guest did not record " + hosts_[h].name + "'s take");
        return false;
    }

    // Long enough past another's stop that a recording it cut short shows in the files' times.
    void outlast() {
        const int ms = uniform(kCutShortMs + 3000, kCutShortMs + 8000);
        note("pause " + std::to_string(ms) + " ms");
        QThread::msleep(ms);
    }

    void pause(int low, int high) { QThread::msleep(uniform(low, high)); }

    // More takes than a guest keeps of anything in one call, short, over a slow uplink: each
    // take's files and its word that all are offered queue behind the last take's. At times the
    // uplink is slower still and the first take the shortest, and the takes go on (at 30000 B/s
    // past the burst's own) until its files are at the host: a key check then waits longer than
    // a take lasts, so that one is out from the first take's stop on while its few bytes get
    // through, and its word waits behind every later take's.
    void burst(size_t h) {
        const int takes = uniform(10, 14);
        const bool hard = std::bernoulli_distribution(0.5)(burstRng_);
        const int64_t rate = hard ? 20'000 : 30'000;
        note("a burst of " + std::to_string(takes) + " short takes on " + hosts_[h].name + " over a " +
             std::to_string(rate) + " B/s uplink" +
             (hard ? ", the first one shortest, on until its files are there" : ""));
        storyBegins("the burst", h, true);
        hosts_[h].proxy->setUpBytesPerSecond(rate);
        const std::map<std::string, std::vector<size_t>> before = guestTakes(guest_);
        std::optional<std::string> first;
        const auto firstThere = [&] { return !first || takeArrived(guest_, h, *first); };
        constexpr int kMostTakes = 24;
        for (int t = 0; (t < takes || (hard && t < kMostTakes && !firstThere())) && hostRunning_[h] && guestCall_ == h;
             ++t) {
            if (hard && t == takes) hosts_[h].proxy->setUpBytesPerSecond(30'000);
            guestFollows(h);
            if (hard && t == 0)
                pause(0, 200);
            else
                pause(200, 1500);
            take(h, false);
            if (hard && t == 0)
                for (const auto& [folder, owners] : guestTakes(guest_))
                    if (!before.contains(folder)) first = folder;
            pause(0, 300);
        }
        if (hard) hosts_[h].proxy->setUpBytesPerSecond(30'000);
    }

    // The guest leaves during the take (it records on) and comes back after the stop: the host
    // tells it the take is over once it proves it holds the take's key.
    void leaveDuringTake(size_t h) {
        note("the guest leaves during " + hosts_[h].name + "'s take and comes back after its stop");
        storyBegins("the leave during a take", h, true);
        guestFollows(h);
        pause(1000, 3000);
        leave();
        pause(500, 3000);
        take(h, false);
        pause(500, 3000);
        join(h);
    }

    // The guest records `h`'s take and meets `other` meanwhile. Either `other` starts and stops a
    // take of its own the guest can't follow; or the guest ends `h`'s take itself, records one
    // of `other`'s, and goes back to `h`, which stopped meanwhile and repeats its stop.
    void secondHost(size_t h, size_t other) {
        const bool back = chance(0.5);
        note("a second host, " + hosts_[other].name + ", while the guest records " + hosts_[h].name + "'s take" +
             (back ? " (the guest ends it, records the second's, and goes back)" : ""));
        storyBegins("the second host", h, true);
        guestFollows(h);
        pause(1000, 3000);
        if (!back) {
            join(other);
            take(other, true);
            pause(1000, 4000);
            take(other, false);
            outlast();
            join(h);
            pause(500, 2000);
            take(h, false);
            return;
        }
        leave();
        guestStops("the guest stops " + hosts_[h].name + "'s take itself, outside the call");
        pause(1000, 3000);
        join(other);
        guestFollows(other);
        take(h, false);
        pause(500, 2000);
        join(h);
        outlast();
        take(other, false);
    }

    // The link goes between a stop and the next start, before the stopped take's files are
    // through: back on a new link the guest still records the new take until its own stop.
    void blipBetweenTakes(size_t h) {
        note("a link cut between " + hosts_[h].name + "'s stop and its next start");
        storyBegins("the cut between takes", h, false);
        hosts_[h].proxy->setUpBytesPerSecond(30'000);
        take(h, false);
        guestFollows(h);
        const size_t seated = logCount(guest_.home, seatedLine(h));
        cutLinks(h);
        if (!waitMore(guest_, seatedLine(h), seated, 60s)) note("the guest was not seated again");
        outlast();
        take(h, false);
    }

    // The stop never reaches the guest (a stalled link) and the host restarts: the guest, joining
    // the new call, hears from the host that the take is over once it proves its key.
    void restartSwallowsStop(size_t h) {
        note(hosts_[h].name + "'s restart swallows its stop");
        storyBegins("the restart that swallows a stop", h, false);
        stallLinks(h);
        take(h, false);
        crashHost(h);
        startHost(h);
        join(h);
    }

    // Whether this step is the story of a host that gives no key: drawn apart, once a run, so
    // that the seeds that never draw it take the steps they took before it was there.
    bool keylessNow() {
        if (keylessDrawn_) return false;
        keylessDrawn_ = std::bernoulli_distribution(0.03)(keylessRng_);
        return keylessDrawn_;
    }

    // A host whose folder holds as many owed takes as its ledger keeps gives no key: a take
    // there goes to it in the call it was recorded in, and nothing owes it later. The host comes
    // back so and stays so for the rest of the run. The guest records a take there whose files
    // come over the live link (at times slowly, with a cut on the way); at times it then leaves
    // during a take and comes back after its stop, a take nobody can tell it is over.
    void keylessHost() {
        const size_t h = std::uniform_int_distribution<size_t>(0, hosts_.size() - 1)(keylessRng_);
        const bool cut = std::bernoulli_distribution(0.5)(keylessRng_);
        const bool leaves = std::bernoulli_distribution(0.5)(keylessRng_);
        Host& host = hosts_[h];
        note(host.name + " comes back with " + std::to_string(UploadLedger::kMaxDebts) +
             " takes owed in its folder and gives no key" + (cut ? "; a cut while the take's files come" : "") +
             (leaves ? "; the guest then leaves during a take" : ""));
        if (hostRunning_[h]) quitHost(h);
        const std::filesystem::path root = host.program->recordingsRoot();
        const auto filling = std::chrono::steady_clock::now();
        keyedBefore_[h] = foldersIn(root);
        fillWithOwedTakes(root, UploadLedger::kMaxDebts);
        const auto starting = std::chrono::steady_clock::now();
        startHost(h);
        note(host.name + "'s folder filled in " + milliseconds(starting - filling) + ", its invitation written " +
             milliseconds(std::chrono::steady_clock::now() - starting) + " after its start");
        if (host.link.empty()) return;
        if (guestRunning_)
            join(h);
        else
            startGuest(h);
        host.proxy->setUpBytesPerSecond(cut ? 50'000 : 0);
        // A host still reading its records back at its start may give a key yet: the record of
        // that take, written once they are read, tells when they are, and the next take has none.
        const std::string keyless = "record this take without a key";
        std::optional<std::string> folder;
        for (int attempt = 0; attempt < 2 && !folder; ++attempt) {
            const std::set<std::string> before = foldersIn(root);
            const size_t refused = logCount(host.program->home, keyless);
            if (!guestFollows(h)) {
                take(h, false);
                return;
            }
            std::optional<std::string> started;
            for (const std::string& name : foldersIn(root))
                if (!before.contains(name)) started = name;
            pause(2000, 4000);
            const size_t finished = logCount(guest_.home, "driver: recording off");
            take(h, false);
            // Its files are whole, and offered, once the guest's recording is over.
            if (!waitMore(guest_, "driver: recording off", finished, 60s))
                note("the guest did not finish its recording of the take");
            // One of the two comes: the host's word that it gave no key, or the record of the
            // key it gave, once it has read its records back.
            const auto refusedNow = [&] { return logCount(host.program->home, keyless) > refused; };
            const auto recorded = [&] {
                return started && std::filesystem::exists(root / *started / upload::kResumeFileName);
            };
            waitUntil([&] { return refusedNow() || recorded(); }, 120s);
            if (refusedNow())
                folder = started;
            else if (attempt > 0)
                fail(host.name + ", its folder holding " + std::to_string(UploadLedger::kMaxDebts) +
                     " owed takes, gave the guest a key after it read them back");
            else
                note(host.name + " gave a key while it read its records back");
        }
        if (!folder) return;
        if (cut) {
            // While the take's files come: a part of one is at the host.
            const auto coming = [&] {
                std::error_code ec;
                for (auto it = std::filesystem::directory_iterator(root / *folder, ec);
                     !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
                    const std::string name = it->path().filename().string();
                    if (name.starts_with("guest_") && name.ends_with(".part") && it->file_size(ec) > 0) return true;
                }
                return false;
            };
            waitUntil([&] { return coming() || takeArrived(guest_, h, *folder); }, 60s);
            note("cut the links to " + host.name +
                 (takeArrived(guest_, h, *folder) ? " (the take's files are there already)"
                                                  : " while the take's files come"));
            linkFaults_[h].push_back(WallClock::now());
            host.proxy->cut();
        }
        const bool there = waitWhileMoving(h, [&] { return takeArrived(guest_, h, *folder); });
        host.proxy->setUpBytesPerSecond(0);
        note(std::string("the take's files ") + (there ? "arrived" : "did not arrive") + " in its call");
        // Nothing ended the call: the live link is the one way they go, and it went.
        if (!there && guestRunning_ && guestCall_ == h && hostRunning_[h])
            fail(host.name + " gave no key for " + *folder + ", and the guest's files of it did not arrive " +
                 "while the guest's call with it lasted");
        if (leaves) leaveDuringTake(h);
    }

    // Whether this step is one of the stories of a guest that comes to a running take, and
    // which: drawn apart, every step, so that the seeds that never draw one take the steps
    // they took before these were there.
    bool laterStory() {
        const bool now = std::bernoulli_distribution(0.06)(laterRng_);
        const bool lateJoin = std::bernoulli_distribution(0.5)(laterRng_);
        const bool stall = std::bernoulli_distribution(0.5)(laterRng_);
        const size_t h = std::uniform_int_distribution<size_t>(0, hosts_.size() - 1)(laterRng_);
        if (!now || !guestRunning_ || !hostRunning_[h] || hosts_[h].link.empty()) return false;
        if (lateJoin)
            joinDuringTake(h);
        else
            startLostInBlip(h, stall);
        return true;
    }

    // The guest's user ends whatever it records, and it finishes: the guest is free for a take.
    void freeTheGuest(const std::string& why) {
        if (!guestNow(guest_).recording) return;
        const size_t finished = logCount(guest_.home, "driver: recording off");
        guestStops("the guest ends what it records, " + why);
        if (!waitMore(guest_, "driver: recording off", finished, 60s)) note("the guest did not finish its recording");
    }

    // The guest joins while the host records: it is told of the running take as a start would
    // tell it, and records the rest of it.
    void joinDuringTake(size_t h) {
        note("the guest joins " + hosts_[h].name + " during its take");
        if (guestCall_ == h) leave();
        // A take of its own that the guest never was in: not one it left.
        if (hosts_[h].taking) take(h, false);
        take(h, true);
        freeTheGuest("before it joins");
        pause(2000, 5000);
        join(h);
        storyBegins("the join during a take", h, false);
        pause(4000, 8000);
        take(h, false);
    }

    // The link goes just as a take's start goes out: cut while the start leaves, or stalled
    // before it, until either end finds it silent. The guest is back while the take still
    // runs, and records the rest of it.
    void startLostInBlip(size_t h, bool stall) {
        note(std::string("a start lost in a blip at ") + hosts_[h].name + (stall ? " (a stall)" : " (a cut)"));
        if (guestCall_ != h) join(h);
        if (hosts_[h].taking) take(h, false);
        freeTheGuest("before the start");
        storyBegins("the start lost in a blip", h, true);
        const size_t seated = logCount(guest_.home, seatedLine(h));
        if (stall) stallLinks(h);
        take(h, true, [&] {
            if (!stall) cutLinks(h);
        });
        if (waitMore(guest_, seatedLine(h), seated, 90s)) {
            sampleSeats("back during the take");
            pause(3000, 6000);
        } else {
            note("the guest was not back during the take");
        }
        take(h, false);
    }

    // ---- the second guest of the same name --------------------------------------------------------

    void startCompanion(size_t h) {
        note("a second guest named " + kGuestName + " joins " + hosts_[h].name);
        const size_t seated = logCount(companion_.home, seatedLine(h));
        companion_.start(program_, {"--join", QString::fromStdString(hosts_[h].link)});
        companionRunning_ = companion_.process.waitForStarted();
        companionStarted_ = true;
        companionCall_ = h;
        if (companionRunning_ && !waitMore(companion_, seatedLine(h), seated, 30s))
            note("the second guest was not seated at " + hosts_[h].name);
    }

    void quitCompanion() {
        quit(companion_, companionEnds_, "the second guest");
        companionRunning_ = false;
        leftCall(companionLeft_, companionCall_);
    }

    // ---- the steps ------------------------------------------------------------------------------

    void oneStep() {
        std::vector<std::pair<double, std::function<void()>>> choices;
        const auto add = [&](double weight, std::function<void()> action) {
            choices.emplace_back(weight, std::move(action));
        };
        for (size_t h = 0; h < hosts_.size(); ++h) {
            Host& host = hosts_[h];
            // Mostly the guest's own host and its links: what happens elsewhere can't lose the
            // guest's files of this moment.
            const double mine = guestCall_ == h ? 1.0 : 0.25;
            if (hostRunning_[h]) {
                if (!host.taking) add(10 * mine, [this, h] { take(h, true); });
                if (host.taking) add(4 * mine, [this, h] { take(h, false); });
                add(0.5, [this, h] { quitHost(h); });
                add(0.5, [this, h] { crashHost(h); });
                if (guestRunning_ && guestCall_ != h && !host.link.empty())
                    add(guestCall_ ? 0.8 : 3.0, [this, h] { join(h); });
            } else {
                add(4, [this, h] {
                    startHost(h);
                    // A guest whose host came back under a new code joins it again, as its
                    // user would with the new link.
                    if (guestRunning_ && guestCall_ == h && chance(0.7)) join(h);
                });
            }
            // The stories: each needs the guest seated here, the take as it says.
            if (guestRunning_ && guestCall_ == h && hostRunning_[h] && !host.link.empty()) {
                if (!host.taking) {
                    add(1.0, [this, h] { burst(h); });
                    add(0.8, [this, h] { leaveDuringTake(h); });
                    const size_t other = 1 - h;
                    if (hostRunning_[other] && !hosts_[other].taking && !hosts_[other].link.empty())
                        add(0.8, [this, h, other] { secondHost(h, other); });
                } else {
                    add(0.8, [this, h] { blipBetweenTakes(h); });
                    add(0.6, [this, h] { restartSwallowsStop(h); });
                }
            }
            if (!companionRunning_ && hostRunning_[h] && !host.link.empty()) add(0.4, [this, h] { startCompanion(h); });
            const double links = guestCall_ == h ? 1.0 : 0.3;
            add(1.2 * links, [this, h] { cutLinks(h); });
            add(0.8 * links, [this, h] { stallLinks(h); });
            add(1.2 * links, [this, h] {
                constexpr std::array<int64_t, 4> rates{0, 400'000, 100'000, 30'000};
                const int64_t rate = rates[size_t(uniform(0, int(rates.size()) - 1))];
                note("uplink to " + hosts_[h].name + " at " + (rate ? std::to_string(rate) + " B/s" : "full speed"));
                hosts_[h].proxy->setUpBytesPerSecond(rate);
            });
        }
        if (guestRunning_) {
            if (guestCall_ && hosts_[*guestCall_].taking)
                add(1.5, [this] { guestStops("the guest stops the take itself"); });
            if (guestCall_) add(1.2, [this] { leave(); });
            add(0.8, [this] { quitGuest(); });
            add(0.8, [this] { crashGuest(); });
        } else {
            add(4, [this] {
                std::vector<size_t> up;
                for (size_t h = 0; h < hosts_.size(); ++h)
                    if (hostRunning_[h]) up.push_back(h);
                std::optional<size_t> h;
                if (!up.empty() && chance(0.85)) h = up[size_t(uniform(0, int(up.size()) - 1))];
                startGuest(h);
            });
        }
        if (companionRunning_) add(0.4, [this] { quitCompanion(); });
        add(2, [this] {
            const int ms = uniform(1000, 6000);
            note("pause " + std::to_string(ms) + " ms");
            QThread::msleep(ms);
        });
        double total = 0;
        for (const auto& [weight, action] : choices) total += weight;
        double at = std::uniform_real_distribution<double>(0, total)(rng_);
        for (const auto& [weight, action] : choices) {
            if (at < weight) {
                action();
                return;
            }
            at -= weight;
        }
        choices.back().second();
    }

    // ---- the end --------------------------------------------------------------------------------

    // What `guest` recorded for `h`'s take into `folder` has arrived there, byte for byte.
    bool takeArrived(const Program& guest, size_t h, const std::string& folder) const {
        for (const std::filesystem::path& file : takeFiles(guest.recordingsRoot() / folder))
            if (!arrivedCopy(h, folder, file)) return false;
        return true;
    }

    // What the guest recorded for `h`'s takes has all arrived there, byte for byte, but for
    // takes without a key whose call ended: nothing sends those any more.
    bool allArrived(size_t h) const {
        for (const auto& [folder, owners] : guestTakes(guest_))
            if (std::find(owners.begin(), owners.end(), h) != owners.end() && !takeArrived(guest_, h, folder) &&
                !goneWithItsCall(guestLeft_, h, folder))
                return false;
        return true;
    }

    // Until `done`, or nothing moved for a while at `h`; whether done.
    bool waitWhileMoving(size_t h, const std::function<bool()>& done) const {
        std::string last = progress(h);
        auto quietSince = std::chrono::steady_clock::now();
        waitUntil(
            [&] {
                if (done()) return true;
                std::string now = progress(h);
                if (now != last) {
                    last = std::move(now);
                    quietSince = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - quietSince > 40s;
            },
            300s);
        return done();
    }

    // Whatever moves: the host's guest files and the guest's list of what it owes.
    std::string progress(size_t h) const {
        std::string seen = readFile(guest_.recordingsRoot() / ".guest-owed-uploads.json");
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(hosts_[h].program->recordingsRoot(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename().string().starts_with("guest_"))
                seen += it->path().string() + std::to_string(it->file_size(ec));
        return seen;
    }

    // Every link whole and fast, every program up, no take running; the guest visits each host
    // and stays while its files move; then the guest ends, and the hosts.
    void settle() {
        note("settle: every link whole, every program up");
        for (size_t h = 0; h < hosts_.size(); ++h) {
            hosts_[h].proxy->setUpBytesPerSecond(0);
            if (!hostRunning_[h]) startHost(h);
            if (hosts_[h].taking) take(h, false);
        }
        if (companionRunning_) quitCompanion();
        if (!guestRunning_) startGuest(std::nullopt);
        guestStops("settle: the guest ends whatever it records");
        for (size_t h = 0; h < hosts_.size(); ++h) {
            join(h);
            // One take at every visit, so that every run, however short, checks one at each host.
            if (guestFollows(h)) pause(2000, 4000);
            take(h, false);
            // What is still owed then is checked as owed.
            const bool all = waitWhileMoving(h, [&] { return allArrived(h); });
            // The calls that ended from here on ended after the guest's files had their time.
            settled_[h] = WallClock::now();
            note(std::string("settle at ") + hosts_[h].name + (all ? ": all arrived" : ": not all arrived"));
        }
    }

    void endAll() {
        note("end the guest, then the hosts");
        if (guestRunning_) quitGuest();
        for (size_t h = 0; h < hosts_.size(); ++h)
            if (hostRunning_[h]) quitHost(h);
    }

    // `guest`'s folders recorded under a host's folder name, with the hosts that have a take so named.
    std::map<std::string, std::vector<size_t>> guestTakes(const Program& guest) const {
        std::map<std::string, std::vector<size_t>> takes;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(guest.recordingsRoot(), ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!it->is_directory() || name.starts_with(".")) continue;
            for (size_t h = 0; h < hosts_.size(); ++h)
                if (std::filesystem::is_directory(hosts_[h].program->recordingsRoot() / name)) takes[name].push_back(h);
        }
        return takes;
    }

    static std::vector<std::filesystem::path> takeFiles(const std::filesystem::path& folder) {
        std::vector<std::filesystem::path> files;
        for (const char* name : {"camera.mov", "microphone.wav"}) {
            std::error_code ec;
            if (std::filesystem::file_size(folder / name, ec) > 0 && !ec) files.push_back(folder / name);
        }
        return files;
    }

    // The name of the host's copy of a guest's `file` ("guest_<name>_camera.mov", or "-2" and so
    // on); none when no copy there has its bytes.
    std::optional<std::string> arrivedCopy(size_t h, const std::string& folder,
                                           const std::filesystem::path& file) const {
        std::error_code ec;
        const std::string suffix = "_" + file.filename().string();
        for (auto it = std::filesystem::directory_iterator(hosts_[h].program->recordingsRoot() / folder, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with("guest_" + kGuestName) && name.ends_with(suffix) && sameBytes(it->path(), file))
                return name;
        }
        return std::nullopt;
    }

    // When a recording of a take ended: its microphone track is written to its end at the stop
    // (a video track may still be encoding on a loaded machine).
    static std::optional<WallClock::time_point> recordingEnd(const std::filesystem::path& folder) {
        return lastWrite(folder / "microphone.wav");
    }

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

    // Whether a kill of `guest` ended its recording of `folder`: its files' last writes are its
    // recovery's, at its next start.
    static bool killedDuring(const Guest& guest, const std::string& folder, WallClock::time_point end) {
        const std::optional<WallClock::time_point> start = folderStart(folder);
        return std::any_of(guest.crashes.begin(), guest.crashes.end(),
                           [&](WallClock::time_point at) { return (!start || at + 1s >= *start) && at <= end; });
    }

    // How long `guest` recorded `folder`: from its log's "recording on" that followed its last
    // start into that folder to its microphone track's last write. None when a kill ended it.
    // The start is found by the folder it names: a take's files are still being finished when
    // the next take (another host's, say) starts, so the last "recording on" before the last
    // write may be the next take's.
    static std::optional<double> recordedSeconds(const Guest& guest, const std::vector<LogLine>& log,
                                                 const std::string& folder) {
        const std::optional<WallClock::time_point> end = recordingEnd(guest.program.recordingsRoot() / folder);
        if (!end || killedDuring(guest, folder, *end)) return std::nullopt;
        const std::string start = "startRecording folder=" + folder + " ";
        std::optional<WallClock::time_point> on;
        bool asked = false;  // the last start asked for names this folder
        for (const LogLine& line : log) {
            if (line.at > *end) break;
            if (line.text.rfind("startRecording folder=", 0) == 0) {
                asked = line.text.rfind(start, 0) == 0;
            } else if (asked && line.text == "driver: recording on") {
                on = line.at;
                asked = false;
            }
        }
        if (!on) return std::nullopt;
        return std::chrono::duration<double>(*end - *on).count();
    }

    static std::string secondsText(double s) {
        std::ostringstream text;
        text.precision(1);
        text << std::fixed << s << " s";
        return text.str();
    }

    // A guest's file that arrived at `h` is whole: every packet of the host's copy decodes to its
    // end, and it lasts about as long as the guest recorded (a little less: its start waits for
    // the encoders, more so on a loaded machine).
    void checkWhole(const Guest& guest, size_t h, const std::string& folder, const std::filesystem::path& file,
                    std::optional<double> recorded) {
        const std::optional<std::string> copy = arrivedCopy(h, folder, file);
        if (!copy) return;
        const WholeDecode decoded = decodeToTheEnd(hosts_[h].program->recordingsRoot() / folder / *copy);
        const std::string what = hosts_[h].name + "'s " + folder + "/" + *copy + " (" + guest.label + "'s file)";
        if (!decoded.error.empty()) {
            fail(what + " does not decode to its end: " + decoded.error);
            return;
        }
        if (!recorded) return;
        const double slack = 5 + 0.2 * *recorded;
        if (decoded.seconds < *recorded - slack || decoded.seconds > *recorded + 3)
            fail(what + " lasts " + secondsText(decoded.seconds) + ", and the guest recorded it for " +
                 secondsText(*recorded));
    }

    // The spans in which `guest`'s log shows it seated at `h`: from that status line to its next
    // one, or to its process's end.
    std::vector<std::pair<WallClock::time_point, WallClock::time_point>> seatedSpans(const std::vector<LogLine>& log,
                                                                                     size_t h) const {
        std::vector<std::pair<WallClock::time_point, WallClock::time_point>> spans;
        std::optional<WallClock::time_point> from;
        int64_t pid = 0;
        for (const LogLine& line : log) {
            if (line.pid != pid && from) {
                spans.emplace_back(*from, line.at);
                from.reset();
            }
            pid = line.pid;
            if (!line.text.starts_with("driver: role ")) continue;
            if (from) spans.emplace_back(*from, line.at);
            from.reset();
            if (line.text.ends_with(seatedLine(h))) from = line.at;
        }
        if (from) spans.emplace_back(*from, WallClock::time_point::max());
        return spans;
    }

    // Only the host that started a take ends it, and it does: a guest seated there at its stop
    // hears the stop; one away then hears it when it is back with the take's key (a host that
    // gave no key cannot tell it). A recording that ran on well past either, over a seat that
    // lasted with no cut or stall of its link, missed a stop its host owed it.
    void checkOverrun(const Guest& guest, const std::vector<LogLine>& log, const std::string& folder,
                      const std::vector<size_t>& owners) {
        const std::optional<WallClock::time_point> guestEnd = recordingEnd(guest.program.recordingsRoot() / folder);
        if (!guestEnd || killedDuring(guest, folder, *guestEnd)) return;
        std::string why;
        for (size_t h : owners) {
            const std::optional<WallClock::time_point> end = recordingEnd(hosts_[h].program->recordingsRoot() / folder);
            // Either host of that name will do.
            if (!end || *guestEnd <= *end + kOverrun) return;
            for (const auto& [from, to] : seatedSpans(log, h)) {
                if (to <= *end) continue;
                const WallClock::time_point at = std::max(from, *end);
                // The log has whole seconds.
                if (*guestEnd <= at + kOverrun + 1s) continue;
                if (from > *end && keyless(h, folder)) continue;
                if (to < std::min(at + kWholeSeat, *guestEnd)) continue;
                const auto& faults = linkFaults_[h];
                if (std::any_of(faults.begin(), faults.end(),
                                [&](WallClock::time_point t) { return t + 1s >= from && t <= at + kWholeSeat; }))
                    continue;
                why += (why.empty() ? "" : "; ") + seconds(*guestEnd - at) + " after " + hosts_[h].name +
                       (from > *end ? " had it seated again, back after the take's stop"
                                    : " stopped it with the guest seated there");
                break;
            }
        }
        if (!why.empty())
            fail(guest.label + "'s recording of " + folder + " ended " + why +
                 ": a stop its host owed it did not reach it, or it did not obey");
    }

    // Whether `h` gave no key for its take into `folder`: it held as many owed takes as it keeps.
    bool keyless(size_t h, const std::string& folder) const {
        return keyedBefore_[h] && !keyedBefore_[h]->contains(folder);
    }

    // Whether `h`'s take into `folder` has no key and a guest's call with `h` (ended at the
    // times in `left`) ended since it began, before the final visit there was over: the call
    // it was recorded in is the only one that sends its files.
    bool goneWithItsCall(const std::array<std::vector<WallClock::time_point>, 2>& left, size_t h,
                         const std::string& folder) const {
        if (!keyless(h, folder)) return false;
        const std::optional<WallClock::time_point> start = folderStart(folder);
        // The folder's name has the second the take began: a call that ended before it ended
        // before the take.
        return std::any_of(left[h].begin(), left[h].end(), [&](WallClock::time_point at) {
            return (!start || at >= *start) && (!settled_[h] || at <= *settled_[h]);
        });
    }

    enum class Fate { arrived, owed, unsent, lost };

    // What became of a guest's `file` of `folder` at host `h`: there byte for byte; or still
    // owed (the guest's list holds it, under `key`, and the host's record of the take names that
    // key, or the guest, as not arrived); or, of a take without a key, not sent since its call
    // ended (nothing owes it: neither the guest's list nor the host's record names a key of
    // it); else lost, and `why`.
    Fate fate(const Guest& guest, size_t h, const std::string& folder, const std::filesystem::path& file,
              const std::optional<std::string>& key, std::string& why) const {
        if (arrivedCopy(h, folder, file)) return Fate::arrived;
        const json record = readJson(hosts_[h].program->recordingsRoot() / folder / ".guest-uploads.json");
        std::vector<const json*> keys;
        objectsWith(record, "state", keys);
        std::string states;
        bool missing = false;
        for (const json* entry : keys) {
            const std::string state = entry->at("state").get<std::string>();
            const bool ours = key && !key->empty() && entry->contains("key") && entry->at("key").is_string()
                                  ? entry->at("key").get<std::string>() == *key
                                  : entry->value("guest", std::string()).starts_with(kGuestName);
            if (!ours) continue;
            states += (states.empty() ? "" : ",") + state;
            missing = missing || state != "arrived";
        }
        if (key && missing) return Fate::owed;
        if (!key && states.empty() && goneWithItsCall(guest.left, h, folder)) return Fate::unsent;
        why = std::string(key ? "still owed by the guest" : "not owed by the guest") + ", " + hosts_[h].name +
              "'s record of the take " + (states.empty() ? "names no key of the guest" : "says " + states);
        if (keyless(h, folder))
            why += ", " + hosts_[h].name + " gave no key for it" +
                   (goneWithItsCall(guest.left, h, folder) ? "" : " and the guest's call it was recorded in lasted");
        return Fate::lost;
    }

    // What the check counts, per host.
    struct Counts {
        std::array<size_t, 2> takes{}, arrived{}, owed{}, unsent{};
    };

    void fail(const std::string& what) {
        failures_.push_back("seed=" + std::to_string(seed_) + " steps=" + std::to_string(steps_) + ": " + what);
    }

    // Every file of `guest`'s takes arrived or is still owed, and no take of it was cut short by
    // somebody else.
    void checkGuest(const Guest& guest, Counts& counts) {
        const json owed = readJson(guest.program.recordingsRoot() / ".guest-owed-uploads.json");
        std::vector<const json*> owedFiles;
        objectsWith(owed, "path", owedFiles);
        // The take entries of the guest's list, by a file path they hold: their key.
        const auto owedKey = [&](const std::filesystem::path& file) -> std::optional<std::string> {
            std::vector<const json*> takes;
            objectsWith(owed, "key", takes);
            for (const json* take : takes) {
                std::vector<const json*> paths;
                objectsWith(*take, "path", paths);
                for (const json* entry : paths)
                    if (entry->at("path").get<std::string>() == file.string())
                        return take->at("key").get<std::string>();
            }
            for (const json* entry : owedFiles)
                if (entry->at("path").get<std::string>() == file.string()) return std::string();
            return std::nullopt;
        };
        const std::map<std::string, std::vector<size_t>> takes = guestTakes(guest.program);
        const std::vector<LogLine> log = logLines(guest.program);
        for (const auto& [folder, owners] : takes) {
            // A recording that wrote nothing is no file at all: never left as an empty one.
            for (const char* name : {"camera.mov", "microphone.wav"}) {
                std::error_code ec;
                const std::filesystem::path file = guest.program.recordingsRoot() / folder / name;
                if (std::filesystem::exists(file, ec) && std::filesystem::file_size(file, ec) == 0 && !ec)
                    fail(guest.label + "'s " + folder + "/" + name + " is empty");
            }
            const std::vector<std::filesystem::path> files = takeFiles(guest.program.recordingsRoot() / folder);
            if (files.empty()) continue;
            for (size_t h : owners) ++counts.takes[h];
            const std::optional<double> recorded = recordedSeconds(guest, log, folder);
            checkOverrun(guest, log, folder, owners);
            for (const std::filesystem::path& file : files) {
                // Two hosts may name a take alike (started in the same second): either will do.
                const std::optional<std::string> key = owedKey(file);
                std::string lost;
                Fate best = Fate::lost;
                size_t where = owners.front();
                for (size_t h : owners) {
                    std::string why;
                    const Fate here = fate(guest, h, folder, file, key, why);
                    if (here < best) {
                        best = here;
                        where = h;
                    }
                    lost += (lost.empty() ? "" : "; ") + why;
                }
                if (best == Fate::arrived) {
                    ++counts.arrived[where];
                    checkWhole(guest, where, folder, file, recorded);
                } else if (best == Fate::owed) {
                    ++counts.owed[where];
                    // The final visit at that host was over whole links, with time for every file.
                    if (guest.visitedLast)
                        fail(guest.label + "'s " + folder + "/" + file.filename().string() + " is still owed to " +
                             hosts_[where].name + " after the final visit there");
                } else if (best == Fate::unsent)
                    ++counts.unsent[where];
                else
                    fail(guest.label + "'s " + folder + "/" + file.filename().string() + " (" +
                         std::to_string(std::filesystem::file_size(file)) + " bytes) is lost: " + lost);
            }
            const std::optional<WallClock::time_point> guestEnd = recordingEnd(guest.program.recordingsRoot() / folder);
            // A take ends at its host's stop, or when this guest's user ends it: one that ended
            // well before its host's own recording, with no such reason, was ended by another's stop.
            std::string shortBy;
            for (size_t h : owners) {
                const std::optional<WallClock::time_point> end =
                    recordingEnd(hosts_[h].program->recordingsRoot() / folder);
                if (!guestEnd || !end || *guestEnd + std::chrono::milliseconds(kCutShortMs) >= *end) {
                    shortBy.clear();
                    break;
                }
                shortBy +=
                    (shortBy.empty() ? "" : ", ") + seconds(*end - *guestEnd) + " before " + hosts_[h].name + "'s own";
            }
            if (shortBy.empty()) continue;
            const std::optional<WallClock::time_point> start = folderStart(folder);
            const bool ownDoing = std::any_of(guest.ends.begin(), guest.ends.end(), [&](WallClock::time_point at) {
                return (!start || at + 2s >= *start) && at <= *guestEnd + 2s;
            });
            if (!ownDoing)
                fail(guest.label + "'s recording of " + folder + " ended " + shortBy +
                     ", and its user did not end it: another take's or another host's stop did");
        }
        // Every folder the guest recorded is a host's take: it never records on its own here.
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(guest.program.recordingsRoot(), ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (it->is_directory() && !name.starts_with(".") && !takes.contains(name) && !takeFiles(it->path()).empty())
                fail(guest.label + " recorded " + name + ", a take no host has");
        }
    }

    // Whether every file `guest` recorded for `folder` is at `h` under one of `copies`.
    bool allCopied(const Program& guest, size_t h, const std::string& folder,
                   const std::set<std::string>& copies) const {
        const std::vector<std::filesystem::path> files = takeFiles(guest.recordingsRoot() / folder);
        return !files.empty() && std::all_of(files.begin(), files.end(), [&](const std::filesystem::path& file) {
            const std::optional<std::string> copy = arrivedCopy(h, folder, file);
            return copy && copies.contains(*copy);
        });
    }

    // Every host take the guest was seated for, recording no other, has its recording, or its
    // host's record says truthfully that it recorded nothing: what the guest said there is in
    // a file.
    void checkExpected() {
        for (const auto& [take, why] : expected_) {
            const auto& [h, folder] = take;
            if (!takeFiles(guest_.recordingsRoot() / folder).empty()) continue;
            // A host that gives no key keeps no record of a guest either: one that declined its
            // take while busy with another, free later on the same seat, has nobody to say so to.
            if (keyless(h, folder) && busy_.contains(take)) {
                note("the guest recorded nothing of " + hosts_[h].name + "'s take " + folder +
                     ", without a key, which it declined while busy with another");
                continue;
            }
            const json record = readJson(hosts_[h].program->recordingsRoot() / folder / ".guest-uploads.json");
            std::string states;
            bool nothing = false;
            if (record.is_object() && record.contains("keys") && record["keys"].is_array())
                for (const json& key : record["keys"]) {
                    if (!key.is_object() || !key.value("guest", std::string()).starts_with(kGuestName)) continue;
                    const std::string state = key.value("state", std::string());
                    states += (states.empty() ? "" : ",") + state;
                    nothing = nothing || state == "nothingRecorded";
                }
            if (!nothing)
                fail("the guest was seated at " + hosts_[h].name + " in its take " + folder +
                     ", recording no other take (" + why + "), and has no recording of it; " + hosts_[h].name +
                     "'s record of it " + (states.empty() ? "names no key of the guest" : "says " + states) +
                     ", not that the guest recorded nothing");
        }
    }

    // The keys of the takes the second guest still owes: it makes no final visit.
    std::set<std::string> companionOwes() const {
        std::set<std::string> keys;
        if (!companionStarted_) return keys;
        const json owed = readJson(companion_.recordingsRoot() / ".guest-owed-uploads.json");
        std::vector<const json*> takes;
        objectsWith(owed, "key", takes);
        for (const json* take : takes) keys.insert(take->at("key").get<std::string>());
        return keys;
    }

    // A host's record of a take says a guest's files arrived exactly when they did, and after the
    // final visits over whole links it says of every take of the guest's that it arrived or that
    // the guest recorded nothing.
    void checkRecords(size_t h) {
        const std::set<std::string> companionKeys = companionOwes();
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(hosts_[h].program->recordingsRoot(), ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::string folder = it->path().filename().string();
            const json record = readJson(it->path() / ".guest-uploads.json");
            if (!record.is_object() || !record.contains("keys") || !record["keys"].is_array()) continue;
            const json uploads = record.value("uploads", json::array());
            for (const json& key : record["keys"]) {
                if (!key.is_object() || !key.value("guest", std::string()).starts_with(kGuestName)) continue;
                const std::string id = key.value("id", std::string());
                const std::string state = key.value("state", std::string());
                std::set<std::string> copies;
                bool unfinished = false;
                for (const json& upload : uploads)
                    if (upload.is_object() && upload.value("keyID", std::string()) == id) {
                        copies.insert(upload.value("target", std::string()));
                        unfinished = unfinished || !upload.value("finished", false);
                    }
                const std::string where = hosts_[h].name + "'s record of " + folder;
                if (state == "arrived" && (copies.empty() || unfinished))
                    fail(where + " says a guest's take arrived, but holds " +
                         (copies.empty() ? "no file of it" : "files of it not here") +
                         " (a take a guest recorded nothing for is named so, never as arrived)");
                if (state != "arrived" && !copies.empty() && !unfinished &&
                    (allCopied(guest_, h, folder, copies) ||
                     (companionStarted_ && allCopied(companion_, h, folder, copies))))
                    fail(where + " says " + state + " though the guest's files of it arrived byte for byte");
                else if (state != "arrived" && state != "nothingRecorded" &&
                         !companionKeys.contains(key.value("key", std::string())))
                    fail(where + " still says " + state + " of a guest's take after the final visits");
            }
        }
    }

    void check() {
        Counts counts;
        checkGuest({guest_, "the guest", guestEnds_, guestLeft_, guestCrashes_, true}, counts);
        if (companionStarted_)
            checkGuest({companion_, "the second guest", companionEnds_, companionLeft_, noCrashes_, false}, counts);
        checkExpected();
        std::string summary = "check:";
        for (size_t h = 0; h < hosts_.size(); ++h) {
            checkRecords(h);
            summary += " " + hosts_[h].name + " " + std::to_string(counts.takes[h]) + " takes of the guests, " +
                       std::to_string(counts.arrived[h]) + " files arrived, " + std::to_string(counts.owed[h]) +
                       " still owed, " + std::to_string(counts.unsent[h]) +
                       " without a key not sent (their call ended);";
            // The final visit records a take at every host over whole links: a run that shows
            // none checked nothing there.
            if (counts.takes[h] == 0) fail("the guest recorded no take for " + hosts_[h].name);
            if (counts.arrived[h] == 0) fail("no file of the guest arrived at " + hosts_[h].name);
        }
        summary += " " + std::to_string(expected_.size()) +
                   " takes the guest was seated for; stories: " + std::to_string(storiesTested_) +
                   " with the guest where they need it, " + std::to_string(storiesUntested_) + " without;";
        if (storiesUntested_ > storiesTested_)
            fail("most stories tested nothing: " + std::to_string(storiesUntested_) + " of " +
                 std::to_string(storiesTested_ + storiesUntested_) + " began without the guest where they need it");
        note(summary + " " + std::to_string(failures_.size()) + " failures");
    }

    const char* program_;
    const uint64_t seed_;
    const int steps_;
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
};

TEST(CallSoak, EveryFileAGuestRecordedForAHostArrivesOrIsStillOwed) {
    QEV_PROGRAM_ON_SERVICES(program, false);
    const uint64_t seed = envNumber("QEV_SOAK_SEED", 64);
    const int steps = int(envNumber("QEV_SOAK_STEPS", 36));
    Soak soak(program, seed, steps);
    std::vector<std::string> failures;
    // The programs' homes are kept for a soak that broke too.
    try {
        failures = soak.run();
    } catch (const std::exception& error) {
        failures.push_back(std::string("the soak itself threw: ") + error.what());
    }
    if (failures.empty()) return;
    if (const char* keep = std::getenv("QEV_SOAK_KEEP"); keep && *keep) soak.keep(keep);
    std::string all;
    for (const std::string& failure : failures) all += failure + "\n";
    ADD_FAILURE() << "replay: QEV_SOAK_SEED=" << seed << " QEV_SOAK_STEPS=" << steps << "\n"
                  << all << "--- steps:\n"
                  << soak.journal() << soak.logs();
}

}  // namespace
}  // namespace qev::test
