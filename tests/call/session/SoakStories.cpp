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
// ends.

#include "Soak.h"

#include "call/session/RecordingUpload.h"
#include "call/session/UploadLedger.h"

#include <algorithm>

namespace qev::test::soak {

// Once each, before the seeded steps, the stories the hosts' and the guests' stop, late-start and
// record logic serve, so that every run, CI's short one too, tells each: the guest back after
// a stop holding the take's key; busy with another host's take, through its stop and leaving
// before it; joining during a take; a take's start lost in a stall, as the first grant of the
// guest's seat and as a later one; the host restarting between a lost start and the guest's
// return; the guest crashing during a take and back during it; a take's start held on the
// way to the guest; two hosts' takes started in one second. A fixed story that begins
// without the guest where it needs it fails the run. The seeded steps that follow draw as they
// would without the list (the list draws its pauses apart).
void Soak::tellEveryStory() {
    const std::mt19937_64 seeded = rng_;
    rng_.seed(seed_ ^ 11);
    const std::vector<std::pair<std::string, std::function<void()>>> stories = {
        {"back after a stop holding the take's key",
         [this] {
             meetAt(0);
             leaveDuringTake(0);
         }},
        {"busy with another host's take through its stop",
         [this] {
             meetAt(0);
             secondHost(0, 1, false);
         }},
        {"busy with another host's take, leaving before its stop",
         [this] {
             meetAt(0);
             busyLeavesBeforeStop(0, 1);
         }},
        {"a join during a take",
         [this] {
             meetAt(0);
             joinDuringTake(1);
         }},
        {"a start lost as the seat's first grant",
         [this] {
             meetAt(1);
             lostStart(1, true);
         }},
        {"a start lost as a later grant",
         [this] {
             meetAt(0);
             lostStart(0, false);
         }},
        {"a host restart between a lost start and the return",
         [this] {
             meetAt(1);
             restartAfterLostStart(1);
         }},
        {"a crash during a take and the return during it",
         [this] {
             meetAt(0);
             crashDuringTake(0);
         }},
        {"a start held on the way",
         [this] {
             meetAt(1);
             heldStart(1);
         }},
        {"two hosts' takes of one second",
         [this] {
             meetAt(0);
             sameSecondTakes(0, 1);
         }},
    };
    for (const auto& [name, tell] : stories) {
        note("the fixed story: " + name);
        const int untested = storiesUntested_;
        tell();
        if (storiesUntested_ > untested) listUntested_.push_back(name);
        noticeEnds();
        pause(500, 1500);
    }
    rng_ = seeded;
}

// Where each fixed story begins: both hosts up and recording nothing, the guest up, in `h`'s
// call and recording nothing.
void Soak::meetAt(size_t h) {
    for (size_t x = 0; x < hosts_.size(); ++x) {
        hosts_[x].proxy->setUpBytesPerSecond(0);
        if (!hostRunning_[x]) startHost(x);
        if (hosts_[x].taking) take(x, false);
    }
    // Every host the story uses has finished its last take.
    for (size_t x = 0; x < hosts_.size(); ++x) finished(x);
    // What the guest still records of the story before ends by its host's stop, told or
    // repeated: it is given the time a missed stop takes to show before its user ends it.
    waitFor(
        "the guest to end what it records of the story before",
        [&] { return !guestRunning_ || !guestNow(guest_).recording; }, kOverrun + 5s);
    if (!guestRunning_)
        startGuest(h);
    else if (guestCall_ != h)
        join(h);
    freeTheGuest("before the story");
}

// Busy with `h`'s take, the guest joins `other`, which starts a take of its own: the guest
// declines it at once, so `other`'s record says it records nothing of it while the guest is
// still there; the guest goes back to `h` before `other` stops, so no stop says it for it.
void Soak::busyLeavesBeforeStop(size_t h, size_t other) {
    note("busy with " + hosts_[h].name + "'s take, the guest meets " + hosts_[other].name +
         "'s and leaves before its stop");
    storyBegins("the busy guest that leaves before the stop", h, true);
    guestFollows(h);
    pause(1000, 2000);
    join(other);
    const GuestNow now = guestNow(guest_);
    const bool busy = seatedAt(now, other) && now.recording;
    take(other, true);
    const std::optional<std::string> folder = hosts_[other].folder;
    if (busy && folder) {
        ++declinesChecked_;
        const std::filesystem::path record =
            hosts_[other].program->recordingsRoot() / *folder / upload::kResumeFileName;
        const auto declined = [&] {
            const std::vector<std::string> states = guestKeyStates(readJson(record));
            return std::find(states.begin(), states.end(), "nothingRecorded") != states.end();
        };
        if (!waitFor(hosts_[other].name + "'s record of the busy guest's decline", declined, 60s)) {
            std::string states;
            for (const std::string& state : guestKeyStates(readJson(record)))
                states += (states.empty() ? "" : ",") + state;
            fail("the guest, busy with " + hosts_[h].name + "'s take, was seated at " + hosts_[other].name +
                 " for its take " + *folder + ", and " + hosts_[other].name + "'s record of it " +
                 (states.empty() ? "names no key of the guest" : "says " + states) +
                 " while the guest stayed: a busy guest says at once that it records nothing of it");
        }
    } else {
        note("the guest is not seated at " + hosts_[other].name + " busy with another take; no decline to look at");
    }
    join(h);
    take(other, false);
    pause(1000, 2000);
    take(h, false);
}

// A take's start lost in a stall, as the first grant of the guest's seat (it joins just before)
// or as a later one (it records a take on that seat first): see `startLostInBlip`.
void Soak::lostStart(size_t h, bool firstGrant) {
    note(std::string("a start lost as ") + (firstGrant ? "the first grant of a seat" : "a later grant of a seat") +
         " at " + hosts_[h].name);
    if (firstGrant) {
        if (guestCall_) leave();
    } else {
        storyBegins("the take before a lost start", h, true);
        const size_t finished = logCount(guest_.home, "driver: recording off");
        if (guestFollows(h)) pause(1000, 2000);
        take(h, false);
        if (!waitMore(guest_, "driver: recording off", finished, 60s)) note("the guest did not finish its recording");
    }
    startLostInBlip(h, true);
}

// A take's start is lost in a stall and its host is killed and started again before the guest
// is back: the host reads the take's grant back from its record, and the guest, back in the
// new call, is known as the one it went to; the grant it never heard is one it recorded
// nothing of.
void Soak::restartAfterLostStart(size_t h) {
    note(hosts_[h].name + " restarts between a lost start and the guest's return");
    storyBegins("the restart between a lost start and the return", h, true);
    stallLinks(h);
    take(h, true);
    // The host writes its grant to the take's record a moment after the start goes out: killed
    // before that, it restarts knowing of no grant, and the story would test nothing.
    const auto granted = [&] {
        return hosts_[h].folder && !guestKeyStates(readJson(hosts_[h].program->recordingsRoot() / *hosts_[h].folder /
                                                            upload::kResumeFileName))
                                        .empty();
    };
    if (!waitFor(hosts_[h].name + "'s grant to the guest in its record", granted, 60s)) {
        ++storiesUntested_;
        note(hosts_[h].name + "'s record of its take names no grant to the guest; the story tests nothing");
    }
    pause(1000, 3000);
    crashHost(h);
    startHost(h);
    join(h);
}

// The guest is killed during `h`'s take and started again into the same call while the take
// runs: it records the rest of the take, beside what it recorded before.
void Soak::crashDuringTake(size_t h) {
    note("the guest crashes during " + hosts_[h].name + "'s take and is back during it");
    storyBegins("the crash during a take", h, true);
    if (!guestFollows(h)) {
        take(h, false);
        return;
    }
    const std::optional<std::string> folder = hosts_[h].folder;
    pause(2000, 4000);
    crashGuest();
    startGuest(h);
    if (folder && seatedAt(guestNow(guest_), h))
        crashReturns_.emplace(std::pair(h, *folder), WallClock::now());
    else
        note("the guest is not back at " + hosts_[h].name + " during its take; no return to check");
    sampleSeats("back during the take after its crash");
    // Long enough that a guest which recorded nothing of the rest shows it in its files' times.
    outlast();
    take(h, false);
}

// The route to `h` holds everything for some seconds just as a take starts: the start reaches
// the guest late, and the host places the guest's files at the second of its take the guest
// says it began (its record's `startsAt`), not at the take's start. On a link the guest joined
// just before, as one seated a moment before its link stalled: the host pings it as the hold
// begins, before the start goes, so the ping's answer, a round trip of the whole hold and most
// likely the link's first measure, always reaches the host before the guest's word that it
// began. The links heal before the host's next ping would take the held one's place. Half the
// hold taken from the second the host heard the word would place the files seconds early, more
// than the programs' own clocks allow for.
void Soak::heldStart(size_t h) {
    note("a take's start held on the way to the guest at " + hosts_[h].name);
    join(h);
    storyBegins("the held start", h, true);
    Program& host = *hosts_[h].program;
    const size_t before = logCount(guest_.home, "driver: recording on");
    const size_t hostBegan = logCount(host.home, "driver: began at ");
    const size_t guestBegan = logCount(guest_.home, "driver: began at ");
    hosts_[h].proxy->hold();
    const size_t pinged = logCount(host.home, "driver: pinged");
    tell(host, "ping");
    if (!waitMore(host, "driver: pinged", pinged, 30s)) note(hosts_[h].name + " did not say it pinged its links");
    const auto ping = std::chrono::steady_clock::now();
    // Inside the ping interval (5 s), and well past what a loaded machine puts between a take's
    // start and the guest's.
    const int ms = uniform(4000, 4500);
    take(h, true, [&] {
        std::this_thread::sleep_until(ping + std::chrono::milliseconds(ms));
        hosts_[h].proxy->release();
        note("held the links to " + hosts_[h].name + " " + milliseconds(std::chrono::steady_clock::now() - ping) +
             " from the ping");
    });
    const std::optional<std::string> folder = hosts_[h].folder;
    const bool followed = waitMore(guest_, "driver: recording on", before, 30s) && folder;
    if (!followed) note("the guest did not record " + hosts_[h].name + "'s held take");
    pause(3000, 5000);
    take(h, false);
    if (!followed) return;
    // Checked once the guest's files are in, before a restart of the host lets the record go.
    if (!waitWhileMoving(h, [&] { return takeArrived(guest_, h, *folder); })) {
        note("the guest's files of the held take did not arrive at " + hosts_[h].name);
        return;
    }
    heldStarts_.insert({h, *folder});
    const std::optional<int64_t> takeMs = beganAt(host, hostBegan), guestMs = beganAt(guest_, guestBegan);
    std::optional<double> precise;
    if (takeMs && guestMs) precise = double(*guestMs - *takeMs) / 1000;
    checkStartsAt(h, *folder, logLines(guest_), precise);
}

// Two hosts start takes in the same second, so that their folders share a name. The guest
// records `h`'s, joins `other` busy with it and is seated there at `other`'s stop, of a take of
// that same name: only the host whose start began its take ends it, so it records on until
// `h` stops, after it is back there.
void Soak::sameSecondTakes(size_t h, size_t other) {
    note("takes of one second at " + hosts_[h].name + " and " + hosts_[other].name + ", the guest at " +
         hosts_[other].name + " for its stop");
    storyBegins("the takes of one second", h, true);
    finished(other);
    // Past the guest's own last stop, which would otherwise count as what ended the take.
    if (!guestEnds_.empty()) std::this_thread::sleep_until(guestEnds_.back() + 3s);
    std::optional<std::string> folder;
    for (int attempt = 0; attempt < 5 && !folder; ++attempt) {
        // Just past a second's turn: both starts land in that second.
        const auto now = WallClock::now();
        const auto second = std::chrono::ceil<std::chrono::seconds>(now);
        std::this_thread::sleep_for(second - now + 150ms);
        const size_t guestOn = logCount(guest_.home, "driver: recording on");
        const size_t otherOn = logCount(hosts_[other].program->home, "driver: recording on");
        take(h, true, [&] {
            note("take starts on " + hosts_[other].name + " in the same second");
            tell(*hosts_[other].program, "start");
        });
        hosts_[other].taking = true;
        hosts_[other].folder.reset();
        if (!waitMore(*hosts_[other].program, "driver: recording on", otherOn, 90s))
            note(hosts_[other].name + " did not report it");
        // Its folder is the one named as `h`'s, made in the same second.
        if (hosts_[h].folder &&
            std::filesystem::is_directory(hosts_[other].program->recordingsRoot() / *hosts_[h].folder))
            hosts_[other].folder = hosts_[h].folder;
        const bool followed = waitMore(guest_, "driver: recording on", guestOn, 30s);
        if (followed && hosts_[h].folder && hosts_[other].folder == hosts_[h].folder) {
            folder = hosts_[h].folder;
            break;
        }
        note(followed ? "the two takes began in different seconds" : "the guest did not record the take");
        const size_t finishedBefore = logCount(guest_.home, "driver: recording off");
        take(other, false);
        take(h, false);
        if (followed && !waitMore(guest_, "driver: recording off", finishedBefore, 60s))
            note("the guest did not finish its recording");
        finished(h);
        finished(other);
    }
    if (!folder) {
        ++storiesUntested_;
        note("no two takes of one second with the guest recording one; the story tests nothing");
        return;
    }
    sameSecond_[*folder] = h;
    pause(1000, 2000);
    join(other);
    // Seated there as its host knows it: its record of the take names the guest (who declines
    // it, busy), so its stop goes to the guest too.
    const std::filesystem::path record = hosts_[other].program->recordingsRoot() / *folder / upload::kResumeFileName;
    const bool known = waitFor(
        hosts_[other].name + "'s record of its take naming the guest",
        [&] { return !guestKeyStates(readJson(record)).empty(); }, 60s);
    const GuestNow now = guestNow(guest_);
    if (!known || !seatedAt(now, other) || !now.recording) {
        ++storiesUntested_;
        note("the guest is not seated at " + hosts_[other].name + " recording " + hosts_[h].name +
             "'s take; the story tests nothing");
    }
    pause(1000, 2000);
    take(other, false);
    outlast();
    join(h);
    pause(500, 2000);
    take(h, false);
    if (!known) return;
    // Nothing else ended the guest's recording meanwhile (no stop of its user's, no crash): one
    // that ended at the other host's stop was told the take again back at its own host, and
    // recorded the rest as a second part.
    int parts = 0;
    for (const std::filesystem::path& file : takeFiles(guest_.recordingsRoot() / *folder, true))
        parts = std::max(parts, partOf(file));
    if (parts > 1)
        fail("the guest's recording of " + hosts_[h].name + "'s take " + *folder + " ended at " + hosts_[other].name +
             "'s stop of its take of the same name, and began again back at " + hosts_[h].name + " as part " +
             std::to_string(parts) + ": it obeyed another host's stop");
}

// The seeded steps, the final visits, the end of every program; what went wrong, if anything.
std::vector<std::string> Soak::run() {
    note("start");
    try {
        startHost(0);
        startHost(1);
        startGuest(0);
        if (list_) tellEveryStory();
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
    } catch (const Stuck& stuck) {
        // What the checks would find after it says nothing more.
        note("the run ends here: " + std::string(stuck.what()));
        try {
            endAll();
        } catch (const Stuck&) {}
        return failures_;
    }
    endAll();
    check();
    return failures_;
}

// More takes than a guest keeps of anything in one call, short, over a slow uplink: each
// take's files and its word that all are offered queue behind the last take's. At times the
// uplink is slower still and the first take the shortest, and the takes go on (at 30000 B/s
// past the burst's own) until its files are at the host: a key check then waits longer than
// a take lasts, so that one is out from the first take's stop on while its few bytes get
// through, and its word waits behind every later take's.
void Soak::burst(size_t h) {
    const int takes = uniform(10, 14);
    const bool hard = std::bernoulli_distribution(0.5)(burstRng_);
    const int64_t rate = hard ? 20'000 : 30'000;
    note("a burst of " + std::to_string(takes) + " short takes on " + hosts_[h].name + " over a " +
         std::to_string(rate) + " B/s uplink" + (hard ? ", the first one shortest, on until its files are there" : ""));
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
void Soak::leaveDuringTake(size_t h) {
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
void Soak::secondHost(size_t h, size_t other, bool back) {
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
void Soak::blipBetweenTakes(size_t h) {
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
void Soak::restartSwallowsStop(size_t h) {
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
bool Soak::keylessNow() {
    if (keylessDrawn_) return false;
    keylessDrawn_ = std::bernoulli_distribution(0.03)(keylessRng_);
    return keylessDrawn_;
}

// A host whose folder holds as many owed takes as its ledger keeps gives no key: a take
// there goes to it in the call it was recorded in, and nothing owes it later. The host comes
// back so and stays so for the rest of the run. The guest records a take there whose files
// come over the live link (at times slowly, with a cut on the way); at times it then leaves
// during a take and comes back after its stop, a take nobody can tell it is over.
void Soak::keylessHost() {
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
        waitFor(
            host.name + "'s word that it gave no key, or its record of a key",
            [&] { return refusedNow() || recorded(); }, 120s);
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
        waitFor(
            "a part of the take's files at " + host.name, [&] { return coming() || takeArrived(guest_, h, *folder); },
            60s);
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
bool Soak::laterStory() {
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

// The guest joins while the host records: it is told of the running take as a start would
// tell it, and records the rest of it.
void Soak::joinDuringTake(size_t h) {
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
void Soak::startLostInBlip(size_t h, bool stall) {
    note(std::string("a start lost in a blip at ") + hosts_[h].name + (stall ? " (a stall)" : " (a cut)"));
    // The host's own take ends before the guest comes: joined into it and stopped in the same
    // second, the guest would owe a take no host could have told it of.
    if (hosts_[h].taking) take(h, false);
    if (guestCall_ != h) join(h);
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

void Soak::oneStep() {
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
                    add(0.8, [this, h, other] { secondHost(h, other, chance(0.5)); });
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

// Every link whole and fast, every program up, no take running; the guest visits each host
// and stays while its files move; then the guest ends, and the hosts.
void Soak::settle() {
    note("settle: every link whole, every program up");
    for (size_t h = 0; h < hosts_.size(); ++h) {
        hosts_[h].proxy->setUpBytesPerSecond(0);
        if (!hostRunning_[h]) startHost(h);
        if (hosts_[h].taking) take(h, false);
    }
    if (companionRunning_) quitCompanion();
    if (!guestRunning_) startGuest(std::nullopt);
    // Finished, too: a guest still finishing its files at the final take's start is busy.
    freeTheGuest("settle");
    for (size_t h = 0; h < hosts_.size(); ++h) {
        join(h);
        // One take at every visit, so that every run, however short, checks one at each host.
        if (guestFollows(h)) pause(2000, 4000);
        finalTakes_[h] = hosts_[h].folder;
        take(h, false);
        // What is still owed then is checked as owed.
        const bool all = waitWhileMoving(h, [&] { return allArrived(h); });
        // The calls that ended from here on ended after the guest's files had their time.
        settled_[h] = WallClock::now();
        note(std::string("settle at ") + hosts_[h].name + (all ? ": all arrived" : ": not all arrived"));
    }
}

void Soak::endAll() {
    note("end the guest, then the hosts");
    if (guestRunning_) quitGuest();
    for (size_t h = 0; h < hosts_.size(); ++h)
        if (hostRunning_[h]) quitHost(h);
}

}  // namespace qev::test::soak
