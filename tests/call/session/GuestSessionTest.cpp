// A guest session against a host written by hand on a raw loopback socket, for the host's
// messages a real host never sends in that form.

#include "call/session/GuestSession.h"
#include "call/transport/PeerTestSupport.h"
#include "call/transport/RoomCrypto.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace qev::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCode = "ABCDEFGHJKLM";

struct HandWrittenHost {
    Listener listener;
    std::shared_ptr<GuestSession> guest;
    std::optional<RawPeer> raw;
    crypto::Key key{};

    // The guest dials, the hand-written host answers its key exchange and reads its hello.
    std::optional<ControlMessage> connect(const std::string& name) {
        guest = std::make_shared<GuestSession>(name, Invite{"127.0.0.1", listener.port(), kCode, false});
        guest->connect();
        raw.emplace(listener.accept());
        key = raw->handshake(RoomCrypto::key(kCode));
        return next();
    }
    std::optional<ControlMessage> next() {
        auto frame = raw->readFrame(key, 5s);
        if (!frame || frame->kind != FrameKind::control) return std::nullopt;
        return ControlMessage::decode(std::span<const uint8_t>(frame->payload));
    }
    void send(const ControlMessage& message) { raw->write(raw->controlFrame(message, key)); }
    ~HandWrittenHost() {
        if (guest) guest->close();
    }
};

TEST(GuestSession, FollowsAHandWrittenHost) {
    HandWrittenHost host;
    auto hello = host.connect("Anna");
    ASSERT_TRUE(hello && hello->is<ControlMessage::Hello>());
    EXPECT_EQ(hello->as<ControlMessage::Hello>()->name, "Anna");
    EXPECT_EQ(hello->as<ControlMessage::Hello>()->version, 1);
    GuestSession& guest = *host.guest;

    host.send(ControlMessage::Waiting{});
    ASSERT_TRUE(waitUntil([&] { return guest.waitingForHost(); }));
    EXPECT_EQ(guest.status(), "Ждём, пока хост впустит…");

    // A welcome whose roster names no host: the host gets an id of its own.
    ParticipantInfo self;
    self.id = QUuid::createUuid();
    self.name = "Anna";
    host.send(ControlMessage::Welcome{self.id, "Хост", {self}});
    ASSERT_TRUE(waitUntil([&] { return guest.connected(); }));
    EXPECT_FALSE(guest.waitingForHost());
    EXPECT_EQ(guest.participantID(), std::optional<QUuid>(self.id));
    ASSERT_EQ(guest.participants().size(), 1u);
    EXPECT_NE(guest.participants().begin()->first, self.id);
    EXPECT_TRUE(guest.participants().begin()->second->info.isHost);
    EXPECT_EQ(guest.status(), "В эфире у Хост");

    // Things a guest ignores, then a ping that must be answered with its own value.
    host.raw->write(host.raw->frame(FrameKind::fileChunk, Bytes(30, 1), host.key));
    host.raw->write(host.raw->frame(FrameKind::control, Bytes{'x'}, host.key));
    host.send(ControlMessage::Hello{"Mallory", 1});
    host.send(ControlMessage::Ping{12.5});
    auto pong = host.next();
    ASSERT_TRUE(pong && pong->is<ControlMessage::Pong>());
    EXPECT_EQ(pong->as<ControlMessage::Pong>()->value, 12.5);

    std::optional<bool> policy;
    guest.onSharePolicy = [&](bool allowed) { policy = allowed; };
    host.send(ControlMessage::SharePolicy{true});
    ASSERT_TRUE(waitUntil([&] { return policy.has_value(); }));
    EXPECT_TRUE(*policy);

    guest.rename("Анна");
    auto rename = host.next();
    ASSERT_TRUE(rename && rename->is<ControlMessage::Rename>());
    EXPECT_EQ(rename->as<ControlMessage::Rename>()->name, "Анна");

    // The host's bye ends the call for good; the guest stays "connected" until its owner closes.
    host.send(ControlMessage::Bye{});
    ASSERT_TRUE(waitUntil([&] { return guest.status() == "Хост завершил эфир"; }));
    EXPECT_TRUE(guest.closedByUser());
    EXPECT_TRUE(guest.connected());
    EXPECT_TRUE(host.raw->waitEndOfStream(5s));
    guest.close();
    EXPECT_TRUE(waitUntil([&] { return !guest.connected(); }));
}

TEST(GuestSession, RejectionAndRemovalEndTheCall) {
    NetLogCapture log;
    {
        HandWrittenHost host;
        ASSERT_TRUE(host.connect("Anna"));
        host.send(ControlMessage::Waiting{});
        host.send(ControlMessage::Rejected{"хост не впустил"});
        GuestSession& guest = *host.guest;
        ASSERT_TRUE(waitUntil([&] { return guest.error().has_value(); }));
        EXPECT_EQ(*guest.error(), "Хост отклонил подключение: хост не впустил");
        EXPECT_FALSE(guest.waitingForHost());
        EXPECT_TRUE(guest.closedByUser());
        // The guest says goodbye on its way out.
        auto frame = host.raw->readFrame(host.key, 5s);
        ASSERT_TRUE(frame) << [&] {
            std::string all;
            for (auto& l : log.lines()) all += l + "\n";
            return all;
        }();
        auto bye = ControlMessage::decode(std::span<const uint8_t>(frame->payload));
        ASSERT_TRUE(bye) << int(frame->kind) << " " << frame->payload.size();
        EXPECT_TRUE(bye->is<ControlMessage::Bye>()) << bye->caseName();
    }
    {
        HandWrittenHost host;
        ASSERT_TRUE(host.connect("Anna"));
        std::vector<Moderation> actions;
        host.guest->onModeration = [&](Moderation action) { actions.push_back(action); };
        host.send(ControlMessage::Moderate{Moderation::askCamera});
        host.send(ControlMessage::Moderate{Moderation::remove});
        GuestSession& guest = *host.guest;
        ASSERT_TRUE(waitUntil([&] { return actions.size() == 2; }));
        EXPECT_EQ(actions, (std::vector<Moderation>{Moderation::askCamera, Moderation::remove}));
        EXPECT_EQ(guest.error(), std::optional<std::string>("Хост удалил тебя из эфира"));
        EXPECT_TRUE(guest.closedByUser());
        EXPECT_TRUE(host.raw->waitEndOfStream(5s));
        EXPECT_EQ(guest.reconnectAttempts(), 0);
    }
}

}  // namespace
}  // namespace qev::test
