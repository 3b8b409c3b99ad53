// Guests' recordings arriving at a real host session over loopback: guests of the same name keep
// their files apart, a guest that floods the host with offers, or a full descriptor table,
// never takes the call down, and the host's wait for its guests' files always ends.

#include "RecordReplacements.h"
#include "SessionRig.h"

#include "call/transport/MediaPayload.h"
#include "call/transport/RoomCrypto.h"
#include "settings/NetLog.h"
#include "support/DescriptorTable.h"
#include "support/LoopbackPort.h"
#include "support/NetLogLines.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace qev::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kFolder = "2025-01-31_10-00-00";

void writeBytes(const fs::path& file, size_t size, uint8_t seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char(uint8_t(i * 31 + seed + i / 997));
    std::ofstream(file, std::ios::binary) << bytes;
}

HostSession::Options hostOptions(const fs::path& recordings) {
    HostSession::Options o;
    o.localName = "Zed";
    o.waitingRoom = false;
    o.recordingsRoot = recordings;
    return o;
}

// The regular files below `folder` by name, with their contents; the host's own resume records
// left out.
std::map<std::string, std::string> filesIn(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_regular_file() && entry.path().filename() != upload::kResumeFileName)
            files[entry.path().filename().string()] = readFile(entry.path());
    return files;
}

// The states the host's record of the take in `folder` gives its guests' keys.
std::vector<std::string> keyStates(const fs::path& folder) {
    std::vector<std::string> found;
    const auto record = nlohmann::json::parse(readFile(folder / upload::kResumeFileName), nullptr, false);
    if (record.is_object() && record.contains("keys") && record.at("keys").is_array())
        for (const auto& key : record.at("keys"))
            if (key.is_object() && key.contains("state") && key.at("state").is_string())
                found.push_back(key.at("state").get<std::string>());
    return found;
}

TEST(UploadSessions, GuestsOfTheSameNameKeepTheirFilesApart) {
    // Two guests called Anna, and two without a name (both seated as "Гость"), each upload a
    // camera.mov and a microphone.wav of their own at the same time.
    for (const std::string name : {"Anna", ""}) {
        SCOPED_TRACE(name);
        const std::string seated = name.empty() ? "Гость" : name;
        TempDir dir;
        SessionRig rig(Route::direct);
        HostSession& host = *rig.startHost(hostOptions(dir / "recordings"));
        auto first = rig.join(name);
        auto second = rig.join(name);
        ASSERT_TRUE(rig.waitSeated(*first));
        ASSERT_TRUE(rig.waitSeated(*second));
        host.broadcastRecordStart(kFolder);

        std::map<std::string, std::pair<std::string, std::string>> sources;  // guest: camera, microphone
        for (const auto& [guest, tag] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
            const fs::path folder = dir / tag;
            fs::create_directories(folder);
            writeBytes(folder / "camera.mov", 700'000 + (guest == first ? 0 : 1234), guest == first ? 1 : 2);
            writeBytes(folder / "microphone.wav", 300'000 + (guest == first ? 0 : 77), guest == first ? 3 : 4);
            sources[tag] = {readFile(folder / "camera.mov"), readFile(folder / "microphone.wav")};
        }
        first->upload({dir / "first" / "camera.mov", dir / "first" / "microphone.wav"}, kFolder, {});
        second->upload({dir / "second" / "camera.mov", dir / "second" / "microphone.wav"}, kFolder, {});
        ASSERT_TRUE(waitUntil([&] { return first->pendingUploads() == 0 && second->pendingUploads() == 0; }, 60s));

        // Four files, none lost, the first of the name under the plain name, the other under
        // the name with "-2"; each guest's two files under the same one.
        const auto files = filesIn(dir / "recordings" / kFolder);
        const std::string plain = "guest_" + seated + "_";
        const std::string other = "guest_" + seated + "-2_";
        ASSERT_EQ(files.size(), 4u);
        ASSERT_TRUE(files.count(plain + "camera.mov") && files.count(other + "camera.mov"));
        ASSERT_TRUE(files.count(plain + "microphone.wav") && files.count(other + "microphone.wav"));
        const bool firstIsPlain = files.at(plain + "camera.mov") == sources["first"].first;
        const auto& asPlain = sources[firstIsPlain ? "first" : "second"];
        const auto& asOther = sources[firstIsPlain ? "second" : "first"];
        EXPECT_EQ(files.at(plain + "camera.mov"), asPlain.first);
        EXPECT_EQ(files.at(plain + "microphone.wav"), asPlain.second);
        EXPECT_EQ(files.at(other + "camera.mov"), asOther.first);
        EXPECT_EQ(files.at(other + "microphone.wav"), asOther.second);
        EXPECT_EQ(host.activeUploads(), 0u);
    }
}

TEST(UploadSessions, AGuestFloodingTheHostWithOffersGetsAHandfulOfFilesAndNoMore) {
    TempDir dir;
    SessionRig rig(Route::direct);
    HostSession& host = *rig.startHost(hostOptions(dir / "recordings"));
    auto mallory = rig.join("Mallory");
    auto anna = rig.join("Anna");
    ASSERT_TRUE(rig.waitSeated(*mallory));
    ASSERT_TRUE(rig.waitSeated(*anna));
    host.broadcastRecordStart(kFolder);
    const size_t descriptorsBefore = openDescriptors();

    // Twenty thousand offers with new ids, then a state message on the same link: once the
    // host shows it, every offer before it has been handled.
    auto link = mallory->currentPeerForTesting();
    ASSERT_TRUE(link);
    for (int i = 0; i < 20'000; ++i)
        link->send(
            ControlMessage::FileOffer{QUuid::createUuid(), "take" + std::to_string(i) + ".wav", 1'000'000, kFolder});
    link->send(ControlMessage(ControlMessage::State{true, false}));
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const ParticipantInfo& info : host.roster())
                if (info.name == "Mallory") return info.micMuted;
            return false;
        },
        60s));
    EXPECT_EQ(host.activeUploads(), RecordingUploadReceiver::kMaxOpenPerGuest);
    EXPECT_EQ(filesIn(dir / "recordings" / kFolder).size(), RecordingUploadReceiver::kMaxOpenPerGuest);
    EXPECT_LT(openDescriptors(), descriptorsBefore + 32);

    // Another guest still uploads.
    writeBytes(dir / "camera.mov", 400'000, 9);
    anna->upload({dir / "camera.mov"}, kFolder, {});
    ASSERT_TRUE(waitUntil([&] { return anna->pendingUploads() == 0; }, 30s));
    EXPECT_EQ(readFile(dir / "recordings" / kFolder / "guest_Anna_camera.mov"), readFile(dir / "camera.mov"));

    // The flooder leaves: its files are closed.
    mallory->close();
    EXPECT_TRUE(waitUntil([&] { return host.activeUploads() == 0; }));
    EXPECT_LT(openDescriptors(), descriptorsBefore + 8);
}

// Starting a recording happens on the window's thread: the keys it gives are written to disk
// (synced) on the receiver's own queue, once for all guests, and the start never waits for it.
TEST(UploadSessions, ARecordStartKeepsEveryGuestsKeyInOneWriteOffTheCallersThread) {
    TempDir dir;
    HostSession::Options o = hostOptions(dir / "recordings");
    o.uploads = std::make_shared<RecordingUploadReceiver>(o.recordingsRoot);
    SessionRig rig(Route::direct);
    HostSession& host = *rig.startHost(o);
    std::vector<std::shared_ptr<GuestSession>> guests;
    for (const std::string name : {"Anna", "Bob", "Cleo"}) {
        guests.push_back(rig.join(name));
        ASSERT_TRUE(rig.waitSeated(*guests.back()));
    }
    fs::create_directories(dir / "recordings" / kFolder);
    RecordReplacements replaced(dir / "recordings" / kFolder);
    ASSERT_TRUE(replaced.watching());
    const std::function<void()> release = o.uploads->holdWritesForTesting();
    host.broadcastRecordStart(kFolder);
    for (const auto& guest : guests) EXPECT_TRUE(waitUntil([&] { return guest->heldUploadKeyCount() == 1; }));
    EXPECT_FALSE(fs::exists(dir / "recordings" / kFolder / upload::kResumeFileName))
        << "written on the caller's thread";
    release();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(dir / "recordings" / kFolder / upload::kResumeFileName); }));
    EXPECT_EQ(replaced.count(), 1u);
    const std::string text = readFile(dir / "recordings" / kFolder / upload::kResumeFileName);
    for (const std::string name : {"Anna", "Bob", "Cleo"}) EXPECT_NE(text.find(name), std::string::npos) << name;
}

// A guest knocking while the host is out of descriptors: with none left the listener can't
// accept it; with two left it accepts it and then has nothing to run the connection on. Either
// way the host logs it, keeps listening and keeps its guests.
TEST(UploadSessions, AHostOutOfDescriptorsKeepsListening) {
    struct Case {
        size_t spare;
        bool knockGetsInLater;  // left waiting in the listener's backlog, not closed
    };
    for (const Case& c : {Case{0, true}, Case{2, false}}) {
        SCOPED_TRACE("descriptors left: " + std::to_string(c.spare));
        NetLogFolder log;
        SessionRig rig(Route::direct);
        TempDir dir;
        HostSession& host = *rig.startHost(hostOptions(dir / "recordings"));
        auto anna = rig.join("Anna");
        ASSERT_TRUE(rig.waitSeated(*anna));

        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.open(asio::ip::tcp::v4());
        {
            FullDescriptorTable table(c.spare);
            ASSERT_TRUE(table.full());
            socket.connect({asio::ip::make_address("127.0.0.1"), host.port()});
            ASSERT_TRUE(waitUntil([&] { return host.failedAccepts() > 0; }));
            NetLog::flush();  // the line is written while the table is still full
        }
        const auto lines = log.texts();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("listener: accept failed ("); }));
        if (c.knockGetsInLater) {
            // Once descriptors are free again that guest gets in.
            RawPeer knocking(std::move(socket));
            const auto first = knocking.readFrame(RoomCrypto::key(host.roomCode()), 20s);
            ASSERT_TRUE(first);
            EXPECT_EQ(first->kind, FrameKind::control);
        }
        // The next guest gets in and the first one is still there.
        auto bob = rig.join("Bob");
        EXPECT_TRUE(rig.waitSeated(*bob));
        EXPECT_TRUE(anna->connected());
        EXPECT_FALSE(host.error());
    }
}

// A host waiting for its guests' files stops waiting for a guest that says it has nothing (more)
// to send, and for one that gives no sign for the silence time-out after the stop (an older
// peer, one that never recorded); a guest that keeps sending is waited for however long it takes.
TEST(UploadSessions, TheWaitForAGuestsFilesEndsWhenItHasNothingMoreOrFallsSilent) {
    NetLogCapture log;
    TempDir dir;

    // Says it has offered everything, and had nothing: no time-out is needed to stop waiting.
    {
        SessionRig rig(Route::direct);
        HostSession::Options options = hostOptions(dir / "told");
        options.filesSilenceTimeout = 600;
        HostSession& host = *rig.startHost(options);
        auto anna = rig.join("Anna");
        ASSERT_TRUE(rig.waitSeated(*anna));
        host.broadcastRecordStart(kFolder);
        ASSERT_TRUE(waitUntil([&] { return host.guestsOwingFiles() == 1; }));
        host.broadcastRecordStop();
        anna->filesOffered(kFolder);
        EXPECT_TRUE(waitUntil([&] { return host.guestsOwingFiles() == 0; }, 20s));
    }

    // A peer that never speaks of it and sends nothing: given up on after the silence.
    {
        SessionRig rig(Route::direct);
        HostSession::Options options = hostOptions(dir / "silent");
        options.filesSilenceTimeout = 1;
        HostSession& host = *rig.startHost(options);
        auto bob = rig.join("Bob");
        ASSERT_TRUE(rig.waitSeated(*bob));
        host.broadcastRecordStart(kFolder);
        ASSERT_TRUE(waitUntil([&] { return host.guestsOwingFiles() == 1; }));
        // Not before the recording stops: a long take is no silence.
        pumpEvents(1500ms);
        EXPECT_EQ(host.guestsOwingFiles(), 1u);
        host.broadcastRecordStop();
        EXPECT_TRUE(waitUntil([&] { return host.guestsOwingFiles() == 0; }, 20s));
        EXPECT_TRUE(log.waitFor("upload: nothing from Bob for 1 s; not waiting for its files"));
        EXPECT_EQ(host.guestsMissingFiles(kFolder), std::vector<std::string>{"Bob"});
    }

    // An upload that goes on: every chunk is a sign of life, far past the silence time-out.
    {
        SessionRig rig(Route::direct);
        HostSession::Options options = hostOptions(dir / "slow");
        options.filesSilenceTimeout = 2;
        HostSession& host = *rig.startHost(options);
        auto cleo = rig.join("Cleo");
        ASSERT_TRUE(rig.waitSeated(*cleo));
        host.broadcastRecordStart(kFolder);
        host.broadcastRecordStop();
        auto link = cleo->currentPeerForTesting();
        ASSERT_TRUE(link);
        const QUuid id = QUuid::createUuid();
        constexpr int kChunks = 24;
        link->send(ControlMessage::FileOffer{id, "microphone.wav", kChunks * 1000, kFolder});
        for (int i = 0; i < kChunks; ++i) {
            std::this_thread::sleep_for(250ms);
            link->send(FrameKind::fileChunk, FileChunk{id, int64_t(i) * 1000, std::vector<uint8_t>(1000, 7)}.encode());
            if (i < kChunks - 1) {
                pumpEvents(1ms);
                ASSERT_EQ(host.guestsOwingFiles(), 1u) << "after chunk " << i;
            }
        }
        EXPECT_TRUE(waitUntil([&] { return host.guestsOwingFiles() == 0; }, 20s));
        EXPECT_EQ(readFile(dir / "slow" / kFolder / "guest_Cleo_microphone.wav"), std::string(kChunks * 1000, '\7'));
        EXPECT_FALSE(log.has("upload: nothing from Cleo for 2 s; not waiting for its files"));
        EXPECT_TRUE(host.guestsMissingFiles(kFolder).empty());
    }
}

// A host recording below dir/recordings, its options set by `adjust`, and Anna joining it
// through a link the test can cut or slow (to `upBytesPerSecond`, 0 for as fast as it goes).
struct ProxiedCall {
    TempDir dir;
    SessionRig rig{Route::direct};
    HostSession* host = nullptr;
    std::unique_ptr<CutProxy> proxy;
    std::shared_ptr<GuestSession> anna;

    ProxiedCall(const std::function<void(HostSession::Options&)>& adjust, int64_t upBytesPerSecond) {
        HostSession::Options options = hostOptions(dir / "recordings");
        adjust(options);
        host = rig.startHost(options).get();
        proxy = std::make_unique<CutProxy>("127.0.0.1", host->port(), upBytesPerSecond);
        anna = rig.join("Anna", proxy.get());
    }
};

// A host waiting `silence` seconds for a silent guest's files, and Anna over a 200 KB/s uplink.
struct SlowUplink : ProxiedCall {
    explicit SlowUplink(double silence)
        : ProxiedCall([silence](HostSession::Options& o) { o.filesSilenceTimeout = silence; }, 200'000) {}
};

// A host that waits long for its guests' files, and Anna in its call through a link the test
// can cut; cut off, she dials again soon.
struct CutLink : ProxiedCall {
    static void patient(HostSession::Options& o) {
        o.filesSilenceTimeout = 600;
        o.filesRejoinTimeout = 600;
    }
    CutLink() : ProxiedCall(patient, 0) { anna->setRetryScaleForTesting(0.1); }
};

// A guest whose uplink is far too slow for its live video and its file at once: the file still
// arrives whole, and the host, hearing the guest all along, never gives up on it, even when a
// chunk takes longer than the silence time-out to come.
TEST(UploadSessions, AFileArrivesWholeOverAnUplinkTooSlowForTheVideoBesideIt) {
    NetLogCapture log;
    SlowUplink call(2);
    TempDir& dir = call.dir;
    HostSession& host = *call.host;
    const std::shared_ptr<GuestSession>& anna = call.anna;
    ASSERT_TRUE(call.rig.waitSeated(*anna));
    host.broadcastRecordStart(kFolder);
    ASSERT_TRUE(waitUntil([&] { return anna->heldUploadKeyCount() == 1; }));
    host.broadcastRecordStop();

    // Video as the session sends it (dropped while the link is busy), far more than it carries.
    auto link = anna->currentPeerForTesting();
    ASSERT_TRUE(link);
    std::jthread camera([&](std::stop_token filmed) {
        for (double t = 0; !filmed.stop_requested(); t += 0.02) {
            link->send(FrameKind::video, MediaPayload::make({t, 0}, Bytes(30'000, 1)), true);
            std::this_thread::sleep_for(20ms);
        }
    });
    const fs::path source = dir / "camera.mov";
    writeBytes(source, 1'000'000, 9);
    anna->upload({source}, kFolder, {});
    const bool confirmed = waitUntil([&] { return anna->pendingUploads() == 0; }, 180s);
    camera.request_stop();
    camera.join();
    ASSERT_TRUE(confirmed);
    EXPECT_GT(link->droppedMediaFrames(), 0) << "the video did not fit beside the file";
    EXPECT_EQ(readFile(dir / "recordings" / kFolder / "guest_Anna_camera.mov"), readFile(source));
    EXPECT_FALSE(log.has("upload: nothing from Anna for 2 s; not waiting for its files"));
    EXPECT_TRUE(host.guestsMissingFiles(kFolder).empty());
}

// A guest recording take after take of the host's over a slow uplink offers their files at
// once: three takes, or an honest user's 50 short retakes offered while the uplink barely moves.
// The host takes four, the others wait for a place, and every file arrives whole on the one
// link; the guest never hears that the host no longer knows one.
TEST(UploadSessions, TakesOwedInOneCallAllArriveOverASlowUplink) {
    struct Case {
        int takes;
        size_t camera, microphone;  // bytes
        int64_t offeringRate;       // the uplink while the takes are offered
    };
    for (const Case& c : {Case{3, 120'000, 60'000, 200'000}, Case{50, 20'000, 10'000, 2'000}}) {
        SCOPED_TRACE(std::to_string(c.takes) + " takes");
        NetLogCapture log;
        SlowUplink call(600);
        TempDir& dir = call.dir;
        HostSession& host = *call.host;
        const std::shared_ptr<GuestSession>& anna = call.anna;
        ASSERT_TRUE(call.rig.waitSeated(*anna));
        call.proxy->setUpBytesPerSecond(c.offeringRate);
        std::vector<std::string> takes;
        for (int t = 0; t < c.takes; ++t) {
            takes.push_back("2025-01-31_10-" + std::to_string(10 + t / 60) + "-" + std::to_string(10 + t % 60));
            host.broadcastRecordStart(takes.back());
            ASSERT_TRUE(waitUntil([&] { return !anna->uploadKeyFor(takes.back()).key.empty(); }));
            host.broadcastRecordStop();
            const fs::path folder = dir / ("take" + std::to_string(t));
            fs::create_directories(folder);
            // As the studio offers a finished take's files.
            const RecordingUploadSender::Key key = anna->uploadKeyFor(takes.back());
            std::vector<RecordingUploadSender::Pending> files;
            for (const auto& [name, size, seed] : {std::tuple{"camera.mov", c.camera + size_t(t), 10 + t},
                                                   std::tuple{"microphone.wav", c.microphone + size_t(t), 20 + t}}) {
                writeBytes(folder / name, size, uint8_t(seed));
                files.push_back({QUuid::createUuid(), folder / name, int64_t(size), takes.back(), key.key, key.call});
            }
            anna->offerOwed({}, std::move(files));
            anna->filesOffered(takes.back());
        }
        call.proxy->setUpBytesPerSecond(200'000);
        ASSERT_TRUE(waitUntil([&] { return anna->pendingUploads() == 0; }, 120s)) << anna->pendingUploads();
        EXPECT_EQ(call.proxy->accepted(), 1u) << "the link was dropped";
        for (int t = 0; t < c.takes; ++t)
            for (const char* name : {"camera.mov", "microphone.wav"})
                EXPECT_EQ(readFile(dir / "recordings" / takes[size_t(t)] / ("guest_Anna_" + std::string(name))),
                          readFile(dir / ("take" + std::to_string(t)) / name))
                    << takes[size_t(t)] << "/" << name;
        for (const std::string& line : log.lines()) {
            EXPECT_FALSE(line.starts_with("upload: the host no longer knows")) << line;
            EXPECT_EQ(line.find("offers more files than can wait"), std::string::npos) << line;
            EXPECT_NE(line, "peer: offer flood, closing");
        }
        ASSERT_TRUE(waitUntil([&] { return host.guestsOwingFiles() == 0; }));
        for (const std::string& take : takes) EXPECT_TRUE(host.guestsMissingFiles(take).empty()) << take;
    }
}

// A guest offers take after take while the host's answers to its key checks are still on their
// way up a slow uplink: its word that each take is all offered waits behind them, for every one
// of the takes however many wait, and the host's record of each take ends `arrived`, none of
// them left `receiving` with its files here.
TEST(UploadSessions, EveryTakeWhoseWordWaitsOnKeyChecksEndsArrived) {
    SlowUplink call(600);
    TempDir& dir = call.dir;
    HostSession& host = *call.host;
    const std::shared_ptr<GuestSession>& anna = call.anna;
    ASSERT_TRUE(call.rig.waitSeated(*anna));
    struct Take {
        std::string folder;
        std::vector<RecordingUploadSender::Pending> files;
    };
    std::vector<Take> takes;
    for (int t = 0; t < 12; ++t) {
        Take& take = takes.emplace_back();
        take.folder = "2025-01-31_11-00-" + std::to_string(10 + t);
        host.broadcastRecordStart(take.folder);
        ASSERT_TRUE(waitUntil([&] { return !anna->uploadKeyFor(take.folder).key.empty(); }));
        host.broadcastRecordStop();
        const RecordingUploadSender::Key key = anna->uploadKeyFor(take.folder);
        const fs::path folder = dir / ("take" + std::to_string(t));
        fs::create_directories(folder);
        for (const auto& [name, size] :
             {std::pair{"camera.mov", 3'000 + size_t(t)}, std::pair{"microphone.wav", size_t(1'000)}}) {
            writeBytes(folder / name, size, uint8_t(t));
            take.files.push_back({QUuid::createUuid(), folder / name, int64_t(size), take.folder, key.key, key.call});
        }
    }
    // The uplink barely moves while the takes are offered: the first key's check is still on
    // its way when the last take's word is given.
    call.proxy->setUpBytesPerSecond(100);
    for (Take& take : takes) {
        anna->offerOwed({}, take.files);
        anna->filesOffered(take.folder);
    }
    call.proxy->setUpBytesPerSecond(200'000);
    ASSERT_TRUE(waitUntil([&] { return anna->pendingUploads() == 0; }, 120s)) << anna->pendingUploads();
    const auto states = [&](const std::string& folder) { return keyStates(dir / "recordings" / folder); };
    for (const Take& take : takes) {
        const auto arrived = [&] { return states(take.folder) == std::vector<std::string>{"arrived"}; };
        EXPECT_TRUE(waitUntil(arrived, 30s)) << take.folder << ": " << testing::PrintToString(states(take.folder));
        for (const RecordingUploadSender::Pending& file : take.files)
            EXPECT_EQ(readFile(dir / "recordings" / take.folder / ("guest_Anna_" + file.file.filename().string())),
                      readFile(file.file))
                << take.folder << "/" << file.file.filename();
    }
    EXPECT_TRUE(waitUntil([&] { return host.guestsOwingFiles() == 0; }));
}

// Anna hears the stop of one take and at once the start of the next; she still finishes the
// first (its files not offered yet) when her link drops, and the host stops the second while she
// is away. Back on a new link she shows both keys: she hears each take's stop, named, and both
// takes' records end `arrived` with her files whole, the second one's too.
TEST(UploadSessions, AGuestBackOwingTwoStoppedTakesHearsEachStopAndBothArrive) {
    const std::string first = "2025-01-31_12-00-00", second = "2025-01-31_12-10-00";
    // What she hears of the host's recording, as the studio would act on it; held by her too,
    // whose threads may still hand her a command as the test ends.
    struct Stops {
        std::mutex mutex;
        std::vector<std::optional<std::string>> named;
    };
    const auto stops = std::make_shared<Stops>();
    CutLink call;
    TempDir& dir = call.dir;
    HostSession& host = *call.host;
    const std::shared_ptr<GuestSession>& anna = call.anna;
    ASSERT_TRUE(call.rig.waitSeated(*anna));
    anna->onRecordCommand = [stops](const ControlMessage& message) {
        std::lock_guard lock(stops->mutex);
        if (const auto* stop = message.as<ControlMessage::RecordStop>()) stops->named.push_back(stop->folderName);
    };
    const auto heardStop = [&](const std::optional<std::string>& folder) {
        std::lock_guard lock(stops->mutex);
        return std::count(stops->named.begin(), stops->named.end(), folder);
    };
    host.broadcastRecordStart(first);
    ASSERT_TRUE(waitUntil([&] { return !anna->uploadKeyFor(first).key.empty(); }));
    host.broadcastRecordStop();
    host.broadcastRecordStart(second);
    ASSERT_TRUE(waitUntil([&] { return heardStop(std::nullopt) == 1 && !anna->uploadKeyFor(second).key.empty(); }));

    // Her link goes, and nothing lets her back until the host stopped the second take.
    call.proxy->retarget(freeLoopbackPort());
    call.proxy->cut();
    ASSERT_TRUE(waitUntil([&] { return host.participants().empty(); }));
    host.broadcastRecordStop();
    // The first take's files are done meanwhile: offered, and said to be all, as she can.
    const auto takeFiles = [&](const std::string& take, uint8_t seed) {
        const RecordingUploadSender::Key key = anna->uploadKeyFor(take);
        std::vector<RecordingUploadSender::Pending> files;
        for (const auto& [name, size] :
             {std::pair{"camera.mov", size_t(300'000)}, std::pair{"microphone.wav", size_t(90'000)}}) {
            const fs::path file = dir / take / name;
            fs::create_directories(file.parent_path());
            writeBytes(file, size + seed, seed);
            files.push_back({QUuid::createUuid(), file, int64_t(size + seed), take, key.key, key.call});
        }
        return files;
    };
    anna->offerOwed({}, takeFiles(first, 1));
    anna->filesOffered(first);
    call.proxy->retarget(host.port());

    // She records the second take until she hears its stop; then its files go.
    ASSERT_TRUE(waitUntil([&] { return heardStop(second) == 1; }, 30s)) << "the second take's stop never came";
    anna->offerOwed({}, takeFiles(second, 2));
    anna->filesOffered(second);
    for (const std::string& take : {first, second}) {
        const auto arrived = [&] {
            return keyStates(dir / "recordings" / take) == std::vector<std::string>{"arrived"};
        };
        EXPECT_TRUE(waitUntil(arrived, 30s))
            << take << ": " << testing::PrintToString(keyStates(dir / "recordings" / take));
        for (const char* name : {"camera.mov", "microphone.wav"})
            EXPECT_EQ(readFile(dir / "recordings" / take / ("guest_Anna_" + std::string(name))),
                      readFile(dir / take / name))
                << take << "/" << name;
    }
    EXPECT_EQ(heardStop(first), 1) << "each stop once, named";
    EXPECT_EQ(heardStop(second), 1);
    EXPECT_TRUE(waitUntil([&] { return host.guestsOwingFiles() == 0; }));
    anna->close();
}

// A guest whose link drops while it owes files is waited for: it comes back by itself and its
// upload goes on from where the host's copy ends. One that does not come back in time is given
// up on, with a log line.
TEST(UploadSessions, AGuestWhoseLinkDropsIsWaitedForAndItsUploadResumes) {
    NetLogCapture log;
    CutLink call;
    TempDir& dir = call.dir;
    HostSession& host = *call.host;
    CutProxy& proxy = *call.proxy;
    const std::shared_ptr<GuestSession>& anna = call.anna;
    ASSERT_TRUE(call.rig.waitSeated(*anna));
    host.broadcastRecordStart(kFolder);
    host.broadcastRecordStop();

    // Every change of what the host owes, and whether the file was whole then.
    const fs::path source = dir / "microphone.wav";
    writeBytes(source, 32'000'000, 5);
    const fs::path target = dir / "recordings" / kFolder / "guest_Anna_microphone.wav";
    std::vector<std::pair<size_t, bool>> owing;
    QObject watcher;
    QObject::connect(&host, &HostSession::guestsOwingFilesChanged, &watcher,
                     [&] { owing.emplace_back(host.guestsOwingFiles(), readFile(target) == readFile(source)); });

    anna->upload({source}, kFolder, {});
    anna->filesOffered(kFolder);
    // Cut as soon as the host holds part of it.
    const fs::path partial = upload::partialOf(target);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline &&
           !(fs::exists(partial, ec) && fs::file_size(partial, ec) > 0 && !ec))
        std::this_thread::sleep_for(200us);
    const QUuid firstID = *anna->participantID();
    proxy.cut();
    ASSERT_TRUE(waitUntil([&] { return anna->connected() && anna->participantID() != firstID; }, 30s));
    ASSERT_TRUE(waitUntil([&] { return anna->pendingUploads() == 0; }, 60s));
    EXPECT_TRUE(waitUntil([&] { return host.guestsOwingFiles() == 0; }, 20s));
    EXPECT_EQ(readFile(target), readFile(source));
    EXPECT_FALSE(fs::exists(partial));
    // The host never stopped waiting before the whole file was there.
    ASSERT_FALSE(owing.empty());
    for (const auto& [count, whole] : owing) {
        if (count == 0) {
            EXPECT_TRUE(whole);
        }
    }
    EXPECT_TRUE(host.guestsMissingFiles(kFolder).empty());

    // Gone for longer than the host waits: given up on, and said so.
    SessionRig other(Route::direct);
    HostSession::Options options = hostOptions(dir / "other");
    CutLink::patient(options);
    options.filesRejoinTimeout = 1;
    HostSession& second = *other.startHost(options);
    CutProxy otherProxy("127.0.0.1", second.port());
    auto bob = other.join("Bob", &otherProxy);
    ASSERT_TRUE(other.waitSeated(*bob));
    bob->setRetryScaleForTesting(1000);
    second.broadcastRecordStart(kFolder);
    ASSERT_TRUE(waitUntil([&] { return second.guestsOwingFiles() == 1; }));
    otherProxy.cut();
    ASSERT_TRUE(waitUntil([&] { return names(second.roster()) == std::vector<std::string>{"Zed"}; }));
    EXPECT_EQ(second.guestsOwingFiles(), 1u);
    EXPECT_TRUE(waitUntil([&] { return second.guestsOwingFiles() == 0; }, 20s));
    EXPECT_TRUE(log.waitFor("upload: Bob did not come back within 1 s; not waiting for its files"));
    EXPECT_EQ(second.guestsMissingFiles(kFolder), std::vector<std::string>{"Bob"});
}

// With the waiting room on (as it is by default), a guest the host waits for files from that
// comes back after its link dropped shows the key it was given while it waits to be let in, and
// is seated again at once: it was let in before. A newcomer still waits.
TEST(UploadSessions, AGuestBackForItsFilesPassesTheWaitingRoom) {
    TempDir dir;
    SessionRig rig(Route::direct);
    HostSession::Options options = hostOptions(dir / "recordings");
    options.waitingRoom = true;
    options.filesSilenceTimeout = 600;
    options.filesRejoinTimeout = 600;
    HostSession& host = *rig.startHost(options);
    CutProxy proxy("127.0.0.1", host.port());
    auto anna = rig.join("Anna", &proxy);
    // Back a second after the cut, which the host hears of at once.
    anna->setRetryScaleForTesting(0.5);
    ASSERT_TRUE(waitUntil([&] { return host.waiting().size() == 1; }));
    host.admit(host.waiting()[0].id);
    ASSERT_TRUE(rig.waitSeated(*anna));
    host.broadcastRecordStart(kFolder);
    ASSERT_TRUE(waitUntil([&] { return anna->uploadKeyFor(kFolder).key.size() == upload::kKeyBytes; }));
    host.broadcastRecordStop();
    ASSERT_TRUE(waitUntil([&] { return host.guestsOwingFiles() == 1; }));

    auto bob = rig.join("Bob");
    ASSERT_TRUE(waitUntil([&] { return host.waiting().size() == 1 && bob->waitingForHost(); }));
    const QUuid firstID = *anna->participantID();
    proxy.cut();
    ASSERT_TRUE(waitUntil([&] { return anna->connected() && anna->participantID() != firstID; }, 30s));
    EXPECT_TRUE(rosterReads(host, {"Zed", "Anna"}));
    ASSERT_EQ(host.waiting().size(), 1u);
    EXPECT_EQ(host.waiting()[0].name, "Bob");
    EXPECT_TRUE(bob->waitingForHost());

    // The wait is hers again: it ends once she says she has offered all.
    EXPECT_EQ(host.guestsOwingFiles(), 1u);
    anna->filesOffered(kFolder);
    EXPECT_TRUE(waitUntil([&] { return host.guestsOwingFiles() == 0; }));
    EXPECT_TRUE(host.guestsMissingFiles(kFolder).empty());
}

namespace {

// What a guest hears of its host's recording, in order, as the studio would act on it; held
// by the guest too, whose threads may still hand it a command as the test ends.
struct Heard {
    std::mutex mutex;
    std::vector<ControlMessage> commands;

    static std::shared_ptr<Heard> on(GuestSession& guest) {
        auto heard = std::make_shared<Heard>();
        guest.onRecordCommand = [heard](const ControlMessage& message) {
            std::lock_guard lock(heard->mutex);
            heard->commands.push_back(message);
        };
        return heard;
    }
    size_t starts(const std::string& folder) {
        std::lock_guard lock(mutex);
        return size_t(std::count_if(commands.begin(), commands.end(), [&](const ControlMessage& m) {
            return m.is<ControlMessage::RecordStart>() && m.as<ControlMessage::RecordStart>()->folderName == folder;
        }));
    }
    // The commands' names from the first start of `folder` on.
    std::vector<std::string> since(const std::string& folder) {
        std::lock_guard lock(mutex);
        std::vector<std::string> names;
        for (const ControlMessage& m : commands) {
            const bool start =
                m.is<ControlMessage::RecordStart>() && m.as<ControlMessage::RecordStart>()->folderName == folder;
            if (start || !names.empty())
                names.push_back(std::string(m.caseName()) +
                                (m.is<ControlMessage::RecordPause>() && m.as<ControlMessage::RecordPause>()->paused
                                     ? " paused"
                                     : ""));
        }
        return names;
    }
};

// The host's record of the take in `folder`: each key's entry by its state and start second.
struct KeyEntry {
    std::string state;
    std::optional<double> startsAt;
};
std::vector<KeyEntry> keyEntries(const fs::path& folder) {
    std::vector<KeyEntry> found;
    const auto record = nlohmann::json::parse(readFile(folder / upload::kResumeFileName), nullptr, false);
    if (record.is_object() && record.contains("keys") && record.at("keys").is_array())
        for (const auto& key : record.at("keys")) {
            if (!key.is_object() || !key.contains("state") || !key.at("state").is_string()) continue;
            KeyEntry entry{key.at("state").get<std::string>(), std::nullopt};
            if (key.contains("startsAt") && key.at("startsAt").is_number())
                entry.startsAt = key.at("startsAt").get<double>();
            found.push_back(entry);
        }
    return found;
}
std::string describe(const std::vector<KeyEntry>& entries) {
    std::string text;
    for (const KeyEntry& e : entries)
        text += e.state + (e.startsAt ? "@" + std::to_string(*e.startsAt) : std::string()) + " ";
    return text;
}

// Whether a line of the log holds `part`, waited for a while.
bool logSays(const NetLogCapture& log, const std::string& part) {
    return waitUntil([&] {
        const std::vector<std::string> lines = log.lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
    });
}

// Her files of `take` (made up), offered under the key she heard for it, and said to be all.
void sendTake(GuestSession& anna, const fs::path& dir, const std::string& take, uint8_t seed) {
    const RecordingUploadSender::Key key = anna.uploadKeyFor(take);
    std::vector<RecordingUploadSender::Pending> files;
    for (const auto& [name, size] :
         {std::pair{"camera.mov", size_t(200'000)}, std::pair{"microphone.wav", size_t(60'000)}}) {
        const fs::path file = dir / take / name;
        fs::create_directories(file.parent_path());
        writeBytes(file, size + seed, seed);
        files.push_back({QUuid::createUuid(), file, int64_t(size + seed), take, key.key, key.call});
    }
    anna.offerOwed({}, files);
    anna.filesOffered(take);
}

}  // namespace

// A guest who joins while the host records, or is back on a new link without having heard the
// take start, is told to record the rest of it, with a key of its own; the host's record of it
// says at which second of the take its files begin, and they arrive like any other take's. One
// that heard the start is never told it twice, a pause in progress is told with the start, and a
// take that has stopped is told to nobody.
TEST(UploadSessions, AGuestWhoJoinsDuringATakeIsToldToRecordTheRestOfIt) {
    const std::string take = "2025-01-31_12-00-00", next = "2025-01-31_12-10-00";
    struct Case {
        const char* what;
        bool paused;        // the host paused before she joined
        bool afterTheStop;  // she joins once the take stopped
        bool heardIt;       // she was there at the start, and comes back on a new link
        std::vector<std::string> heard;
        std::vector<std::string> states;
    } cases[] = {
        {"joins during the take", false, false, false, {"recordStart", "recordStop", "recordStart"}, {"arrived"}},
        {"joins while it is paused",
         true,
         false,
         false,
         {"recordStart", "recordPause paused", "recordPause", "recordStop", "recordStart"},
         {"arrived"}},
        {"joins after the stop", false, true, false, {}, {}},
        {"heard the start, back on a new link",
         false,
         false,
         true,
         {"recordStart", "recordStop", "recordStart"},
         {"arrived"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetLogCapture log;
        CutLink call;
        TempDir& dir = call.dir;
        HostSession& host = *call.host;
        std::shared_ptr<GuestSession>& anna = call.anna;
        std::shared_ptr<Heard> heard = Heard::on(*anna);
        if (c.heardIt) {
            ASSERT_TRUE(call.rig.waitSeated(*anna));
            host.broadcastRecordStart(take);
            ASSERT_TRUE(waitUntil([&] { return !anna->uploadKeyFor(take).key.empty(); }));
            // She records it (as her studio says once its recording runs).
            anna->setRecording(upload::keyID(anna->uploadKeyFor(take).key));
            const QUuid first = *anna->participantID();
            call.proxy->cut();
            ASSERT_TRUE(waitUntil([&] { return anna->connected() && anna->participantID() != first; }, 30s));
        } else {
            // She is not let in until the host's take runs (and, for some, is paused or over).
            anna->close();
            ASSERT_TRUE(waitUntil([&] { return host.participants().empty(); }));
            host.broadcastRecordStart(take);
            if (c.paused) host.broadcastRecordPause(true);
            if (c.afterTheStop) host.broadcastRecordStop();
            anna = call.rig.join("Anna", call.proxy.get());
            heard = Heard::on(*anna);
            ASSERT_TRUE(call.rig.waitSeated(*anna));
        }
        if (!c.afterTheStop) {
            ASSERT_TRUE(waitUntil([&] { return heard->starts(take) >= 1; }, 20s));
            if (c.paused) host.broadcastRecordPause(false);
            host.broadcastRecordStop();
            sendTake(*anna, dir.path(), take, 3);
        }
        // Anything that was to come of that take comes before the next take's start.
        host.broadcastRecordStart(next);
        ASSERT_TRUE(waitUntil([&] { return heard->starts(next) == 1; }, 20s));
        // A guest back on a new link just as the stop goes out may hear it twice: broadcast, and
        // repeated for the key it proves there. Both name the take; the second changes nothing.
        std::vector<std::string> got = heard->since(take);
        got.erase(std::unique(got.begin(), got.end(),
                              [](const std::string& a, const std::string& b) { return a == b && a == "recordStop"; }),
                  got.end());
        EXPECT_EQ(got, c.heard);
        const auto arrived = [&] {
            const std::vector<KeyEntry> entries = keyEntries(dir / "recordings" / take);
            std::vector<std::string> states;
            for (const KeyEntry& e : entries) states.push_back(e.state);
            return states == c.states;
        };
        EXPECT_TRUE(waitUntil(arrived, 30s)) << describe(keyEntries(dir / "recordings" / take));
        if (c.states.empty()) continue;
        for (const char* name : {"camera.mov", "microphone.wav"})
            EXPECT_EQ(readFile(dir / "recordings" / take / ("guest_Anna_" + std::string(name))),
                      readFile(dir / take / name))
                << name;
        // Where her files begin: told at the start, none; told later, the take's second then.
        const std::vector<KeyEntry> entries = keyEntries(dir / "recordings" / take);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].startsAt.has_value(), !c.heardIt);
        if (!c.heardIt) {
            EXPECT_GE(*entries[0].startsAt, 0.0);
        }
        if (!c.heardIt) {
            EXPECT_TRUE(logSays(log, "record: Anna joined the running take " + take + " at "));
        } else {
            NetLog::flush();
            const std::vector<std::string> lines = log.lines();
            EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.find("joined the running take") != l.npos; }));
        }
        anna->close();
    }
}

// A take's start goes out on a link that has gone silent; the host closes it, and the guest is
// back on a new link while the take still runs. It shows every key it holds (the earlier take's
// proves it is the same guest) and the running take's is not among them: that grant is one whose
// start it never heard, nothing recorded, never owed; and it is told to record the rest of the
// take under a new key, whose files arrive.
TEST(UploadSessions, ATakeStartedOnASilentLinkIsRecordedFromTheGuestsReturn) {
    const std::string earlier = "2025-01-31_12-00-00", take = "2025-01-31_12-10-00";
    const LinkTimings quick{100ms, 2000ms};
    NetLogCapture log;
    TempDir dir;
    SessionRig rig(Route::direct);
    HostSession::Options options = hostOptions(dir / "recordings");
    CutLink::patient(options);
    options.liveness = quick;
    HostSession& host = *rig.startHost(options);
    CutProxy proxy("127.0.0.1", host.port());
    auto anna = rig.join("Anna", &proxy, [&](GuestSession& guest) {
        guest.setLinkTimings(quick);
        guest.setRetryScaleForTesting(0.05);
    });
    const std::shared_ptr<Heard> heard = Heard::on(*anna);
    ASSERT_TRUE(rig.waitSeated(*anna));
    host.broadcastRecordStart(earlier);
    ASSERT_TRUE(waitUntil([&] { return !anna->uploadKeyFor(earlier).key.empty(); }));
    host.broadcastRecordStop();

    proxy.stall();
    host.broadcastRecordStart(take);
    // Given to her seat, on the silent link.
    ASSERT_TRUE(waitUntil([&] { return keyEntries(dir / "recordings" / take).size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return heard->starts(take) == 1; }, 30s)) << "not told to record the take";
    EXPECT_TRUE(logSays(log, "record: Anna joined the running take " + take + " at "));
    const auto states = [&] {
        std::vector<std::string> s;
        for (const KeyEntry& e : keyEntries(dir / "recordings" / take))
            s.push_back(e.state + (e.startsAt ? " later" : ""));
        std::sort(s.begin(), s.end());
        return s;
    };
    EXPECT_TRUE(waitUntil([&] {
        return states() == std::vector<std::string>{"granted later", "nothingRecorded"};
    })) << testing::PrintToString(states());
    EXPECT_TRUE(log.waitFor("upload: Anna never heard the start of " + take + "; it recorded nothing of it"));

    host.broadcastRecordStop();
    sendTake(*anna, dir.path(), take, 4);
    EXPECT_TRUE(waitUntil(
        [&] {
            return states() == std::vector<std::string>{"arrived later", "nothingRecorded"};
        },
        30s))
        << testing::PrintToString(states());
    for (const char* name : {"camera.mov", "microphone.wav"})
        EXPECT_EQ(readFile(dir / "recordings" / take / ("guest_Anna_" + std::string(name))),
                  readFile(dir / take / name));
    // Her files of the take came: the call names her neither as missing nor as one who
    // recorded nothing.
    EXPECT_TRUE(host.guestsMissingFiles(take).empty());
    EXPECT_TRUE(host.missingGuestFiles(take).nothing.empty());
    anna->close();
}

// A take's start goes out on a link that has gone silent, and it is the first the guest's seat was
// ever given: no upload key of that seat proves the guest back. Its guest key does: back on a new
// link while the take runs, that grant is nothing recorded at once and she records the rest under
// a new key, the call names nobody; back to the host restarted in between (her store kept, the
// host's recordings kept), the grant read back is nothing recorded, and no longer owed.
TEST(UploadSessions, AStartLostAsTheSeatsFirstGrantIsNothingRecordedAtTheGuestsReturn) {
    const std::string take = "2025-01-31_12-10-00";
    const LinkTimings quick{100ms, 2000ms};
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "the host restarted in between" : "back to the same host");
        NetLogCapture log;
        TempDir dir;
        // What the guest keeps (its guest keys among it), in a file of its own as a studio's.
        const auto store = std::make_shared<GuestUploadStore>(dir / "guest" / GuestUploadStore::kFileName);
        const auto prepare = [&](GuestSession& guest) {
            guest.setLinkTimings(quick);
            guest.setRetryScaleForTesting(0.05);
            guest.setUploadStore(store);
        };
        auto rig = std::make_unique<SessionRig>(Route::direct);
        HostSession::Options options = hostOptions(dir / "recordings");
        CutLink::patient(options);
        options.liveness = quick;
        std::shared_ptr<HostSession> host = rig->startHost(options);
        auto proxy = std::make_unique<CutProxy>("127.0.0.1", host->port());
        auto anna = rig->join("Anna", proxy.get(), prepare);
        std::shared_ptr<Heard> heard = Heard::on(*anna);
        ASSERT_TRUE(rig->waitSeated(*anna));
        ASSERT_TRUE(waitUntil([&] { return store->guestKeys().size() == 1; }));

        proxy->stall();
        host->broadcastRecordStart(take);
        // Given to her seat, on the silent link; on disk before the host may go.
        ASSERT_TRUE(waitUntil([&] { return keyEntries(dir / "recordings" / take).size() == 1; }));
        const auto states = [&] {
            std::vector<std::string> s;
            for (const KeyEntry& e : keyEntries(dir / "recordings" / take))
                s.push_back(e.state + (e.startsAt ? " later" : ""));
            std::sort(s.begin(), s.end());
            return s;
        };
        if (restart) {
            anna->close();
            proxy.reset();
            host.reset();
            rig = std::make_unique<SessionRig>(Route::direct);
            host = rig->startHost(options);
            anna = rig->join("Anna", nullptr, prepare);
            ASSERT_TRUE(rig->waitSeated(*anna));
            EXPECT_TRUE(waitUntil([&] { return states() == std::vector<std::string>{"nothingRecorded"}; }))
                << testing::PrintToString(states());
            EXPECT_TRUE(log.waitFor("upload: Anna never heard the start of " + take + "; it recorded nothing of it"));
            host->publishFilesDue();
            EXPECT_EQ(host->guestsOwingFiles(), 0u);
            EXPECT_TRUE(host->missingGuestFiles(take).names.empty());
            anna->close();
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return heard->starts(take) == 1; }, 30s)) << "not told to record the take";
        EXPECT_TRUE(logSays(log, "record: Anna joined the running take " + take + " at "));
        EXPECT_TRUE(waitUntil([&] {
            return states() == std::vector<std::string>{"granted later", "nothingRecorded"};
        })) << testing::PrintToString(states());
        EXPECT_TRUE(log.waitFor("upload: Anna never heard the start of " + take + "; it recorded nothing of it"));
        host->broadcastRecordStop();
        sendTake(*anna, dir.path(), take, 4);
        EXPECT_TRUE(waitUntil(
            [&] {
                return states() == std::vector<std::string>{"arrived later", "nothingRecorded"};
            },
            30s))
            << testing::PrintToString(states());
        // The call waits for nobody and names nobody.
        host->publishFilesDue();
        EXPECT_EQ(host->guestsOwingFiles(), 0u);
        EXPECT_TRUE(host->guestsMissingFiles(take).empty());
        EXPECT_TRUE(host->missingGuestFiles(take).nothing.empty());
        NetLog::flush();
        for (const std::string& line : log.lines()) EXPECT_EQ(line.find("did not come back"), line.npos) << line;
        anna->close();
    }
}

// A guest records a take and its program dies (its link goes without a word); started again, its
// store read back from disk, it joins again while the take runs. It shows the take's key (the
// store keeps the take it was recording) but records nothing now: it is told to record the rest
// under a new key, from the take's second it came back at. (One back on a new link that still
// records the take is not told twice: AGuestWhoJoinsDuringATakeIsToldToRecordTheRestOfIt.)
TEST(UploadSessions, AGuestBackAfterItsOwnCrashDuringATakeIsToldToRecordTheRest) {
    const std::string take = "2025-01-31_12-10-00";
    NetLogCapture log;
    CutLink call;
    HostSession& host = *call.host;
    const fs::path kept = call.dir / "guest" / GuestUploadStore::kFileName;
    auto store = std::make_shared<GuestUploadStore>(kept);
    const auto prepare = [&](GuestSession& guest) {
        guest.setRetryScaleForTesting(0.1);
        guest.setUploadStore(store);
    };
    call.anna->close();
    ASSERT_TRUE(waitUntil([&] { return host.participants().empty(); }));
    std::shared_ptr<GuestSession> anna = call.rig.join("Anna", call.proxy.get(), prepare);
    ASSERT_TRUE(call.rig.waitSeated(*anna));
    host.broadcastRecordStart(take);
    ASSERT_TRUE(waitUntil([&] { return !anna->uploadKeyFor(take).key.empty(); }));
    // Its studio records the take, owed in the store from its start.
    const GuestUploadStore::Key key = anna->uploadKeyFor(take);
    ASSERT_TRUE(store->begin(take, key, call.dir / "guest" / take));
    anna->setRecording(upload::keyID(key.key));
    // Nothing more goes out on its link, and nothing of the session lives on but what is on disk.
    call.proxy->stall();
    anna->close();
    store->flush();
    store = std::make_shared<GuestUploadStore>(kept);
    ASSERT_EQ(store->interrupted().size(), 1u);
    anna = call.rig.join("Anna", call.proxy.get(), prepare);
    const std::shared_ptr<Heard> heard = Heard::on(*anna);
    ASSERT_TRUE(call.rig.waitSeated(*anna));
    ASSERT_TRUE(waitUntil([&] { return heard->starts(take) == 1; }, 30s)) << "not told to record the rest";
    EXPECT_NE(anna->uploadKeyFor(take).key, key.key);
    EXPECT_TRUE(logSays(log, "record: Anna joined the running take " + take + " at "));
    // The take it showed is still owed (its recovered files come under it); the rest under the
    // new key, from where it came back.
    const auto entries = [&] {
        std::vector<std::string> s;
        for (const KeyEntry& e : keyEntries(call.dir / "recordings" / take))
            s.push_back(e.state + (e.startsAt ? " later" : ""));
        std::sort(s.begin(), s.end());
        return s;
    };
    EXPECT_TRUE(waitUntil([&] {
        return entries() == std::vector<std::string>{"granted", "granted later"};
    })) << testing::PrintToString(entries());
    host.broadcastRecordStop();
    anna->close();
}

}  // namespace
}  // namespace qev::test
