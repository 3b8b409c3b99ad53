/*
 * Drives a fully built Studio through its test rig and checks how frames, audio and state move
 * between its parts. A programme frame must reach the call session, then the display layer, then
 * the mini preview. Layout signals fire only on change, and the segmenter gets frames only when an
 * effect needs a mask. Turning the camera off in a call blackens the call and the programme but
 * not the recording, and muting stops audio to the call. OrderLog collects one letter per consumer
 * per frame so the test can check their sequence.
 */
#include "StudioFixture.h"

#include "pipeline/recording/EncoderBudget.h"
#include "pipeline/recording/MediaProbe.h"
#include "platform/MainQueue.h"

#include <mutex>
#include <string>

using namespace qev;
using namespace qev::test;
using namespace std::chrono_literals;

namespace {

// Notes the order in which the consumers of a programme frame see it.
struct OrderLog {
    // Marks can arrive from the threads that deliver frames to each consumer, so every read and
    // write of events goes through this mutex.
    std::mutex mutex;
    std::string events;
    void add(char c) {
        std::lock_guard lock(mutex);
        events.push_back(c);
    }
    // Returns a copy, so the caller can scan the marks without holding the lock.
    std::string text() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// Reports a ready peer on every query and counts the audio and video it is handed. When it is
// given a log, it writes 'C' for each video frame.
class FakeSession final : public CallSession {
public:
    explicit FakeSession(OrderLog* log = nullptr) : log_(log) {}
    // Atomic because the test polls these counts while the studio's threads deliver buffers.
    std::atomic<int> audio{0};
    std::atomic<int> video{0};
    bool hasReadyPeer() const override { return true; }
    void sendAudio(const AudioSampleRef&) override { audio.fetch_add(1); }
    void encodeVideo(const PixelBufferRef&, double) override {
        video.fetch_add(1);
        if (log_) log_->add('C');
    }

private:
    OrderLog* log_;
};

// Keeps its shown flag and frame in memory and reports a fixed 1440 by 900 visible area at the
// origin. The mouse is never over it, and aspect and overlay settings are ignored.
class FakePanel final : public MiniPreviewPanel {
public:
    void show() override { shown = true; }
    void orderOut() override { shown = false; }
    bool isShown() const override { return shown; }
    QRectF frame() const override { return frame_; }
    std::optional<QRectF> visibleFrame() const override { return QRectF(0, 0, 1440, 900); }
    void setFrame(const QRectF& frame, bool) override { frame_ = frame; }
    void setAspectConstraint(double) override {}
    void setOverlay(const MiniOverlay&) override {}
    bool containsMouse(double) const override { return false; }

private:
    bool shown = false;
    QRectF frame_;
};

// Reads the 4-byte pixel at the middle row and column, taking 4 bytes per pixel as BGRA has. For
// 64x48 that is row 24, byte 128 of that row, found through bytesPerRow so row padding is skipped.
// memcpy avoids an unaligned 32-bit load.
uint32_t centrePixel(const VideoSampleRef& sample) {
    const PixelBuffer& p = *sample->pixelBuffer();
    const uint8_t* row = p.data() + size_t(p.height() / 2) * size_t(p.bytesPerRow());
    uint32_t value = 0;
    std::memcpy(&value, row + size_t(p.width() / 2) * 4, 4);
    return value;
}

// Counts each emission of a parameterless Studio signal into counter, which must outlive the
// connection.
int countSignal(Studio* studio, void (Studio::*signal)(), int* counter) {
    QObject::connect(studio, signal, [counter] { ++*counter; });
    return 0;
}

}  // namespace

TEST(StudioWiring, ProgrammeFrameReachesCallStageAndPreviewInOrder) {
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    OrderLog log;
    s.displayLayer()->setOnFrame([&] { log.add('D'); });
    s.miniPreview().setPanelFactory([](MiniPreviewWindow&) { return std::make_unique<FakePanel>(); });
    // The factory is installed before orderFront, so bringing the preview forward builds a
    // FakePanel.
    s.miniPreview().orderFront();
    s.miniPreview().layer()->setOnFrame([&] { log.add('M'); });
    s.call().setSession(CallState::Role::host, std::make_shared<FakeSession>(&log));

    int sizePosts = 0, tilePosts = 0, overlayPosts = 0;
    countSignal(&s, &Studio::programSizeChanged, &sizePosts);
    QObject::connect(&s.live(), &LiveState::tileLayoutChanged, [&] { ++tilePosts; });
    QObject::connect(&s.live(), &LiveState::overlayLayoutChanged, [&] { ++overlayPosts; });

    // Thirty marks give at least ten frames' worth of triples to check.
    ASSERT_TRUE(waitUntil([&] { return log.text().size() >= 30; }));
    std::string events = log.text();
    // Frames composed before the session was attached log D and M with no C, so checking starts at
    // the first C.
    size_t start = events.find('C');
    ASSERT_NE(start, std::string::npos);
    // Only whole triples are checked: for "CDMCDMCD" two are compared and the trailing "CD" is
    // left alone.
    for (size_t i = start; i + 3 <= events.size(); i += 3) EXPECT_EQ(events.substr(i, 3), "CDM") << events;

    // Frames of an unchanged size and unchanged empty rectangles post nothing.
    pumpEvents(300ms);
    // The first 300 ms let any first-frame size post land; after that, 500 ms must add none.
    int steadySizePosts = sizePosts;
    pumpEvents(500ms);
    EXPECT_EQ(sizePosts, steadySizePosts);
    // The stored programme size must match the dimensions of the latest displayed frame.
    EXPECT_EQ(s.programSize(), QSizeF(s.displayLayer()->latest()->width(), s.displayLayer()->latest()->height()));
    // No call tiles or overlays exist here, so their empty layouts must never post.
    EXPECT_EQ(tilePosts, 0);
    EXPECT_EQ(overlayPosts, 0);
    // The session holds a pointer to log, and log is destroyed before rig by declaration order, so
    // the session is detached while log still exists.
    s.call().setSession(CallState::Role::none, nullptr);
}

TEST(StudioWiring, TileRectanglesPostOnlyWhenTheyChange) {
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    QUuid guest = QUuid::createUuid();
    // The local tile plus one guest should give exactly two tile rectangles once the grid scene
    // lays them out.
    s.setCallOrder({Compositor::localTileID, guest});
    s.setCallNames({{guest, "Гость"}});
    s.pushCallOrder();
    int tilePosts = 0;
    QObject::connect(&s.live(), &LiveState::tileLayoutChanged, [&] { ++tilePosts; });
    s.setScene(SceneKind::grid);
    // The layout is filled from composed frames, so the test waits for it rather than reading it
    // at once.
    ASSERT_TRUE(waitUntil([&] { return s.live().tileLayout().size() == 2; }));
    EXPECT_TRUE(s.live().tileLayout().count(Compositor::localTileID));
    EXPECT_TRUE(s.live().tileLayout().count(guest));
    // Once the tiles have settled, frames with the same rectangles post nothing more.
    pumpEvents(1s);
    // The count after a second of settling is the baseline; half a second more must not raise it.
    int settled = tilePosts;
    pumpEvents(500ms);
    EXPECT_EQ(tilePosts, settled);
}

TEST(StudioWiring, SegmenterIsOfferedFramesOnlyWhenAMaskIsUsed) {
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    struct Case {
        const char* name;
        CameraEffects::Background background;
        double spotlight;
        bool offered;
    };
    // A 0.01 spotlight without a background must not reach the segmenter, while 0.02 must, so the
    // spotlight cut-off lies between them. Blur always needs a mask.
    for (Case c : {Case{"plain", CameraEffects::Background::none, 0.01, false},
                   Case{"spotlight", CameraEffects::Background::none, 0.02, true},
                   Case{"blur", CameraEffects::Background::blur, 0, true}}) {
        SCOPED_TRACE(c.name);
        CameraEffects e = s.effects();
        e.background = c.background;
        e.spotlight = c.spotlight;
        s.setEffects(e);
        pumpEvents(100ms);
        // Both counters are read after the effect change has had 100 ms to take hold.
        int before = rig.request->frames.load();
        int framesBefore = rig.backend->framesDelivered();
        // Ten fresh camera frames give the segmenter several chances to be offered work.
        ASSERT_TRUE(waitUntil([&] { return rig.backend->framesDelivered() > framesBefore + 10; }));
        pumpEvents(100ms);
        if (c.offered) {
            // The segmenter runs on the processor time the rest leaves: on a busy machine its
            // first mask may come seconds later. The limit only catches a mask that never comes.
            EXPECT_TRUE(waitUntil([&] { return rig.request->frames.load() > before; }, 60s));
        } else {
            // With no mask needed, not one frame may reach the segmenter during those ten camera
            // frames.
            EXPECT_EQ(rig.request->frames.load(), before);
        }
    }
}

TEST(StudioWiring, CameraOffInACallShowsBlackButSegmentsNothing) {
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    CameraEffects e = s.effects();
    e.background = CameraEffects::Background::blur;
    s.setEffects(e);
    // Guards lastFrame, which the display callback writes from the frame thread while the test
    // reads it.
    std::mutex mutex;
    VideoSampleRef lastFrame;
    s.displayLayer()->setOnFrame([&] {
        std::lock_guard lock(mutex);
        lastFrame = s.displayLayer()->latest();
    });
    // Empty until the first programme frame arrives.
    auto centre = [&]() -> std::optional<uint32_t> {
        std::lock_guard lock(mutex);
        if (!lastFrame) return std::nullopt;
        return centrePixel(lastFrame);
    };
    ASSERT_TRUE(waitUntil([&] { return rig.backend->framesDelivered() > 5 && centre(); }));
    // Black camera pictures leave at most the scene's dark backdrop in the programme.
    auto dark = [&] {
        uint32_t v = centre().value_or(0);
        // Dark means each of the three low bytes is at most 0x20; the top byte, alpha in BGRA
        // order, is ignored.
        return (v & 0xFF) <= 0x20 && ((v >> 8) & 0xFF) <= 0x20 && ((v >> 16) & 0xFF) <= 0x20;
    };
    // The programme must first be not dark, so that the later dark result shows the camera-off
    // effect.
    ASSERT_TRUE(waitUntil([&] { return !dark(); }));

    s.call().setCameraOff(true);
    pumpEvents(300ms);
    // Taken after 300 ms, so segmentation started before the switch has had time to finish.
    int segmented = rig.request->frames.load();
    EXPECT_TRUE(waitUntil(dark, 3s)) << std::hex << centre().value_or(0) << " " << lastFrame->width() << "x"
                                     << lastFrame->height();
    int delivered = rig.backend->framesDelivered();
    // Ten more camera frames with blur still selected must start at most one more segmentation.
    ASSERT_TRUE(waitUntil([&] { return rig.backend->framesDelivered() > delivered + 10; }));
    EXPECT_LE(rig.request->frames.load(), segmented + 1);  // one may have been in flight
    s.call().setCameraOff(false);
}

TEST(StudioWiring, BlankCameraSampleKeepsSizeAndTimingAndIsCached) {
    StudioRig rig;
    rig.build(std::nullopt);
    Studio& s = *rig.studio;
    // Filled with 0x7F, so a zero byte in the result cannot come from the input.
    auto frame = PixelBuffer::create(PixelFormat::BGRA, 64, 48);
    std::memset(frame->data(), 0x7F, frame->planeSize(0));
    auto sample = VideoSample::make(frame, MediaTime(1234, 600), MediaTime(20, 600));
    VideoSampleRef a = s.blankCameraSample(sample);
    // A second call with the same sample must hand back the same pixel buffer, as checked below.
    VideoSampleRef b = s.blankCameraSample(sample);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->width(), 64);
    EXPECT_EQ(a->height(), 48);
    EXPECT_EQ(a->presentationTime(), sample->presentationTime());
    EXPECT_EQ(a->duration(), sample->duration());
    EXPECT_EQ(a->pixelBuffer(), b->pixelBuffer());
    const PixelBuffer& p = *a->pixelBuffer();
    // Only width times 4 bytes per row are checked, so any padding up to bytesPerRow is not
    // required to be zero.
    for (int y = 0; y < p.height(); ++y)
        for (int x = 0; x < p.width() * 4; ++x) ASSERT_EQ(p.data()[size_t(y) * size_t(p.bytesPerRow()) + size_t(x)], 0);
    // A sample of a different size must get a blank of its own size, not the cached 64x48 one.
    auto bigger = VideoSample::make(PixelBuffer::create(PixelFormat::BGRA, 32, 32), MediaTime(1, 30), MediaTime(1, 30));
    EXPECT_EQ(s.blankCameraSample(bigger)->width(), 32);
    // A sample with no pixel buffer yields no blank sample.
    EXPECT_EQ(s.blankCameraSample(VideoSample::make(nullptr, MediaTime(1, 30), MediaTime(1, 30))), nullptr);
}

TEST(StudioWiring, MicrophoneGoesToTheCallUnlessMutedAndLevelReachesTheMeter) {
    QEV_REQUIRE_SERVICE("PULSE_SERVER");
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    auto session = std::make_shared<FakeSession>();
    s.call().setSession(CallState::Role::guest, session);
    // The first microphone buffers can take a while, hence the 20 s limit.
    ASSERT_TRUE(waitUntil([&] { return session->audio.load() > 5; }, 20s)) << "no microphone buffers";
    EXPECT_TRUE(waitUntil([&] { return s.live().audioLevel() > 0; }));
    s.call().setMicMuted(true);
    // 300 ms lets buffers already in flight drain; then 500 ms must add none.
    pumpEvents(300ms);
    int sent = session->audio.load();
    pumpEvents(500ms);
    EXPECT_EQ(session->audio.load(), sent);
    s.call().setSession(CallState::Role::none, nullptr);
}

TEST(StudioWiring, ScreenCaptureFollowsTheSceneOnTheXServer) {
    QEV_REQUIRE_SERVICE("DISPLAY");
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    ASSERT_TRUE(waitUntil([&] { return !s.screenTargets().empty(); }));
    EXPECT_FALSE(s.screenPermissionDenied());
    s.setScene(SceneKind::screen);
    EXPECT_TRUE(s.screenEnabled());
    ASSERT_TRUE(waitUntil([&] { return s.screenActive(); }, 20s));
    s.setScreenEnabled(false);
    EXPECT_FALSE(s.screenActive());
}

// The recording gets the real camera even while the call and the programme show black, and
// the programme track gets the programme frames; both read back from the written files.
TEST(StudioWiring, RecordingKeepsTheRealCameraWhileTheCallShowsBlack) {
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    // The one-time thumbnails keep the compositor busy for a moment after start-up.
    ASSERT_TRUE(waitUntil([&] { return s.thumbnails().size() == 14; }, 60s));
    // The camera is turned off before recording starts, so the whole take is made with the call
    // showing black.
    s.call().setCameraOff(true);
    pumpEvents(300ms);
    TempDir dir;
    using Track = RecordingSession::Track;
    auto session = RecordingSession::create(dir / "take", {Track::camera, Track::program}, 30, QTransform(),
                                            std::make_shared<EncoderBudget>(8.0, false));
    s.setRecording(session);
    s.setIsRecording(true);
    int delivered = rig.backend->framesDelivered();
    // Thirty camera frames give both tracks material to encode.
    ASSERT_TRUE(waitUntil([&] { return rig.backend->framesDelivered() > delivered + 30; }));
    bool finished = false;
    // Stopping finishes asynchronously; the callback sets finished once the files are closed.
    s.stopRecording([&](const auto&) { finished = true; });
    ASSERT_TRUE(waitUntil([&] { return finished; }, 60s));
    EXPECT_FALSE(s.isRecording());
    s.call().setCameraOff(false);

    // Averages the first frame's three channel means, giving -1 when no frame can be read.
    auto brightness = [](const std::filesystem::path& file) {
        std::optional<std::array<double, 3>> rgb = averageColourOfFirstFrame(file);
        return rgb ? ((*rgb)[0] + (*rgb)[1] + (*rgb)[2]) / 3 : -1.0;
    };
    std::optional<ProbedFile> camera = probe(dir / "take" / "camera.mov");
    std::optional<ProbedFile> program = probe(dir / "take" / "program.mov");
    ASSERT_TRUE(camera && program);
    ASSERT_EQ(camera->streams.size(), 1u);
    ASSERT_EQ(program->streams.size(), 1u);
    // What the writers took or let go: a busy machine's encoder may lose frames to its backlog.
    EXPECT_GT(camera->streams[0].packets + session->writer(Track::camera)->droppedFrames(), 10);
    EXPECT_GT(program->streams[0].packets + session->writer(Track::program)->droppedFrames(), 5);
    // Dropped frames alone must not satisfy the sums above; some packets must actually be written.
    EXPECT_GT(camera->streams[0].packets, 0);
    EXPECT_GT(program->streams[0].packets, 0);
    EXPECT_GT(brightness(dir / "take" / "camera.mov"), 40);
    double programBrightness = brightness(dir / "take" / "program.mov");
    // At least 0 rules out the -1 of an unreadable file, and below 25 means the programme was
    // black.
    EXPECT_GE(programBrightness, 0);
    EXPECT_LT(programBrightness, 25);
}
