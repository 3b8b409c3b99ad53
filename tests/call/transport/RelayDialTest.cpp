/*
 * Tests the relay dialer against an in-process LoopbackRelay whose replies each case scripts
 * before dialing. The cases cover endpoint parsing and room IDs, how reply lines become RelayError
 * values, the single outcome of each dial, a host and a guest meeting through HOST, JOIN and
 * ACCEPT, control-channel line reading with keep-alive and closing, the line cutter's size limit,
 * and the retry from the default host to its fallback address. The helper await turns the
 * callback-based RelayDial::open into a blocking result through a promise. LineLog records, under
 * a mutex, the lines and closes that readLines reports.
 */
#include "PeerTestSupport.h"

#include "call/transport/RelayDial.h"
#include "call/transport/RoomCrypto.h"
#include "support/LoopbackRelay.h"

#include <gtest/gtest.h>

#include <future>

using namespace qev;
using namespace qev::test;
using M = ControlMessage;

namespace qev {
// Lets gtest print a RelayError in a failed expectation as its numeric kind followed by its
// detail.
void PrintTo(const RelayError& e, std::ostream* os) { *os << int(e.kind()) << " " << e.detail(); }
}  // namespace qev

namespace {

// The single outcome of a dial: a link on success, an error otherwise.
struct DialResult {
    std::shared_ptr<RelayLink> link;
    std::optional<RelayError> error;
};

// Waits (generously) for the one outcome of an open or a dial.
template <typename Start>
DialResult await(Start start) {
    // The promise is held by shared_ptr so the completion can still call set_value after a
    // timed-out await has returned. A second completion would make set_value throw, so each dial
    // must complete exactly once.
    auto promise = std::make_shared<std::promise<DialResult>>();
    auto future = promise->get_future();
    start([promise](std::shared_ptr<RelayLink> link, std::optional<RelayError> error) {
        promise->set_value({std::move(link), std::move(error)});
    });
    // Waiting 20 s, longer than the 10 s default dial timeout, turns a dial that never completes
    // into an ordinary failed result rather than a hung test.
    if (future.wait_for(20s) != std::future_status::ready) return {nullptr, RelayError::failed("test: no outcome")};
    return future.get();
}

DialResult open(const RelayEndpoint& endpoint, const std::string& line, double timeout = 10,
                const RelayDefaults& defaults = {"relay.invalid", "127.0.0.1"}) {
    return await(
        [&](RelayDial::Completion done) { RelayDial::open(endpoint, line, timeout, std::move(done), defaults); });
}

// Builds the first frame each peer sends: its ephemeral public key, carried in a KeyExchange
// message.
ControlMessage keyExchangeOf(const PeerConnection& c) {
    auto& k = c.ephemeralPublicKey();
    return M::KeyExchange{Bytes(k.begin(), k.end())};
}

// Lines and the closing of one control channel, as delivered.
struct LineLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::error_code> closes;
    // The `also` hook runs before the lock is taken, so its work (the host test opens ACCEPT dials
    // there) does not hold the log's mutex.
    void attach(const std::shared_ptr<RelayLink>& link, std::function<void(const std::string&)> also = {}) {
        RelayDial::readLines(
            link,
            [this, also](std::string line) {
                if (also) also(line);
                std::lock_guard lock(mutex);
                lines.push_back(std::move(line));
            },
            [this](std::error_code ec) {
                std::lock_guard lock(mutex);
                closes.push_back(ec);
            });
    }
    // Returns a copy taken under the lock, so callers can compare it while the reader keeps
    // appending.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return lines;
    }
    // The number of close reports. The tests expect exactly one after the relay ends the channel,
    // and none after a cancel.
    size_t closed() {
        std::lock_guard lock(mutex);
        return closes.size();
    }
};

}  // namespace

// Worked cases: a missing port becomes 8443, a port of 70000 clamps to 65535, surrounding
// whitespace is trimmed, IPv6 brackets are removed, and the host's case is kept. An empty host, a
// non-numeric port or an inner space gives nullopt. displayText leaves out the port only when it
// is 8443.
TEST(RelayEndpointTest, ParsesTypedAddresses) {
    struct Case {
        const char* text;
        std::optional<RelayEndpoint> expected;
    };
    const Case cases[] = {
        {"  192.168.1.5:9000 \n", RelayEndpoint{"192.168.1.5", 9000}},
        {"192.168.1.5", RelayEndpoint{"192.168.1.5", 8443}},
        {"Relay.Example.org", RelayEndpoint{"Relay.Example.org", 8443}},
        {"relay.example.org:70000", RelayEndpoint{"relay.example.org", 65535}},
        {"[::1]:9000", RelayEndpoint{"::1", 9000}},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {":9000", std::nullopt},
        {"host:port", std::nullopt},
        {"bad host", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(RelayEndpoint::parse(c.text), c.expected) << c.text;
    EXPECT_EQ((RelayEndpoint{"relay.example.org", 8443}.displayText()), "relay.example.org");
    EXPECT_EQ((RelayEndpoint{"relay.example.org", 9000}.displayText()), "relay.example.org:9000");
}

// The room ID does not depend on the code's case, and it is 32 lowercase hex characters.
// legacyDefaults gives the fallback address both bare and with ":8443".
TEST(RelayEndpointTest, RoomIdHashesTheUpperCasedCode) {
    const auto id = RelayEndpoint::roomID("abcdefghjklm");
    EXPECT_EQ(id, RelayEndpoint::roomID("ABCDEFGHJKLM"));
    EXPECT_NE(id, RelayEndpoint::roomID("ABCDEFGHJKLN"));
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(RelayEndpoint::legacyDefaults({"relay.example.org", "192.0.2.1"}),
              (std::set<std::string>{"192.0.2.1", "192.0.2.1:8443"}));
}

// Only the exact reply "OK" is accepted. After "ERR", spaces and tabs around the word are dropped
// before it is matched, but matching is case-sensitive: "Full" falls through to the generic
// refusal carrying the raw word. "OK\r", an empty reply and lowercase "ok" are all unexpected
// replies.
TEST(RelayErrorTest, RepliesAndTheirTexts) {
    struct Case {
        const char* reply;
        std::optional<std::string> text;  // none: accepted
    };
    const Case cases[] = {
        {"OK", std::nullopt},
        {"ERR noroom", "Эфир не найден: хост ещё не запустил его или ссылка устарела"},
        {"ERR timeout", "Хост не ответил"},
        {"ERR hostgone", "Хост не ответил"},
        {"ERR  full ", "В эфире нет мест"},
        {"ERR\ttaken", "Такой эфир уже открыт на сервере"},
        {"ERR Full", "Сервер отказал: Full"},
        {"ERR", "Сервер отказал: "},
        {"OK\r", "Неожиданный ответ сервера"},
        {"", "Неожиданный ответ сервера"},
        {"ok", "Неожиданный ответ сервера"},
    };
    for (const auto& c : cases) {
        auto error = RelayDial::interpretReply(c.reply);
        EXPECT_EQ(error.has_value(), c.text.has_value()) << c.reply;
        if (error && c.text) {
            EXPECT_EQ(error->errorDescription(), *c.text) << c.reply;
        }
    }
    EXPECT_EQ(RelayError::timeout().errorDescription(), "Сервер не отвечает");
    EXPECT_EQ(RelayError::failed("Соединение закрыто").errorDescription(), "Соединение закрыто");
}

// Each scripted reply ends in exactly one error: an ERR line gives refused(word), malformed or
// missing replies give failed, and silence gives timeout.
TEST(RelayDialTest, ScriptedRepliesGiveOneOutcomeEach) {
    NetLogCapture log;
    LoopbackRelay relay;
    struct Case {
        std::string reply;
        LoopbackRelay::Scripted mode;
        RelayError expected;
    };
    const Case cases[] = {
        {"ERR noroom\n", LoopbackRelay::Scripted::reply, RelayError::refused("noroom")},
        {"ERR  full \n", LoopbackRelay::Scripted::reply, RelayError::refused("full")},
        {"OK\r\n", LoopbackRelay::Scripted::reply, RelayError::failed("Неожиданный ответ сервера")},
        // A reply that never ends is cut at 64 bytes.
        {std::string(100, 'x'), LoopbackRelay::Scripted::reply, RelayError::failed("Неожиданный ответ сервера")},
        // The stream ends without a reply: the reply is empty.
        {"", LoopbackRelay::Scripted::replyAndClose, RelayError::failed("Неожиданный ответ сервера")},
        {"", LoopbackRelay::Scripted::silent, RelayError::timeout()},
    };
    for (const auto& c : cases) {
        relay.script("JOIN", c.reply, c.mode);
        // Only the silent relay should reach the time limit; a loaded machine may take longer
        // than half a second to pass on the others' replies.
        const double limit = c.mode == LoopbackRelay::Scripted::silent ? 0.5 : 30;
        // The dial line is sent as is. Only the scripted mode and reply decide the outcome.
        auto result = open({"127.0.0.1", relay.port()}, "JOIN room", limit);
        EXPECT_FALSE(result.link) << c.reply;
        ASSERT_TRUE(result.error) << c.reply;
        EXPECT_EQ(*result.error, c.expected) << c.reply;
    }
    // Not the default relay host: nothing was tried twice.
    EXPECT_EQ(relay.connections(), std::size(cases));

    // A refused connection comes back as Kind::failed, not as a timeout, and it carries a
    // non-empty detail.
    const RelayEndpoint nobody{"127.0.0.1", Listener().port()};  // closed again: nothing listens
    auto refused = open(nobody, "JOIN room", 5);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->kind(), RelayError::Kind::failed);
    EXPECT_FALSE(refused.error->detail().empty());
}

// This runs twice. In the second pass the relay sends the guest's first bytes in the same write as
// its OK, so bytes behind the reply must reach the PeerConnection and not be lost while the reply
// is parsed.
TEST(RelayDialTest, HostAndGuestMeetThroughTheRelay) {
    const crypto::Key roomKey = RoomCrypto::key("ABCDEFGHJKLM");
    const std::string room = RelayEndpoint::roomID("ABCDEFGHJKLM");
    for (bool coalesce : {false, true}) {
        SCOPED_TRACE(coalesce ? "guest's first bytes behind the OK" : "separate OK");
        NetLogCapture log;
        LoopbackRelay relay;
        relay.setCoalesceGuestReply(coalesce);
        const RelayEndpoint endpoint{"127.0.0.1", relay.port()};

        // The host's HOST dial becomes its control channel. Guests are announced on it as "GUEST
        // <ticket>" lines.
        auto control = open(endpoint, "HOST " + room);
        ASSERT_TRUE(control.link) << control.error->errorDescription();

        // The host answers each announced guest with an ACCEPT connection and a peer on it.
        std::mutex mutex;
        std::shared_ptr<PeerConnection> hostPeer;
        Recorder hostSeen;
        LineLog lines;
        lines.attach(control.link, [&](const std::string& line) {
            // "GUEST " is 6 bytes, so "GUEST t1" becomes the dial line "ACCEPT t1".
            if (!line.starts_with("GUEST ")) return;
            // This completion runs off the test thread, so hostPeer is set under the mutex. The
            // main thread reads it under the same mutex at teardown.
            RelayDial::open(endpoint, "ACCEPT " + line.substr(6), RelayDial::kTimeout,
                            [&, roomKey](std::shared_ptr<RelayLink> link, std::optional<RelayError> error) {
                                ASSERT_TRUE(link) << error->errorDescription();
                                // handOver passes the link's socket to the PeerConnection. Both
                                // sides derive their session key from the shared room key and the
                                // exchanged ephemeral keys.
                                auto peer = PeerConnection::make(link->handOver(), roomKey);
                                EXPECT_TRUE(peer->preStarted());
                                hostSeen.attach(peer, true);
                                peer->start(keyExchangeOf(*peer));
                                std::lock_guard lock(mutex);
                                hostPeer = peer;
                            },
                            {"relay.invalid", ""});
        });

        auto guestLink = open(endpoint, "JOIN " + room);
        ASSERT_TRUE(guestLink.link) << guestLink.error->errorDescription();
        auto guest = PeerConnection::make(guestLink.link->handOver(), roomKey);
        Recorder guestSeen;
        guestSeen.attach(guest, true);
        guest->start(keyExchangeOf(*guest));

        // Frame 1 on each side is the other side's KeyExchange. Only after it is the guest
        // upgraded, and the Hello arrives as the host's second frame, index 1.
        ASSERT_TRUE(guestSeen.waitFrames(1)) << "the host's keyExchange reached the guest";
        ASSERT_TRUE(hostSeen.waitFrames(1));
        guest->send(M::Hello{"Гость"});
        ASSERT_TRUE(hostSeen.waitFrames(2));
        EXPECT_TRUE(guest->upgraded());
        EXPECT_EQ(ControlMessage::decode(hostSeen.frames()[1].payload), ControlMessage(M::Hello{"Гость"}));
        EXPECT_EQ(lines.seen(), std::vector<std::string>{"GUEST t1"});
        // The relay saw the three requests in this order, and it assigned the guest the ticket t1.
        EXPECT_EQ(relay.requests(), (std::vector<std::string>{"HOST " + room, "JOIN " + room, "ACCEPT t1"}));

        // Teardown closes both peers and cancels the control link, so no callback reaches the
        // locals of this iteration after they are destroyed.
        guest->close();
        std::lock_guard lock(mutex);
        hostPeer->close();
        control.link->cancel();
    }
}

// The scripted OK is followed by several GUEST lines in the same write.
TEST(RelayDialTest, ControlChannelLinesKeepAliveAndClosing) {
    LoopbackRelay relay;
    // The lines behind the OK arrive with it; they are the channel's, not the reply's.
    relay.script("HOST", "OK\nGUEST a\n   \nGUEST  b \r\nGUEST c\nunfinished", LoopbackRelay::Scripted::replyAndClose);
    auto scripted = open({"127.0.0.1", relay.port()}, "HOST room");
    ASSERT_TRUE(scripted.link);
    LineLog lines;
    lines.attach(scripted.link);
    ASSERT_TRUE(waitUntil([&] { return lines.closed() == 1; }));
    // Spaces and tabs are trimmed from line ends but "\r" is not, so the space in front of it
    // survives. A line of spaces only is skipped, and the unterminated "unfinished" tail is not
    // delivered when the stream ends.
    EXPECT_EQ(lines.seen(), (std::vector<std::string>{"GUEST a", "GUEST  b \r", "GUEST c"}));
    // The test reads closes directly, without the lock, after waitUntil has seen the single close.
    EXPECT_EQ(lines.closes[0], std::error_code()) << "an orderly end carries no error";

    // A registered room: PING lines go out on the timer; the relay's end of the channel is
    // reported once; a cancelled channel reports nothing.
    auto control = open({"127.0.0.1", relay.port()}, "HOST room2");
    ASSERT_TRUE(control.link);
    LineLog controlLines;
    controlLines.attach(control.link);
    // With a 30 ms interval, three PINGs arrive well within waitUntil's limit. Keep-alive is
    // stopped before the relay drops the channel, so only the drop ends it.
    control.link->startKeepAlive(30ms);
    ASSERT_TRUE(waitUntil([&] { return relay.pings() >= 3; }));
    control.link->stopKeepAlive();
    relay.dropControlChannels();
    ASSERT_TRUE(waitUntil([&] { return controlLines.closed() == 1; }));

    auto cancelled = open({"127.0.0.1", relay.port()}, "HOST room3");
    ASSERT_TRUE(cancelled.link);
    LineLog cancelledLines;
    cancelledLines.attach(cancelled.link);
    cancelled.link->cancel();
    // Once the cancel has run on the link's queue, nothing is left that could report a close.
    cancelled.link->queue().sync([] {});
    EXPECT_EQ(cancelledLines.closed(), 0u);
}

// A relay that answers "OK" without a line feed and then ends the stream: the dial yields a
// link, and whoever reads it next (the control channel's reader or the peer connection on a
// pipe) hears the end instead of waiting for ever on a dead relay.
TEST(RelayDialTest, AnEndRightAfterTheReplyReachesTheLinksReader) {
    NetLogCapture log;
    LoopbackRelay relay;
    const crypto::Key roomKey = RoomCrypto::key("ABCDEFGHJKLM");
    // Both with and without a line feed after OK, the end of the stream must reach the link's next
    // reader.
    for (const char* reply : {"OK", "OK\n"}) {
        SCOPED_TRACE(reply);
        relay.script("HOST", reply, LoopbackRelay::Scripted::replyAndClose);
        auto control = open({"127.0.0.1", relay.port()}, "HOST room");
        ASSERT_TRUE(control.link);
        LineLog lines;
        lines.attach(control.link);
        // The control reader sees an orderly end (an empty error_code) and no lines.
        ASSERT_TRUE(waitUntil([&] { return lines.closed() == 1; }, 5s)) << "the control channel's end";
        EXPECT_EQ(lines.closes[0], std::error_code());
        EXPECT_TRUE(lines.seen().empty());

        relay.script("JOIN", reply, LoopbackRelay::Scripted::replyAndClose);
        auto pipe = open({"127.0.0.1", relay.port()}, "JOIN room");
        ASSERT_TRUE(pipe.link);
        auto peer = PeerConnection::make(pipe.link->handOver(), roomKey);
        Recorder seen;
        seen.attach(peer, true);
        peer->start(keyExchangeOf(*peer));
        // The PeerConnection on the pipe also hears the end, as a single close carrying no error.
        ASSERT_TRUE(seen.waitClosed(5s)) << "the pipe's end";
        EXPECT_EQ(seen.closes(), std::vector<std::error_code>{std::error_code()});
        peer->close();
    }
}

// The same lines however the bytes are cut into reads; past the limit the cutter gives up.
TEST(RelayDialTest, ControlLinesAreTheSameInReadsOfAnySize) {
    // Feeding the same bytes in pieces of 1, 3, 4096 and the whole size checks that line cutting
    // does not depend on read boundaries. Feeding stops as soon as take returns false.
    const size_t limit = RelayLines::kMaxLineBytes;
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
        bool fits;
    };
    // A line of exactly limit bytes is delivered, and limit pending bytes still fit. One byte more
    // than the limit makes take fail, even when a newline follows, and earlier complete lines stay
    // delivered.
    const Case cases[] = {
        {"GUEST a\nGUEST b\n", {"GUEST a", "GUEST b"}, true},
        {"  GUEST\tc \t\n \t \n\nGUEST d\r\nrest", {"GUEST\tc", "GUEST d\r"}, true},
        {"\xff"
         "GUEST e\n",
         {"\xef\xbf\xbd"
          "GUEST e"},
         true},  // invalid UTF-8 replaced
        {std::string(limit, 'x') + "\n" + std::string(limit, 'y'), {std::string(limit, 'x')}, true},
        {"GUEST f\n" + std::string(limit + 1, 'z'), {"GUEST f"}, false},
        {std::string(limit + 1, 'z') + "\nGUEST g\n", {}, false},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t(1), size_t(3), size_t(4096), c.bytes.size()}) {
            SCOPED_TRACE(c.bytes.substr(0, 20) + " in pieces of " + std::to_string(piece));
            RelayLines cutter;
            std::vector<std::string> got;
            bool fits = true;
            for (size_t at = 0; at < c.bytes.size() && fits; at += piece) {
                fits = cutter.take(std::string_view(c.bytes).substr(at, piece), [&](std::string line) {
                    got.push_back(std::move(line));
                    return true;
                });
            }
            EXPECT_EQ(got, c.lines);
            EXPECT_EQ(fits, c.fits);
        }
    }
}

// A relay that never ends a line must not make the host hold it without bound: past a length
// no real line reaches, the channel closes as lost (an error through onClose, once).
TEST(RelayDialTest, OverlongControlLinesCloseTheChannelAsLost) {
    LoopbackRelay relay;
    // The first case puts 6 bytes of "GUEST " plus limit-6 letters on one line, exactly at the
    // limit.
    const size_t limit = RelayLink::kMaxLineBytes;
    struct Case {
        const char* name;
        std::string after;  // the bytes behind "OK\n"
        std::vector<std::string> lines;
        bool lost;
    };
    const Case cases[] = {
        {"a line at the limit",
         "GUEST " + std::string(limit - 6, 'a') + "\n",
         {"GUEST " + std::string(limit - 6, 'a')},
         false},
        {"an unfinished line one byte over", std::string(limit + 1, 'a'), {}, true},
        {"a finished line over the limit", std::string(limit + 100, 'a') + "\nGUEST b\n", {}, true},
        {"lines, then one that never ends", "GUEST a\n" + std::string(1 << 20, 'b'), {"GUEST a"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lines follow the OK in the same scripted reply, in reply mode.
        relay.script("HOST", "OK\n" + c.after, LoopbackRelay::Scripted::reply);
        auto control = open({"127.0.0.1", relay.port()}, "HOST room");
        ASSERT_TRUE(control.link);
        LineLog lines;
        lines.attach(control.link);
        if (c.lost) {
            ASSERT_TRUE(waitUntil([&] { return lines.closed() == 1; }));
            EXPECT_TRUE(lines.closes[0]) << "lost, not an orderly end";
        } else {
            ASSERT_TRUE(waitUntil([&] { return lines.seen().size() == c.lines.size(); }));
            // After the expected lines arrive, a 100 ms pause checks that no late close follows a
            // line at the limit.
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(lines.closed(), 0u);
        }
        EXPECT_EQ(lines.seen(), c.lines);
        // The control link is cancelled so this iteration's reader stops before the next case
        // dials the same relay.
        control.link->cancel();
    }
}

// The default relay host is 127.0.0.2 here, its fallback address 127.0.0.1: the relay at the
// fallback listens on the same port.
TEST(RelayDialTest, OnlyTheDefaultHostFallsBackAndNeverAfterARefusal) {
    NetLogCapture log;
    LoopbackRelay fallback("127.0.0.1");
    const uint16_t port = fallback.port();
    const RelayDefaults defaults{"127.0.0.2", "127.0.0.1"};
    const RelayEndpoint byDefault{"127.0.0.2", port};

    // Nothing listens at the default host: one retry at the fallback, which answers.
    auto viaFallback = open(byDefault, "HOST r1", 5, defaults);
    ASSERT_TRUE(viaFallback.link) << viaFallback.error->errorDescription();
    const auto lines = log.lines();
    const std::string prefix = "relay: 127.0.0.2:" + std::to_string(port) + " failed (";
    const std::string suffix = "), trying 127.0.0.1:" + std::to_string(port);
    // Exactly one log line records the failure at the default host and the retry at the fallback.
    ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.starts_with(prefix) && l.ends_with(suffix); }),
              1);
    viaFallback.link->cancel();

    LoopbackRelay atDefault("127.0.0.2", port);
    // A refusal is final.
    atDefault.script("JOIN", "ERR full\n");
    auto refused = open(byDefault, "JOIN r1", 5, defaults);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(*refused.error, RelayError::refused("full"));

    // A time-out at the default host is retried once...
    atDefault.script("JOIN", "", LoopbackRelay::Scripted::silent);
    fallback.script("JOIN", "ERR noroom\n");
    // A 0.3 s timeout lets the silent default time out. The retry then reaches the fallback, whose
    // refusal becomes the outcome.
    auto timedOut = open(byDefault, "JOIN r2", 0.3, defaults);
    ASSERT_TRUE(timedOut.error);
    EXPECT_EQ(*timedOut.error, RelayError::refused("noroom")) << "the fallback's answer is the outcome";
    EXPECT_TRUE(log.has("relay: 127.0.0.2:" + std::to_string(port) +
                        " failed (Сервер не отвечает), trying 127.0.0.1:" + std::to_string(port)));

    // ...but not at any other host.
    fallback.script("JOIN", "", LoopbackRelay::Scripted::silent);
    const size_t before = atDefault.connections();
    auto elsewhere = open({"127.0.0.1", port}, "JOIN r3", 0.3, defaults);
    ASSERT_TRUE(elsewhere.error);
    EXPECT_EQ(*elsewhere.error, RelayError::timeout());
    EXPECT_EQ(atDefault.connections(), before);

    const auto all = fallback.requests();
    // The fallback never saw "JOIN r1": a refusal at the default host is final.
    EXPECT_EQ(std::count(all.begin(), all.end(), "JOIN r1"), 0) << "no retry after a refusal";
}
