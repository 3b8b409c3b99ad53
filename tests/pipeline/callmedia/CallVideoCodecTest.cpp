/*
 * Exercises an H.264 call video encoder and decoder end to end. Harness wraps the encoder and
 * gathers, under one mutex, each encoded frame and each out-of-band SPS/PPS pair. Its encode()
 * waits on the encoder's queue after every picture, so nothing is dropped for being in flight.
 * pattern and solid build BGRA inputs; psnr and pixel check what comes back; attach records
 * decoded pictures with their times. Stall holds a serial queue shut until released, so tests can
 * make the encoder or decoder fall behind and then check which frames are dropped, skipped or
 * kept.
 */
#include "pipeline/callmedia/CallVideoDecoder.h"
#include "pipeline/callmedia/CallVideoEncoder.h"
#include "pipeline/callmedia/H264Units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <future>
#include <random>

using namespace qev;

namespace {

// One encoded frame as handed to onFrame: length-prefixed NAL units, which the tests split with
// splitLengthPrefixed, and a header carrying its timestamp and key-frame flag.
struct Encoded {
    std::vector<uint8_t> bytes;
    MediaHeader header;
};

// One parameter-set callback: the encoded size and the raw SPS and PPS units.
struct ParameterSets {
    int width = 0, height = 0;
    std::vector<uint8_t> sps, pps;
    size_t beforeFrame = 0;  // how many frames had been handed out when they came
};

// Collects what an encoder hands out; frames are submitted one at a time and waited for,
// so none is dropped for being in flight.
struct Harness {
    CallVideoEncoder encoder;
    std::mutex mutex;
    std::vector<Encoded> frames;
    std::vector<ParameterSets> sets;

    Harness(int w, int h, int bitrate = 600'000, int fps = 30) : encoder(w, h, bitrate, fps) {
        // Both callbacks lock the same mutex, so frames and sets stay consistent even when the
        // encoder calls them from its own queue. beforeFrame is read from frames.size() under that
        // lock, which lets a test tell whether the sets came ahead of the first frame.
        encoder.onFrame = [this](std::vector<uint8_t> bytes, MediaHeader header) {
            std::lock_guard lock(mutex);
            frames.push_back({std::move(bytes), header});
        };
        encoder.onParameterSets = [this](int width, int height, std::vector<uint8_t> sps, std::vector<uint8_t> pps) {
            std::lock_guard lock(mutex);
            sets.push_back({width, height, std::move(sps), std::move(pps), frames.size()});
        };
    }
    // Waiting for an empty task on the encoder's queue means the picture's callbacks have run
    // before the test reads frames or sets.
    void encode(const PixelBufferRef& picture, double time) {
        encoder.encode(picture, time);
        encoder.queue().sync([] {});
    }
};

// A gradient with a bright square that moves with `step`.
PixelBufferRef pattern(int w, int h, int step) {
    auto p = PixelBuffer::create(PixelFormat::BGRA, w, h);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = p->data() + size_t(y) * p->bytesPerRow();
        for (int x = 0; x < w; ++x) {
            // The square is 40 by 40 pixels, starting at x = 10 + 4·step and y = 20. At step 11 it
            // covers x 54 to 93, so successive frames differ and delta frames carry motion.
            const bool square = x >= 10 + step * 4 && x < 50 + step * 4 && y >= 20 && y < 60;
            // Bytes are in B, G, R, A order. Blue rises with x, green rises with y, and red is
            // fixed at 128 outside the square.
            row[4 * x + 0] = square ? 40 : uint8_t(x * 255 / w);
            row[4 * x + 1] = square ? 230 : uint8_t(y * 255 / h);
            row[4 * x + 2] = square ? 240 : 128;
            row[4 * x + 3] = 255;
        }
    }
    return p;
}

PixelBufferRef solid(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
    auto p = PixelBuffer::create(PixelFormat::BGRA, w, h);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = p->data() + size_t(y) * p->bytesPerRow();
        for (int x = 0; x < w; ++x) {
            row[4 * x] = b, row[4 * x + 1] = g, row[4 * x + 2] = r, row[4 * x + 3] = 255;
        }
    }
    return p;
}

// Mean squared error over the B, G and R bytes, with alpha skipped; b is indexed with a's size, so
// both pictures must be the same size. Identical pictures give 99 instead of a division by zero.
// An MSE of 65.025 gives 10·log10(65025 / 65.025) = 30 dB, the bar the tests use.
double psnr(const PixelBuffer& a, const PixelBuffer& b) {
    double sum = 0;
    size_t n = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width() * 4; ++x) {
            if (x % 4 == 3) continue;
            const double d =
                double(a.data()[size_t(y) * a.bytesPerRow() + x]) - b.data()[size_t(y) * b.bytesPerRow() + x];
            sum += d * d;
            ++n;
        }
    }
    const double mse = sum / double(n);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Points at the B byte of (x, y); the next three bytes are G, R and A.
const uint8_t* pixel(const PixelBuffer& p, int x, int y) {
    return p.data() + size_t(y) * p.bytesPerRow() + size_t(x) * 4;
}

struct Decoded {
    std::vector<PixelBufferRef> pictures;
    std::vector<double> times;
};

// Records each decoded picture and its timestamp in arrival order without a lock. It is meant for
// decoders driven through decode(), which the tests show delivering within the call.
void attach(CallVideoDecoder& decoder, Decoded& out) {
    decoder.onFrame = [&out](PixelBufferRef p, double t) {
        out.pictures.push_back(std::move(p));
        out.times.push_back(t);
    };
}

// Returns the NAL unit type of each unit in a length-prefixed frame. A frame that fails to split
// records a failure in the calling test.
std::vector<uint8_t> types(const std::vector<uint8_t>& frame) {
    std::vector<std::span<const uint8_t>> units;
    EXPECT_TRUE(h264::splitLengthPrefixed(frame, units));
    std::vector<uint8_t> t;
    for (auto u : units) t.push_back(h264::nalType(u));
    return t;
}

}  // namespace

// Encodes twelve moving pictures one at a time and decodes them back. It checks timing, flags, the
// out-of-band parameter sets, one slice per picture and more than 30 dB per frame.
TEST(CallVideoCodec, EncodesAndDecodesAMovingPicture) {
    constexpr int W = 320, H = 180, N = 12;
    Harness h(W, H);
    ASSERT_TRUE(h.encoder.isValid());
    std::vector<PixelBufferRef> source;
    for (int i = 0; i < N; ++i) {
        source.push_back(pattern(W, H, i));
        h.encode(source.back(), 100.0 + i / 30.0);
    }
    ASSERT_EQ(h.frames.size(), size_t(N));
    // Parameter sets come out of band, before the first key frame, with the encoded size.
    ASSERT_FALSE(h.sets.empty());
    EXPECT_EQ(h.sets[0].beforeFrame, 0u);
    EXPECT_EQ(h.sets[0].width, W);
    EXPECT_EQ(h.sets[0].height, H);
    EXPECT_EQ(h264::nalType(h.sets[0].sps), h264::kSps);
    EXPECT_EQ(h264::nalType(h.sets[0].pps), h264::kPps);
    auto sps = h264::parseSps(h.sets[0].sps);  // 180 rows: a cropped SPS
    ASSERT_TRUE(sps);
    // 180 is not a multiple of 16, so the SPS codes 12 macroblock rows (192 lines) plus a crop.
    // The parsed height must come back as 180 after the crop.
    EXPECT_EQ(sps->width, W);
    EXPECT_EQ(sps->height, H);
    EXPECT_TRUE(h.encoder.sentParameterSets());
    EXPECT_EQ(h.frames[0].header.flags, MediaHeader::kKeyFrame);
    for (int i = 0; i < N; ++i) {
        EXPECT_DOUBLE_EQ(h.frames[i].header.timestamp, 100.0 + i / 30.0);
        for (uint8_t t : types(h.frames[i].bytes)) {
            EXPECT_NE(t, h264::kSps);
            EXPECT_NE(t, h264::kPps);
        }
        if (i > 0) {
            // Without key requests, only the first frame is a key frame and the rest carry flags
            // 0.
            EXPECT_EQ(h.frames[i].header.flags, 0) << "frame " << i;
        }
        // One slice per picture, whatever the processors: the encoder works on one thread,
        // so no picture waits for helpers to finish its other slices.
        const auto units = types(h.frames[i].bytes);
        // NAL type 1 is a non-IDR slice, so counting it together with IDR slices counts every
        // coded slice in the frame.
        EXPECT_EQ(std::count_if(units.begin(), units.end(), [](uint8_t t) { return t == 1 || t == h264::kSliceIdr; }),
                  1)
            << "frame " << i;
    }
    // x264 makes its key frames IDR: the first frame holds an IDR slice.
    auto first = types(h.frames[0].bytes);
    EXPECT_NE(std::find(first.begin(), first.end(), uint8_t(h264::kSliceIdr)), first.end());

    CallVideoDecoder decoder;
    Decoded got;
    attach(decoder, got);
    // Zero width and height are passed here, yet the pictures below must still come out 320 by
    // 180, taken from the SPS.
    ASSERT_TRUE(decoder.setParameterSets(0, 0, h.sets[0].sps, h.sets[0].pps));
    // Each picture comes out of the call that decoded its frame: the decoder holds none back.
    for (size_t i = 0; i < h.frames.size(); ++i) {
        decoder.decode(h.frames[i].bytes, h.frames[i].header);
        EXPECT_EQ(got.pictures.size(), i + 1);
    }
    ASSERT_EQ(got.pictures.size(), size_t(N));
    for (int i = 0; i < N; ++i) {
        EXPECT_EQ(got.pictures[i]->width(), W);
        EXPECT_EQ(got.pictures[i]->height(), H);
        EXPECT_DOUBLE_EQ(got.times[i], 100.0 + i / 30.0);
        EXPECT_GT(psnr(*got.pictures[i], *source[i]), 30.0) << "frame " << i;
        // Decoded pictures are opaque: alpha is 255.
        EXPECT_EQ(pixel(*got.pictures[i], 5, 5)[3], 255);
    }
}

TEST(CallVideoCodec, FitsEveryShapeIntoTheEncodedSize) {
    struct Case {
        int w, h;
        CallVideoEncoder::Placement expected;
    } cases[] = {
        {1920, 1080, {0, 0, 1280, 720}},  {1080, 1920, {437, 0, 405, 720}}, {640, 360, {0, 0, 1280, 720}},
        {1280, 1024, {190, 0, 900, 720}}, {2560, 720, {0, 180, 1280, 360}},
    };
    // Boxes are (x, y, width, height) within 1280x720, scaled by the tighter axis and centred. For
    // example, 1080x1920 scales by 720/1920 = 0.375 to 405 wide and is centred at (1280 − 405)/2 =
    // 437.5, kept as 437. 2560x720 scales by 0.5 to 360 high at y = 180, and 640x360 is scaled up
    // to fill the frame.
    for (const auto& c : cases) {
        EXPECT_EQ(CallVideoEncoder::fit(c.w, c.h, 1280, 720), c.expected) << c.w << "x" << c.h;
    }
}

TEST(CallVideoCodec, PortraitPictureGetsBlackBars) {
    Harness h(320, 180);
    // 90 x 160 scales by 1.125 to 101 x 180, centred at x = 109.
    h.encode(solid(90, 160, 30, 30, 220), 1.0);
    ASSERT_EQ(h.frames.size(), 1u);
    CallVideoDecoder decoder;
    Decoded got;
    attach(decoder, got);
    ASSERT_TRUE(decoder.setParameterSets(320, 180, h.sets[0].sps, h.sets[0].pps));
    decoder.decode(h.frames[0].bytes, h.frames[0].header);
    ASSERT_EQ(got.pictures.size(), 1u);
    const auto& p = *got.pictures[0];
    // The picture spans x 109 to 209. So x = 5 and 90 lie in the left bar and 225 and 315 in the
    // right bar, where near-black bytes sum to under 40 across B, G and R.
    for (int x : {5, 90, 225, 315}) {
        const uint8_t* px = pixel(p, x, 90);
        EXPECT_LT(px[0] + px[1] + px[2], 40) << "bar at x=" << x;
    }
    const uint8_t* centre = pixel(p, 160, 90);
    // The centre lies inside the picture, whose source was red 220 over blue and green 30; 12
    // allows for coding loss.
    EXPECT_NEAR(centre[2], 220, 12);
    EXPECT_NEAR(centre[1], 30, 12);
    EXPECT_NEAR(centre[0], 30, 12);
}

TEST(CallVideoCodec, KeyRequestsForceOneKeyFrameWhileFresh) {
    Harness h(160, 96);
    for (int i = 0; i < 3; ++i) h.encode(pattern(160, 96, i), i / 30.0);
    ASSERT_EQ(h.frames.size(), 3u);
    EXPECT_EQ(h.frames[1].header.flags, 0);
    EXPECT_EQ(h.frames[2].header.flags, 0);
    const size_t setsBefore = h.sets.size();
    // Requests are timed by the encoder's clock, held still here so their ages are exact.
    const double now = 1000;
    h.encoder.clock = [now] { return now; };

    // A request 0.1 s old forces exactly the next frame, which comes with parameter sets.
    h.encoder.setLastKeyRequest(now - 0.1);
    h.encode(pattern(160, 96, 3), 3 / 30.0);
    h.encode(pattern(160, 96, 4), 4 / 30.0);
    EXPECT_EQ(h.frames[3].header.flags, MediaHeader::kKeyFrame);
    EXPECT_EQ(h.frames[4].header.flags, 0);
    EXPECT_EQ(h.sets.size(), setsBefore + 1);
    // Serving the request resets it to kDistantPast, which is why frame 4 is a delta frame again.
    EXPECT_EQ(h.encoder.lastKeyRequest(), CallVideoEncoder::kDistantPast);

    // A request 0.6 s old has lapsed.
    h.encoder.setLastKeyRequest(now - 0.6);
    h.encode(pattern(160, 96, 5), 5 / 30.0);
    // Taken with the previous case, this places the freshness window somewhere between 0.1 and 0.6
    // s.
    EXPECT_EQ(h.frames[5].header.flags, 0);

    // requestKeyFrame stamps the request with the clock's current time, so it is as fresh as it
    // can be.
    h.encoder.requestKeyFrame();
    EXPECT_EQ(h.encoder.lastKeyRequest(), now);
    h.encode(pattern(160, 96, 6), 6 / 30.0);
    EXPECT_EQ(h.frames[6].header.flags, MediaHeader::kKeyFrame);
}

TEST(CallVideoCodec, DecoderWaitsForKeyFramesAfterEveryParameterSet) {
    Harness h(160, 96);
    for (int i = 0; i < 4; ++i) h.encode(pattern(160, 96, i), i * 0.5);
    // Frames are half a second apart. This request uses the real clock, so it is fresh and makes
    // frame 4 the second key frame.
    h.encoder.requestKeyFrame();
    h.encode(pattern(160, 96, 4), 2.0);
    h.encode(pattern(160, 96, 5), 2.5);
    ASSERT_EQ(h.frames.size(), 6u);
    ASSERT_EQ(h.frames[4].header.flags, MediaHeader::kKeyFrame);

    CallVideoDecoder decoder;
    Decoded got;
    attach(decoder, got);
    // Without parameter sets everything is dropped.
    for (auto& f : h.frames) decoder.decode(f.bytes, f.header);
    EXPECT_TRUE(got.pictures.empty());
    EXPECT_FALSE(decoder.hasSession());

    ASSERT_TRUE(decoder.setParameterSets(160, 96, h.sets[0].sps, h.sets[0].pps));
    // New parameter sets make the decoder wait for a key frame before it decodes anything.
    EXPECT_TRUE(decoder.waitingForKeyframe());
    decoder.decode(h.frames[1].bytes, h.frames[1].header);  // a delta frame: dropped
    EXPECT_TRUE(got.pictures.empty());
    // Key frame 0 goes first, then frame 1 in order, so this time frame 1 has its reference and
    // decodes.
    decoder.decode(h.frames[0].bytes, h.frames[0].header);
    decoder.decode(h.frames[1].bytes, h.frames[1].header);
    EXPECT_EQ(got.times, (std::vector<double>{0.0, 0.5}));

    // The same sets again: wait for the next key frame; frames 2 and 3 are dropped.
    ASSERT_TRUE(decoder.setParameterSets(160, 96, h.sets[0].sps, h.sets[0].pps));
    // Frames 2 and 3 are deltas and are dropped. Key frame 4 restarts decoding, and delta 5
    // follows.
    for (int i = 2; i < 6; ++i) decoder.decode(h.frames[i].bytes, h.frames[i].header);
    EXPECT_EQ(got.times, (std::vector<double>{0.0, 0.5, 2.0, 2.5}));

    // Unreadable sets leave the working decoder as it was (not waiting either).
    const std::vector<uint8_t> zeroSps{0x67, 0x4d, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x00}, shortSps{0x67, 0x4d, 0x40};
    EXPECT_FALSE(decoder.setParameterSets(160, 96, zeroSps, h.sets[0].pps));
    EXPECT_FALSE(decoder.setParameterSets(160, 96, shortSps, h.sets[0].pps));
    EXPECT_FALSE(decoder.setParameterSets(160, 96, h.sets[0].pps, h.sets[0].sps));  // swapped
    EXPECT_FALSE(decoder.setParameterSets(160, 96, {}, h.sets[0].pps));
    EXPECT_FALSE(decoder.waitingForKeyframe());
    // Frame 6 is a delta frame, so it decodes only because the refused sets left the decoder and
    // its references untouched.
    h.encode(pattern(160, 96, 6), 3.0);
    decoder.decode(h.frames[6].bytes, h.frames[6].header);
    EXPECT_EQ(got.times.back(), 3.0);
}

TEST(CallVideoCodec, LengthPrefixedFramesAreCheckedWhole) {
    using Bytes = std::vector<uint8_t>;
    struct Case {
        const char* what;
        Bytes frame;
        bool ok;
    } cases[] = {
        {"one unit", {0, 0, 0, 2, 0x65, 0x88}, true},
        {"two units", {0, 0, 0, 1, 0x06, 0, 0, 0, 2, 0x41, 0x9a}, true},
        {"empty", {}, false},
        {"zero length", {0, 0, 0, 0}, false},
        {"length past the end", {0, 0, 0, 3, 0x65, 0x88}, false},
        {"huge length", {0xff, 0xff, 0xff, 0xff, 0x65}, false},
        {"trailing bytes", {0, 0, 0, 1, 0x65, 0, 0}, false},
        {"short prefix", {0, 0, 1}, false},
    };
    // Each unit needs a nonzero four-byte big-endian length that fits in what remains, and the
    // lengths must cover every byte. A short prefix, an overrun or leftover bytes each fail the
    // whole frame.
    for (const auto& c : cases) {
        std::vector<std::span<const uint8_t>> units;
        EXPECT_EQ(h264::splitLengthPrefixed(c.frame, units), c.ok) << c.what;
    }
    // Annex B splitting drops start codes and the zero padding before them.
    const Bytes annexB{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 0, 1, 0x65, 0x88, 0x80};
    auto units = h264::splitAnnexB(annexB);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 0x42}));
    EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 0xce}));
    EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x65, 0x88, 0x80}));
}

TEST(CallVideoCodec, HostileFramesAreDroppedWithoutHarm) {
    Harness h(160, 96);
    for (int i = 0; i < 4; ++i) h.encode(pattern(160, 96, i), i / 30.0);
    ASSERT_EQ(h.frames.size(), 4u);
    CallVideoDecoder decoder;
    Decoded got;
    attach(decoder, got);
    ASSERT_TRUE(decoder.setParameterSets(160, 96, h.sets[0].sps, h.sets[0].pps));

    std::mt19937 rng(20260512);
    std::uniform_int_distribution<int> byte(0, 255);
    // Three hundred mangled copies of good frames, claimed as key frames on odd rounds. Nothing
    // may crash, and any picture that does come out must keep the stream's 160x96 size.
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> f = h.frames[size_t(round) % h.frames.size()].bytes;
        switch (round % 4) {
        case 0:  // flipped bytes inside the units
            for (int k = 0; k < 8; ++k)
                f[std::uniform_int_distribution<size_t>(4, f.size() - 1)(rng)] = uint8_t(byte(rng));
            break;
        case 1:  // cut short
            // The new size is always shorter than the frame and may be zero.
            f.resize(std::uniform_int_distribution<size_t>(0, f.size() - 1)(rng));
            break;
        case 2:  // a lying length prefix
            // Overwrites the two high bytes of the first length, so it usually claims more than
            // the frame holds.
            f[0] = uint8_t(byte(rng)), f[1] = uint8_t(byte(rng));
            break;
        default:  // pure noise
            f.assign(std::uniform_int_distribution<size_t>(0, 400)(rng), 0);
            for (auto& b : f) b = uint8_t(byte(rng));
        }
        decoder.decode(f, MediaHeader{double(round), uint8_t(round % 2)});
    }
    for (const auto& p : got.pictures) {
        EXPECT_EQ(p->width(), 160);
        EXPECT_EQ(p->height(), 96);
    }
    // Still decodes good frames afterwards.
    got.pictures.clear();
    // Setting the sets again makes the decoder wait for a key frame. Frame 0 is one, so all four
    // good frames decode.
    ASSERT_TRUE(decoder.setParameterSets(160, 96, h.sets[0].sps, h.sets[0].pps));
    for (auto& f : h.frames) decoder.decode(f.bytes, f.header);
    EXPECT_EQ(got.pictures.size(), h.frames.size());
}

TEST(CallVideoCodec, RefusesPicturesLargerThanTheBound) {
    // 4160 x 2304 is over the 4096 x 2304 bound.
    Harness h(4160, 2304, 4'000'000, 30);
    ASSERT_TRUE(h.encoder.isValid());
    // A small picture is enough: the encoder still writes an SPS for its own 4160-wide size, as
    // checked below.
    h.encode(solid(64, 36, 0, 0, 200), 0);
    ASSERT_EQ(h.frames.size(), 1u);
    CallVideoDecoder decoder;
    Decoded got;
    attach(decoder, got);
    auto sps = h264::parseSps(h.sets[0].sps);
    ASSERT_TRUE(sps);
    EXPECT_EQ(sps->width, 4160);
    // The decoder refuses the oversized SPS, so the frame yields no picture.
    EXPECT_FALSE(decoder.setParameterSets(0, 0, h.sets[0].sps, h.sets[0].pps));
    decoder.decode(h.frames[0].bytes, h.frames[0].header);
    EXPECT_TRUE(got.pictures.empty());
}

TEST(CallVideoCodec, DropsFramesWhileTooManyAreInFlight) {
    Harness h(160, 96);
    // Submitted without waiting: some may be dropped, but never more than are in flight pile up,
    // and whatever comes out is in order.
    for (int i = 0; i < 40; ++i) h.encoder.encode(pattern(160, 96, i % 20), i / 30.0);
    h.encoder.queue().sync([] {});
    ASSERT_FALSE(h.frames.empty());
    EXPECT_LE(h.frames.size(), 40u);
    // Timestamps rise by 1/30 per submission, so strictly rising output shows that no frame was
    // reordered or delivered twice.
    for (size_t i = 1; i < h.frames.size(); ++i) {
        EXPECT_GT(h.frames[i].header.timestamp, h.frames[i - 1].header.timestamp);
    }
}

namespace {

// Holds a queue still until released: a stage that cannot keep up, without any timing.
struct Stall {
    // A shared future is copyable, which a plain future is not, so the gate can be captured by
    // value in the queued task.
    std::promise<void> release;
    explicit Stall(SerialQueue& queue) {
        // The queued task blocks the queue until end() is called. end() must come before the queue
        // is synced, or the test hangs.
        queue.async([gate = release.get_future().share()] { gate.wait(); });
    }
    void end() { release.set_value(); }
};

}  // namespace

TEST(CallVideoCodec, ASlowEncoderTakesTheNewestWaitingFrame) {
    Harness h(160, 96);
    Stall stall(h.encoder.queue());
    for (int i = 0; i < 10; ++i) h.encoder.encode(pattern(160, 96, i), i / 30.0);
    stall.end();
    h.encoder.queue().sync([] {});
    // One frame waited; each newer one replaced it, and the first frame's key request passed on.
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_DOUBLE_EQ(h.frames[0].header.timestamp, 9 / 30.0);
    EXPECT_EQ(h.frames[0].header.flags, MediaHeader::kKeyFrame);
    EXPECT_EQ(h.encoder.droppedFrames(), 9);
    // Once the queue keeps up, the next picture is a normal delta frame and nothing more is
    // dropped.
    h.encode(pattern(160, 96, 10), 10 / 30.0);
    ASSERT_EQ(h.frames.size(), 2u);
    EXPECT_EQ(h.frames[1].header.flags, 0);
    EXPECT_EQ(h.encoder.droppedFrames(), 9);
}

TEST(CallVideoCodec, ASlowDecoderDropsStaleFramesAndKeepsTheNewest) {
    constexpr int W = 160, H = 96, N = 28;
    Harness h(W, H);
    std::vector<PixelBufferRef> source;
    for (int i = 0; i < N; ++i) {
        // These requests use the real clock, so they are fresh and make frames 20 and 26 key
        // frames.
        if (i == 20 || i == 26) h.encoder.requestKeyFrame();
        source.push_back(pattern(W, H, i % 20));
        h.encode(source.back(), i / 30.0);
    }
    ASSERT_EQ(h.frames.size(), size_t(N));
    for (int key : {0, 20, 26}) ASSERT_EQ(h.frames[key].header.flags, MediaHeader::kKeyFrame) << key;

    CallVideoDecoder decoder;
    std::mutex mutex;
    Decoded got;
    decoder.onFrame = [&](PixelBufferRef p, double t) {
        std::lock_guard lock(mutex);
        got.pictures.push_back(std::move(p));
        got.times.push_back(t);
    };
    auto submit = [&](int i) { decoder.submit(h.frames[i].bytes, h.frames[i].header); };

    // Stalled while frames 0-22 arrive: kMaxWaiting wait, then the decoder gives up on the
    // delta frames up to the next key frame; of 20-22 only the newest is converted.
    {
        Stall stall(decoder.queue());
        decoder.submitParameterSets(W, H, h.sets[0].sps, h.sets[0].pps);
        for (int i = 0; i <= 22; ++i) submit(i);
        stall.end();
        decoder.sync();
    }
    // Frames 0 to 19 were dropped, which makes 20. Frames 20 and 21 were decoded so that 22 has
    // its references, but their pictures were never converted, which makes 2 skipped.
    EXPECT_EQ(got.times, (std::vector<double>{22 / 30.0}));
    EXPECT_EQ(decoder.droppedFrames(), 20);
    EXPECT_EQ(decoder.skippedPictures(), 2);
    submit(23);
    decoder.sync();
    ASSERT_EQ(got.pictures.size(), 2u);
    // Frame 23 decodes cleanly, which needs the references built from 20 to 22.
    EXPECT_GT(psnr(*got.pictures[1], *source[23]), 30.0);

    // A key frame makes the frames waiting before it stale.
    {
        Stall stall(decoder.queue());
        for (int i : {24, 25, 26}) submit(i);
        stall.end();
        // Key frame 26 makes deltas 24 and 25 useless, so they are dropped and droppedFrames goes
        // from 20 to 22.
        decoder.sync();
    }
    submit(27);
    decoder.sync();
    EXPECT_EQ(got.times, (std::vector<double>{22 / 30.0, 23 / 30.0, 26 / 30.0, 27 / 30.0}));
    EXPECT_EQ(decoder.droppedFrames(), 22);
    EXPECT_GT(psnr(*got.pictures[3], *source[27]), 30.0);

    // Keeping up, nothing is dropped or skipped.
    const int64_t skipped = decoder.skippedPictures();
    CallVideoDecoder steady;
    int delivered = 0;
    steady.onFrame = [&](PixelBufferRef, double) { ++delivered; };
    steady.submitParameterSets(W, H, h.sets[0].sps, h.sets[0].pps);
    // Syncing after each submission means no frame ever waits behind another.
    for (int i = 0; i < N; ++i) {
        steady.submit(h.frames[i].bytes, h.frames[i].header);
        steady.sync();
    }
    EXPECT_EQ(delivered, N);
    EXPECT_EQ(steady.droppedFrames(), 0);
    EXPECT_EQ(steady.skippedPictures(), 0);
    // In the second phase the first decoder dropped 24 and 25 outright instead of decoding them
    // unconverted, so its skip count did not move.
    EXPECT_EQ(decoder.skippedPictures(), skipped);
}
