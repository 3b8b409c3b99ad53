// A guest session against a host written by hand on a raw loopback socket, for the host's
// messages a real host never sends in that form.

#include "call/session/GuestSession.h"
#include "call/transport/PeerTestSupport.h"
#include "call/transport/RoomCrypto.h"
#include "support/DescriptorTable.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

namespace qev::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCode = "ABCDEFGHJKLM";

struct HandWrittenHost {
    Listener listener;
    std::shared_ptr<GuestSession> guest;
    std::optional<RawPeer> raw;
    crypto::Key key{};

    Invite invite() const { return Invite{"127.0.0.1", listener.port(), kCode, false}; }
    // The guest dials, the hand-written host answers its key exchange and reads its hello.
    // `prepare` sets the guest up before it dials.
    std::optional<ControlMessage> connect(const std::string& name,
                                          const std::function<void(GuestSession&)>& prepare = {}) {
        guest = std::make_shared<GuestSession>(name, invite());
        // This host reads the guest's messages in order and answers no pings: the guest pings
        // rarely and gives it longer than any test to fall silent.
        guest->setLinkTimings({600s, 600s});
        if (prepare) prepare(*guest);
        guest->connect();
        return answerDial();
    }
    // Takes the guest's next dial (the first, or one after its link was cut), answers its key
    // exchange and reads its hello.
    std::optional<ControlMessage> answerDial() {
        std::optional<asio::ip::tcp::socket> socket = listener.accept(30s);
        if (!socket) return std::nullopt;
        raw.emplace(std::move(*socket));
        key = raw->handshake(RoomCrypto::key(kCode));
        return next();
    }
    std::optional<ControlMessage> next() {
        auto frame = raw->readFrame(key, 5s);
        if (!frame || frame->kind != FrameKind::control) return std::nullopt;
        return ControlMessage::decode(std::span<const uint8_t>(frame->payload));
    }
    void send(const ControlMessage& message) { raw->write(raw->controlFrame(message, key)); }
    // Seats the guest as a host named `hostName`.
    void welcome(const std::string& hostName) {
        ParticipantInfo self;
        self.id = QUuid::createUuid();
        self.name = "Anna";
        send(ControlMessage::Welcome{self.id, hostName, {self}});
    }
    // Waits until the guest has handled everything sent so far (its answer to a ping comes
    // after), keeping what it said meanwhile.
    bool settled(std::vector<ControlMessage>* heard = nullptr) {
        const double value = ++pings;
        send(ControlMessage::Ping{value});
        while (auto message = next()) {
            if (const auto* pong = message->as<ControlMessage::Pong>(); pong && pong->value == value) return true;
            if (heard) heard->push_back(*message);
        }
        return false;
    }
    // The next message of case `Case`, skipping others.
    template <typename Case>
    std::optional<Case> nextOf() {
        while (auto message = next())
            if (const Case* found = message->as<Case>()) return *found;
        return std::nullopt;
    }
    double pings = 0;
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
    // Seated, it has checked every upload key it holds (none) and says so.
    auto shown = host.next();
    EXPECT_TRUE(shown && shown->is<ControlMessage::KeysShown>());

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

// With nothing else on its link (the waiting room), the guest pings its host.
TEST(GuestSession, PingsItsHost) {
    HandWrittenHost host;
    auto hello = host.connect("Anna", [](GuestSession& guest) { guest.setLinkTimings({50ms, 60s}); });
    ASSERT_TRUE(hello && hello->is<ControlMessage::Hello>());
    host.send(ControlMessage::Waiting{});
    EXPECT_TRUE(host.nextOf<ControlMessage::Ping>());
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
        EXPECT_EQ(guest.error(), std::optional<std::string>("Хост удалил вас из эфира"));
        EXPECT_TRUE(guest.closedByUser());
        EXPECT_TRUE(host.raw->waitEndOfStream(5s));
        EXPECT_EQ(guest.reconnectAttempts(), 0);
    }
}

TEST(GuestSession, UploadKeysAreTakenAtTheirSizeOnlyAndHeldOnlyWhileNeeded) {
    NetLogCapture log;
    HandWrittenHost host;
    ASSERT_TRUE(host.connect("Anna"));
    host.welcome("Zed");
    GuestSession& guest = *host.guest;
    const struct {
        const char* folder;
        size_t size;
    } odd[] = {{"take-huge", 262'144}, {"take-short", upload::kKeyBytes - 1}, {"take-long", upload::kKeyBytes + 1}};
    for (const auto& c : odd) host.send(ControlMessage::RecordStart{c.folder, 1, Bytes(c.size, 7)});
    ASSERT_TRUE(host.settled());
    for (const auto& c : odd) EXPECT_TRUE(guest.uploadKeyFor(c.folder).key.empty()) << c.folder;
    EXPECT_EQ(log.count("upload: the host's upload key is not 32 bytes; ignored"), 1u);
    // Nor is a key kept for a folder no host takes files into: not one clean name.
    for (const std::string& folder : {std::string("../take"), std::string("a/b"), std::string(1'000'000, 'x')}) {
        host.send(ControlMessage::RecordStart{folder, 1, Bytes(upload::kKeyBytes, 7)});
        ASSERT_TRUE(host.settled());
        EXPECT_TRUE(guest.uploadKeyFor(folder).key.empty()) << folder.substr(0, 10);
    }
    EXPECT_EQ(guest.heldUploadKeyCount(), 0u);

    // A host that commands recording after recording: the session holds the newest few keys
    // only (a take that records is owed in the store from its start and needs them no more).
    auto keyOf = [](int take) {
        Bytes key(upload::kKeyBytes, 1);
        key[0] = uint8_t(take);
        key[1] = uint8_t(take >> 8);
        return key;
    };
    for (int take = 0; take < 400; ++take)
        host.send(ControlMessage::RecordStart{"take-" + std::to_string(take), 1, keyOf(take)});
    ASSERT_TRUE(host.settled());
    EXPECT_EQ(guest.heldUploadKeyCount(), GuestSession::kMaxGivenKeys);
    EXPECT_EQ(guest.uploadKeyFor("take-399").key, keyOf(399));
    EXPECT_TRUE(guest.uploadKeyFor("take-0").key.empty());
    // Once its recording's files are handed over, the uploads carry the key; it is held no more.
    guest.upload({}, "take-399", {});
    EXPECT_TRUE(guest.uploadKeyFor("take-399").key.empty());
    EXPECT_EQ(guest.heldUploadKeyCount(), GuestSession::kMaxGivenKeys - 1);
}

TEST(GuestSession, KeptUploadsEndOnlyOnTheWordOfTheKeysHolder) {
    NetLogCapture log;
    TempDir dir;
    std::ofstream(dir / "camera.mov") << "take";
    std::ofstream(dir / "microphone.wav") << "sound";
    HandWrittenHost host;
    const Bytes key = upload::newKey();
    const RecordingUploadSender::Pending own{QUuid::createUuid(), dir / "camera.mov", 4, "take", key, "a call"};
    const RecordingUploadSender::Pending elsewhere{QUuid::createUuid(), dir / "microphone.wav", 5, "take",
                                                   upload::newKey(),    "another call"};
    ASSERT_TRUE(host.connect("Anna", [&](GuestSession& guest) {
        guest.keepUnfinishedUploads({{QUuid(), elsewhere}, {QUuid(), own}}, {});
    }));
    GuestSession& guest = *host.guest;
    const crypto::Key binding = RawPeer::linkBinding(host.key);

    // Seated by any host, whatever it calls itself: the guest asks it to prove each key it owes
    // files under, and shows it holds the key itself. Answers that don't prove the host holds
    // the key end nothing.
    const Bytes otherLink(32, 0x43);
    const struct {
        const char* what;
        std::function<Bytes(const Bytes& nonce)> proof;
    } unproven[] = {
        {"a bare word", [](const Bytes&) { return Bytes(); }},
        {"a code over another nonce",
         [&](const Bytes&) { return upload::unknownProof(key, upload::newNonce(), binding); }},
        {"a code made on another link",
         [&](const Bytes& nonce) { return upload::unknownProof(key, nonce, otherLink); }},
        {"a code under another key",
         [&](const Bytes& nonce) { return upload::unknownProof(upload::newKey(), nonce, binding); }},
        {"a proof that it holds the key, not that it is done",
         [&](const Bytes& nonce) { return upload::proof(key, nonce, binding); }},
    };
    for (const auto& c : unproven) {
        SCOPED_TRACE(c.what);
        host.welcome("Zed");
        std::vector<ControlMessage> heard;
        ASSERT_TRUE(host.settled(&heard));
        std::vector<ControlMessage::UploadCheck> checks;
        for (const ControlMessage& message : heard)
            if (const auto* check = message.as<ControlMessage::UploadCheck>()) checks.push_back(*check);
        ASSERT_EQ(checks.size(), 2u) << "every key owed is checked";
        auto ownCheck = std::find_if(checks.begin(), checks.end(),
                                     [&](const auto& check) { return check.keyID == upload::keyID(key); });
        ASSERT_NE(ownCheck, checks.end());
        EXPECT_EQ(ownCheck->holderProof, upload::holderProof(key, binding));
        for (const auto& check : checks) host.send(ControlMessage::UploadUnknown{check.keyID, c.proof(check.nonce)});
        ASSERT_TRUE(host.settled());
        EXPECT_EQ(guest.pendingUploads(), 2u) << "nothing ends without the key holder's word";
    }
    EXPECT_EQ(log.count("upload: the host no longer knows 1 file(s) of its recording; they stay in this computer's "
                        "recording folder"),
              0u);

    // The key's holder proves it is done with it: those uploads end here, their files stay.
    host.welcome("Zed");
    auto check = host.nextOf<ControlMessage::UploadCheck>();
    while (check && check->keyID != upload::keyID(key)) check = host.nextOf<ControlMessage::UploadCheck>();
    ASSERT_TRUE(check);
    host.send(ControlMessage::UploadUnknown{check->keyID, upload::unknownProof(key, check->nonce, binding)});
    ASSERT_TRUE(
        log.waitFor("upload: the host no longer knows 1 file(s) of its recording; they stay in this "
                    "computer's recording folder"));
    EXPECT_EQ(guest.pendingUploads(), 1u) << "the other take waits for a host that proves its key";
    EXPECT_EQ(readFile(dir / "camera.mov"), "take");
    guest.close();
    const auto left = guest.takeUnfinishedUploads();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].upload.id, elsewhere.id);
}

// A host that commands take after take and confirms none of the files: the guest's uploads,
// however many, go out on one sending thread, and every file still does go out.
TEST(GuestSession, TheFilesOfManyTakesGoOutOnOneThread) {
    TempDir dir;
    HandWrittenHost host;
    ASSERT_TRUE(host.connect("Anna"));
    host.welcome("Mallory");
    GuestSession& guest = *host.guest;
    ASSERT_TRUE(waitUntil([&] { return guest.connected(); }));
    writeFile(dir / "camera.mov", std::string(3000, 'c'));
    writeFile(dir / "microphone.wav", std::string(40, 'm'));
    const size_t before = threadCount();

    constexpr int kTakes = 300;
    for (int take = 0; take < kTakes; ++take)
        guest.upload({dir / "camera.mov", dir / "microphone.wav"}, "take-" + std::to_string(take), {});
    // Each file is asked for; each one's bytes come, none confirmed.
    std::map<QUuid, int64_t> sent;
    size_t chunks = 0;
    while (chunks < 2 * kTakes) {
        auto frame = host.raw->readFrame(host.key, 10s);
        ASSERT_TRUE(frame) << chunks << " chunks came";
        if (frame->kind == FrameKind::fileChunk) {
            auto chunk = FileChunk::decode(frame->payload);
            ASSERT_TRUE(chunk);
            sent[chunk->id] += int64_t(chunk->bytes.size());
            ++chunks;
            continue;
        }
        auto message = ControlMessage::decode(std::span<const uint8_t>(frame->payload));
        if (const auto* offer = message ? message->as<ControlMessage::FileOffer>() : nullptr)
            host.send(ControlMessage::FileWant{offer->id, 0});
    }
    ASSERT_TRUE(host.settled());
    EXPECT_EQ(sent.size(), size_t(2 * kTakes));
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& s) { return s.second == 3000; }), kTakes);
    EXPECT_EQ(guest.pendingUploads(), size_t(2 * kTakes));
    EXPECT_LE(threadCount(), before + 2);
}

// The messages of some cases, from what a guest said.
std::map<std::string, ControlMessage::UploadCheck> checksIn(const std::vector<ControlMessage>& heard) {
    std::map<std::string, ControlMessage::UploadCheck> checks;
    for (const ControlMessage& message : heard)
        if (const auto* check = message.as<ControlMessage::UploadCheck>()) checks.emplace(check->keyID, *check);
    return checks;
}

std::vector<std::string> saidIn(const std::vector<ControlMessage>& heard) {
    std::vector<std::string> said;
    for (const ControlMessage& message : heard)
        if (const auto* offered = message.as<ControlMessage::FilesOffered>()) said.push_back(offered->folderName);
    std::sort(said.begin(), said.end());
    return said;
}

// A guest owes two takes of an earlier call, A and B. The host proves A's key and holds A's file
// whole already, so it confirms it at once, while B's check is still out: the word that all of A
// is offered waits behind that check. However B's check ends (its key proven, its host taking no
// more of it, the link cut, the user leaving the call and joining again), the host that proves
// A's key hears that all of A is offered: else its record of A stays receiving for ever.
TEST(GuestSession, AKeptTakeConfirmedWhileItsWordIsHeldBackStillGetsIt) {
    using M = ControlMessage;
    const auto indexOf = [](const std::vector<M>& heard, const std::function<bool(const M&)>& is) {
        return std::find_if(heard.begin(), heard.end(), is) - heard.begin();
    };
    enum class Then { none, cut, rejoin };
    const struct {
        const char* what;
        Then then;          // before B's check is answered
        bool bTakenNoMore;  // B's host proves it takes no more of it
        std::vector<std::string> said;
    } cases[] = {
        {"B's key proven", Then::none, false, {"take-a", "take-b"}},
        {"B's host takes no more of it", Then::none, true, {"take-a"}},
        {"the link cut, both keys proven on the next", Then::cut, false, {"take-a", "take-b"}},
        {"the user leaves and joins again", Then::rejoin, false, {"take-a", "take-b"}},
        {"the user joins again, B's host takes no more of it", Then::rejoin, true, {"take-a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir / "a.mov", "take a");
        writeFile(dir / "b.mov", "take b");
        const Bytes keyA = upload::newKey(), keyB = upload::newKey();
        const std::string idA = upload::keyID(keyA), idB = upload::keyID(keyB);
        const RecordingUploadSender::Pending a{QUuid::createUuid(), dir / "a.mov", 6, "take-a", keyA,
                                               "an earlier call"};
        const RecordingUploadSender::Pending b{QUuid::createUuid(), dir / "b.mov", 6, "take-b", keyB,
                                               "an earlier call"};
        auto store = std::make_shared<GuestUploadStore>();
        HandWrittenHost host;
        ASSERT_TRUE(host.connect("Anna", [&](GuestSession& guest) {
            guest.setRetryScaleForTesting(0.05);
            guest.setUploadStore(store);
            guest.keepUnfinishedUploads({{QUuid(), a}, {QUuid(), b}}, {});
        }));
        host.welcome("Zed");
        std::vector<M> heard;
        ASSERT_TRUE(host.settled(&heard));
        std::map<std::string, M::UploadCheck> checks = checksIn(heard);
        ASSERT_EQ(checks.size(), 2u);
        ASSERT_TRUE(checks.contains(idA) && checks.contains(idB));

        host.send(M::UploadProof{idA, upload::proof(keyA, checks.at(idA).nonce, RawPeer::linkBinding(host.key))});
        heard.clear();
        ASSERT_TRUE(host.settled(&heard));
        ASSERT_LT(indexOf(heard, [&](const M& m) { return m.is<M::FileOffer>() && m.as<M::FileOffer>()->id == a.id; }),
                  std::ptrdiff_t(heard.size()));
        host.send(M::FileDone{a.id});
        heard.clear();
        ASSERT_TRUE(host.settled(&heard));
        EXPECT_TRUE(saidIn(heard).empty()) << "B's check holds the word back";

        std::vector<M> said;
        if (c.then != Then::none) {
            if (c.then == Then::cut) {
                host.raw->reset();
                const std::optional<M> hello = host.answerDial();
                ASSERT_TRUE(hello && hello->is<M::Hello>());
            } else {
                host.guest->close();
                ASSERT_TRUE(host.connect("Anna", [&](GuestSession& guest) { guest.setUploadStore(store); }));
            }
            host.welcome("Zed");
            heard.clear();
            ASSERT_TRUE(host.settled(&heard));
            checks = checksIn(heard);
            ASSERT_EQ(checks.size(), 2u) << "A is owed until its host shows it heard all of it";
            EXPECT_TRUE(saidIn(heard).empty()) << "the checks hold the word back";
            host.send(M::UploadProof{idA, upload::proof(keyA, checks.at(idA).nonce, RawPeer::linkBinding(host.key))});
            ASSERT_TRUE(host.settled(&said));
        }
        const crypto::Key binding = RawPeer::linkBinding(host.key);
        const Bytes& nonce = checks.at(idB).nonce;
        host.send(c.bTakenNoMore ? M(M::UploadUnknown{idB, upload::unknownProof(keyB, nonce, binding)})
                                 : M(M::UploadProof{idB, upload::proof(keyB, nonce, binding)}));
        heard.clear();
        ASSERT_TRUE(host.settled(&heard));
        EXPECT_EQ(saidIn(heard), c.said);
        EXPECT_TRUE(saidIn(said).empty()) << "B's check holds the word back";
        // The word follows the offers it speaks for.
        const auto offerB =
            indexOf(heard, [&](const M& m) { return m.is<M::FileOffer>() && m.as<M::FileOffer>()->id == b.id; });
        const auto saidB = indexOf(heard, [](const M& m) {
            return m.is<M::FilesOffered>() && m.as<M::FilesOffered>()->folderName == "take-b";
        });
        if (!c.bTakenNoMore) {
            EXPECT_LT(offerB, saidB);
        }
    }
}

// A take whose files all arrived is kept for its word until its host proves it takes no more of
// it: a bare word, or a code that is no such proof, ends nothing. A take still recording is left
// to its recording, whatever its host says meanwhile.
TEST(GuestSession, ATakeWhoseFilesArrivedGoesOnlyOnItsHostsProof) {
    using M = ControlMessage;
    using Proof = std::function<Bytes(const Bytes& key, const Bytes& nonce, const crypto::Key& binding)>;
    const Proof bare = [](const Bytes&, const Bytes&, const crypto::Key&) { return Bytes(); };
    const Proof holds = [](const Bytes& key, const Bytes& nonce, const crypto::Key& binding) {
        return upload::proof(key, nonce, binding);
    };
    const Proof takesNoMore = [](const Bytes& key, const Bytes& nonce, const crypto::Key& binding) {
        return upload::unknownProof(key, nonce, binding);
    };
    const struct {
        const char* what;
        bool recording;
        Proof proof;
        bool ends;
    } cases[] = {
        {"a bare word", false, bare, false},
        {"a proof that it holds the key", false, holds, false},
        {"the holder's proof that it takes no more", false, takesNoMore, true},
        {"the holder's proof, the take still recording", true, takesNoMore, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir / "a.mov", "take a");
        const Bytes key = upload::newKey();
        const std::string id = upload::keyID(key);
        auto store = std::make_shared<GuestUploadStore>();
        if (c.recording) {
            ASSERT_TRUE(store->begin("take-a", {key, "an earlier call"}, dir.path()));
        } else {
            const RecordingUploadSender::Pending a{QUuid::createUuid(), dir / "a.mov", 6, "take-a", key, "a call"};
            ASSERT_TRUE(store->handOver("take-a", {key, "an earlier call"}, {a}));
            store->done(a.id);
        }
        ASSERT_EQ(store->keys().size(), 1u);
        HandWrittenHost host;
        ASSERT_TRUE(host.connect("Anna", [&](GuestSession& guest) { guest.setUploadStore(store); }));
        host.welcome("Zed");
        std::vector<M> heard;
        ASSERT_TRUE(host.settled(&heard));
        const auto checks = checksIn(heard);
        ASSERT_TRUE(checks.contains(id));
        host.send(M::UploadUnknown{id, c.proof(key, checks.at(id).nonce, RawPeer::linkBinding(host.key))});
        ASSERT_TRUE(host.settled());
        EXPECT_EQ(store->keys().empty(), c.ends);
    }
}

}  // namespace
}  // namespace qev::test
