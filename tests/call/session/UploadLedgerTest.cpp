// The host's ledger of what its guests owe, without a socket: the rules for a guest that leaves,
// comes back on a new link, is removed or falls silent, several takes owed at once, and what a
// restart reads back.

#include "call/session/RecordingUpload.h"
#include "call/session/UploadLedger.h"

#include "call/transport/PeerTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>

using namespace qev;
using namespace qev::test;
namespace fs = std::filesystem;

namespace {

using Clock = UploadLedger::Clock;
using State = UploadLedger::State;
using namespace std::chrono_literals;

constexpr const char* kTake1 = "2026-03-01_10-00-00";
constexpr const char* kTake2 = "2026-03-01_11-00-00";
constexpr double kSilence = 30;
constexpr double kRejoin = 60;

// A ledger below a folder of its own, a seated Anna, and a clock the test moves.
struct Host {
    TempDir dir;
    UploadLedger ledger{dir.path()};
    Clock::time_point now = Clock::now();
    UploadLedger::Seat anna{QUuid::createUuid(), "Anna"};
    std::map<std::string, std::vector<uint8_t>> keys;  // by id, as granted

    std::string grant(const char* take, const UploadLedger::Seat& seat) {
        const auto granted = ledger.grant(take, {seat}, now);
        if (granted.front().empty()) return {};
        const std::string id = upload::keyID(granted.front());
        keys[id] = granted.front();
        return id;
    }
    // `seat` offers a file of `take` under `keyID`, one chunk in (unfinished) or whole.
    QUuid offer(const UploadLedger::Seat& seat, const char* take, const std::string& keyID, bool whole) {
        const QUuid id = QUuid::createUuid();
        ledger.offered(seat, take, id, keyID, std::nullopt, whole, now);
        return id;
    }
    // `seat`'s upload `id` of `take` goes into place.
    void finish(const QUuid& id, const char* take, const QUuid& seat) {
        ledger.finish(take, id, seat, [] { return true; });
    }
    UploadLedger::Settled settle() { return ledger.settle(now, kSilence, kRejoin); }
    void write(const std::vector<std::string>& folders) {
        for (const std::string& folder : folders) ledger.write(ledger.record(folder, {}));
    }
};

// Every way a call can part from a guest that still owes a take: the take stays owed (its key
// still takes files), and the guest is named only while its files did not come.
TEST(UploadLedger, AGuestThatPartsOwingKeepsItsTakeOwed) {
    struct Case {
        const char* what;
        bool mayReturn;       // its link was lost (else it left with bye or was removed)
        bool comesBack;       // back on a new seat, proving its key
        bool silentPastStop;  // no word for the silence time-out after the stop
        size_t owing;         // the call still waits for it
        bool named;           // among those whose files did not come (yet)
    } cases[] = {
        {"left with bye, or removed", false, false, false, 0, true},
        {"link lost, not back yet", true, false, false, 1, true},
        {"link lost, back by its key", true, true, false, 1, true},
        {"silent after the stop", false, false, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host host;
        const std::string key = host.grant(kTake1, host.anna);
        ASSERT_FALSE(key.empty());
        EXPECT_EQ(host.settle().owing, 1u);
        if (c.silentPastStop) {
            host.ledger.stopped(host.now);
            host.now += 31s;
            const auto settled = host.settle();
            ASSERT_EQ(settled.lines.size(), 1u);
            EXPECT_EQ(settled.lines[0], "upload: nothing from Anna for 30 s; not waiting for its files");
        } else {
            host.ledger.left(host.anna.id, c.mayReturn, host.now);
        }
        if (c.comesBack) {
            EXPECT_EQ(host.ledger.departedOwing(key), std::optional<std::string>("Anna"));
            const QUuid back = QUuid::createUuid();
            EXPECT_TRUE(host.ledger.proven(back, key, host.now));
            EXPECT_FALSE(host.ledger.departedOwing(key));
        }
        EXPECT_EQ(host.settle().owing, c.owing);
        EXPECT_EQ(host.ledger.missing(kTake1).names.empty(), !c.named);
        EXPECT_TRUE(host.ledger.owes(key)) << "the take's key still takes its files";
    }
}

// A guest owing two takes: each under its own key; either key knows it again, and the take whose
// files all arrived is neither waited for nor named.
TEST(UploadLedger, EveryTakeAGuestOwesIsKeptApart) {
    Host host;
    const std::string key1 = host.grant(kTake1, host.anna);
    const QUuid camera = host.offer(host.anna, kTake1, key1, false);
    host.ledger.stopped(host.now);
    const std::string key2 = host.grant(kTake2, host.anna);
    host.offer(host.anna, kTake2, key2, true);
    host.write(host.ledger.saidAll(host.anna.id, kTake2, host.now));
    EXPECT_EQ(host.ledger.state(key2), State::arrived);
    EXPECT_EQ(host.ledger.state(key1), State::receiving);

    host.ledger.left(host.anna.id, true, host.now);
    EXPECT_TRUE(host.ledger.departedOwing(key1));
    EXPECT_FALSE(host.ledger.departedOwing(key2));
    EXPECT_EQ(host.ledger.missing(kTake1).names, std::vector<std::string>{"Anna"});
    EXPECT_TRUE(host.ledger.missing(kTake2).names.empty());

    // Back by take 1's key, on a new seat: it owes until it offers again, then finishes.
    const UploadLedger::Seat back{QUuid::createUuid(), "Anna"};
    EXPECT_TRUE(host.ledger.proven(back.id, key1, host.now));
    EXPECT_EQ(host.settle().owing, 1u);
    host.ledger.offered(back, kTake1, camera, key1, host.anna.id, false, host.now);
    host.finish(camera, kTake1, back.id);
    host.write(host.ledger.saidAll(back.id, kTake1, host.now));
    EXPECT_EQ(host.ledger.state(key1), State::arrived);
    EXPECT_EQ(host.settle().owing, 0u);
    EXPECT_TRUE(host.ledger.missing(kTake1).names.empty());
}

// A guest that says it offered all while a file is still coming has not delivered yet; the
// last chunk makes the take arrived, and only then does its key say it takes no more.
TEST(UploadLedger, ATakeArrivesWithItsLastFileAfterTheGuestsWord) {
    Host host;
    const std::string key = host.grant(kTake1, host.anna);
    const QUuid id = host.offer(host.anna, kTake1, key, false);
    host.write(host.ledger.saidAll(host.anna.id, kTake1, host.now));
    EXPECT_EQ(host.ledger.state(key), State::offered);
    EXPECT_TRUE(host.ledger.owes(key));
    host.finish(id, kTake1, host.anna.id);
    EXPECT_EQ(host.ledger.state(key), State::arrived);
    EXPECT_FALSE(host.ledger.owes(key));
}

// A guest told to record a take that says it offered all without ever offering a file of it
// (it did not follow the start) recorded nothing of it: its record and the take's end say so,
// never that its files arrived; it is not waited for, nor named as missing. One that offered its
// file has it arrived.
TEST(UploadLedger, AGuestThatOfferedNothingOfATakeRecordedNothing) {
    struct Case {
        const char* what;
        bool offers;
        State state;
        const char* recorded;
    } cases[] = {
        {"said all, nothing offered", false, State::nothingRecorded, "\"nothingRecorded\""},
        {"said all, its file offered", true, State::arrived, "\"arrived\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host host;
        const std::string key = host.grant(kTake1, host.anna);
        ASSERT_FALSE(key.empty());
        host.ledger.write(host.ledger.record(kTake1, {}));
        if (c.offers) host.offer(host.anna, kTake1, key, true);
        host.ledger.stopped(host.now);
        host.write(host.ledger.saidAll(host.anna.id, kTake1, host.now));
        EXPECT_EQ(host.ledger.state(key), c.state);
        EXPECT_FALSE(host.ledger.owes(key));
        EXPECT_EQ(host.settle().owing, 0u);
        const UploadLedger::Missing missing = host.ledger.missing(kTake1);
        EXPECT_TRUE(missing.names.empty());
        EXPECT_EQ(missing.nothing, c.offers ? std::vector<std::string>{} : std::vector<std::string>{"Anna"});
        EXPECT_NE(readFile(host.dir.path() / kTake1 / upload::kResumeFileName).find(c.recorded), std::string::npos);
    }
}

// What a restart reads back: every key still owed, whatever its take was doing, with the name
// of its guest, and the key whose files arrived answers with the proof that nothing more is taken.
TEST(UploadLedger, ARestartReadsBackWhatIsStillOwed) {
    TempDir dir;
    const UploadLedger::Seat anna{QUuid::createUuid(), "Anna"}, bob{QUuid::createUuid(), "Bob"};
    std::string owed, done, gone;
    {
        UploadLedger ledger(dir.path());
        const auto now = Clock::now();
        const auto keys = ledger.grant(kTake1, {anna, bob}, now);
        owed = upload::keyID(keys[0]);
        done = upload::keyID(keys[1]);
        const QUuid id = QUuid::createUuid();
        ledger.offered(bob, kTake1, id, done, std::nullopt, true, now);
        ledger.saidAll(bob.id, kTake1, now);
        ledger.write(ledger.record(kTake1, {}));
        gone = upload::keyID(ledger.grant(kTake2, {anna}, now).front());
        ledger.write(ledger.record(kTake2, {}));
        ledger.endCall();
        // The user deletes take 2 while the studio runs: its guest is told, with proof, that
        // nothing more is taken for it.
        fs::remove_all(dir / kTake2);
        const auto answer = ledger.check(anna.id, {gone, std::vector<uint8_t>(32, 3)}, std::vector<uint8_t>(32, 1));
        ASSERT_TRUE(answer && answer->is<ControlMessage::UploadUnknown>());
        EXPECT_FALSE(answer->as<ControlMessage::UploadUnknown>()->proof.empty());
    }
    UploadLedger ledger(dir.path());
    const auto loaded = ledger.load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].folder, kTake1);
    EXPECT_TRUE(ledger.owes(owed));
    EXPECT_EQ(ledger.state(done), State::arrived);
    EXPECT_FALSE(ledger.owes(gone));
    const std::vector<uint8_t> binding(32, 1), nonce(32, 2);
    const auto answer = ledger.check(QUuid::createUuid(), {done, nonce}, binding);
    ASSERT_TRUE(answer && answer->is<ControlMessage::UploadUnknown>());
    EXPECT_FALSE(answer->as<ControlMessage::UploadUnknown>()->proof.empty());
}

// Two guests of one name (the default name is the user's full name) are two guests: one that
// leaves owing stays named, and its take given up, whatever the other delivers; two that leave
// owing are both named.
TEST(UploadLedger, GuestsOfOneNameAreKeptApart) {
    Host host;
    const UploadLedger::Seat other{QUuid::createUuid(), "Anna"}, third{QUuid::createUuid(), "Anna"};
    const std::string annasKey = host.grant(kTake1, host.anna);
    const std::string othersKey = host.grant(kTake1, other);
    host.ledger.stopped(host.now);
    host.ledger.left(host.anna.id, false, host.now);

    // The other Anna delivers, by her offer and her word.
    host.offer(other, kTake1, othersKey, true);
    host.write(host.ledger.saidAll(other.id, kTake1, host.now));
    EXPECT_EQ(host.ledger.state(othersKey), State::arrived);
    EXPECT_EQ(host.ledger.state(annasKey), State::givenUp);
    EXPECT_EQ(host.ledger.missing(kTake1).names, std::vector<std::string>{"Anna"}) << "the one who left is named";
    EXPECT_EQ(host.settle().owing, 0u);

    // A third Anna, told to record too, leaves owing: two guests are missing, named alike.
    const std::string thirdsKey = host.grant(kTake1, third);
    host.ledger.left(third.id, false, host.now);
    EXPECT_EQ(host.ledger.state(thirdsKey), State::givenUp);
    EXPECT_EQ(host.ledger.missing(kTake1).names, (std::vector<std::string>{"Anna", "Anna"}));
}

// A key's id, or an upload's, is something any seat can send: what a seat does counts against its
// own take only. An offer naming another guest's key (refused for the one who made it, or taken
// as the ledger is told) neither holds that guest's take owed nor makes the call wait for it.
TEST(UploadLedger, AnOfferCountsOnlyForTheSeatThatMadeIt) {
    struct Case {
        const char* what;
        bool taken;  // the receiver took the offer (else it was refused)
    } cases[] = {{"refused", false}, {"taken", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host host;
        const UploadLedger::Seat mallory{QUuid::createUuid(), "Mallory"};
        const std::string annasKey = host.grant(kTake1, host.anna);
        const std::string mallorysKey = host.grant(kTake1, mallory);
        host.ledger.stopped(host.now);
        const QUuid annas = host.offer(host.anna, kTake1, annasKey, true);

        // The other seat names Anna's upload and key.
        if (c.taken)
            host.ledger.offered(mallory, kTake1, annas, annasKey, host.anna.id, false, host.now);
        else
            host.ledger.unanswered(mallory, kTake1, annas, annasKey, host.now);
        host.write(host.ledger.saidAll(host.anna.id, kTake1, host.now));
        EXPECT_EQ(host.ledger.state(annasKey), State::arrived) << "Anna's take is whole";
        EXPECT_FALSE(host.ledger.seatOwing(annasKey, QUuid()));
        // The other seat's offer is its own: its take waits on it.
        EXPECT_EQ(host.ledger.state(mallorysKey), State::receiving);
        EXPECT_EQ(host.ledger.missing(kTake1).names, std::vector<std::string>{"Mallory"});
        EXPECT_EQ(host.settle().owing, 1u);
        host.ledger.left(mallory.id, false, host.now);
        EXPECT_EQ(host.ledger.state(mallorysKey), State::givenUp);
        EXPECT_EQ(host.ledger.state(annasKey), State::arrived);
    }
}

// An upload's id is no secret either: Anna's offer of an id, still waiting for a place, is not
// here because another seat's file of that id arrived, sent in chunks or whole at its offer.
TEST(UploadLedger, AFileInPlaceIsHereOnlyForItsOwnGuest) {
    for (const bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "whole at its offer" : "sent in chunks");
        Host host;
        const UploadLedger::Seat mallory{QUuid::createUuid(), "Mallory"};
        const std::string annasKey = host.grant(kTake1, host.anna);
        const std::string mallorysKey = host.grant(kTake1, mallory);
        const QUuid id = QUuid::createUuid();
        host.ledger.unanswered(host.anna, kTake1, id, annasKey, host.now);
        host.write(host.ledger.saidAll(host.anna.id, kTake1, host.now));

        host.ledger.offered(mallory, kTake1, id, mallorysKey, std::nullopt, atOnce, host.now);
        if (!atOnce) host.finish(id, kTake1, mallory.id);
        host.write(host.ledger.saidAll(mallory.id, kTake1, host.now));
        host.write(host.settle().folders);
        EXPECT_EQ(host.ledger.state(mallorysKey), State::arrived);
        EXPECT_EQ(host.ledger.state(annasKey), State::offered) << "Anna's file is not here";
        EXPECT_EQ(host.ledger.missing(kTake1).names, std::vector<std::string>{"Anna"});
    }
}

// A seat's last acts may be handled on another thread as it leaves: once the ledger heard it
// left, nothing it still sends takes up the wait for it again, clears its name, or makes its
// take arrive.
TEST(UploadLedger, NothingASeatSendsAfterItLeftCounts) {
    struct Case {
        const char* what;
        std::function<void(Host&, const std::string& key)> act;
    } cases[] = {
        {"an offer taken", [](Host& host, const std::string& key) { host.offer(host.anna, kTake1, key, false); }},
        {"a file whole at once", [](Host& host, const std::string& key) { host.offer(host.anna, kTake1, key, true); }},
        {"an offer waiting or refused",
         [](Host& host, const std::string& key) {
             host.ledger.unanswered(host.anna, kTake1, QUuid::createUuid(), key, host.now);
         }},
        {"its word that it offered all",
         [](Host& host, const std::string&) { host.write(host.ledger.saidAll(host.anna.id, kTake1, host.now)); }},
        {"its key proven", [](Host& host, const std::string& key) { host.ledger.proven(host.anna.id, key, host.now); }},
        {"a chunk", [](Host& host, const std::string&) { host.ledger.heard(host.anna.id, host.now); }},
    };
    for (const bool forgotten : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (forgotten ? ", after its uploads let it go" : ""));
            Host host;
            const std::string key = host.grant(kTake1, host.anna);
            host.ledger.stopped(host.now);
            if (forgotten) {
                // The call ends: its seats go before it waits for nobody.
                host.ledger.forget(host.anna.id);
                host.ledger.endCall();
            } else {
                host.ledger.left(host.anna.id, false, host.now);
            }
            host.now += 1s;
            c.act(host, key);
            EXPECT_EQ(host.settle().owing, 0u);
            EXPECT_EQ(host.ledger.state(key), forgotten ? State::granted : State::givenUp);
            EXPECT_EQ(host.ledger.missing(kTake1).names.size(), forgotten ? 0u : 1u);
            EXPECT_TRUE(host.ledger.owes(key));
            EXPECT_FALSE(host.ledger.seatOwing(key, QUuid()));
            // Its check proves nothing either, made with the key.
            const std::vector<uint8_t> binding(32, 1);
            ASSERT_TRUE(host.ledger.check(
                host.anna.id, {key, upload::newNonce(), upload::holderProof(host.keys[key], binding)}, binding));
            EXPECT_FALSE(host.ledger.holds(host.anna.id, key));
        }
    }
}

}  // namespace

// Others' churn never makes the host forget what an honest guest owes: at the limit of takes
// held, the oldest takes whose files arrived make room, and then new grants are refused (those
// seats record without a key) rather than an owed take dropped. The names of the guests whose
// files did not come keep the first ones; the rest are counted.
TEST(UploadLedger, OthersChurnNeverPushesOutAnOwedTakeOrAMissingName) {
    NetLogCapture log;
    Host host;
    const std::string annasKey = host.grant(kTake1, host.anna);
    ASSERT_FALSE(annasKey.empty());
    host.ledger.left(host.anna.id, false, host.now);
    // One take whose files all arrived, older than the churn.
    const UploadLedger::Seat bob{QUuid::createUuid(), "Bob"};
    const std::string bobsKey = host.grant(kTake2, bob);
    host.offer(bob, kTake2, bobsKey, true);
    host.write(host.ledger.saidAll(bob.id, kTake2, host.now));
    ASSERT_EQ(host.ledger.state(bobsKey), State::arrived);

    // Seats that join, are told to record and leave owing, far past the limit.
    size_t refused = 0;
    std::vector<std::string> names;
    for (size_t i = 0; i < UploadLedger::kMaxDebts + 100; ++i) {
        const UploadLedger::Seat seat{QUuid::createUuid(), "Mallory" + std::to_string(i)};
        refused += host.grant(kTake1, seat).empty();
        host.ledger.left(seat.id, false, host.now);
    }
    // Bob's take made room for one more; then each grant is refused.
    EXPECT_EQ(refused, 101u);
    EXPECT_TRUE(log.has("upload: too many takes owed at once; 1 guest(s) record this take without a key"));
    EXPECT_TRUE(host.ledger.owes(annasKey)) << "the honest guest's take is still owed";
    EXPECT_FALSE(host.ledger.state(bobsKey)) << "the take whose files arrived made room";
    // Anna's key still takes her files, and proves to her that it is this host's.
    const crypto::Key binding{};
    const Bytes nonce = upload::newNonce();
    const std::optional<ControlMessage> answer =
        host.ledger.check(host.anna.id, ControlMessage::UploadCheck{annasKey, nonce, {}}, binding);
    ASSERT_TRUE(answer && answer->is<ControlMessage::UploadProof>());

    // Anna left first: she stays named, and the leavers past the bound are counted.
    const UploadLedger::Missing missing = host.ledger.missing(kTake1);
    ASSERT_EQ(missing.names.size(), UploadLedger::kMaxMissed);
    EXPECT_EQ(missing.names.front(), "Anna");
    EXPECT_EQ(missing.more, UploadLedger::kMaxDebts + 100 - refused - UploadLedger::kMaxMissed + 1);
}

// A guest back on a new seat shows its keys (the key of an earlier take proves it is the same
// guest) and then says it has shown them all: a take given to its earlier seat whose key it did
// not show is one whose start it never heard. That take is nothing recorded, not owed, and
// not named as missing; every other take keeps what it was.
TEST(UploadLedger, ATakeWhoseKeyTheGuestBackDidNotShowIsOneItNeverHeardStart) {
    struct Case {
        const char* what;
        bool offeredBefore;  // part of take 2 came before the link went
        bool showsTake2;     // the seat back shows take 2's key too
        bool sameGuest;      // the seat back proved take 1's key
        bool saysAllShown;   // and says it showed them all
        State take2;
    } cases[] = {
        {"never heard take 2's start", false, false, true, true, State::nothingRecorded},
        {"showed take 2's key", false, true, true, true, State::granted},
        {"offered part of take 2 before", true, false, true, true, State::receiving},
        {"another guest says it showed all", false, false, false, true, State::granted},
        {"not said yet", false, false, true, false, State::granted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host host;
        const std::string key1 = host.grant(kTake1, host.anna);
        const std::string key2 = host.grant(kTake2, host.anna);
        ASSERT_FALSE(key1.empty() || key2.empty());
        if (c.offeredBefore) host.offer(host.anna, kTake2, key2, false);
        host.ledger.left(host.anna.id, true, host.now);
        const QUuid back = QUuid::createUuid();
        const std::vector<uint8_t> binding(32, 7);
        const auto show = [&](const std::string& key) {
            if (c.sameGuest) host.ledger.proven(back, key, host.now);
            ASSERT_TRUE(host.ledger.check(back, {key, upload::newNonce(), upload::holderProof(host.keys[key], binding)},
                                          binding));
        };
        if (c.sameGuest) show(key1);
        if (c.showsTake2) show(key2);
        if (c.saysAllShown) host.write(host.ledger.keysShown(back));
        EXPECT_EQ(host.ledger.state(key2), c.take2);
        EXPECT_EQ(host.ledger.state(key1), State::granted);
        const UploadLedger::Missing missing = host.ledger.missing(kTake2);
        if (c.take2 == State::nothingRecorded) {
            EXPECT_FALSE(host.ledger.owes(key2));
            EXPECT_EQ(missing.nothing, std::vector<std::string>{"Anna"});
            EXPECT_TRUE(missing.names.empty());
            EXPECT_NE(readFile(host.dir.path() / kTake2 / upload::kResumeFileName).find("\"nothingRecorded\""),
                      std::string::npos);
        } else {
            EXPECT_TRUE(host.ledger.owes(key2));
        }
        // Said again, or 10,000 times: nothing more changes.
        for (int i = 0; i < 10'000 && c.saysAllShown; ++i) EXPECT_TRUE(host.ledger.keysShown(back).empty());
    }
}

// A guest told after the take's start: its record says where in the take its files begin, also
// once the host has read its records back after a restart.
TEST(UploadLedger, AGuestToldAfterTheStartIsRecordedWithItsStartSecond) {
    TempDir dir;
    const UploadLedger::Seat anna{QUuid::createUuid(), "Anna"}, bob{QUuid::createUuid(), "Bob"};
    std::string annas, bobs;
    {
        UploadLedger ledger(dir.path());
        bobs = upload::keyID(ledger.grant(kTake1, {bob}, Clock::now()).front());
        annas = upload::keyID(ledger.grant(kTake1, {anna}, Clock::now(), 5.25).front());
        ledger.write(ledger.record(kTake1, {}));
        EXPECT_EQ(ledger.startsAt(annas), 5.25);
        EXPECT_EQ(ledger.startsAt(bobs), std::nullopt);
    }
    const auto record = nlohmann::json::parse(readFile(dir / kTake1 / upload::kResumeFileName));
    std::map<std::string, nlohmann::json> byGuest;
    for (const auto& key : record.at("keys")) byGuest[key.at("guest").get<std::string>()] = key;
    EXPECT_EQ(byGuest.at("Anna").value("startsAt", -1.0), 5.25);
    EXPECT_FALSE(byGuest.at("Bob").contains("startsAt"));
    UploadLedger ledger(dir.path());
    ASSERT_EQ(ledger.load().size(), 1u);
    EXPECT_EQ(ledger.startsAt(annas), 5.25);
}

namespace {
// `seat` proves it holds `key` over a link of its own; the host's answer.
// `madeOver`: the link binding its holder's proof was made with (another link's proves nothing).
std::optional<ControlMessage> prove(UploadLedger& ledger, const QUuid& seat, const std::vector<uint8_t>& key,
                                    std::span<const uint8_t> binding, std::span<const uint8_t> madeOver = {}) {
    return ledger.check(
        seat, {upload::keyID(key), upload::newNonce(), upload::holderProof(key, madeOver.empty() ? binding : madeOver)},
        binding);
}
}  // namespace

// A guest is known by the guest key its seat was given with its welcome: back on a new seat, in
// the same run of the host or after the host's restart, a take given to it whose start it never
// heard (its seat's first grant, shown by no upload key) is nothing recorded, not owed and not
// named as missing. A seat that does not prove that key is not that guest.
TEST(UploadLedger, AGuestBackByItsGuestKeyIsTheGuestItsTakesWentTo) {
    enum class Proof { own, otherLink, otherGuest };
    struct Case {
        const char* what;
        bool restart;  // the host restarted before the guest came back
        Proof proof;
        State take;
    } cases[] = {
        {"back in the same run", false, Proof::own, State::nothingRecorded},
        {"back after the host's restart", true, Proof::own, State::nothingRecorded},
        {"a proof made over another link", false, Proof::otherLink, State::granted},
        {"another guest's key", false, Proof::otherGuest, State::granted},
        {"another guest's key after the host's restart", true, Proof::otherGuest, State::granted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const UploadLedger::Seat anna{QUuid::createUuid(), "Anna"}, bob{QUuid::createUuid(), "Bob"};
        std::vector<uint8_t> annasKey, bobsKey;
        std::string take;
        auto ledger = std::make_unique<UploadLedger>(dir.path());
        annasKey = ledger->identify(anna.id);
        bobsKey = ledger->identify(bob.id);
        ASSERT_EQ(annasKey.size(), upload::kKeyBytes);
        // Her first grant, whose start the link lost.
        take = upload::keyID(ledger->grant(kTake1, {anna}, Clock::now()).front());
        ledger->write(ledger->record(kTake1, {}));
        EXPECT_EQ(ledger->identityOf(take), upload::keyID(annasKey));
        ledger->left(anna.id, true, Clock::now());
        if (c.restart) {
            ledger = std::make_unique<UploadLedger>(dir.path());
            ASSERT_EQ(ledger->load().size(), 1u);
            EXPECT_EQ(ledger->identityOf(take), upload::keyID(annasKey));
        }
        const QUuid back = QUuid::createUuid();
        ledger->identify(back);
        const std::vector<uint8_t> binding(32, 7), otherBinding(32, 8);
        const std::vector<uint8_t>& shown = c.proof == Proof::otherGuest ? bobsKey : annasKey;
        const std::optional<ControlMessage> answer =
            prove(*ledger, back, shown, binding, c.proof == Proof::otherLink ? otherBinding : binding);
        // A key it gave in this run is answered with the proof; after a restart only a key a
        // take's record names is known.
        const bool known = !c.restart || c.proof != Proof::otherGuest;
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->is<ControlMessage::UploadProof>(), known);
        for (int i = 0; i < 3; ++i)
            for (const std::string& folder : ledger->keysShown(back)) ledger->write(ledger->record(folder, {}));
        EXPECT_EQ(ledger->state(take), c.take);
        const UploadLedger::Missing missing = ledger->missing(kTake1);
        if (c.take == State::nothingRecorded) {
            EXPECT_TRUE(missing.names.empty());
            EXPECT_FALSE(ledger->owes(take));
            EXPECT_FALSE(ledger->departedOwing(take));
            EXPECT_EQ(missing.nothing, std::vector<std::string>{"Anna"});
            EXPECT_NE(readFile(dir.path() / kTake1 / upload::kResumeFileName).find("\"nothingRecorded\""),
                      std::string::npos);
        } else {
            EXPECT_TRUE(ledger->owes(take));
        }
    }
}

// The guest keys the host gave and that no held take names are bounded: a flood of seats lets the
// least recently given or proven go, never one a take names (also read back after a restart).
TEST(UploadLedger, GuestKeysAreBoundedAndThoseATakeNamesStay) {
    TempDir dir;
    const std::vector<uint8_t> binding(32, 7);
    const UploadLedger::Seat anna{QUuid::createUuid(), "Anna"};
    UploadLedger ledger(dir.path());
    const std::vector<uint8_t> annas = ledger.identify(anna.id);
    ledger.grant(kTake1, {anna}, Clock::now());
    ledger.write(ledger.record(kTake1, {}));
    const QUuid idle = QUuid::createUuid(), used = QUuid::createUuid();
    const std::vector<uint8_t> idles = ledger.identify(idle), useds = ledger.identify(used);
    const size_t flood = GuestIdentities::kMaxIdentities + 10;
    for (size_t i = 0; i < flood; ++i) {
        ledger.identify(QUuid::createUuid());
        // One guest proves its key now and then: in use, it stays.
        if (i % (GuestIdentities::kMaxIdentities / 2) == 0) prove(ledger, QUuid::createUuid(), useds, binding);
    }
    const auto knows = [&](UploadLedger& l, const std::vector<uint8_t>& key) {
        const auto answer = prove(l, QUuid::createUuid(), key, binding);
        return answer && answer->is<ControlMessage::UploadProof>();
    };
    EXPECT_TRUE(knows(ledger, annas));
    EXPECT_TRUE(knows(ledger, useds));
    EXPECT_FALSE(knows(ledger, idles));
    // After a restart the keys a take names are known again, and only those.
    UploadLedger restarted(dir.path());
    ASSERT_EQ(restarted.load().size(), 1u);
    EXPECT_TRUE(knows(restarted, annas));
    EXPECT_FALSE(knows(restarted, useds));
}

// Whether a seat records the running take: said by the guest (keysShown's key) and known by its
// identity; a guest that proves no guest key (an older peer) is judged as before, by the keys it
// showed and the link it was told on.
TEST(UploadLedger, WhetherAGuestRecordsTheRunningTakeIsSaidByItAndKnownByItsIdentity) {
    struct Case {
        const char* what;
        bool provesGuestKey;  // a guest that keeps guest keys
        bool showsTakeKey;    // it holds the key of the take given to its earlier seat
        bool saysRecording;   // and says it records under it
        bool toldOnThisSeat;  // a start went out on this seat
        bool records;
    } cases[] = {
        {"records it, back on a new link", true, true, true, false, true},
        {"back after its own crash: holds the key, records nothing", true, true, false, false, false},
        {"never heard the start", true, false, false, false, false},
        {"told on this very link, not begun yet", true, false, false, true, true},
        {"an older peer that shows the key", false, true, false, false, true},
        {"an older peer that shows none", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::vector<uint8_t> binding(32, 7);
        UploadLedger ledger(dir.path());
        const UploadLedger::Seat anna{QUuid::createUuid(), "Anna"};
        const std::vector<uint8_t> guestKey = ledger.identify(anna.id);
        const std::vector<uint8_t> key = ledger.grant(kTake1, {anna}, Clock::now()).front();
        ledger.left(anna.id, true, Clock::now());
        const UploadLedger::Seat back{QUuid::createUuid(), "Anna"};
        ledger.identify(back.id);
        if (c.provesGuestKey) prove(ledger, back.id, guestKey, binding);
        if (c.showsTakeKey) {
            ledger.proven(back.id, upload::keyID(key), Clock::now());
            prove(ledger, back.id, key, binding);
        }
        if (c.toldOnThisSeat) ledger.grant(kTake1, {back}, Clock::now(), 1.0);
        const std::optional<std::string> recording = c.saysRecording ? std::optional(upload::keyID(key)) : std::nullopt;
        EXPECT_EQ(ledger.records(back.id, kTake1, recording), c.records);
        // Another take's key says nothing of this one.
        EXPECT_FALSE(ledger.records(back.id, kTake2, recording));
    }
}

// A guest recorded one take in two parts, each under a key of its own. Its word that all is
// offered names the part's key: the first part's closes that part only, and the second part,
// still recording, stays owed until its own word and files. A word without a key speaks for
// every part of the folder, as for a peer that names none.
TEST(UploadLedger, AWordNamingAPartsKeyClosesThatPartOnly) {
    for (const bool keyed : {true, false}) {
        SCOPED_TRACE(keyed ? "the word names its key" : "the word names none");
        Host host;
        const std::string first = host.grant(kTake1, host.anna);
        const std::string second = upload::keyID(host.ledger.grant(kTake1, {host.anna}, host.now, 4.5).front());
        host.offer(host.anna, kTake1, first, true);
        host.write(host.ledger.saidAll(host.anna.id, kTake1, host.now, keyed ? first : std::string()));
        EXPECT_EQ(host.ledger.state(first), State::arrived);
        if (!keyed) {
            // Today's folder rule: the part still recording reads as one that recorded nothing.
            EXPECT_EQ(host.ledger.state(second), State::nothingRecorded);
            continue;
        }
        EXPECT_EQ(host.ledger.state(second), State::granted);
        EXPECT_TRUE(host.ledger.owes(second));
        host.offer(host.anna, kTake1, second, true);
        host.write(host.ledger.saidAll(host.anna.id, kTake1, host.now, second));
        EXPECT_EQ(host.ledger.state(second), State::arrived);
        // A key this seat was never given or proved speaks for nothing of its own: the folder
        // rule, for this guest's takes only.
        const UploadLedger::Seat bob{QUuid::createUuid(), "Bob"};
        const std::string bobs = host.grant(kTake1, bob);
        host.write(host.ledger.saidAll(host.anna.id, kTake1, host.now, bobs));
        EXPECT_EQ(host.ledger.state(bobs), State::granted);
    }
}

// A guest says when its recording began: the second is booked on the grant of the key that seat
// was given or proved, once (a repeated word moves nothing), kept in the record; a word naming
// another guest's key, another folder, or a second that is no time books nothing.
TEST(UploadLedger, AGuestsBeginIsBookedOnItsOwnGrantOnly) {
    Host host;
    const UploadLedger::Seat bob{QUuid::createUuid(), "Bob"};
    const std::string annas = host.grant(kTake1, host.anna);
    const std::string bobs = host.grant(kTake1, bob);
    host.write({kTake1});
    EXPECT_TRUE(host.ledger.began(host.anna.id, kTake1, bobs, 3).empty());
    EXPECT_TRUE(host.ledger.began(host.anna.id, kTake2, annas, 3).empty());
    EXPECT_TRUE(host.ledger.began(host.anna.id, kTake1, annas, std::nan("")).empty());
    EXPECT_TRUE(host.ledger.began(host.anna.id, kTake1, annas, -1).empty());
    EXPECT_EQ(host.ledger.startsAt(bobs), std::nullopt);
    EXPECT_EQ(host.ledger.startsAt(annas), std::nullopt);
    host.write(host.ledger.began(host.anna.id, kTake1, annas, 8.25));
    EXPECT_EQ(host.ledger.startsAt(annas), 8.25);
    EXPECT_TRUE(host.ledger.began(host.anna.id, kTake1, annas, 9).empty());
    EXPECT_EQ(host.ledger.startsAt(annas), 8.25);
    EXPECT_EQ(host.ledger.startsAt(bobs), std::nullopt);
    const auto record = nlohmann::json::parse(readFile(host.dir.path() / kTake1 / upload::kResumeFileName));
    std::map<std::string, nlohmann::json> byGuest;
    for (const auto& key : record.at("keys")) byGuest[key.at("guest").get<std::string>()] = key;
    EXPECT_EQ(byGuest.at("Anna").value("startsAt", -1.0), 8.25);
    EXPECT_FALSE(byGuest.at("Bob").contains("startsAt"));
}
