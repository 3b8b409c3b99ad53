// Links that die without a word, between a real host session and a real guest session on
// loopback: a proxy between them stops forwarding and holds both sockets open, so neither end
// ever hears a reset. Both ends notice by the silence alone, and the guest comes back.

#include "SessionRig.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qev::test {
namespace {

using namespace std::chrono_literals;

// Short enough for a test, and far above what a loaded machine takes to answer a ping.
const LinkTimings kQuick{100ms, 2000ms};

HostSession::Options hostOptions(bool waitingRoom) {
    HostSession::Options options;
    options.localName = "Zed";
    options.waitingRoom = waitingRoom;
    options.liveness = kQuick;
    return options;
}

void quickGuest(GuestSession& guest) {
    guest.setLinkTimings(kQuick);
    guest.setRetryScaleForTesting(0.05);
}

// Every status the guest shows, in order, with whether it was connected then: on a loaded
// machine it may be back on a new link before the test looks.
struct Statuses {
    explicit Statuses(GuestSession& guest) {
        QObject::connect(&guest, &CallSessionBase::statusChanged, &receiver, [this, &guest] {
            seen.push_back({guest.status(), guest.connected()});
        });
    }
    bool any(const std::string& prefix) const {
        return std::any_of(seen.begin(), seen.end(), [&](const auto& s) { return s.first.starts_with(prefix); });
    }
    bool anyWhileDisconnected(const std::string& prefix) const {
        return std::any_of(seen.begin(), seen.end(),
                           [&](const auto& s) { return s.first.starts_with(prefix) && !s.second; });
    }
    // Ends the connection with this object: the rig, made before it, still runs events after it.
    QObject receiver;
    std::vector<std::pair<std::string, bool>> seen;
};

// How many participants the host held at each change, in order: its roster is published at an
// interval, so a seat let go and taken again within one may never show there.
struct Seats {
    explicit Seats(CallSessionBase& session) {
        QObject::connect(&session, &CallSessionBase::participantsChanged, &receiver,
                         [this, &session] { seen.push_back(session.participants().size()); });
    }
    bool any(size_t count) const { return std::find(seen.begin(), seen.end(), count) != seen.end(); }
    QObject receiver;
    std::vector<size_t> seen;
};

TEST(DeadLink, BothEndsNoticeASilentLinkAndTheGuestComesBackOnce) {
    EXPECT_EQ(HostSession::Options{}.liveness.silenceLimit, 15s);
    for (bool waitingRoom : {false, true}) {
        SCOPED_TRACE(waitingRoom ? "in the waiting room" : "seated");
        NetLogCapture log;
        SessionRig rig(Route::direct);
        HostSession& host = *rig.startHost(hostOptions(waitingRoom));
        CutProxy proxy("127.0.0.1", host.port());
        auto anna = rig.join("Anna", &proxy, quickGuest);
        Statuses statuses(*anna);
        Seats seats(host);
        if (waitingRoom) {
            ASSERT_TRUE(waitUntil([&] { return host.waiting().size() == 1 && anna->waitingForHost(); }));
        } else {
            ASSERT_TRUE(rig.waitSeated(*anna));
            ASSERT_TRUE(rosterReads(host, {"Zed", "Anna"}));
        }

        proxy.stall();
        // The guest shows the loss and the host lets go of the seat or the card. On a loaded
        // machine the guest may be back on a new link before the test looks, so what it looks
        // at is what each side said and held on the way.
        ASSERT_TRUE(waitUntil([&] { return statuses.any("Связь потеряна, повтор через "); }));
        if (!waitingRoom) {
            EXPECT_TRUE(waitUntil([&] { return seats.any(0); }));
        }
        // Both ends say so.
        EXPECT_TRUE(waitUntil([&] { return log.count("peer: nothing heard for 2 s, closing") == 2; }));

        // It dials again by itself and is back once: one seat, or one card to let in.
        if (waitingRoom) {
            ASSERT_TRUE(waitUntil([&] { return anna->waitingForHost(); }));
            ASSERT_TRUE(waitUntil([&] { return host.connectionCount() == 1; }));
            ASSERT_TRUE(waitUntil([&] { return host.waiting().size() == 1; }));
            host.admit(host.waiting()[0].id);
        }
        ASSERT_TRUE(rig.waitSeated(*anna));
        EXPECT_TRUE(rosterReads(host, {"Zed", "Anna"}));
        EXPECT_EQ(host.participants().size(), 1u);
        EXPECT_EQ(proxy.accepted(), 2u);
    }
}

// A guest whose host restarted: the address answers, but with another room code, so every link
// ends on a frame the guest can't open. After a few such links the call is over for it.
TEST(DeadLink, AGuestWhoseHostRestartedStopsAfterAFewRefusedLinks) {
    NetLogCapture log;
    SessionRig rig(Route::direct);
    HostSession& first = *rig.startHost(hostOptions(false));
    CutProxy proxy("127.0.0.1", first.port());
    auto anna = rig.join("Anna", &proxy, quickGuest);
    Statuses statuses(*anna);
    ASSERT_TRUE(rig.waitSeated(*anna));

    // The host comes back on the same address with a new code.
    HostSession::Options again = hostOptions(false);
    again.port = 0;
    auto restarted = std::make_shared<HostSession>(again);
    restarted->start();
    ASSERT_NE(restarted->port(), 0);
    proxy.retarget(restarted->port());
    proxy.cut();

    ASSERT_TRUE(waitUntil([&] { return anna->hostEnded(); }, 30s));
    EXPECT_TRUE(anna->closedByUser());
    EXPECT_FALSE(anna->connected());
    EXPECT_EQ(anna->status(), "Хост завершил эфир");
    EXPECT_TRUE(log.has("guest: the host refused 3 links in a row; the call has ended"));
    const size_t dials = proxy.accepted();
    EXPECT_EQ(dials, 1u + GuestSession::kMaxRefusedLinks);
    // No dial follows.
    EXPECT_EQ(anna->reconnectAttempts(), GuestSession::kMaxRefusedLinks);
    restarted->close();
}

}  // namespace
}  // namespace qev::test
