#include "platform/PixelBuffer.h"
#include "platform/PixelBufferPool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using qev::PixelBuffer;
using qev::PixelBufferPool;
using qev::PixelBufferRef;
using qev::PixelFormat;

TEST(PixelBuffer, PlanesAreAlignedAndSizedPerFormat) {
    struct Case {
        PixelFormat format;
        int width, height, planes;
        int minStride0, minStride1;
    };
    const Case cases[] = {
        {PixelFormat::BGRA, 1921, 3, 1, 1921 * 4, 0},
        {PixelFormat::NV12, 1920, 1080, 2, 1920, 1920},
        {PixelFormat::Gray8, 17, 9, 1, 17, 0},
    };
    for (const auto& c : cases) {
        auto b = PixelBuffer::create(c.format, c.width, c.height);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->planeCount(), c.planes);
        for (int p = 0; p < b->planeCount(); ++p) {
            EXPECT_EQ(b->bytesPerRow(p) % 64, 0);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data(p)) % 64, 0u);
            EXPECT_GE(b->bytesPerRow(p), p == 0 ? c.minStride0 : c.minStride1);
        }
        // Writing every byte of every plane stays inside the allocation (ASan/valgrind would catch it).
        for (int p = 0; p < b->planeCount(); ++p) std::fill_n(b->data(p), b->planeSize(p), uint8_t(0xAB));
    }
    EXPECT_EQ(PixelBuffer::create(PixelFormat::NV12, 1919, 1080), nullptr);
    EXPECT_EQ(PixelBuffer::create(PixelFormat::BGRA, 0, 10), nullptr);
    EXPECT_EQ(PixelBuffer::create(PixelFormat::BGRA, 100000, 100000), nullptr);
}

TEST(PixelBufferPool, ReusesReleasedBuffersOfTheSameSize) {
    PixelBufferPool pool(PixelFormat::BGRA);
    const uint8_t* first = nullptr;
    for (int frame = 0; frame < 100; ++frame) {
        auto b = pool.acquire(640, 360);
        ASSERT_TRUE(b);
        if (!first) first = b->data();
        EXPECT_EQ(b->data(), first);
    }
    EXPECT_EQ(pool.allocationCount(), 1u);

    // Three alive at once need three buffers; afterwards they are all reused.
    {
        auto a = pool.acquire(640, 360), b = pool.acquire(640, 360), c = pool.acquire(640, 360);
        EXPECT_NE(a->data(), b->data());
        EXPECT_NE(b->data(), c->data());
    }
    EXPECT_EQ(pool.allocationCount(), 3u);
    { auto a = pool.acquire(640, 360), b = pool.acquire(640, 360), c = pool.acquire(640, 360); }
    EXPECT_EQ(pool.allocationCount(), 3u);

    // Another size is another buffer.
    auto big = pool.acquire(1920, 1080);
    EXPECT_EQ(big->width(), 1920);
    EXPECT_EQ(pool.allocationCount(), 4u);
}

TEST(PixelBufferPool, IdleBuffersAreCappedAndBuffersMayOutliveThePool) {
    qev::PixelBufferRef survivor;
    {
        PixelBufferPool pool(PixelFormat::Gray8, 2);
        std::vector<qev::PixelBufferRef> many;
        for (int i = 0; i < 5; ++i) many.push_back(pool.acquire(64, 64));
        survivor = many.back();
        many.clear();
        EXPECT_EQ(pool.idleCount(), 2u);
        pool.flush();
        EXPECT_EQ(pool.idleCount(), 0u);
    }
    survivor->data()[0] = 7;  // still valid after the pool is gone
    EXPECT_EQ(survivor->data()[0], 7);
}

TEST(PixelBufferPool, ConcurrentAcquireAndRelease) {
    PixelBufferPool pool(PixelFormat::BGRA, 4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto b = pool.acquire(32, 32);
                b->data()[0] = uint8_t(i);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(pool.allocationCount(), 8u);
}

namespace {

double residentMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEV_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QEV_TEST_UNDER_ASAN 1
#endif

TEST(PixelBufferMemory, FreedPicturesGoBackToTheSystem) {
#ifdef QEV_TEST_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer's allocator holds freed memory in its quarantine";
#endif
    // As in a call: 720p pictures made and let go on several threads, between small blocks
    // that stay in use. From the threads' heaps their space would stay with the process.
    const double before = residentMB();
    constexpr int kThreads = 4, kPictures = 24;
    std::vector<std::unique_ptr<char[]>> kept[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&kept, t] {
            // A first picture freed at once makes the allocator keep the later ones in its heap.
            PixelBuffer::create(PixelFormat::BGRA, 1280, 720)->clear();
            std::vector<PixelBufferRef> pictures;
            for (int i = 0; i < kPictures; ++i) {
                pictures.push_back(PixelBuffer::create(PixelFormat::BGRA, 1280, 720));
                pictures.back()->clear();
                kept[t].push_back(std::make_unique<char[]>(64));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 96 pictures of 3.5 MB passed through; what stays is the small blocks and some slack.
    EXPECT_LT(residentMB() - before, 40.0);
}
