// The studio's call operations: hosting, joining and leaving reach the call launcher or the
// studio's own sessions, an unreadable link ends in the call error, the call settings are
// saved, the scene follows the call, an ended call stays ended, and the host's moderation
// reaches a guest's switches.

#include "StudioCallFixture.h"
#include "call/session/IdleSession.h"
#include "call/transport/HttpClient.h"
#include "support/FakeRouterEnvironment.h"
#include "support/LoopbackHttpServer.h"

#include <cstdio>
#include <cstdlib>

using namespace std::chrono_literals;
using namespace qev;
using namespace qev::test;

namespace {

struct Requests {
    int hosting = 0;
    int ends = 0;
    std::vector<Invite> joins;
    std::optional<HostedCall> hosted;
};

}  // namespace

TEST(StudioCalls, HostJoinAndLeaveReachTheLauncher) {
    auto requests = std::make_shared<Requests>();
    StudioRig rig;
    rig.calls.startHosting = [requests] { ++requests->hosting; };
    rig.calls.join = [requests](const Invite& invite) { requests->joins.push_back(invite); };
    rig.calls.endCall = [requests] { ++requests->ends; };
    rig.calls.hostedCall = [requests] { return requests->hosted; };
    rig.build(std::nullopt);
    Studio& s = *rig.studio;

    EXPECT_FALSE(s.hostedCall());
    s.startHosting();
    EXPECT_EQ(requests->hosting, 1);
    requests->hosted = HostedCall{9000, "ABCDEFGH", std::nullopt};
    ASSERT_TRUE(s.hostedCall());
    EXPECT_EQ(s.hostedCall()->roomCode, "ABCDEFGH");

    const Invite direct{"127.0.0.1", 9100, "ABCDEF", false};
    s.join(direct);
    EXPECT_TRUE(s.join(std::string(" qev://127.0.0.2/r/xyzxyz\n")));
    ASSERT_EQ(requests->joins.size(), 2u);
    EXPECT_EQ(requests->joins[0], direct);
    EXPECT_EQ(requests->joins[1], (Invite{"127.0.0.2", Invite::kDefaultPort, "XYZXYZ", true}));
    EXPECT_FALSE(s.call().error());

    // A text that is no invitation joins nothing and tells the user what a link looks like.
    for (const char* text : {"https://example.org/", "", "qev://"}) {
        EXPECT_FALSE(s.join(std::string(text))) << text;
        EXPECT_EQ(s.call().error(), std::optional<std::string>(Studio::kNotAnInvitation)) << text;
        s.call().setError(std::nullopt);
    }
    EXPECT_EQ(requests->joins.size(), 2u);

    // Leaving ends the session and the handlers stop feeding it at once.
    s.call().setSession(CallState::Role::host, std::make_shared<IdleSession>());
    s.endCall();
    EXPECT_EQ(requests->ends, 1);
    EXPECT_EQ(s.call().role(), CallState::Role::none);
    EXPECT_EQ(s.call().session(), nullptr);
}

// A direct call hosted by the studio is mapped at the router it was given, finds its address
// at the echo service it was given, and shows how guests reach it; ending it deletes the
// mapping.
TEST(StudioCalls, ADirectHostIsMadeReachableThroughTheServicesItWasGiven) {
    FakeRouter router;
    LoopbackHttpServer echo;
    echo.answer(200, "127.0.0.1\n");
    HostSession::DirectReach reach;
    reach.router = answeringRouterEnvironment(router);
    reach.echo = {echo.url("/ip"), HttpClient::standard()};
    reach.probeDelay = 0;
    StudioRig rig;
    rig.directReach = reach;
    rig.build(std::nullopt);
    Studio& s = *rig.studio;
    s.call().setUseRelay(false);
    s.setCallPort(freeLoopbackPort());
    s.startHosting();
    // The port check and the mapping run apart: either can come first.
    ASSERT_TRUE(waitUntil([&] {
        return s.hostReach() && s.hostReach()->reachable.has_value() &&
               s.hostReach()->mapping != "Просим роутер открыть порт…";
    }));
    const uint16_t port = s.hostedCall()->port;
    EXPECT_EQ(s.hostReach(),
              (HostReach{"Роутер открыл порт " + std::to_string(port) + " (NAT-PMP) \u2713", "127.0.0.1", true}));
    s.endCall();
    EXPECT_FALSE(s.hostReach());
    EXPECT_TRUE(waitUntil([&] { return router.natPMPRequests().back() == PortMapper::natPMPMappingRequest(port, 0); }));
}

// Without a launcher the studio runs real sessions on loopback: the guest becomes a tile in
// the grid, and ending the call takes the tiles and the session down again.
TEST(StudioCalls, WithoutALauncherTheStudioHostsAndJoinsItselfAndSettingsAreSaved) {
    StudioRig rig;
    rig.build(std::nullopt);
    Studio& s = *rig.studio;
    s.call().setUseRelay(false);
    s.call().setWaitingRoom(false);
    s.setCallDisplayName("Хост");
    s.setCallPort(freeLoopbackPort());
    s.startHosting();
    EXPECT_EQ(s.call().role(), CallState::Role::host);
    ASSERT_TRUE(s.hostedCall());
    EXPECT_EQ(s.hostedCall()->port, s.call().port());
    EXPECT_FALSE(s.hostedCall()->relay);
    EXPECT_EQ(s.scene(), SceneKind::grid);

    Invite invite{"127.0.0.1", s.hostedCall()->port, s.hostedCall()->roomCode, false};
    auto guest = std::make_shared<GuestSession>("Гость", invite);
    guest->connect();
    ASSERT_TRUE(waitUntil([&] { return s.call().rosterSize() == 2 && s.callOrder().size() == 2; }));
    EXPECT_EQ(s.callOrder()[0], Compositor::localTileID);
    const QUuid guestTile = s.callOrder()[1];
    EXPECT_EQ(s.callNames().at(guestTile), "Гость");
    EXPECT_TRUE(waitUntil([&] { return guest->connected(); }));
    EXPECT_EQ(guest->status(), "В эфире у Хост");
    // A second start while a call runs starts nothing new.
    const auto hosting = s.call().session();
    s.startHosting();
    EXPECT_EQ(s.call().role(), CallState::Role::host);
    EXPECT_EQ(s.call().session(), hosting);

    s.endCall();
    EXPECT_FALSE(s.hostedCall());
    EXPECT_EQ(s.call().role(), CallState::Role::none);
    EXPECT_EQ(s.callOrder(), std::vector<QUuid>{Compositor::localTileID});
    EXPECT_TRUE(waitUntil([&] { return guest->status() == "Хост завершил эфир"; }));
    guest->close();

    s.setCallDisplayName("Анна");
    s.setCallPort(9000);
    EXPECT_EQ(s.call().displayName(), "Анна");
    EXPECT_EQ(s.call().port(), 9000);
    EXPECT_EQ(rig.defaults->stringValue("qev.displayName"), std::optional<std::string>("Анна"));
    EXPECT_EQ(rig.defaults->integerValue("qev.hostPort"), std::optional<int64_t>(9000));
}

TEST(StudioCalls, AKnockInTheWaitingRoomSoundsTheAlert) {
    StudioRig rig;
    rig.build(std::nullopt);
    Studio& s = *rig.studio;
    s.call().setUseRelay(false);
    s.call().setWaitingRoom(true);
    s.setCallPort(freeLoopbackPort());
    s.startHosting();
    ASSERT_TRUE(s.hostedCall());
    auto guest = std::make_shared<GuestSession>(
        "Гость", Invite{"127.0.0.1", s.hostedCall()->port, s.hostedCall()->roomCode, false});
    guest->connect();
    EXPECT_TRUE(waitUntil([&] { return s.speakerTester().isPlaying(); }));
    EXPECT_TRUE(waitUntil([&] { return guest->waitingForHost(); }));
    guest->close();
    s.endCall();
}

TEST(StudioCalls, TileOrderFollowsTheRosterAndKeepsTheUsersOrder) {
    const QUuid local = Compositor::localTileID;
    const QUuid host = QUuid::createUuid();
    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    const QUuid c = QUuid::createUuid();
    const auto roster = [&](std::vector<QUuid> guests) {
        ParticipantInfo entry;
        entry.id = host;
        entry.isHost = true;
        std::vector<ParticipantInfo> list{entry};
        for (const QUuid& id : guests) {
            entry.id = id;
            entry.isHost = false;
            list.push_back(entry);
        }
        return list;
    };
    struct Case {
        const char* what;
        std::vector<QUuid> old;
        std::vector<QUuid> guests;
        std::vector<QUuid> expected;
    };
    const std::vector<Case> cases{
        {"first guests", {local}, {a, b}, {local, a, b}},
        {"a guest leaves", {local, a, b}, {b}, {local, b}},
        {"the user's order stays", {b, local, a}, {a, b}, {b, local, a}},
        {"a lost local tile comes back at the front", {a, b}, {a, b}, {local, a, b}},
        {"a newcomer joins at the end", {local, b, a}, {c, a, b}, {local, b, a, c}},
        {"the host's own entry is never a tile", {local, host}, {a}, {local, a}},
    };
    for (const Case& t : cases) EXPECT_EQ(Studio::callOrderFor(t.old, roster(t.guests), host), t.expected) << t.what;
}

TEST(StudioCalls, HostingJoiningAndEndingSetTheScene) {
    StudioRig rig;
    rig.build(std::nullopt);
    Studio& s = *rig.studio;

    // Hosting through the relay needs its address; without one nothing starts.
    s.call().setUseRelay(true);
    s.call().setRelayAddress("");
    s.startHosting();
    EXPECT_EQ(s.call().role(), CallState::Role::none);
    EXPECT_EQ(s.call().error(), "Адрес сервера нужен в виде " + RelayDefaults::builtIn().host);

    // A direct call never looks at the relay address; a port below the range hosts on any.
    s.call().setUseRelay(false);
    s.setCallPort(-5);
    s.setScene(SceneKind::camera);
    s.startHosting();
    ASSERT_EQ(s.call().role(), CallState::Role::host);
    EXPECT_FALSE(s.call().error());
    ASSERT_TRUE(s.hostedCall());
    EXPECT_NE(s.hostedCall()->port, 0);
    EXPECT_EQ(s.scene(), SceneKind::grid);
    EXPECT_EQ(s.lastTemplateID(), std::optional<std::string>("call"));
    s.endCall();
    EXPECT_EQ(s.scene(), SceneKind::camera);
    EXPECT_EQ(s.lastTemplateID(), std::optional<std::string>("clean"));

    // A scene without tiles stays when the call ends.
    s.startHosting();
    s.setScene(SceneKind::split);
    s.setLastTemplateID("mine");
    s.endCall();
    EXPECT_EQ(s.scene(), SceneKind::split);
    EXPECT_EQ(s.lastTemplateID(), std::optional<std::string>("mine"));

    // Joining shows the host's picture on a clean camera scene; joining while hosting ends
    // the hosted call first.
    s.startHosting();
    const auto hosted = s.call().session();
    const Invite nowhere{"127.0.0.1", freeLoopbackPort(), "ABCDEF", false};
    s.join(nowhere);
    EXPECT_EQ(s.call().role(), CallState::Role::guest);
    EXPECT_NE(s.call().session(), hosted);
    EXPECT_EQ(s.scene(), SceneKind::camera);
    s.setLastTemplateID("mine");
    s.join(nowhere);
    EXPECT_EQ(s.lastTemplateID(), std::optional<std::string>("mine"));  // already on the camera scene
    s.endCall();
    EXPECT_EQ(s.call().role(), CallState::Role::none);
}

TEST(StudioCalls, AnEndedCallsLateReportsNeverReachTheNextCall) {
    StudioRig rig;
    rig.build(std::nullopt);
    Studio& s = *rig.studio;
    s.call().setUseRelay(false);
    s.setCallPort(0);
    s.startHosting();
    auto first = std::dynamic_pointer_cast<CallSessionBase>(s.call().session());
    ASSERT_TRUE(first);
    s.endCall();

    s.startHosting();
    auto second = std::dynamic_pointer_cast<CallSessionBase>(s.call().session());
    ASSERT_TRUE(second);
    ASSERT_NE(first, second);
    ASSERT_TRUE(waitUntil([&] { return s.call().status().starts_with("Ожидаем гостей на порту"); }));
    const std::string status = s.call().status();
    ParticipantInfo stranger;
    stranger.id = QUuid::createUuid();
    stranger.name = "из прошлого звонка";
    first->setStatus("поздний статус");
    first->setError(std::string("поздняя ошибка"));
    first->updateRoster({stranger});
    pumpEvents(300ms);
    EXPECT_EQ(s.call().status(), status);
    EXPECT_FALSE(s.call().error());
    EXPECT_EQ(s.call().rosterSize(), 1);
    EXPECT_EQ(s.callOrder(), std::vector<QUuid>{Compositor::localTileID});
    s.endCall();
}

TEST(StudioCalls, ModerationSwitchesAndRequests) {
    StudioRig rig;
    rig.build(std::nullopt);
    Studio& s = *rig.studio;
    using Request = std::optional<CallState::HostRequest>;
    struct Case {
        const char* what;
        bool muted, cameraOff;
        Moderation action;
        bool mutedAfter, cameraOffAfter;
        Request request;
    };
    const std::vector<Case> cases{
        {"mute", false, false, Moderation::muteMic, true, false, std::nullopt},
        {"ask to unmute a muted guest", true, false, Moderation::askUnmute, true, false,
         CallState::HostRequest::unmute},
        {"ask to unmute a guest who is not muted", false, false, Moderation::askUnmute, false, false, std::nullopt},
        {"camera off", false, false, Moderation::stopCamera, false, true, std::nullopt},
        {"ask for the camera", false, true, Moderation::askCamera, false, true, CallState::HostRequest::camera},
        {"ask for a camera that is on", false, false, Moderation::askCamera, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s.call().setMicMuted(c.muted);
        s.call().setCameraOff(c.cameraOff);
        // Any earlier request is replaced.
        s.call().setHostRequest(CallState::HostRequest::camera);
        s.applyModeration(c.action);
        EXPECT_EQ(s.call().micMuted(), c.mutedAfter);
        EXPECT_EQ(s.call().cameraOff(), c.cameraOffAfter);
        EXPECT_EQ(s.call().hostRequest(), c.request);
    }
}

// A guest's switches reach the host once they settle, and the host's screen-share permission
// reaches the guest at once and on every change.
TEST(StudioCalls, SwitchesAndTheSharePermissionCrossTheCall) {
    TwoStudios call;
    ASSERT_NO_FATAL_FAILURE(call.build());
    Studio& host = *call.host;
    Studio& guest = *call.guest;
    host.call().setAllowGuestShare(false);
    ASSERT_NO_FATAL_FAILURE(call.hostAndJoin());
    ASSERT_NO_FATAL_FAILURE(call.waitSeated());
    EXPECT_FALSE(guest.call().canShareScreen());

    const auto guestEntry = [&] { return host.call().roster().at(1); };
    guest.call().setMicMuted(true);
    guest.call().setMicMuted(false);
    guest.call().setMicMuted(true);
    guest.call().setCameraOff(true);
    EXPECT_TRUE(waitUntil([&] { return guestEntry().micMuted && guestEntry().cameraOff; }));
    guest.call().setCameraOff(false);
    EXPECT_TRUE(waitUntil([&] { return guestEntry().micMuted && !guestEntry().cameraOff; }));

    host.call().setAllowGuestShare(true);
    EXPECT_TRUE(waitUntil([&] { return guest.call().canShareScreen(); }));
    host.call().setAllowGuestShare(false);
    EXPECT_TRUE(waitUntil([&] { return !guest.call().canShareScreen(); }));

    guest.endCall();
    host.endCall();
}

// Switches turned off before the host lets the guest in reach the host once it is seated: the
// host starts every seated guest's entry with both switches on.
TEST(StudioCalls, SwitchesReachTheHostWhenTheGuestIsSeated) {
    TwoStudios call;
    ASSERT_NO_FATAL_FAILURE(call.build({.waitingRoom = true}));
    Studio& host = *call.host;
    Studio& guest = *call.guest;
    ASSERT_NO_FATAL_FAILURE(call.hostAndJoin());
    auto hostSession = std::dynamic_pointer_cast<HostSession>(host.call().session());
    ASSERT_TRUE(hostSession);
    ASSERT_TRUE(waitUntil([&] { return hostSession->waiting().size() == 1; }));
    // Switched while knocking, and settled (past the 150 ms the switches wait for) before the
    // host lets the guest in: the host has no entry to put them in yet.
    guest.call().setMicMuted(true);
    guest.call().setCameraOff(true);
    pumpEvents(std::chrono::milliseconds(400));

    hostSession->admit(hostSession->waiting()[0].id);
    ASSERT_NO_FATAL_FAILURE(call.waitSeated());
    const auto guestEntry = [&] { return host.call().roster().at(1); };
    EXPECT_TRUE(waitUntil([&] { return guestEntry().micMuted && guestEntry().cameraOff; }));

    guest.endCall();
    host.endCall();
}

// A name edited during a call renames the user in it: the host in its roster, sent to every
// guest; a guest through its host.
TEST(StudioCalls, ANameEditedDuringTheCallReachesTheOtherSide) {
    TwoStudios call;
    ASSERT_NO_FATAL_FAILURE(call.start({.hostName = "Зоя", .guestName = "Анна"}));
    Studio& host = *call.host;
    Studio& guest = *call.guest;
    const auto namesOf = [](const CallState& call) {
        std::vector<std::string> list;
        for (const ParticipantInfo& info : call.roster()) list.push_back(info.name);
        return list;
    };

    host.setCallDisplayName("Зоя Петровна");
    using Names = std::vector<std::string>;
    EXPECT_TRUE(waitUntil([&] { return namesOf(host.call()) == Names{"Зоя Петровна", "Анна"}; }));
    EXPECT_TRUE(waitUntil([&] { return namesOf(guest.call()) == Names{"Зоя Петровна", "Анна"}; }));

    guest.setCallDisplayName("Анна К.");
    EXPECT_TRUE(waitUntil([&] { return namesOf(guest.call()) == Names{"Зоя Петровна", "Анна К."}; }));
    EXPECT_TRUE(waitUntil([&] { return namesOf(host.call()) == Names{"Зоя Петровна", "Анна К."}; }));
    // The guest's tile is named anew on the host.
    EXPECT_TRUE(waitUntil([&] {
        return host.callOrder().size() == 2 && host.callNames().count(host.callOrder()[1]) &&
               host.callNames().at(host.callOrder()[1]) == "Анна К.";
    }));

    guest.endCall();
    host.endCall();
}

// A name the user emptied goes out empty, on a rename and on the next join alike: the account's
// full name is only the default of a name never stored, and the host seats an unnamed guest
// as "Гость".
TEST(StudioCalls, ANameTheUserEmptiedGoesOutEmpty) {
    ASSERT_FALSE(CallState::systemFullName().empty());
    TwoStudios call;
    ASSERT_NO_FATAL_FAILURE(call.start({.hostName = "Зоя", .guestName = "Анна"}));
    Studio& host = *call.host;
    Studio& guest = *call.guest;
    const auto namesOf = [](const CallState& call) {
        std::vector<std::string> list;
        for (const ParticipantInfo& info : call.roster()) list.push_back(info.name);
        return list;
    };
    const auto shown = [&](const CallState& call) {
        std::string text;
        for (const std::string& name : namesOf(call)) text += "\"" + name + "\" ";
        return text;
    };
    using Names = std::vector<std::string>;

    guest.setCallDisplayName("");
    EXPECT_TRUE(waitUntil([&] { return namesOf(host.call()) == Names{"Зоя", "Гость"}; })) << shown(host.call());
    host.setCallDisplayName("");
    EXPECT_TRUE(waitUntil([&] { return namesOf(guest.call()) == Names{"", "Гость"}; })) << shown(guest.call());
    EXPECT_EQ(call.guestRig->defaults->stringValue("qev.displayName"), std::optional<std::string>(""));
    EXPECT_EQ(CallState(call.guestRig->defaults).displayName(), "");

    // Joining again with the emptied name.
    guest.endCall();
    ASSERT_TRUE(waitUntil([&] { return host.call().rosterSize() == 1; }, 20s));
    guest.join(Invite{"127.0.0.1", host.hostedCall()->port, host.hostedCall()->roomCode, false});
    EXPECT_TRUE(waitUntil([&] { return namesOf(host.call()) == Names{"", "Гость"}; }, 20s));
    EXPECT_TRUE(waitUntil([&] { return namesOf(guest.call()) == Names{"", "Гость"}; }, 20s));

    guest.endCall();
    host.endCall();
}

// When the host ends the call, the guest's studio stops sending to it, stops its call audio,
// drops the host's last picture and says on the stage that the call is over.
TEST(StudioCalls, TheHostEndingTheCallEndsItOnTheGuestsStudio) {
    TwoStudios call;
    ASSERT_NO_FATAL_FAILURE(call.start());
    Studio& host = *call.host;
    Studio& guest = *call.guest;
    auto session = std::dynamic_pointer_cast<GuestSession>(guest.call().session());
    ASSERT_TRUE(session);
    ASSERT_TRUE(waitUntil([&] { return session->hasReadyPeer(); }));
    // The host's picture is on the guest's stage, and its voice plays.
    ASSERT_TRUE(waitUntil([&] { return guest.call().remoteLayer()->latest() != nullptr; }, 20s));
    session->audioPlayer().play(std::vector<uint8_t>(960, 0), host.call().roster()[0].id);
    ASSERT_TRUE(waitUntil([&] { return session->audioPlayer().isEngineRunning(); }));

    host.endCall();
    ASSERT_TRUE(waitUntil([&] { return session->hostEnded(); }));
    EXPECT_EQ(guest.call().status(), "Хост завершил эфир");
    EXPECT_FALSE(session->hasReadyPeer());
    EXPECT_FALSE(session->audioPlayer().isEngineRunning());
    EXPECT_EQ(guest.call().remoteLayer()->latest(), nullptr);
    EXPECT_EQ(guest.errorMessage(), std::optional<std::string>("Хост завершил эфир"));
    // The session stays until the guest leaves.
    EXPECT_EQ(guest.call().role(), CallState::Role::guest);
    guest.endCall();
    EXPECT_EQ(guest.call().role(), CallState::Role::none);
    EXPECT_FALSE(guest.errorMessage());
}

// The call's voices move when the user picks another output during the call.
TEST(StudioCalls, TheCallsAudioFollowsTheChosenOutput) {
    const std::string sinkName = "qev_call_second";
    int module = -1;
    if (FILE* p = popen(("pactl load-module module-null-sink sink_name=" + sinkName + " rate=48000 channels=2").c_str(),
                        "r")) {
        char buffer[64] = {};
        if (fgets(buffer, sizeof buffer, p)) module = std::atoi(buffer);
        pclose(p);
    }
    ASSERT_GE(module, 0);
    struct Unload {
        int module;
        ~Unload() { [[maybe_unused]] int r = std::system(("pactl unload-module " + std::to_string(module)).c_str()); }
    } unload{module};

    StudioRig rig;
    rig.build(std::nullopt);
    Studio& s = *rig.studio;
    s.call().setUseRelay(false);
    s.setCallPort(0);
    s.startHosting();
    auto session = std::dynamic_pointer_cast<CallSessionBase>(s.call().session());
    ASSERT_TRUE(session);
    CallAudioPlayer& player = session->audioPlayer();
    player.play(std::vector<uint8_t>(960, 0), QUuid::createUuid());
    const std::string before = player.outputSink();
    ASSERT_FALSE(before.empty());
    ASSERT_NE(before, sinkName);

    s.setSelectedOutputID(sinkName);
    EXPECT_EQ(player.outputSink(), sinkName);
    s.setSelectedOutputID("");
    EXPECT_EQ(player.outputSink(), before);
    s.endCall();
}
