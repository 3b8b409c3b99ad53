// A real host session with real guest sessions on loopback, directly and through the loopback
// relay: seating, the waiting room, the roster, moderation, the end of a call and reconnects.

#include "SessionRig.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace qev::test {
namespace {

using namespace std::chrono_literals;

HostSession::Options hostOptions(bool waitingRoom, std::string name = "Zed") {
    HostSession::Options options;
    options.localName = std::move(name);
    options.waitingRoom = waitingRoom;
    return options;
}

class CallSessions : public ::testing::TestWithParam<Route> {
protected:
    NetLogCapture log_;
    SessionRig rig_{GetParam()};
};

TEST_P(CallSessions, SeatsGuestsAtOnceWithoutTheWaitingRoom) {
    HostSession& host = *rig_.startHost(hostOptions(false));
    ASSERT_TRUE(waitUntil([&] { return host.roster().size() == 1; }));
    if (GetParam() == Route::direct)
        EXPECT_EQ(host.status(), "Ожидаем гостей на порту " + std::to_string(host.port()));
    else
        EXPECT_EQ(host.relayStatus(), "Сервер 127.0.0.1 на связи \u2713");

    std::atomic<int> sharePolicies{0};
    auto anna = rig_.join("Anna");
    anna->onSharePolicy = [&](bool allowed) {
        EXPECT_FALSE(allowed);
        ++sharePolicies;
    };
    auto boris = rig_.join("Boris");
    ASSERT_TRUE(rig_.waitSeated(*anna));
    ASSERT_TRUE(rig_.waitSeated(*boris));
    ASSERT_TRUE(waitUntil(
        [&] { return host.participants().size() == 2 && anna->roster().size() == 3 && boris->roster().size() == 3; }));
    const std::vector<std::string> expected{"Zed", "Anna", "Boris"};
    EXPECT_TRUE(rosterReads(host, expected));
    EXPECT_EQ(names(anna->roster()), expected);
    EXPECT_EQ(names(boris->roster()), expected);
    EXPECT_EQ(anna->status(), "В эфире у Zed");
    EXPECT_TRUE(waitUntil([&] { return sharePolicies.load() == 1; }));
    // The guest sees the host as its one participant, under the host's roster id.
    ASSERT_EQ(anna->participants().size(), 1u);
    EXPECT_EQ(anna->participants().begin()->first, host.localID());
    EXPECT_EQ(*anna->participantID(), anna->roster()[1].id);
    EXPECT_TRUE(host.hasReadyPeer());
    EXPECT_EQ(host.readyPeers().size(), 2u);

    // A guest that leaves says bye and leaves the roster of everyone else.
    anna->close();
    ASSERT_TRUE(waitUntil([&] { return host.participants().size() == 1 && boris->roster().size() == 2; }));
    EXPECT_EQ(names(boris->roster()), (std::vector<std::string>{"Zed", "Boris"}));
    EXPECT_FALSE(anna->connected());
}

// Once armed, holds the first host thread (the test's own aside) that reaches the given roster
// step until released: one that has taken a roster holds the roster lock, one that comes for
// the lock holds its connection's queue. Tells when another thread comes for the lock meanwhile.
class RosterHold {
public:
    // The host's threads may outlive the test's scope for a moment: they hold the hold too.
    static std::function<void(HostSession::RosterStep)> hook(const std::shared_ptr<RosterHold>& hold) {
        return [hold](HostSession::RosterStep step) { hold->step(step); };
    }
    void step(HostSession::RosterStep step) {
        std::unique_lock lock(mutex_);
        if (armed_ && step == *armed_ && std::this_thread::get_id() != test_) {
            armed_.reset();
            held_ = true;
            holder_ = std::this_thread::get_id();
            wake_.wait(lock, [&] { return released_; });
        } else if (step == HostSession::RosterStep::waits && held_ && !released_ &&
                   std::this_thread::get_id() != holder_) {
            contender_ = true;
        }
    }
    void arm(HostSession::RosterStep at) {
        std::lock_guard lock(mutex_);
        armed_ = at;
    }
    bool held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    bool contended() const {
        std::lock_guard lock(mutex_);
        return contender_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        wake_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<HostSession::RosterStep> armed_;
    bool held_ = false, released_ = false, contender_ = false;
    std::thread::id holder_;
    const std::thread::id test_ = std::this_thread::get_id();
};

// Whether `guest` has read everything its host sent it so far: a moderation request sent now
// follows it on the link, and the guest's roster from before is published ahead of it. A
// roster that is right for a moment and then replaced by an older one is caught this way.
bool readAllSent(HostSession& host, GuestSession& guest) {
    auto heard = std::make_shared<std::atomic<bool>>(false);
    guest.onModeration = [heard](Moderation) { heard->store(true); };
    if (!guest.participantID()) return false;
    host.moderate(Moderation::askUnmute, *guest.participantID());
    return waitUntil([&] { return heard->load(); });
}

// A roster taken on one link (Anna renames) is held before it goes out, while Boris changes
// the table on his own link (he is seated, or he mutes his microphone) and comes for the
// roster in turn: the older roster must never land after the newer one on Boris's link.
TEST_P(CallSessions, EveryGuestEndsOnTheNewestRoster) {
    struct Case {
        const char* what;
        bool borisSeatedFirst;
        std::function<std::shared_ptr<GuestSession>(SessionRig&, std::shared_ptr<GuestSession>)> act;
    };
    const std::vector<Case> cases{
        {"Boris is seated", false, [](SessionRig& rig, auto) { return rig.join("Boris"); }},
        {"Boris mutes", true,
         [](SessionRig&, std::shared_ptr<GuestSession> boris) {
             boris->setLocalState(true, false);
             return boris;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto hold = std::make_shared<RosterHold>();
        SessionRig rig(GetParam());
        HostSession& host = *rig.startHost(
            hostOptions(false), [&](HostSession& session) { session.rosterStepsForTesting(RosterHold::hook(hold)); });
        // Let go before the rig closes the call, also when a step below fails.
        const std::shared_ptr<void> letGo(nullptr, [hold](void*) { hold->release(); });
        auto anna = rig.join("Anna");
        ASSERT_TRUE(rig.waitSeated(*anna));
        std::shared_ptr<GuestSession> boris;
        if (c.borisSeatedFirst) {
            boris = rig.join("Boris");
            ASSERT_TRUE(rig.waitSeated(*boris));
        }
        const size_t seated = c.borisSeatedFirst ? 3 : 2;
        ASSERT_TRUE(waitUntil([&] {
            return host.roster().size() == seated && anna->roster().size() == seated &&
                   (!boris || boris->roster().size() == seated);
        }));

        hold->arm(HostSession::RosterStep::taken);
        anna->rename("Anya");
        ASSERT_TRUE(waitUntil([&] { return hold->held(); }));
        boris = c.act(rig, boris);
        ASSERT_TRUE(waitUntil([&] { return hold->contended(); }, kHungRun));
        hold->release();

        const std::vector<std::string> expected{"Zed", "Anya", "Boris"};
        auto whole = [&](const CallSessionBase& session) {
            const std::vector<ParticipantInfo>& roster = session.roster();
            return names(roster) == expected && roster[2].micMuted == c.borisSeatedFirst;
        };
        auto reads = [&](const CallSessionBase& session) {
            const std::vector<ParticipantInfo>& roster = session.roster();
            return ::testing::PrintToString(names(roster)) + (roster.size() == 3 && roster[2].micMuted ? " muted" : "");
        };
        // Every roster is taken by now: the newest one is the host's own.
        ASSERT_TRUE(rig.waitSeated(*boris));
        ASSERT_TRUE(waitUntil([&] { return whole(host); })) << "the host reads " << reads(host);
        ASSERT_TRUE(readAllSent(host, *anna));
        ASSERT_TRUE(readAllSent(host, *boris));
        EXPECT_TRUE(whole(*anna)) << "Anna reads " << reads(*anna);
        EXPECT_TRUE(whole(*boris)) << "Boris reads " << reads(*boris);
    }
}

// Boris is let in (his welcome taken on the main thread) while his own link's queue is held
// on its way to a roster, and Anna renames meanwhile: his link then sends the roster it takes,
// the newest, before the welcome and the rosters queued behind it. The welcome carries an
// older roster, so the newest must follow it.
TEST_P(CallSessions, AWelcomeOvertakenByANewerRosterIsFollowedByIt) {
    auto hold = std::make_shared<RosterHold>();
    HostSession& host = *rig_.startHost(
        hostOptions(true), [&](HostSession& session) { session.rosterStepsForTesting(RosterHold::hook(hold)); });
    const std::shared_ptr<void> letGo(nullptr, [hold](void*) { hold->release(); });
    auto anna = rig_.join("Anna");
    ASSERT_TRUE(waitUntil([&] { return host.waiting().size() == 1; }));
    host.admit(host.waiting()[0].id);
    ASSERT_TRUE(rig_.waitSeated(*anna));
    auto boris = rig_.join("Boris");
    ASSERT_TRUE(waitUntil([&] { return host.waiting().size() == 1 && boris->waitingForHost(); }));

    // A `state` from a guest not yet seated still has the host send the roster round, as a
    // rename does that comes just as the guest is let in.
    hold->arm(HostSession::RosterStep::waits);
    boris->currentPeerForTesting()->send(ControlMessage(ControlMessage::State{false, false}));
    ASSERT_TRUE(waitUntil([&] { return hold->held(); }));
    host.admit(host.waiting()[0].id);
    anna->rename("Anya");
    ASSERT_TRUE(waitUntil([&] { return names(host.roster()) == std::vector<std::string>{"Zed", "Anya", "Boris"}; }));
    hold->release();

    const std::vector<std::string> expected{"Zed", "Anya", "Boris"};
    ASSERT_TRUE(rig_.waitSeated(*boris));
    ASSERT_TRUE(readAllSent(host, *anna));
    ASSERT_TRUE(readAllSent(host, *boris));
    EXPECT_EQ(names(boris->roster()), expected);
    EXPECT_EQ(names(anna->roster()), expected);
}

TEST_P(CallSessions, WaitingRoomAdmitsAndRejects) {
    HostSession& host = *rig_.startHost(hostOptions(true));
    auto anna = rig_.join("Anna");
    ASSERT_TRUE(waitUntil([&] { return host.waiting().size() == 1 && anna->waitingForHost(); }));
    EXPECT_EQ(host.waiting()[0].name, "Anna");
    EXPECT_EQ(anna->status(), "Ждём, пока хост впустит…");
    EXPECT_TRUE(log_.waitFor("waiting room: Anna"));
    // A waiting guest is not a peer: nothing of the call reaches it.
    EXPECT_FALSE(host.hasReadyPeer());
    EXPECT_TRUE(anna->roster().empty());

    host.admit(host.waiting()[0].id);
    ASSERT_TRUE(rig_.waitSeated(*anna));
    EXPECT_FALSE(anna->waitingForHost());
    EXPECT_TRUE(waitUntil([&] { return host.waiting().empty() && host.participants().size() == 1; }));

    auto boris = rig_.join("Boris");
    ASSERT_TRUE(waitUntil([&] { return host.waiting().size() == 1; }));
    host.reject(host.waiting()[0].id);
    ASSERT_TRUE(waitUntil([&] { return boris->error().has_value(); }));
    EXPECT_EQ(*boris->error(), "Хост отклонил подключение: хост не впустил");
    EXPECT_TRUE(boris->closedByUser());
    EXPECT_FALSE(boris->connected());
    EXPECT_TRUE(waitUntil([&] { return host.connectionCount() == 1 && host.waiting().empty(); }));
    EXPECT_EQ(names(anna->roster()), (std::vector<std::string>{"Zed", "Anna"}));
    // Ids that are not waiting change nothing.
    host.admit(QUuid::createUuid());
    host.reject(QUuid::createUuid());
    EXPECT_EQ(host.participants().size(), 1u);
}

TEST_P(CallSessions, RosterOrdersNamesByScalarsAfterComposition) {
    HostSession& host = *rig_.startHost(hostOptions(false));
    // The decomposed É composes to U+00C9 and so sorts after the lower-case Latin names, and
    // the non-BMP letter after the Cyrillic one; upper-case Latin comes before lower-case.
    const std::string decomposed = "E\u0301mile";
    const std::string nonBmp = "\U0001D49Clice";
    for (const std::string& name : {std::string("Юлия"), nonBmp, std::string("anna"), decomposed, std::string("Boris")})
        rig_.join(name);
    ASSERT_TRUE(waitUntil([&] { return host.roster().size() == 6; }));
    EXPECT_EQ(names(host.roster()), (std::vector<std::string>{"Zed", "Boris", "anna", decomposed, "Юлия", nonBmp}));
    EXPECT_TRUE(host.roster()[0].isHost);
}

TEST_P(CallSessions, HostMutesAndRemovesGuests) {
    HostSession& host = *rig_.startHost(hostOptions(false, "Host"));
    auto anna = rig_.join("Anna");
    std::vector<Moderation> received;
    anna->onModeration = [&](Moderation action) { received.push_back(action); };
    ASSERT_TRUE(rig_.waitSeated(*anna));
    ASSERT_TRUE(waitUntil([&] { return host.participants().size() == 1; }));
    const QUuid annaID = host.participants().begin()->first;

    host.moderate(Moderation::muteMic, annaID);
    host.moderate(Moderation::stopCamera, annaID);
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received, (std::vector<Moderation>{Moderation::muteMic, Moderation::stopCamera}));
    EXPECT_TRUE(log_.has("moderate: muteMic \u2192 Anna"));
    EXPECT_TRUE(anna->connected());
    host.moderate(Moderation::remove, QUuid::createUuid());  // nobody: nothing happens

    host.moderate(Moderation::remove, annaID);
    // The roster entry and the connection may go a moment after the participant list empties.
    ASSERT_TRUE(waitUntil([&] {
        return received.size() == 3 && host.participants().empty() && host.roster().size() == 1 &&
               host.connectionCount() == 0;
    }));
    EXPECT_EQ(received.back(), Moderation::remove);
    EXPECT_EQ(anna->error(), std::optional<std::string>("Хост удалил вас из эфира"));
    EXPECT_TRUE(anna->closedByUser());
    EXPECT_TRUE(log_.has("moderate: remove \u2192 Anna"));
    EXPECT_EQ(host.roster().size(), 1u);
    EXPECT_EQ(host.connectionCount(), 0u);
}

TEST_P(CallSessions, HostEndingTheCallEndsItForGuests) {
    HostSession& host = *rig_.startHost(hostOptions(true));
    auto seated = rig_.join("Anna");
    ASSERT_TRUE(waitUntil([&] { return host.waiting().size() == 1; }));
    host.admit(host.waiting()[0].id);
    ASSERT_TRUE(rig_.waitSeated(*seated));
    auto waiting = rig_.join("Boris");
    ASSERT_TRUE(waitUntil([&] { return waiting->waitingForHost(); }));

    host.close();
    // Both the seated and the waiting guest hear the bye and do not come back.
    for (auto* guest : {seated.get(), waiting.get()}) {
        ASSERT_TRUE(waitUntil([&] { return guest->status() == "Хост завершил эфир"; })) << guest->localName();
        EXPECT_TRUE(guest->closedByUser());
    }
    pumpEvents(300ms);
    EXPECT_EQ(seated->status(), "Хост завершил эфир");
    EXPECT_EQ(host.connectionCount(), 0u);
}

// A guest's files go to the host over the call's own link: offers made before the guest is
// seated go out after the welcome, and the host keeps only what lands in a folder it named.
TEST_P(CallSessions, GuestsUploadIntoTheFoldersTheHostNamed) {
    TempDir root;
    HostSession::Options options = hostOptions(false);
    options.recordingsRoot = root.path();
    HostSession& host = *rig_.startHost(options);
    const std::string folder = "2026-01-01_10-00-00";
    host.broadcastRecordStart(folder);

    TempDir local;
    const auto write = [&](const std::string& name, size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = char(i * 7 + i / 251);
        std::ofstream(local / name, std::ios::binary) << bytes;
        return local / name;
    };
    const auto camera = write("camera.mov", 700'000);
    const auto microphone = write("microphone.wav", 1'000);
    const auto empty = write("empty.wav", 0);
    const auto elsewhere = write("screen.mov", 1'000);

    std::mutex mutex;
    std::map<std::string, double> progress;
    const auto report = [&](const std::string& name, double fraction) {
        std::lock_guard lock(mutex);
        progress[name] = fraction;
    };
    auto guest = std::make_shared<GuestSession>("Анна Петрова", rig_.invite());
    guest->upload({camera, microphone, empty}, folder, report);
    guest->upload({elsewhere}, "not-named", report);
    EXPECT_EQ(guest->pendingUploads(), 3u);  // the empty file is not offered at all
    guest->connect();

    const auto stored = [&](const std::string& name) { return root / folder / ("guest_Анна_Петрова_" + name); };
    EXPECT_TRUE(waitUntil([&] { return guest->pendingUploads() == 1; }, 20s));
    EXPECT_EQ(readFile(stored("camera.mov")), readFile(camera));
    EXPECT_EQ(readFile(stored("microphone.wav")), readFile(microphone));
    EXPECT_FALSE(std::filesystem::exists(root / "not-named"));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(progress["camera.mov"], 1.0);
        EXPECT_EQ(progress["microphone.wav"], 1.0);
        EXPECT_FALSE(progress.count("screen.mov"));
    }
    EXPECT_TRUE(waitUntil([&] {
        return host.roster().size() == 2 && std::none_of(host.roster().begin(), host.roster().end(),
                                                         [](const ParticipantInfo& p) { return p.uploadProgress; });
    }));
    guest->close();
}

INSTANTIATE_TEST_SUITE_P(Routes, CallSessions, ::testing::Values(Route::direct, Route::relay),
                         [](const auto& info) { return routeName(info.param); });

class GuestReconnect : public ::testing::TestWithParam<Route> {};

TEST_P(GuestReconnect, ComesBackAfterItsLinkIsCut) {
    SessionRig rig(GetParam());
    HostSession& host = *rig.startHost(hostOptions(false));
    // Directly, a forwarder between the two ends cuts the link; through the relay, the relay
    // cuts its pipe. Either way both ends see their stream end.
    std::unique_ptr<CutProxy> proxy;
    if (GetParam() == Route::direct) proxy = std::make_unique<CutProxy>("127.0.0.1", host.port());
    auto anna = rig.join("Anna", proxy.get());
    anna->setRetryScaleForTesting(0.1);
    // The link's end can still be reported while the test's locals go (the rig closes the
    // host last), so the callback shares its counter instead of pointing into this frame.
    auto gone = std::make_shared<std::atomic<int>>(0);
    anna->onParticipantGone = [gone, hostID = host.localID()](const QUuid& id) {
        EXPECT_EQ(id, hostID);
        ++*gone;
    };
    std::vector<std::string> statuses;
    QObject watcher;  // goes before `anna`, and its connection with it
    QObject::connect(anna.get(), &CallSessionBase::statusChanged, &watcher,
                     [&] { statuses.push_back(anna->status()); });
    ASSERT_TRUE(rig.waitSeated(*anna));
    const QUuid firstID = *anna->participantID();

    if (proxy)
        proxy->cut();
    else
        rig.relay()->dropPipes();
    ASSERT_TRUE(waitUntil([&] { return gone->load() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return anna->connected() && anna->participantID() != firstID; }));
    EXPECT_EQ(anna->reconnectAttempts(), 0);
    if (proxy) {
        EXPECT_EQ(proxy->accepted(), 2u);
    }
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Связь потеряна, повтор через 2 с…"), statuses.end());
    EXPECT_EQ(anna->status(), "В эфире у Zed");
    // The host dropped the old link when it ended: the guest is in its roster once.
    EXPECT_TRUE(rosterReads(host, {"Zed", "Anna"}));
    EXPECT_TRUE(waitUntil([&] { return host.connectionCount() == 1; }));
}

TEST(GuestState, ReachesTheHostWheneverTheGuestIsSeated) {
    SessionRig rig(Route::direct);
    HostSession& host = *rig.startHost(hostOptions(true));
    CutProxy proxy("127.0.0.1", host.port());
    auto anna = rig.join("Anna", &proxy);
    anna->setRetryScaleForTesting(0.1);
    anna->setLocalState(true, false);
    const auto entry = [&] { return host.roster().size() == 2 ? std::optional(host.roster()[1]) : std::nullopt; };
    for (int seated = 0; seated < 2; ++seated) {
        SCOPED_TRACE(seated == 0 ? "admitted" : "admitted again after a lost link");
        ASSERT_TRUE(waitUntil([&] { return host.waiting().size() == 1; }));
        host.admit(host.waiting()[0].id);
        ASSERT_TRUE(waitUntil([&] { return entry() && entry()->micMuted && !entry()->cameraOff; }));
        if (seated == 0) proxy.cut();
    }
    anna->setLocalState(false, true);
    EXPECT_TRUE(waitUntil([&] { return entry() && !entry()->micMuted && entry()->cameraOff; }));
}

INSTANTIATE_TEST_SUITE_P(Routes, GuestReconnect, ::testing::Values(Route::direct, Route::relay),
                         [](const auto& info) { return routeName(info.param); });

TEST(GuestSessionRetry, DelaysGrowByTwoSecondsUpToTen) {
    std::vector<int> delays;
    for (int attempt = 1; attempt <= 6; ++attempt) delays.push_back(GuestSession::retryDelay(attempt));
    EXPECT_EQ(delays, (std::vector<int>{2, 4, 6, 8, 10, 10}));
}

TEST(GuestSessionRetry, LostLinkShowsTheRetryTextAndKeepsTrying) {
    // Nothing listens on the port: each attempt fails and the next is scheduled.
    SessionRig rig(Route::direct);
    HostSession& host = *rig.startHost(hostOptions(false));
    Invite invite = rig.invite();
    host.close();
    auto guest = std::make_shared<GuestSession>("Anna", invite);
    guest->setRetryScaleForTesting(0.05);
    std::vector<std::string> statuses;
    QObject::connect(guest.get(), &CallSessionBase::statusChanged, [&] { statuses.push_back(guest->status()); });
    guest->connect();
    ASSERT_TRUE(waitUntil([&] { return guest->reconnectAttempts() >= 3; }));
    guest->close();
    pumpEvents(100ms);
    ASSERT_GE(statuses.size(), 4u);
    EXPECT_EQ(statuses[0], "Подключаемся к 127.0.0.1\u2026");
    EXPECT_EQ(statuses[1], "Связь потеряна, повтор через 2 с…");
    EXPECT_EQ(statuses[2], "Подключаемся к 127.0.0.1\u2026");
    EXPECT_EQ(statuses[3], "Связь потеряна, повтор через 4 с…");
}

}  // namespace
}  // namespace qev::test

namespace qev::test {
namespace {

TEST(HostListener, ASecondHostOnTheSamePortIsRefused) {
    SessionRig rig(Route::direct);
    HostSession& first = *rig.startHost(hostOptions(false));
    HostSession::Options options = hostOptions(false, "Other");
    options.port = first.port();
    auto second = std::make_shared<HostSession>(options);
    second->start();
    ASSERT_TRUE(waitUntil([&] { return second->error().has_value(); }));
    // The port is what failed, and the reason reads in Russian like the rest.
    EXPECT_EQ(*second->error(), "Не удалось открыть порт: порт уже занят другой программой");
    // The first host keeps its guests to itself.
    auto anna = rig.join("Anna");
    ASSERT_TRUE(rig.waitSeated(*anna));
    EXPECT_EQ(first.participants().size(), 1u);
    // With a guest in, the status no longer says the host waits for guests.
    EXPECT_TRUE(waitUntil([&] { return first.status() == "Гостей в эфире: 1"; }));
    anna->close();
    EXPECT_TRUE(waitUntil([&] { return first.status() == "Ожидаем гостей на порту " + std::to_string(first.port()); }));
    second->close();
}

TEST(RelayHosting, ControlChannelComesBackAfterALoss) {
    NetLogCapture log;
    SessionRig rig(Route::relay);
    HostSession::Options options = hostOptions(false);
    options.relayRetryDelay = 0.2;
    HostSession& host = *rig.startHost(options);
    ASSERT_TRUE(host.relayConnected());
    EXPECT_TRUE(log.waitFor("relay: room open at 127.0.0.1:" + std::to_string(rig.relay()->port())));
    std::vector<std::string> statuses;
    // Disconnected before the counts it writes go, as the host outlives them.
    QObject watcher;
    QObject::connect(&host, &HostSession::relayStatusChanged, &watcher,
                     [&] { statuses.push_back(host.relayStatus()); });

    rig.relay()->dropControlChannels();
    ASSERT_TRUE(waitUntil([&] { return statuses.size() >= 2 && host.relayConnected(); }));
    EXPECT_EQ(statuses[0], "Сервер недоступен (соединение закрыто), повтор…");
    EXPECT_EQ(statuses[1], "Сервер 127.0.0.1 на связи \u2713");
    EXPECT_TRUE(log.has("relay: lost (соединение закрыто)"));
    // Guests still come in through the new channel.
    auto anna = rig.join("Anna");
    ASSERT_TRUE(rig.waitSeated(*anna));
    EXPECT_TRUE(log.has("relay: guest link accepted"));

    // After the host's close a loss starts no new registration.
    host.close();
    const size_t hostLines = [&] {
        size_t n = 0;
        for (const std::string& line : rig.relay()->requests()) n += line.rfind("HOST ", 0) == 0;
        return n;
    }();
    pumpEvents(500ms);
    size_t after = 0;
    for (const std::string& line : rig.relay()->requests()) after += line.rfind("HOST ", 0) == 0;
    EXPECT_EQ(after, hostLines);
}

TEST(RelayJoin, UnknownRoomShowsTheRelayTextThenRetries) {
    SessionRig rig(Route::relay);
    rig.startHost(hostOptions(false));
    Invite invite = rig.invite();
    invite.code = "ZZZZZZZZZZZZ";
    auto guest = std::make_shared<GuestSession>("Anna", invite);
    guest->setRetryScaleForTesting(10);  // the retry waits long after the texts are checked
    std::vector<std::string> statuses;
    QObject::connect(guest.get(), &CallSessionBase::statusChanged, [&] { statuses.push_back(guest->status()); });
    guest->connect();
    ASSERT_TRUE(waitUntil([&] { return statuses.size() >= 3; }));
    EXPECT_EQ(statuses[1], "Эфир не найден: хост ещё не запустил его или ссылка устарела");
    EXPECT_EQ(statuses[2], "Связь потеряна, повтор через 2 с…");
    EXPECT_FALSE(guest->connected());
    guest->close();
}

TEST(GuestRename, ReachesTheWaitingListOrTheRoster) {
    SessionRig rig(Route::direct);
    HostSession& host = *rig.startHost(hostOptions(true));
    auto anna = rig.join("Anna");
    ASSERT_TRUE(waitUntil([&] { return host.waiting().size() == 1; }));
    anna->rename("Anna K.");
    ASSERT_TRUE(waitUntil([&] { return host.waiting()[0].name == "Anna K."; }));
    EXPECT_EQ(host.roster().size(), 1u);

    host.admit(host.waiting()[0].id);
    ASSERT_TRUE(rig.waitSeated(*anna));
    ASSERT_TRUE(waitUntil([&] { return anna->roster().size() == 2; }));
    EXPECT_EQ(anna->roster()[1].name, "Anna K.");
    anna->rename("");
    EXPECT_TRUE(rosterReads(*anna, {"Zed", "Гость"}));
    EXPECT_TRUE(rosterReads(host, {"Zed", "Гость"}));
}

}  // namespace
}  // namespace qev::test
