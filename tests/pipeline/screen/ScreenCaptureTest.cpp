/*
 * Exercises screen capture against a live X server with a window manager. The fixture spawns two
 * helper processes and opens coloured windows owned by them through XTestWindows, then polls
 * ScreenSource::targets until the wanted ids appear. Each capture test wires a ScreenSource's
 * callbacks into a Collected, which gathers frames, crops and audio under one mutex while the test
 * thread reads them. Frames are judged by sampling pixels against a window's known colour. The
 * pointer is nudged while waiting so that the screen keeps changing and frames keep coming, and
 * diagnostic log lines confirm how crops and stream sizes were chosen.
 */
#include "XTestWindows.h"
#include "pipeline/audio/PulseAudio.h"
#include "pipeline/callmedia/AudioTestSupport.h"
#include "pipeline/screen/ScreenSource.h"
#include "pipeline/screen/XcbScreen.h"
#include "platform/HostClock.h"
#include "support/NetLogLines.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace qev;
using namespace std::chrono_literals;

namespace {

// Everything a source hands out, collected from its queue.
struct Collected {
    // Guards every field below: the source's callbacks write them while the test reads through
    // latest and cropList, or locks this mutex itself as the audio test does.
    std::mutex mutex;
    VideoSampleRef last;
    int frames = 0;
    // One entry per onCrop call, in order; a nullopt entry means the whole frame is to be shown.
    std::vector<std::optional<QRectF>> crops;
    std::vector<float> audio;  // first channel
    // Kept so that tests can check the format and timestamps of what arrived, not only the sample
    // values.
    std::vector<AudioSampleRef> audioSamples;

    void wire(ScreenSource& s) {
        s.onVideo = [this](VideoSampleRef v) {
            std::lock_guard lock(mutex);
            last = std::move(v);
            ++frames;
        };
        s.onCrop = [this](std::optional<QRectF> c) {
            std::lock_guard lock(mutex);
            crops.push_back(c);
        };
        s.onAudio = [this](AudioSampleRef a) {
            std::lock_guard lock(mutex);
            // The data is read as interleaved floats, so frame i's first channel sits at index i *
            // channels, e.g. index 6 for frame 3 of a stereo sample.
            auto* f = reinterpret_cast<const float*>(a->data());
            for (int64_t i = 0; i < a->frameCount(); ++i) audio.push_back(f[i * a->format().channels]);
            audioSamples.push_back(std::move(a));
        };
    }
    // Clears only the video state between two start calls; collected audio is left as it is.
    void reset() {
        std::lock_guard lock(mutex);
        last.reset();
        frames = 0;
        crops.clear();
    }
    VideoSampleRef latest() {
        std::lock_guard lock(mutex);
        return last;
    }
    std::vector<std::optional<QRectF>> cropList() {
        std::lock_guard lock(mutex);
        return crops;
    }
};

// The colour at (x, y) as 0xAARRGGBB.
uint32_t pixelAt(const VideoSampleRef& s, int x, int y) {
    // The row offset uses bytesPerRow rather than width * 4, so any padding at the end of a row is
    // skipped.
    const auto& p = s->pixelBuffer();
    const uint8_t* b = p->data() + size_t(y) * p->bytesPerRow() + size_t(x) * 4;
    // Bytes lie in memory as B, G, R, A; e.g. bytes 0x34, 0xab, 0x12, 0xff give 0xff12ab34.
    return uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
}

// The whole inside of `r` (frame pixels) shows `rgb`, sampled on a grid.
::testing::AssertionResult showsColour(const VideoSampleRef& s, const QRect& r, uint32_t rgb) {
    // An empty sample fails instead of being dereferenced by pixelAt.
    if (!s) return ::testing::AssertionFailure() << "no frame";
    for (int gy = 1; gy < 8; ++gy) {
        for (int gx = 1; gx < 8; ++gx) {
            // Samples a 7 × 7 grid at eighths of the rect and skips the edges (0 and 8); e.g. for
            // (200, 150, 640, 360) the first point is (280, 195) and the last is (760, 465).
            int x = r.x() + r.width() * gx / 8, y = r.y() + r.height() * gy / 8;
            uint32_t got = pixelAt(s, x, y);
            // The expected value also demands a fully opaque alpha byte.
            if (got != (0xff000000u | rgb)) {
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << ") is " << std::hex << got << " not " << (0xff000000u | rgb);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Keeps x, y, width and height as they are, so rects from the X server compare with the float
// rects in targets and crops and format the same in log lines.
QRectF toF(const QRect& r) { return QRectF(r.x(), r.y(), r.width(), r.height()); }

class ScreenCaptureTest : public ::testing::Test {
protected:
    // Without DISPLAY the test is skipped, unless the test services are meant to be running, in
    // which case a missing display is a failure.
    void SetUp() override {
        if (!test::serviceAddress("DISPLAY")) {
            if (test::serviceAddress("QEV_TEST_SERVICES")) FAIL() << "DISPLAY is not set by the test services";
            GTEST_SKIP() << "no X server for the tests (run through tools/test)";
        }
        x = std::make_unique<test::XTestWindows>();
        ASSERT_TRUE(x->ok()) << "cannot reach the X server";
        // The window manager starts alongside the X server and may still be on its way.
        ASSERT_TRUE(x->waitForWindowManager()) << "no window manager manages windows";
        // The pointer is drawn into frames: keep it away from the windows.
        x->warpPointer(1900, 1060);
        // Two separate pids, so windows opened for appA and appB belong to two different
        // applications ("app-" + pid).
        appA = x->spawnHelperProcess();
        appB = x->spawnHelperProcess();
        ASSERT_GT(appA, 0);
        ASSERT_GT(appB, 0);
    }

    // Waits until the window manager manages the window and its frame differs from the client
    // rect, meaning decorations surround it; a timeout only records a failure and the window is
    // still returned.
    xcb_window_t open(const QRect& r, uint32_t rgb, const std::string& title, const std::string& cls, pid_t pid,
                      bool utility = false) {
        auto w = x->create({r, rgb, title, cls, uint32_t(pid), utility});
        EXPECT_TRUE(test::waitUntil([&] { return x->isManaged(w) && x->frameRect(w) != x->clientRect(w); }))
            << title << " was not managed " << x->isManaged(w) << " frame " << formatLogRect(toF(x->frameRect(w)))
            << " client " << formatLogRect(toF(x->clientRect(w)));
        return w;
    }
    // The targets once the list holds every id in `wanted`.
    std::vector<ScreenTarget> targetsWith(const std::vector<std::string>& wanted) {
        // The wait's result is not checked: after a timeout this returns the last list seen, which
        // may lack some wanted ids, and callers such as target report the gap.
        std::vector<ScreenTarget> targets;
        test::waitUntil([&] {
            std::string error;
            if (!ScreenSource::targets(targets, &error)) return false;
            for (const auto& id : wanted) {
                if (std::none_of(targets.begin(), targets.end(), [&](const ScreenTarget& t) { return t.id == id; })) {
                    return false;
                }
            }
            return true;
        });
        return targets;
    }
    // A missing id records a failure and yields a default target, so a later start call fails
    // instead of the test crashing.
    ScreenTarget target(const std::string& id) {
        for (auto& t : targetsWith({id})) {
            if (t.id == id) return t;
        }
        ADD_FAILURE() << "no target " << id;
        return {};
    }
    // Waits until the latest frame satisfies `check`; moves the pointer a little meanwhile so
    // that the screen changes and frames keep coming.
    VideoSampleRef frameWhere(Collected& got, const std::function<bool(const VideoSampleRef&)>& check) {
        // ++nudge % 2 alternates 1, 0, so the pointer swaps between x 1904 and 1900 on each poll.
        int nudge = 0;
        VideoSampleRef found;
        test::waitUntil([&] {
            x->warpPointer(1900 + (++nudge % 2) * 4, 1060);
            auto s = got.latest();
            if (s && check(s)) found = s;
            return found != nullptr;
        });
        return found;
    }
    // Compares whole lines, with the time and process prefix already cut off, so a line must match
    // the text exactly.
    bool logHas(const std::string& text) {
        for (const auto& l : netLog.texts()) {
            if (l == text) return true;
        }
        return false;
    }

    test::NetLogFolder netLog;
    std::unique_ptr<test::XTestWindows> x;
    pid_t appA = 0, appB = 0;
};

}  // namespace

// Two Alpha windows, three Beta windows (one narrow, one a utility window) and one window owned by
// the test process itself.
TEST_F(ScreenCaptureTest, ListsDisplaysApplicationsAndWindowsOfTheRealScreen) {
    auto a1 = open({100, 100, 400, 300}, 0xff0000, "Alpha one", "Alpha", appA);
    auto a2 = open({600, 100, 400, 300}, 0x00ff00, "Alpha two", "Alpha", appA);
    auto b1 = open({100, 500, 500, 300}, 0x0000ff, "Beta doc", "Beta", appB);
    open({700, 500, 280, 300}, 0x808080, "Beta narrow", "Beta", appB);  // narrower than 300 with its frame
    open({1100, 500, 400, 300}, 0x808080, "Beta palette", "Beta", appB, true);
    open({1100, 100, 400, 300}, 0x808080, "Own window", "QevTests", getpid());

    const std::string A = std::to_string(appA), B = std::to_string(appB);
    // Only a1, a2 and b1 are expected among the windows, so the narrow, utility and own-process
    // windows must be left out of the list, along with the test process's application.
    const std::vector<std::string> expected = {"active-app",
                                               "app-" + A,
                                               "app-" + B,
                                               "window-" + std::to_string(a1),
                                               "window-" + std::to_string(a2),
                                               "window-" + std::to_string(b1)};
    std::vector<ScreenTarget> targets;
    std::vector<std::string> ids;
    test::waitUntil([&] {
        targets.clear();
        ids.clear();
        if (!ScreenSource::targets(targets)) return false;
        // Index 0 is the display, checked on its own below; the ids compared start at index 1.
        for (size_t i = 1; i < targets.size(); ++i) ids.push_back(targets[i].id);
        return ids == expected;
    });
    // After a timeout this shows the last list seen against the expected one.
    ASSERT_EQ(ids, expected);

    ASSERT_EQ(targets[0].kind, ScreenTarget::Kind::display);
    EXPECT_EQ(targets[0].title, "Весь экран");
    EXPECT_EQ(targets[0].subtitle, "1920 × 1080 pt");
    EXPECT_EQ(targets[0].display->frame, QRectF(0, 0, 1920, 1080));
    EXPECT_EQ(targets[2].title, "Alpha");
    // The list holds 0 display, 1 active-app, 2 app A, 3 app B, 4 a1, 5 a2, 6 b1; Alpha counts its
    // two listed windows and Beta only b1.
    EXPECT_EQ(targets[2].subtitle, "Приложение · окон: 2");
    EXPECT_EQ(targets[3].title, "Beta");
    EXPECT_EQ(targets[3].subtitle, "Приложение · 1 окно");
    EXPECT_EQ(targets[4].title, "Alpha");
    EXPECT_EQ(targets[4].subtitle, "Alpha one");
    EXPECT_EQ(targets[6].subtitle, "Beta doc");
    // A window's frame holds the window manager's decorations around the client area.
    EXPECT_EQ(targets[4].window->frame, toF(x->frameRect(a1)));
    EXPECT_TRUE(targets[4].window->frame.contains(toF(x->clientRect(a1))));
}

TEST_F(ScreenCaptureTest, CapturesTheDisplayAndAWindowThatGrowsAndShrinks) {
    const uint32_t colour = 0x3366cc;
    auto w = open({200, 150, 640, 360}, colour, "Gamma doc", "Gamma", appA);
    Collected got;
    ScreenSource source;
    got.wire(source);

    // The first target is the display; waiting for the window's id makes sure the window is listed
    // before the capture starts.
    auto display = targetsWith({"window-" + std::to_string(w)}).front();
    ASSERT_EQ(display.kind, ScreenTarget::Kind::display);
    std::string error;
    // The second argument asks for system audio (the audio test passes true and receives samples),
    // and 30 is the frame rate, seen again in the 1/30 s duration.
    ASSERT_TRUE(source.start(display, false, 30, &error)) << error;
    auto frame = frameWhere(got, [&](const VideoSampleRef& s) { return showsColour(s, x->clientRect(w), colour); });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 1920);
    EXPECT_EQ(frame->height(), 1080);
    EXPECT_EQ(pixelAt(frame, 10, 10) >> 24, 0xffu);
    // Presentation times come from the host clock: not in the future and within the last five
    // seconds.
    EXPECT_TRUE(frame->presentationTime() <= HostClock::now());
    EXPECT_GT(frame->presentationTime(), HostClock::now() - MediaTime(5, 1));
    EXPECT_EQ(frame->duration(), MediaTime(1, 30));
    EXPECT_TRUE(got.cropList().empty()) << "a display capture reports no crop";

    // The window alone, at the frame's top-left corner, the stream as large as the window.
    got.reset();
    // Taken before the window capture starts, to show below that the stream does not grow within
    // the first second.
    auto start = HostClock::nowSeconds();
    ASSERT_TRUE(source.start(target("window-" + std::to_string(w)), false, 30, &error)) << error;
    QRect outer = x->frameRect(w);
    // The window capture puts the frame's top-left corner at (0, 0), so the client area sits at
    // its offset inside the frame.
    auto inFrame = [&] { return x->clientRect(w).translated(-x->frameRect(w).topLeft()); };
    frame = frameWhere(got, [&](const VideoSampleRef& s) { return showsColour(s, inFrame(), colour); });
    ASSERT_TRUE(frame);
    // & ~1 clears the lowest bit, rounding down to even; e.g. a frame 647 wide gives a 646 wide
    // stream.
    const int W = outer.width() & ~1, H = outer.height() & ~1;
    EXPECT_EQ(frame->width(), W);
    EXPECT_EQ(frame->height(), H);
    ASSERT_TRUE(test::waitUntil([&] { return !got.cropList().empty(); }));
    // The first crop of a window capture is nullopt because the window fills the stream.
    EXPECT_EQ(got.cropList().front(), std::nullopt) << "the window fills its stream";
    EXPECT_TRUE(logHas("window crop: content " + formatLogRect(toF(QRect(QPoint(0, 0), outer.size()))) +
                       " scale 1.0 frame " + formatLogSize(W, H) + " → " + formatLogRect(QRectF(0, 0, W, H))));

    // Dragged larger: the stream follows, though not within the first second.
    x->moveResize(w, {200, 150, 801, 451});
    ASSERT_TRUE(test::waitUntil([&] { return x->clientRect(w).width() == 801; }));
    QRect grown = x->frameRect(w);
    frame = frameWhere(got, [&](const VideoSampleRef& s) { return s->width() == (grown.width() & ~1); });
    ASSERT_TRUE(frame);
    EXPECT_GT(HostClock::nowSeconds() - start, 1.0);
    EXPECT_EQ(frame->height(), grown.height() & ~1);
    EXPECT_TRUE(logHas("window grew → stream " + std::to_string(grown.width() & ~1) + "×" +
                       std::to_string(grown.height() & ~1)));
    // A second wait: the first frame at the new size may come before the window shows its colour
    // there.
    frame = frameWhere(got, [&](const VideoSampleRef& s) {
        return s->width() == (grown.width() & ~1) && showsColour(s, inFrame(), colour);
    });
    EXPECT_TRUE(frame);

    // Shrunk: the stream stays, the crop shows the window's part of it.
    x->moveResize(w, {200, 150, 300, 200});
    // The shrunk window's crop is its frame size at the origin, while the stream keeps the grown
    // size (checked through streamConfig below).
    ASSERT_TRUE(test::waitUntil([&] { return x->clientRect(w).width() == 300; }));
    QRect small = x->frameRect(w);
    const QRectF expectedCrop(0, 0, small.width(), small.height());
    ASSERT_TRUE(test::waitUntil([&] {
        // nanoseconds / 50,000,000 counts 50 ms steps, so the pointer alternates between y 1060
        // and 1061 and the screen keeps changing.
        x->warpPointer(1900, 1060 + int(HostClock::nowNanoseconds() / 50000000 % 2));
        auto crops = got.cropList();
        return !crops.empty() && crops.back() == expectedCrop;
    }));
    EXPECT_EQ(source.streamConfig()->width, grown.width() & ~1);
    EXPECT_TRUE(logHas("window crop: content " + formatLogRect(expectedCrop) + " scale 1.0 frame " +
                       formatLogSize(grown.width() & ~1, grown.height() & ~1) + " → " + formatLogRect(expectedCrop)));
    // After stop the source reports not capturing, and its counts show that frames reached the
    // consumer.
    source.stop();
    EXPECT_FALSE(source.isCapturing());
    EXPECT_GT(source.counts().delivered, 0u);
}

// Frames lost on the way (the delivery queue stalled, so grabs were dropped or came too late)
// are told to the consumer before the next frame, each one counted once. Those lost after the
// last frame have no next frame to go with; on a busy machine a few can come before the stop.
TEST_F(ScreenCaptureTest, FramesLostBeforeTheConsumerAreToldAndCounted) {
    // An empty wanted list only waits for a successful listing; its first entry is the display.
    auto display = targetsWith({}).front();
    ASSERT_EQ(display.kind, ScreenTarget::Kind::display);
    ScreenSource source;
    std::mutex mutex;
    std::vector<MediaTime> times;
    int toldLost = 0;
    source.onVideo = [&](VideoSampleRef s) {
        std::lock_guard lock(mutex);
        times.push_back(s->presentationTime());
    };
    source.onLost = [&](int frames) {
        std::lock_guard lock(mutex);
        // Each report carries at least one lost frame; toldLost totals them across reports.
        EXPECT_GT(frames, 0);
        toldLost += frames;
    };
    std::string error;
    ASSERT_TRUE(source.start(display, false, 30, &error)) << error;
    // A changing screen, so that every grab is a new frame.
    int nudge = 0;
    // ++nudge % 40 runs 1 to 39 and then 0, so the pointer cycles through x 910 to 1290 and back
    // to 900 in steps of 10.
    auto wiggle = [&] { x->warpPointer(900 + (++nudge % 40) * 10, 500); };
    ASSERT_TRUE(test::waitUntil([&] {
        wiggle();
        std::lock_guard lock(mutex);
        return times.size() >= 5;
    }));
    // The consumer stalls for half a second.
    source.queue().async([] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
    const int64_t resumeBy = HostClock::nowNanoseconds() + 2'000'000'000;
    while (HostClock::nowNanoseconds() < resumeBy) {
        wiggle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    source.stop();
    // The stop time on the host clock, in seconds, to bound how many frame slots followed the last
    // delivered frame.
    const double stoppedAt = MediaTime(HostClock::nowNanoseconds(), HostClock::kTimescale).seconds();
    // An empty sync task waits for tasks already queued, so that the checks below see the
    // callbacks that ran before it.
    source.queue().sync([] {});

    const ScreenStream::Counts counts = source.counts();
    std::lock_guard lock(mutex);
    EXPECT_GT(toldLost, 0) << "a half-second stall loses frames";
    // Every grab that did not reach the consumer is counted in one of these three.
    const uint64_t counted = counts.dropped + counts.missed + counts.failed;
    // Whole 30 fps slots between the last frame and the stop, plus one for the partial slot; e.g.
    // 0.1 s gives 3 + 1 = 4.
    const uint64_t slotsAfterTheLastFrame = uint64_t((stoppedAt - times.back().seconds()) * 30) + 1;
    // No frame is reported lost more than once, and at most the slots after the last frame go
    // unreported.
    EXPECT_LE(uint64_t(toldLost), counted);
    EXPECT_GE(uint64_t(toldLost) + slotsAfterTheLastFrame, counted) << slotsAfterTheLastFrame;
    // Presentation times strictly increase across delivered frames.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]);
}

TEST_F(ScreenCaptureTest, SharedMemoryAndPlainGetImageGrabTheSamePixels) {
    const uint32_t colour = 0x12ab34;
    // The window runs past the right and bottom edges of the 1920 × 1080 screen.
    auto w = open({1700, 880, 300, 250}, colour, "Edge doc", "Edge", appA);  // runs off the screen
    std::string error;
    auto screen = XcbScreen::connect(&error);
    ASSERT_TRUE(screen) << error;
    // The second grabber is built with false and reports no shared memory; the first uses it, as
    // checked below.
    XcbGrabber shared(screen), plain(screen, false);
    const QRect client = x->clientRect(w);
    // A 10 pixel margin around the client area, so part of the grabbed area is decoration and part
    // lies beyond the screen.
    const QRect area(client.x() - 10, client.y() - 10, client.width() + 20, client.height() + 20);
    auto grab = [&](XcbGrabber& g) {
        auto buffer = PixelBuffer::create(PixelFormat::BGRA, area.width(), area.height());
        // Cleared first: the off-screen part is left untouched, and the corner check below expects
        // it to read 0.
        buffer->clear();
        EXPECT_TRUE(g.grab(area, *buffer, QPoint(0, 0)));
        return VideoSample::make(buffer, HostClock::now(), MediaTime(1, 30));
    };
    auto a = grab(shared), b = grab(plain);
    EXPECT_TRUE(shared.usesSharedMemory());
    EXPECT_FALSE(plain.usesSharedMemory());
    // The part on the screen shows the window, opaque; the part beyond the screen's edge is left alone.
    const QRect visible =
        QRect(10, 10, client.width(), client.height()).intersected(QRect(0, 0, 1920 - area.x(), 1080 - area.y()));
    EXPECT_TRUE(showsColour(a, visible, colour));
    EXPECT_TRUE(showsColour(b, visible, colour));
    // The buffer's bottom-right pixel lies beyond the screen's edge, so it keeps the cleared
    // value.
    EXPECT_EQ(pixelAt(a, area.width() - 1, area.height() - 1), 0u);
    // Only the client area is stable: the decorations repaint as the window gains focus.
    for (int y = visible.top(); y <= visible.bottom(); y += 7) {
        for (int xx = visible.left(); xx <= visible.right(); xx += 7) {
            ASSERT_EQ(pixelAt(a, xx, y), pixelAt(b, xx, y)) << xx << "," << y;
        }
    }
}

TEST_F(ScreenCaptureTest, ApplicationCaptureCropsToItsWindowsAndFollowsThem) {
    auto a1 = open({100, 100, 400, 300}, 0xff0000, "Alpha one", "Alpha", appA);
    auto a2 = open({700, 200, 400, 300}, 0x00ff00, "Alpha two", "Alpha", appA);
    open({300, 600, 500, 300}, 0x0000ff, "Beta doc", "Beta", appB);
    Collected got;
    ScreenSource source;
    got.wire(source);
    std::string error;
    ASSERT_TRUE(source.start(target("app-" + std::to_string(appA)), false, 30, &error)) << error;

    // The expected crop is the union of both Alpha windows' frames, decorations included.
    auto unionOf = [&] { return toF(x->frameRect(a1).united(x->frameRect(a2))); };
    QRectF expected = unionOf();
    ASSERT_TRUE(test::waitUntil([&] {
        auto c = got.cropList();
        return !c.empty() && c.back() == expected;
    })) << "crop "
        << (got.cropList().empty() || !got.cropList().back() ? "none" : formatLogRect(*got.cropList().back()));
    // One crop so far: the crop is told once and not repeated while the windows stay where they
    // are.
    EXPECT_EQ(got.cropList().size(), 1u);
    EXPECT_TRUE(logHas("screen crop: windows " + formatLogRect(expected) +
                       " display (0.0, 0.0, 1920.0, 1080.0) scale 1.0 → " + formatLogRect(expected)));
    // The whole display is delivered; the crop says what to show.
    auto frame = got.latest();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 1920);
    EXPECT_TRUE(showsColour(frame, x->clientRect(a2), 0x00ff00));

    x->moveResize(a2, {900, 500, 400, 300});
    // First the client moves, then the frame is waited for too, since the crop is built from frame
    // rects.
    ASSERT_TRUE(test::waitUntil([&] { return x->clientRect(a2).x() == 900 || x->clientRect(a2).y() == 500; }));
    ASSERT_TRUE(test::waitUntil([&] { return x->frameRect(a2).y() > 400; }));
    expected = unionOf();
    ASSERT_TRUE(test::waitUntil([&] {
        x->warpPointer(1900, 1060 + int(HostClock::nowNanoseconds() / 50000000 % 2));
        auto c = got.cropList();
        return !c.empty() && c.back() == expected;
    }));

    // Going back to a display capture withdraws the crop once, at start.
    got.reset();
    ASSERT_TRUE(source.start(targetsWith({}).front(), false, 30, &error)) << error;
    // Exactly one crop, nullopt, arrives at the start of a display capture.
    EXPECT_EQ(got.cropList(), (std::vector<std::optional<QRectF>>{std::nullopt}));
}

TEST_F(ScreenCaptureTest, ActiveApplicationCaptureFollowsFocus) {
    auto a1 = open({100, 100, 400, 300}, 0xff0000, "Alpha one", "Alpha", appA);
    auto b1 = open({800, 400, 500, 300}, 0x0000ff, "Beta doc", "Beta", appB);
    x->activate(a1);
    ASSERT_TRUE(test::waitUntil([&] { return x->activeWindow() == a1; }));

    Collected got;
    ScreenSource source;
    got.wire(source);
    std::string error;
    ASSERT_TRUE(source.start(target("active-app"), false, 30, &error)) << error;
    // Polls until the latest crop equals r, nudging the pointer so that frames and crop updates
    // keep coming.
    auto cropIs = [&](const QRectF& r) {
        return test::waitUntil([&] {
            x->warpPointer(1900, 1060 + int(HostClock::nowNanoseconds() / 50000000 % 2));
            auto c = got.cropList();
            return !c.empty() && c.back() == r;
        });
    };
    EXPECT_TRUE(cropIs(toF(x->frameRect(a1))));

    x->activate(b1);
    ASSERT_TRUE(test::waitUntil([&] { return x->activeWindow() == b1; }));
    EXPECT_TRUE(cropIs(toF(x->frameRect(b1))));

    // Our own window becoming active leaves the capture where it was.
    auto own = open({100, 600, 400, 300}, 0x808080, "Own window", "QevTests", getpid());
    x->activate(own);
    ASSERT_TRUE(test::waitUntil([&] { return x->activeWindow() == own; }));
    // A condition that never holds makes this a fixed 500 ms wait, giving the source time to move
    // the crop if it were going to.
    test::waitUntil([] { return false; }, 500ms);
    EXPECT_EQ(got.cropList().back(), toF(x->frameRect(b1)));
}

TEST_F(ScreenCaptureTest, SystemAudioIsTheDefaultSinksMonitor) {
    if (!test::serviceAddress("PULSE_SERVER")) {
        if (test::serviceAddress("QEV_TEST_SERVICES")) FAIL() << "PULSE_SERVER is not set by the test services";
        GTEST_SKIP() << "no PulseAudio test server";
    }
    Collected got;
    ScreenSource source;
    got.wire(source);
    std::string error;
    // true turns system audio capture on alongside the display capture.
    ASSERT_TRUE(source.start(targetsWith({}).front(), true, 30, &error)) << error;

    auto pulse = PulseContext::connect("qev-tests", &error);
    ASSERT_TRUE(pulse) << error;
    // A long buffer, so that a busy machine running the test does not starve the tone.
    PulsePlaybackStream player(pulse, "qev_null", AudioFormat{48000, 1, SampleFormat::Float32}, 250ms);
    ASSERT_TRUE(player.start(&error)) << error;
    double phase = 0;
    auto play = [&] {
        // writableBytes / 4 floats, as each Float32 sample takes 4 bytes; this fills just what the
        // stream accepts now.
        std::vector<float> tone(player.writableBytes() / 4);
        for (auto& v : tone) {
            v = float(0.5 * std::sin(phase));
            // A step of 2π · 1000 / 48000 per sample gives a 1 kHz sine at 48 kHz.
            phase += 2 * M_PI * 1000 / 48000;
        }
        player.write(tone.data(), tone.size() * 4);
    };
    // A fresh null sink renders in long blocks at first: wait for the tone, then for a second
    // of system audio from there on, however long the machine takes to deliver it.
    size_t heard = 0;
    // heard keeps its place across polls, so no sample is scanned twice; it stops at the first
    // first-channel value above 0.3 (the tone's peak is 0.5).
    ASSERT_TRUE(test::waitUntil([&] {
        play();
        std::lock_guard lock(got.mutex);
        for (; heard < got.audio.size(); ++heard) {
            if (std::abs(got.audio[heard]) > 0.3f) return true;
        }
        return false;
    })) << "no tone in the system audio";
    // Then waits for 48000 more first-channel values, one second at 48 kHz, allowing up to 20 s.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            play();
            std::lock_guard lock(got.mutex);
            return got.audio.size() >= heard + 48000;
        },
        20s))
        << "the system audio stopped";
    std::vector<float> audio;
    {
        std::lock_guard lock(got.mutex);
        ASSERT_FALSE(got.audioSamples.empty());
        // The captured audio arrives as 48 kHz stereo Float32, though the player sent mono.
        EXPECT_EQ(got.audioSamples.front()->format(), (AudioFormat{48000, 2, SampleFormat::Float32}));
        EXPECT_GT(got.audioSamples.back()->presentationTime(), HostClock::now() - MediaTime(5, 1));
        // Copies the second that starts at the first loud sample.
        audio.assign(got.audio.begin() + ptrdiff_t(heard), got.audio.begin() + ptrdiff_t(heard + 48000));
    }
    player.stop();
    source.stop();

    // The tone as the sink played it: the strongest 0.1 s of that second (a loaded machine may
    // let the test's own player run dry now and then, which is not the capture's doing).
    const auto tail = test::loudestStretch(audio, 4800);
    double sum = 0;
    for (float v : tail) sum += double(v) * v;
    // The tone must measure within 30 Hz of 1000 and have an RMS above 0.1; a 0.5 amplitude sine
    // has about 0.35.
    EXPECT_NEAR(test::frequencyOf(tail, 48000), 1000, 30);
    EXPECT_GT(std::sqrt(sum / double(tail.size())), 0.1);
}

// Each case sets up an environment with no usable X server; listing targets and starting a capture
// must both fail with an error naming the cause.
TEST(ScreenSourceErrors, NoXServerIsAClearErrorNotACrash) {
    struct Case {
        const char* display;
        const char* wayland;
        const char* mentions;
    };
    // No DISPLAY at all, a display number with nothing behind it, and a Wayland session; each
    // error must contain the mentions text.
    const Case cases[] = {
        {nullptr, nullptr, "DISPLAY"},
        {":4242", nullptr, ":4242"},
        {":0", "wayland-0", "Wayland"},
    };
    // Returns the variable's current value, or nullopt when it is unset, so that restore can set
    // it back exactly.
    auto saved = [](const char* n) {
        const char* v = std::getenv(n);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    auto restore = [](const char* n, const std::optional<std::string>& v) {
        if (v)
            setenv(n, v->c_str(), 1);
        else
            unsetenv(n);
    };
    auto display = saved("DISPLAY"), wayland = saved("WAYLAND_DISPLAY"), session = saved("XDG_SESSION_TYPE");
    // Unset for the whole loop, so that each case depends only on DISPLAY and WAYLAND_DISPLAY.
    unsetenv("XDG_SESSION_TYPE");
    for (const auto& c : cases) {
        restore("DISPLAY", c.display ? std::optional<std::string>(c.display) : std::nullopt);
        restore("WAYLAND_DISPLAY", c.wayland ? std::optional<std::string>(c.wayland) : std::nullopt);
        std::vector<ScreenTarget> targets;
        std::string error;
        EXPECT_FALSE(ScreenSource::targets(targets, &error));
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        ScreenSource source;
        error.clear();
        // Built by hand because listing targets fails here; true also asks for system audio.
        ScreenTarget t;
        t.id = "active-app";
        t.kind = ScreenTarget::Kind::activeApp;
        EXPECT_FALSE(source.start(t, true, 30, &error));
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        EXPECT_FALSE(source.isCapturing());
    }
    // Puts the environment back as it was, setting or unsetting each variable, so later tests
    // still find their X server.
    restore("DISPLAY", display);
    restore("WAYLAND_DISPLAY", wayland);
    restore("XDG_SESSION_TYPE", session);
}
