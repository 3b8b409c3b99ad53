#include "platform/DisplayLayer.h"
#include "platform/MainQueue.h"
#include "platform/PixelBuffer.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace qev;
using namespace qev::test;
using namespace std::chrono_literals;

namespace {

VideoSampleRef picture(int64_t index) {
    return VideoSample::make(PixelBuffer::create(PixelFormat::BGRA, 16, 8), MediaTime(index, 30), MediaTime(1, 30));
}

}  // namespace

TEST(DisplayLayerTest, ProducerThreadPicturesReachTheMainThreadInBatches) {
    DisplayLayer layer;
    int batches = 0;
    bool onMainThread = true;
    layer.addListener([&] {
        ++batches;
        onMainThread = onMainThread && isMainThread();
    });
    std::thread::id producer;
    int hooked = 0;
    bool hookOnProducer = true;
    layer.setOnFrame([&] {
        ++hooked;
        hookOnProducer = hookOnProducer && std::this_thread::get_id() == producer;
    });
    VideoSampleRef last;
    std::thread thread([&] {
        producer = std::this_thread::get_id();
        for (int i = 0; i < 50; ++i) layer.enqueue(last = picture(i));
        layer.enqueue(nullptr);  // changes nothing
    });
    thread.join();
    EXPECT_EQ(layer.latest(), last);
    EXPECT_EQ(layer.enqueuedCount(), 50u);
    EXPECT_EQ(hooked, 50);
    EXPECT_TRUE(hookOnProducer);
    // Nothing reached the main thread while it was busy: the fifty pictures ride on one note.
    EXPECT_EQ(batches, 0);
    ASSERT_TRUE(waitUntil([&] { return batches >= 1; }));
    pumpEvents(20ms);
    EXPECT_EQ(batches, 1);
    EXPECT_EQ(layer.notificationCount(), 1u);
    EXPECT_TRUE(onMainThread);
}

TEST(DisplayLayerTest, FlushDropsThePictureAndTheFailure) {
    auto layer = DisplayLayer::create();
    EXPECT_EQ(layer->videoGravity(), DisplayLayer::Gravity::resizeAspect);
    int batches = 0;
    const int token = layer->addListener([&] { ++batches; });
    layer->enqueue(picture(0));
    layer->markFailed();
    EXPECT_TRUE(layer->failed());
    ASSERT_TRUE(waitUntil([&] { return batches == 1; }));

    layer->flush();
    EXPECT_EQ(layer->latest(), nullptr);
    EXPECT_FALSE(layer->failed());
    EXPECT_EQ(layer->flushCount(), 1u);
    // Views hear of the flush too, so they turn black.
    ASSERT_TRUE(waitUntil([&] { return batches == 2; }));

    layer->removeListener(token);
    layer->enqueue(picture(1));
    ASSERT_TRUE(waitUntil([&] { return layer->notificationCount() == 3; }));
    EXPECT_EQ(batches, 2);
}

// A layer held by value (the mini preview's, the call's) may go while a note to the main
// thread is on its way; the note must then find nothing to run.
TEST(DisplayLayerTest, ANoteOutlivingItsLayerIsDropped) {
    int calls = 0;
    {
        DisplayLayer layer;
        layer.addListener([&] { ++calls; });
        std::thread([&] { layer.enqueue(picture(0)); }).join();
    }
    {
        auto shared = DisplayLayer::create();
        shared->addListener([&] { ++calls; });
        shared->enqueue(picture(0));
    }
    pumpEvents(50ms);
    EXPECT_EQ(calls, 0);
}
