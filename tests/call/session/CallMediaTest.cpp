// Video and audio through real sessions on loopback: the host's programme reaches every guest
// decoded at the call's size, a guest's picture and voice reach the host.

#include "SessionRig.h"
#include "SyntheticMedia.h"

#include "call/transport/MediaPayload.h"
#include "call/transport/RoomCrypto.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace qev::test {
namespace {

using namespace std::chrono_literals;

struct Pictures {
    std::mutex mutex;
    std::map<QUuid, PixelBufferRef> last;
    std::map<QUuid, int> count;
    void take(const QUuid& id, const PixelBufferRef& picture) {
        std::lock_guard lock(mutex);
        last[id] = picture;
        ++count[id];
    }
    int of(const QUuid& id) {
        std::lock_guard lock(mutex);
        return count[id];
    }
    PixelBufferRef picture(const QUuid& id) {
        std::lock_guard lock(mutex);
        return last[id];
    }
};

// The centre pixel as B, G, R.
std::array<int, 3> centre(const PixelBufferRef& picture) {
    const uint8_t* p = picture->data() + size_t(picture->height() / 2) * size_t(picture->bytesPerRow()) +
                       size_t(picture->width() / 2) * 4;
    return {p[0], p[1], p[2]};
}

void expectNear(const std::array<int, 3>& got, const std::array<int, 3>& want) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[size_t(i)], want[size_t(i)], 24) << "channel " << i;
}

// Threads of this process that still carry the program's name, the main thread left out:
// threads nobody named, whose work no profile can put down to a stage.
std::set<std::string> unnamedThreads() {
    const auto comm = [](const std::filesystem::path& folder) {
        std::ifstream in(folder / "comm");
        std::string name;
        std::getline(in, name);
        return name;
    };
    const std::string program = comm("/proc/self");
    const std::string main = std::to_string(getpid());
    std::set<std::string> found;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const std::string id = task.path().filename().string();
        if (id != main && comm(task.path()) == program) found.insert(id);
    }
    return found;
}

class CallMedia : public ::testing::TestWithParam<Route> {};

TEST_P(CallMedia, PicturesAndVoicesArriveDecoded) {
    // What the sessions' threads deliver into is declared before the sessions, so it outlives
    // them: their clocks keep calling in until the rig and the guests are gone, also when an
    // assertion leaves the test early.
    const std::set<std::string> unnamedBefore = unnamedThreads();
    Pictures atHost;
    std::mutex mixMutex;
    std::vector<int16_t> mix;
    std::vector<std::unique_ptr<Pictures>> atGuests;
    SessionRig rig(GetParam());
    HostSession::Options options;
    options.localName = "Zed";
    options.waitingRoom = false;
    HostSession& host = *rig.startHost(options);
    host.onParticipantFrame = [&](const QUuid& id, const PixelBufferRef& p) { atHost.take(id, p); };
    host.audioPlayer().setOnMixedSamples([&](const std::vector<uint8_t>& pcm) {
        std::lock_guard lock(mixMutex);
        const size_t at = mix.size();
        mix.resize(at + pcm.size() / 2);
        std::memcpy(mix.data() + at, pcm.data(), (pcm.size() / 2) * 2);
    });

    std::vector<std::shared_ptr<GuestSession>> guests{rig.join("Anna"), rig.join("Boris")};
    for (auto& guest : guests) {
        atGuests.push_back(std::make_unique<Pictures>());
        Pictures* pictures = atGuests.back().get();
        guest->onParticipantFrame = [pictures](const QUuid& id, const PixelBufferRef& p) { pictures->take(id, p); };
    }
    for (auto& guest : guests) ASSERT_TRUE(rig.waitSeated(*guest));
    ASSERT_TRUE(waitUntil([&] { return host.participants().size() == 2; }));
    QUuid annaID;
    for (const auto& [id, participant] : host.participants())
        if (participant->info.name == "Anna") annaID = id;

    // The programmes and Anna's voice flow at their real pace from their own threads, stopped
    // and joined however the test ends.
    std::jthread video([&](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "test.video");
        const PixelBufferRef hostPicture = solidPicture(640, 360, 40, 160, 220);
        const PixelBufferRef guestPicture = solidPicture(320, 240, 200, 60, 30);
        for (int frame = 0; !stop.stop_requested(); ++frame) {
            host.sendVideo(hostPicture, frame / 30.0);
            guests[0]->sendVideo(guestPicture, frame / 30.0);
            std::this_thread::sleep_for(33ms);
        }
    });
    std::jthread audio([&](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "test.audio");
        for (int64_t start = 0; !stop.stop_requested(); start += 960) {
            guests[0]->sendAudio(toneSample(440, start, 960));
            std::this_thread::sleep_for(20ms);
        }
    });
    ASSERT_TRUE(waitUntil(
        [&] {
            return atGuests[0]->of(host.localID()) >= 10 && atGuests[1]->of(host.localID()) >= 10 &&
                   atHost.of(annaID) >= 10;
        },
        kHungRun));
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(mixMutex);
            return toneFrequency(mix) > 0 && mix.size() > 24000;
        },
        kHungRun));
    // Every thread the call started while its pictures and voices flow (the codecs' own
    // included) is named after the work it does.
    std::set<std::string> unnamed = unnamedThreads();
    for (const std::string& id : unnamedBefore) unnamed.erase(id);
    video.request_stop();
    audio.request_stop();
    video.join();
    audio.join();
    // (Through the relay, the test's stand-in relay adds unnamed threads of its own.)
    if (GetParam() == Route::direct) {
        EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " threads started by the call have no name of their own";
    }

    for (auto& pictures : atGuests) {
        PixelBufferRef picture = pictures->picture(host.localID());
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width(), 1280);
        EXPECT_EQ(picture->height(), 720);
        expectNear(centre(picture), {40, 160, 220});
    }
    PixelBufferRef fromAnna = atHost.picture(annaID);
    EXPECT_EQ(fromAnna->width(), 1280);
    EXPECT_EQ(fromAnna->height(), 720);
    expectNear(centre(fromAnna), {200, 60, 30});
    {
        std::lock_guard lock(mixMutex);
        EXPECT_NEAR(toneFrequency(mix), 440, 10);
    }
    EXPECT_GT(host.audioReceived(), 0);
    EXPECT_GT(guests[0]->audioSent(), 0);
    EXPECT_EQ(guests[1]->audioSent(), 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, CallMedia, ::testing::Values(Route::direct, Route::relay),
                         [](const auto& info) { return routeName(info.param); });

// The encoder hands out its parameter sets before every key frame; a peer hears them once,
// and again only when they change, also when a newcomer's key frame is forced.
TEST(CallMediaFormat, ParameterSetsReachAPeerOnceWhileTheyStayTheSame) {
    SessionRig rig(Route::direct);
    HostSession::Options options;
    options.localName = "Zed";
    options.waitingRoom = false;
    HostSession& host = *rig.startHost(options);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), host.port()});
    RawPeer raw(std::move(socket));
    const crypto::Key key = raw.handshake(RoomCrypto::key(host.roomCode()));
    raw.write(raw.controlFrame(ControlMessage::Hello{"Raw", 1}, key));

    // Stopped and joined however the test ends.
    std::jthread video([&](std::stop_token stop) {
        const PixelBufferRef picture = solidPicture(640, 360, 10, 20, 30);
        for (int frame = 0; !stop.stop_requested(); ++frame) {
            host.sendVideo(picture, frame / 30.0);
            std::this_thread::sleep_for(33ms);
        }
    });
    int formats = 0;
    int keyFrames = 0;
    int videoFrames = 0;
    bool formatBeforeVideo = true;
    // Listens until `enough` holds: a loaded machine may take its time to encode, so what is
    // waited for is what the host sent, not a stretch of time. The limit only ends a hung run.
    const auto listen = [&](const std::function<bool()>& enough) {
        const auto limit = std::chrono::steady_clock::now() + kHungRun;
        while (!enough() && std::chrono::steady_clock::now() < limit) {
            auto frame = raw.readFrame(key, 200ms);
            if (!frame) continue;
            if (frame->kind == FrameKind::control) {
                auto message = ControlMessage::decode(std::span<const uint8_t>(frame->payload));
                if (message && message->is<ControlMessage::VideoFormat>()) ++formats;
            } else if (frame->kind == FrameKind::video) {
                ++videoFrames;
                if (formats == 0) formatBeforeVideo = false;
                auto media = MediaPayload::decode(frame->payload);
                if (media && media->header.isKeyFrame()) ++keyFrames;
            }
        }
    };
    // A second and a half of pictures past the first key frame.
    listen([&] { return keyFrames >= 1 && videoFrames >= 45; });
    const int keyFramesBefore = keyFrames;
    auto anna = rig.join("Anna");  // seating her forces a key frame with its parameter sets
    ASSERT_TRUE(rig.waitSeated(*anna));
    // The forced key frame, and a second and a half after it: parameter sets sent again would
    // come with it.
    const int framesBefore = videoFrames;
    listen([&] { return keyFrames > keyFramesBefore && videoFrames >= framesBefore + 45; });
    video.request_stop();
    EXPECT_EQ(formats, 1);
    EXPECT_TRUE(formatBeforeVideo);
    EXPECT_GE(keyFramesBefore, 1);
    EXPECT_GT(keyFrames, keyFramesBefore);
    ASSERT_TRUE(host.parameterSets());
    EXPECT_EQ(host.parameterSets()->width, 1280);
}

// A guest closed while its decoder hands the host's picture over: close() waits for that
// delivery and stops the decoder, so the owner that lets go of the session then is the last to
// hold it. Otherwise the decoder's thread would hold it last, and the session would go on that
// thread, taking the decoder with it in the middle of its own work.
TEST(CallMediaEnd, AGuestClosedDuringAPicturesDeliveryGoesWithItsOwner) {
    SessionRig rig(Route::direct);
    HostSession::Options options;
    options.localName = "Zed";
    options.waitingRoom = false;
    HostSession& host = *rig.startHost(options);
    // The host's entry at the guest, once the test has it; the delivery watches it.
    std::mutex entryMutex;
    CallSessionBase::ParticipantRef hostEntry;
    std::atomic<bool> delivering{false};
    std::atomic<bool> ownerLetGo{false};
    auto guest = std::make_shared<GuestSession>("Anna", rig.invite());
    // The first picture is held on the decoder's thread until the guest lets go of the host's
    // link (its close under way), or until its owner let go of it without that.
    guest->onParticipantFrame = [&](const QUuid&, const PixelBufferRef&) {
        if (delivering.exchange(true)) return;
        for (;;) {
            {
                std::lock_guard lock(entryMutex);
                if (hostEntry && !hostEntry->peer()) return;
            }
            if (ownerLetGo.load()) return;
            std::this_thread::yield();
        }
    };
    guest->connect();
    ASSERT_TRUE(rig.waitSeated(*guest));
    std::jthread video([&](std::stop_token stop) {
        const PixelBufferRef picture = solidPicture(640, 360, 40, 160, 220);
        for (int frame = 0; !stop.stop_requested(); ++frame) {
            host.sendVideo(picture, frame / 30.0);
            std::this_thread::sleep_for(33ms);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return delivering.load() && guest->participants().size() == 1; }, kHungRun));
    {
        std::lock_guard lock(entryMutex);
        hostEntry = guest->participants().begin()->second;
    }
    video.request_stop();
    video.join();

    guest->close();
    std::weak_ptr<GuestSession> left = guest;
    guest.reset();
    EXPECT_TRUE(left.expired()) << "a thread of the closed session still holds it";
    ownerLetGo = true;
    // Whatever held it lets go now; the test goes on only once it has.
    EXPECT_TRUE(waitUntil([&] { return left.expired(); }, kHungRun));
}

TEST(CallMediaIdle, NothingIsEncodedOrPackedWithoutAReadyPeer) {
    HostSession::Options options;
    options.port = 0;
    auto host = std::make_shared<HostSession>(options);
    host->sendAudio(toneSample(440, 0, 960));
    host->sendVideo(solidPicture(64, 64, 0, 0, 0), 0);
    EXPECT_EQ(host->audioSent(), 0);
    EXPECT_EQ(host->audioPackFailures(), 0);
    EXPECT_FALSE(host->parameterSets());
    EXPECT_FALSE(host->hasReadyPeer());
}

}  // namespace
}  // namespace qev::test
