// Two real qev-recorder programs on the test X server and sound server hold a call on
// loopback: one hosts, the other joins with the invitation link, and each decodes the other's
// picture for its tile. And a real host that a guest floods with switches stays the user's.

#include "StudioPrograms.h"

#include "call/transport/PeerTestSupport.h"
#include "call/transport/RoomCrypto.h"
#include "support/NetLogLines.h"

#include <atomic>
#include <thread>

#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <gtest/gtest.h>

namespace qev::test {
namespace {

using namespace std::chrono_literals;

// A guest studio "Гость" (its programme shows the screen) started with --join on the link of
// `invite`; the link, none when it did not start.
std::optional<std::string> startJoining(Program& guest, const char* program, Invite invite) {
    // The link names the machine's own address; the test stays on loopback.
    invite.host = "127.0.0.1";
    std::optional<std::string> link = invite.url();
    if (!link) return std::nullopt;
    guest.configure("Гость", freeLoopbackPort(), true);
    guest.start(program, {"--join", QString::fromStdString(*link)});
    if (!guest.process.waitForStarted()) return std::nullopt;
    return link;
}

asio::ip::tcp::socket loopbackSocket(asio::io_context& io, uint16_t port) {
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    return socket;
}

// Ctrl+R on the program's window, as a person would press it, once the studio has settled its
// access (it ignores the key before that: "permissions: " in its log); whether the studio heard
// it. A press that reached no window (one not up yet) is made again; one the studio heard never
// is, since a second would stop the recording. The limit only catches a program that does not
// get to it.
bool pressRecord(const Program& program) {
    if (!waitUntil([&] { return logHas(program.home, "permissions: "); }, kHungRun)) return false;
    const QString pid = QString::number(program.process.processId());
    const auto limit = std::chrono::steady_clock::now() + kHungRun;
    while (std::chrono::steady_clock::now() < limit) {
        auto window = commandOutput("xdotool", {"search", "--onlyvisible", "--pid", pid});
        if (window && !window->empty()) {
            const QString windowID = QString::fromStdString(window->substr(0, window->find('\n')));
            commandOutput("xdotool", {"windowactivate", "--sync", windowID});
            commandOutput("xdotool", {"key", "--clearmodifiers", "ctrl+r"});
        }
        if (waitUntil([&] { return logHas(program.home, "startRecording folder="); }, 10s)) return true;
    }
    return false;
}

// A guest by hand on loopback, past the key exchange, that has said hello as `name`.
struct HandGuest {
    asio::io_context io;
    RawPeer raw;
    crypto::Key key;
    HandGuest(uint16_t port, const std::string& code, const std::string& name)
        : raw(loopbackSocket(io, port)), key(raw.handshake(RoomCrypto::key(code))) {
        raw.write(raw.controlFrame(ControlMessage::Hello{name, 1}, key));
    }
};

TEST(TwoRecorders, HostAndGuestSeeEachOther) {
    QEV_PROGRAM_ON_SERVICES(program, false);
    const uint16_t port = freeLoopbackPort();
    Program host;
    host.configure("Хост", port);
    host.start(program, {"--host"});
    ASSERT_TRUE(host.process.waitForStarted());
    const auto inviteFile = host.home / "data" / "Qev Recorder" / "invite.txt";
    ASSERT_TRUE(waitUntil([&] { return !readFile(inviteFile).empty(); }, kHungRun)) << readFile(logOf(host.home));
    // The link is the key to the call: the file is its owner's only, and it is the link alone.
    struct stat info {};
    ASSERT_EQ(::stat(inviteFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string inviteText = readFile(inviteFile);
    EXPECT_EQ(inviteText.find('\n'), std::string::npos);
    std::optional<Invite> invite = Invite::parse(inviteText);
    ASSERT_TRUE(invite);
    const std::string code = invite->code;
    EXPECT_FALSE(invite->relay);
    EXPECT_EQ(invite->port, port);
    Program guest;
    ASSERT_TRUE(startJoining(guest, program, *invite));

    const bool hostSees = waitUntil([&] { return logHas(host.home, "call: first picture from "); }, kHungRun);
    const bool guestSees = waitUntil([&] { return logHas(guest.home, "call: first picture from "); }, kHungRun);
    EXPECT_TRUE(hostSees) << readFile(logOf(host.home)) << "\n--- guest:\n" << readFile(logOf(guest.home));
    EXPECT_TRUE(guestSees) << readFile(logOf(guest.home));
    EXPECT_TRUE(logHas(guest.home, " 1280x720"));
    EXPECT_TRUE(logHas(host.home, " 1280x720"));

    // "--join LINK" is the user's answer already: the guest joined without also asking about
    // the link (a question opened with the main window, so it would be up by now).
    if (commandOutput("xdotool", {"version"})) {
        const std::optional<std::string> names =
            commandOutput("xdotool", {"search", "--onlyvisible", "--pid", QString::number(guest.process.processId()),
                                      "--name", ".", "getwindowname", "%@"});
        ASSERT_TRUE(names);
        EXPECT_NE(names->find("Qev Recorder\n"), std::string::npos) << *names;
        EXPECT_EQ(names->find("Подключиться к эфиру?"), std::string::npos) << *names;
    }

    // The guest leaves first: the host sees its tile go and goes on; then the host quits.
    // Both end normally on the termination signal.
    guest.process.terminate();
    EXPECT_TRUE(guest.process.waitForFinished(kHungRunMs));
    EXPECT_EQ(guest.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(guest.process.exitCode(), 0);
    EXPECT_EQ(host.process.state(), QProcess::Running);
    host.process.terminate();
    EXPECT_TRUE(host.process.waitForFinished(kHungRunMs));
    EXPECT_EQ(host.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.process.exitCode(), 0);

    // Neither log holds the room code, not even in the guest's "flags: " line.
    EXPECT_EQ(readFile(logOf(host.home)).find(code), std::string::npos);
    EXPECT_EQ(readFile(logOf(guest.home)).find(code), std::string::npos);
    EXPECT_TRUE(logHas(guest.home, "flags: --join qev://127.0.0.1:"));
    EXPECT_TRUE(logHas(guest.home, "/******"));
}

TEST(TwoRecorders, AHostFloodedWithSwitchesStaysTheUsers) {
    QEV_PROGRAM_ON_SERVICES(program, true);
    const uint16_t port = freeLoopbackPort();
    Program host;
    const std::optional<Invite> invite = startHosting(host, program, port);
    ASSERT_TRUE(invite) << readFile(logOf(host.home));

    // A guest by hand on loopback: seated (no waiting room), then 100,000 switches at 10,000
    // a second, in batches of 100 every 10 ms, until the host lets it go.
    HandGuest guest(port, invite->code, "Флуд");
    RawPeer& raw = guest.raw;
    const crypto::Key& key = guest.key;
    bool seated = false;
    for (int frames = 0; frames < 100 && !seated; ++frames) {
        std::optional<Recorder::Frame> frame = raw.readFrame(key, kHungRun);
        ASSERT_TRUE(frame) << readFile(logOf(host.home));
        if (frame->kind != FrameKind::control) continue;
        std::optional<ControlMessage> message = ControlMessage::decode(std::span<const uint8_t>(frame->payload));
        seated = message && message->is<ControlMessage::Welcome>();
    }
    ASSERT_TRUE(seated);
    std::atomic<int> sent{0};
    std::jthread flood([&](std::stop_token stop) {
        const auto start = std::chrono::steady_clock::now();
        for (int batch = 0; batch < 1'000 && !stop.stop_requested(); ++batch) {
            Bytes frames;
            for (int i = 0; i < 100; ++i) {
                const int n = batch * 100 + i;
                const Bytes state = raw.controlFrame(ControlMessage::State{n % 2 == 0, n % 3 == 0}, key);
                frames.insert(frames.end(), state.begin(), state.end());
            }
            if (!raw.tryWrite(frames)) return;
            sent += 100;
            std::this_thread::sleep_until(start + (batch + 1) * 10ms);
        }
    });

    // Meanwhile Ctrl+R on its window starts a recording.
    const bool recording = pressRecord(host);
    flood.join();
    EXPECT_TRUE(recording) << readFile(logOf(host.home));

    // The flooding guest was let go with one line, long before its 100,000 went out.
    EXPECT_LT(sent.load(), 100'000);
    EXPECT_TRUE(raw.waitEndOfStream(kHungRun));
    EXPECT_TRUE(waitUntil([&] { return logCount(host.home, "peer: state and rename flood, closing") == 1; }, kHungRun))
        << readFile(logOf(host.home));
    // The host still ends on the termination signal, normally.
    EXPECT_EQ(host.process.state(), QProcess::Running);
    host.process.terminate();
    EXPECT_TRUE(host.process.waitForFinished(kHungRunMs));
    EXPECT_EQ(host.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.process.exitCode(), 0);
    EXPECT_EQ(logCount(host.home, "peer: state and rename flood, closing"), 1u);
}

// A host told to end (Ctrl+C, a logout) while a guest it told to record still owes its files
// waits for them, saying so; another termination signal during that wait ends it at once, as
// "Завершить сейчас" does, rather than leaving the process to whatever the guest does.
TEST(TwoRecorders, ASignalEndsTheQuitsWaitForGuestsFiles) {
    QEV_PROGRAM_ON_SERVICES(program, true);
    const uint16_t port = freeLoopbackPort();
    Program host;
    const std::optional<Invite> invite = startHosting(host, program, port);
    ASSERT_TRUE(invite) << readFile(logOf(host.home));

    // A guest by hand: seated, then it only listens (it is told to record, and never sends a
    // file).
    HandGuest guest(port, invite->code, "Борис");
    RawPeer& raw = guest.raw;
    const crypto::Key& key = guest.key;
    std::atomic<bool> seated{false};
    std::atomic<bool> toldToRecord{false};
    // Stopped and joined however the test ends.
    std::jthread listen([&](std::stop_token stop) {
        bool ended = false;
        while (!ended && !stop.stop_requested()) {
            std::optional<Recorder::Frame> frame = raw.readFrame(key, 1s);
            if (!frame) {
                if (raw.waitEndOfStream(0ms)) ended = true;
                continue;
            }
            if (frame->kind != FrameKind::control) continue;
            std::optional<ControlMessage> message = ControlMessage::decode(std::span<const uint8_t>(frame->payload));
            if (!message) continue;
            if (message->is<ControlMessage::Welcome>()) seated = true;
            if (message->is<ControlMessage::RecordStart>()) toldToRecord = true;
            // A live guest answers: the host gives up on a silent link.
            if (const auto* ping = message->as<ControlMessage::Ping>())
                raw.write(raw.controlFrame(ControlMessage::Pong{ping->value}, key));
            if (message->is<ControlMessage::Bye>()) ended = true;
        }
    });
    ASSERT_TRUE(waitUntil([&] { return seated.load(); }, kHungRun)) << readFile(logOf(host.home));

    // Ctrl+R on the host's window starts a recording.
    const bool recording = pressRecord(host);
    ASSERT_TRUE(recording) << readFile(logOf(host.home));
    ASSERT_TRUE(waitUntil([&] { return toldToRecord.load(); }, kHungRun));

    // The first signal ends the program's event loop; it finishes the recording and waits for
    // Boris. The second ends that wait.
    host.process.terminate();
    ASSERT_TRUE(waitUntil([&] { return logHas(host.home, "quit: waiting for the guests' files first"); }, kHungRun))
        << readFile(logOf(host.home));
    EXPECT_EQ(host.process.state(), QProcess::Running);
    host.process.terminate();
    EXPECT_TRUE(host.process.waitForFinished(kHungRunMs));
    EXPECT_EQ(host.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.process.exitCode(), 0);
    const std::string log = readFile(logOf(host.home));
    EXPECT_NE(log.find("quit: signal 15 ends the wait for the guests' files"), std::string::npos) << log;
    EXPECT_NE(log.find("endCall: 1 guests' files did not arrive"), std::string::npos) << log;
    EXPECT_NE(log.find("quit: the call has ended"), std::string::npos) << log;
    // Ended by the signal, not by the guest's silence.
    EXPECT_EQ(log.find("not waiting for its files"), std::string::npos) << log;
}

// The first regular file called `name` below `dir`; none when there is none.
std::optional<std::filesystem::path> findFile(const std::filesystem::path& dir, const std::string& name) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == name && it->is_regular_file(ec)) return it->path();
    return std::nullopt;
}

// A real guest studio quits while it records the real host's take (the quit finishes the
// recording): started again with the same link, it sends the take, and the host's copy is the
// guest's file byte for byte.
TEST(TwoRecorders, AGuestThatQuitDuringTheHostsTakeSendsItAfterItsRestart) {
    QEV_PROGRAM_ON_SERVICES(program, true);
    const uint16_t port = freeLoopbackPort();
    Program host;
    std::optional<Invite> invite = startHosting(host, program, port);
    ASSERT_TRUE(invite) << readFile(logOf(host.home));
    Program guest;
    const std::optional<std::string> link = startJoining(guest, program, *invite);
    ASSERT_TRUE(link);
    ASSERT_TRUE(waitUntil([&] { return logHas(host.home, "call: first picture from "); }, kHungRun))
        << readFile(logOf(guest.home));

    ASSERT_TRUE(pressRecord(host)) << readFile(logOf(host.home));
    ASSERT_TRUE(waitUntil([&] { return logHas(guest.home, "role=guest"); }, kHungRun)) << readFile(logOf(guest.home));
    // Its microphone track has some sound in it before the quit.
    std::optional<std::filesystem::path> recorded;
    ASSERT_TRUE(waitUntil(
        [&] {
            recorded = findFile(guest.home.path(), "microphone.wav");
            std::error_code ec;
            return recorded && std::filesystem::file_size(*recorded, ec) > 100'000;
        },
        kHungRun));
    guest.process.terminate();
    ASSERT_TRUE(guest.process.waitForFinished(kHungRunMs));
    EXPECT_EQ(guest.process.exitCode(), 0);
    const std::string take = readFile(*recorded);
    ASSERT_FALSE(take.empty());

    guest.start(program, {"--join", QString::fromStdString(*link)});
    ASSERT_TRUE(guest.process.waitForStarted());
    std::optional<std::filesystem::path> arrived;
    EXPECT_TRUE(waitUntil(
        [&] {
            arrived = findFile(host.home.path(), "guest_Гость_microphone.wav");
            return arrived && readFile(*arrived) == take;
        },
        kHungRun))
        << readFile(logOf(guest.home)) << "\n--- host:\n"
        << readFile(logOf(host.home));
    EXPECT_FALSE(logHas(guest.home, "upload: the host no longer knows"));
}

// A real guest studio seated by a host written by hand, whose link then dies without a word
// (the host neither sends nor reads any more, and nothing resets the link): the studio notices
// by the silence alone and dials again. The address now answers as a host that restarted with
// a new code would: every link ends on a frame the guest can't open, and after a few such
// links the guest stops and says the call has ended.
TEST(TwoRecorders, AGuestNoticesASilentHostAndStopsWhenItsHostRestarted) {
    QEV_PROGRAM_ON_SERVICES(program, false);
    Listener listener;
    const std::string code = RoomCrypto::makeRoomCode();
    const std::optional<std::string> link = Invite{"127.0.0.1", listener.port(), code, false}.url();
    ASSERT_TRUE(link);
    Program guest;
    guest.configure("Гость", freeLoopbackPort(), true);
    guest.start(program, {"--join", QString::fromStdString(*link)});
    ASSERT_TRUE(guest.process.waitForStarted());

    std::optional<asio::ip::tcp::socket> first = listener.accept(kHungRun);
    ASSERT_TRUE(first) << readFile(logOf(guest.home));
    RawPeer seated(std::move(*first));
    const crypto::Key key = seated.handshake(RoomCrypto::key(code));
    bool hello = false;
    for (int frames = 0; frames < 100 && !hello; ++frames) {
        std::optional<Recorder::Frame> frame = seated.readFrame(key, kHungRun);
        ASSERT_TRUE(frame) << readFile(logOf(guest.home));
        if (frame->kind != FrameKind::control) continue;
        std::optional<ControlMessage> message = ControlMessage::decode(std::span<const uint8_t>(frame->payload));
        hello = message && message->is<ControlMessage::Hello>();
    }
    ASSERT_TRUE(hello);
    ParticipantInfo host;
    host.id = QUuid::createUuid();
    host.name = "Хост";
    host.isHost = true;
    seated.write(seated.controlFrame(ControlMessage::Welcome{QUuid::createUuid(), "Хост", {host}}, key));

    // From here the first link is silent. The guest dials again once it has given it up.
    std::optional<asio::ip::tcp::socket> redial = listener.accept(kHungRun);
    ASSERT_TRUE(redial) << readFile(logOf(guest.home));
    RawPeer again(std::move(*redial));
    EXPECT_TRUE(logHas(guest.home, "peer: nothing heard for 15 s, closing")) << readFile(logOf(guest.home));
    // This and every later link is answered under another code.
    const crypto::Key otherKey = RoomCrypto::key(RoomCrypto::makeRoomCode());
    const auto answerAsRestarted = [&](RawPeer& raw) {
        const auto& own = raw.ephemeral().publicKey();
        raw.write(raw.controlFrame(ControlMessage::KeyExchange{Bytes(own.begin(), own.end())}, otherKey));
        EXPECT_TRUE(raw.waitEndOfStream(kHungRun));
    };
    answerAsRestarted(again);
    for (int refused = 1; refused < 3; ++refused) {
        std::optional<asio::ip::tcp::socket> dial = listener.accept(kHungRun);
        ASSERT_TRUE(dial) << readFile(logOf(guest.home));
        RawPeer next(std::move(*dial));
        answerAsRestarted(next);
    }
    EXPECT_TRUE(waitUntil(
        [&] { return logHas(guest.home, "guest: the host refused 3 links in a row; the call has ended"); }, kHungRun))
        << readFile(logOf(guest.home));

    guest.process.terminate();
    EXPECT_TRUE(guest.process.waitForFinished(kHungRunMs));
    EXPECT_EQ(guest.process.exitStatus(), QProcess::NormalExit);
}

}  // namespace
}  // namespace qev::test
