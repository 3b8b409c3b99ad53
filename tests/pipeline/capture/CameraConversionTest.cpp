/*
 * Checks the camera capture path. CameraFrameConverter turns raw V4L2 buffers (YUYV, UYVY, NV12
 * and I420, with or without padded rows) and MJPEG or JPEG pictures into BGRA pixel buffers. The
 * references come from FFmpeg converting or JPEG-encoding one smooth BGRA picture, laid out as a
 * driver would. Results are compared back against that picture. The V4L2 enumeration tests feed
 * mode lists and device descriptions through the mapping into device formats, capture formats and
 * capture devices. CameraFrameWorker is driven with timed frames and a handler that can be held
 * shut, to check order, its thread, its bounded waiting list and stop(). One test needs a real
 * camera and skips without one.
 */
#include "pipeline/capture/CameraFrameConverter.h"
#include "pipeline/capture/CameraFrameWorker.h"
#include "pipeline/capture/CameraMicSource.h"
#include "pipeline/capture/V4l2Camera.h"
#include "platform/HostClock.h"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace qev;

namespace {

// Every synthetic picture is 96x64, so the chroma planes of the 4:2:0 layouts are 48x32.
constexpr int kW = 96, kH = 64;

// A smooth colour picture (chroma subsampling loses little), packed BGRA.
std::vector<uint8_t> referencePicture() {
    std::vector<uint8_t> bgra(size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            uint8_t* p = &bgra[(size_t(y) * kW + x) * 4];
            // Blue runs from 40 to 198, green from 30 to 207, and red from 200 down to about 52,
            // keeping every channel well inside 0–255.
            p[0] = uint8_t(40 + x * 160 / kW);
            p[1] = uint8_t(30 + y * 180 / kH);
            p[2] = uint8_t(200 - (x + y) * 150 / (kW + kH));
            p[3] = 255;
        }
    }
    return bgra;
}

// FFmpeg's own conversion of the reference into `format`, packed into one buffer the way
// a V4L2 driver lays it out (planes one after another, rows of `stride` bytes for the first).
std::vector<uint8_t> ffmpegFrame(AVPixelFormat format, int extraStride = 0) {
    auto bgra = referencePicture();
    AVFrame* frame = av_frame_alloc();
    frame->format = format;
    frame->width = kW;
    frame->height = kH;
    // With 64-byte alignment, FFmpeg's linesize may exceed the bytes a row needs. The copy below
    // uses the real row length and leaves that slack behind.
    av_frame_get_buffer(frame, 64);
    SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_BGRA, kW, kH, format, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr,
                                     nullptr, nullptr);
    const uint8_t* src[4] = {bgra.data(), nullptr, nullptr, nullptr};
    int srcStride[4] = {kW * 4, 0, 0, 0};
    // A single full-height slice converts the packed BGRA reference into the target format's
    // planes.
    sws_scale(sws, src, srcStride, 0, kH, frame->data, frame->linesize);
    sws_freeContext(sws);
    std::vector<uint8_t> out;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    int planes = av_pix_fmt_count_planes(format);
    int bytesPerLine0 = av_image_get_linesize(format, kW, 0) + extraStride;
    for (int p = 0; p < planes; ++p) {
        // In the 4:2:0 layouts the chroma planes have half the rows, rounded up, so 64 rows give
        // 32. Packed YUYV and UYVY have a single plane.
        int rows = p == 0 ? kH : AV_CEIL_RSHIFT(kH, desc->log2_chroma_h);
        int lineBytes = av_image_get_linesize(format, kW, p);
        // Chroma planes keep the same relation to the first plane's row length as the driver's.
        int stride = p == 0 ? bytesPerLine0 : (format == AV_PIX_FMT_NV12 ? bytesPerLine0 : bytesPerLine0 / 2);
        for (int r = 0; r < rows; ++r) {
            size_t at = out.size();
            // Each row takes a full stride, zero-filled past the copied bytes. NV12 with 32 extra
            // bytes gives 64 luma rows of 128 bytes, then 32 interleaved chroma rows of 128.
            // Unpadded I420 gives 96-byte luma rows, then 48-byte U and V rows.
            out.resize(at + size_t(stride), 0);
            std::memcpy(&out[at], frame->data[p] + size_t(r) * size_t(frame->linesize[p]), size_t(lineBytes));
        }
    }
    av_frame_free(&frame);
    return out;
}

// One JPEG picture from FFmpeg's Motion JPEG encoder in the given full-range layout, with
// the standard Huffman tables unless `optimalTables`.
std::vector<uint8_t> ffmpegJpeg(AVPixelFormat layout, int width = kW, int height = kH, bool optimalTables = true) {
    auto bgra = referencePicture();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = layout;
    ctx->time_base = {1, 30};
    // This sets a fixed quantiser: with QSCALE on, a global_quality of 2·FF_QP2LAMBDA means
    // quantiser 2, and the frame's quality below carries the same value.
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ctx->global_quality = FF_QP2LAMBDA * 2;
    // Full range matches the YUVJ layouts passed in.
    ctx->color_range = AVCOL_RANGE_JPEG;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "huffman", optimalTables ? "optimal" : "default", 0);
    EXPECT_EQ(avcodec_open2(ctx, codec, &options), 0);
    av_dict_free(&options);
    AVFrame* frame = av_frame_alloc();
    frame->format = layout;
    frame->width = width;
    frame->height = height;
    frame->quality = ctx->global_quality;
    av_frame_get_buffer(frame, 64);
    // Scales from the 96x64 reference, so a smaller width and height give a truly smaller JPEG for
    // the wrong-size case.
    SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_BGRA, width, height, layout, SWS_BILINEAR | SWS_ACCURATE_RND,
                                     nullptr, nullptr, nullptr);
    const uint8_t* src[4] = {bgra.data(), nullptr, nullptr, nullptr};
    int srcStride[4] = {kW * 4, 0, 0, 0};
    sws_scale(sws, src, srcStride, 0, kH, frame->data, frame->linesize);
    sws_freeContext(sws);
    AVPacket* packet = av_packet_alloc();
    EXPECT_EQ(avcodec_send_frame(ctx, frame), 0);
    // MJPEG codes each frame on its own, so the sent frame's packet is ready at once, without a
    // flush.
    EXPECT_EQ(avcodec_receive_packet(ctx, packet), 0);
    std::vector<uint8_t> out(packet->data, packet->data + packet->size);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

// The picture as many USB cameras send it: without its Huffman tables (DHT segments), which
// the decoder must take to be the standard ones.
std::vector<uint8_t> withoutHuffmanTables(std::vector<uint8_t> jpeg) {
    size_t at = 2;  // after SOI
    // Walks the marker segments until start of scan (0xDA) or a byte that is not a marker. Each
    // segment's two big-endian length bytes count themselves but not the two marker bytes, so the
    // next segment starts 2 + length further on.
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        // A DHT segment is erased and `at` stays put, so the segment that moved into its place is
        // checked next.
        if (jpeg[at + 1] == 0xC4)
            jpeg.erase(jpeg.begin() + std::ptrdiff_t(at), jpeg.begin() + std::ptrdiff_t(at + 2 + length));
        else
            at += 2 + length;
    }
    return jpeg;
}

struct Difference {
    double mean = 0;
    int max = 0;
};

// Takes the absolute difference per channel against the reference, alpha included. It returns the
// mean over all 96·64·4 bytes and the largest single difference.
Difference compareWithReference(const PixelBuffer& got) {
    auto ref = referencePicture();
    Difference d;
    int64_t sum = 0;
    for (int y = 0; y < kH; ++y) {
        const uint8_t* row = got.data() + size_t(y) * size_t(got.bytesPerRow());
        for (int x = 0; x < kW; ++x) {
            for (int c = 0; c < 4; ++c) {
                int e = std::abs(int(row[x * 4 + c]) - int(ref[(size_t(y) * kW + x) * 4 + c]));
                sum += e;
                d.max = std::max(d.max, e);
            }
        }
    }
    d.mean = double(sum) / double(kW * kH * 4);
    return d;
}

}  // namespace

TEST(CameraFrameConverter, CameraPixelFormatsBecomeBgra) {
    // The table-less case is encoded with the default tables, so after stripping them the standard
    // tables the decoder must assume are exactly the ones that were used.
    struct Case {
        const char* name;
        uint32_t v4l2;
        std::vector<uint8_t> bytes;
        // 0 means rows are packed; otherwise it is the driver's bytes per line for the first
        // plane.
        int bytesPerLine;
    } cases[] = {
        {"YUYV", V4L2_PIX_FMT_YUYV, ffmpegFrame(AV_PIX_FMT_YUYV422), 0},
        {"YUYV with padded rows", V4L2_PIX_FMT_YUYV, ffmpegFrame(AV_PIX_FMT_YUYV422, 64), kW * 2 + 64},
        {"UYVY", V4L2_PIX_FMT_UYVY, ffmpegFrame(AV_PIX_FMT_UYVY422), 0},
        {"NV12", V4L2_PIX_FMT_NV12, ffmpegFrame(AV_PIX_FMT_NV12), 0},
        {"NV12 with padded rows", V4L2_PIX_FMT_NV12, ffmpegFrame(AV_PIX_FMT_NV12, 32), kW + 32},
        {"I420", V4L2_PIX_FMT_YUV420, ffmpegFrame(AV_PIX_FMT_YUV420P), 0},
        {"MJPEG 4:2:2", V4L2_PIX_FMT_MJPEG, ffmpegJpeg(AV_PIX_FMT_YUVJ422P), 0},
        {"MJPEG 4:2:0", V4L2_PIX_FMT_MJPEG, ffmpegJpeg(AV_PIX_FMT_YUVJ420P), 0},
        {"JPEG 4:4:4", V4L2_PIX_FMT_JPEG, ffmpegJpeg(AV_PIX_FMT_YUVJ444P), 0},
        {"MJPEG 4:2:2 without Huffman tables", V4L2_PIX_FMT_MJPEG,
         withoutHuffmanTables(ffmpegJpeg(AV_PIX_FMT_YUVJ422P, kW, kH, false)), 0},
    };
    CameraFrameConverter converter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(CameraFrameConverter::supports(c.v4l2));
        std::string error;
        auto pixels = converter.convert(c.v4l2, kW, kH, c.bytes.data(), c.bytes.size(), c.bytesPerLine, &error);
        ASSERT_TRUE(pixels) << error;
        EXPECT_EQ(pixels->format(), PixelFormat::BGRA);
        EXPECT_EQ(pixels->width(), kW);
        EXPECT_EQ(pixels->height(), kH);
        // Output rows are padded to the buffer's row alignment.
        EXPECT_EQ(pixels->bytesPerRow() % PixelBuffer::kRowAlignment, 0);
        auto d = compareWithReference(*pixels);
        // The mean must stay under 3 and no byte may be off by 24 or more, with chroma subsampling
        // and JPEG loss included.
        EXPECT_LT(d.mean, 3.0);
        EXPECT_LT(d.max, 24);
    }
    // The counter must stay at zero for all ten cases, including the table-less picture.
    EXPECT_EQ(converter.lenientDecodes(), 0) << "every camera frame decoded by libjpeg-turbo";
}

TEST(CameraFrameConverter, DamagedFramesAreRefusedAndTheStreamGoesOn) {
    CameraFrameConverter converter;
    std::string error;
    auto yuyv = ffmpegFrame(AV_PIX_FMT_YUYV422);
    // One byte short of a packed 96x64 YUYV frame, which needs 96·64·2 = 12288 bytes.
    EXPECT_FALSE(converter.convert(V4L2_PIX_FMT_YUYV, kW, kH, yuyv.data(), yuyv.size() - 1, 0, &error));
    EXPECT_NE(error.find("short frame"), std::string::npos) << error;

    auto nv12 = ffmpegFrame(AV_PIX_FMT_NV12);
    // Only the luma plane's 96·64 = 6144 bytes are given; the interleaved chroma that NV12 needs
    // is missing.
    EXPECT_FALSE(converter.convert(V4L2_PIX_FMT_NV12, kW, kH, nv12.data(), size_t(kW) * kH, 0, &error));

    std::vector<uint8_t> garbage(4000);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 131 + 7);
    error.clear();
    // Bytes that are not a JPEG must be refused with a message.
    EXPECT_FALSE(converter.convert(V4L2_PIX_FMT_MJPEG, kW, kH, garbage.data(), garbage.size(), 0, &error));
    EXPECT_FALSE(error.empty());

    auto truncated = ffmpegJpeg(AV_PIX_FMT_YUVJ422P);
    truncated.resize(truncated.size() / 3);
    // The result is not checked; the only requirement is that a picture cut to a third returns
    // without crashing.
    converter.convert(V4L2_PIX_FMT_MJPEG, kW, kH, truncated.data(), truncated.size(), 0, &error);  // must not crash

    auto wrongSize = ffmpegJpeg(AV_PIX_FMT_YUVJ422P, kW / 2, kH / 2);
    // A valid 48x32 JPEG must be refused when 96x64 is asked for.
    EXPECT_FALSE(converter.convert(V4L2_PIX_FMT_MJPEG, kW, kH, wrongSize.data(), wrongSize.size(), 0, &error));

    auto good = ffmpegJpeg(AV_PIX_FMT_YUVJ422P);
    // The same converter must still decode a good picture after all these failures.
    auto pixels = converter.convert(V4L2_PIX_FMT_MJPEG, kW, kH, good.data(), good.size(), 0, &error);
    ASSERT_TRUE(pixels) << error;
    EXPECT_LT(compareWithReference(*pixels).mean, 3.0);

    EXPECT_FALSE(CameraFrameConverter::supports(V4L2_PIX_FMT_H264));
    EXPECT_FALSE(converter.convert(V4L2_PIX_FMT_H264, kW, kH, good.data(), good.size(), 0, &error));
}

TEST(V4l2Enumeration, ModesBecomeDeviceFormats) {
    using Mode = V4l2SizeMode;
    // Each mode gives the V4L2 pixel format, whether libv4l emulates it, width, height, the
    // discrete frame intervals, and an optional continuous range from the shortest to the longest
    // interval.
    std::vector<Mode> modes = {
        {V4L2_PIX_FMT_MJPEG, false, 1920, 1080, {{1, 30}, {1, 24}, {1, 15}}, std::nullopt},
        {V4L2_PIX_FMT_YUYV, false, 1920, 1080, {{1, 5}}, std::nullopt},
        {V4L2_PIX_FMT_NV12, false, 1280, 720, {{1001, 30000}}, std::nullopt},
        {V4L2_PIX_FMT_H264, false, 1920, 1080, {{1, 30}}, std::nullopt},
        {V4L2_PIX_FMT_YUYV, false, 640, 480, {}, std::make_pair(V4l2Fraction{1, 60}, V4l2Fraction{1, 2})},
        {V4L2_PIX_FMT_YUV420, true, 1920, 1080, {{1, 30}}, std::nullopt},
    };
    auto formats = deviceFormatsFromV4l2(modes);
    ASSERT_EQ(formats.size(), 4u);  // H.264 cannot be read, the emulated one duplicates native modes

    EXPECT_EQ(formats[0]->mediaSubtype, fourCharCode("MJPG"));
    EXPECT_EQ(formats[0]->pixelFormat, V4L2_PIX_FMT_MJPEG);
    ASSERT_EQ(formats[0]->frameRateRanges.size(), 3u);
    // A discrete interval of 1/24 s becomes a range whose minimum and maximum are both 24 fps,
    // with a 1/24 s frame duration.
    EXPECT_DOUBLE_EQ(formats[0]->frameRateRanges[1].maxFrameRate, 24);
    EXPECT_DOUBLE_EQ(formats[0]->frameRateRanges[1].minFrameRate, 24);
    EXPECT_EQ(formats[0]->frameRateRanges[1].minFrameDuration, MediaTime(1, 24));

    EXPECT_EQ(formats[2]->mediaSubtype, kSubtype420v);  // NV12 is the bi-planar video-range format
    // The 29.97 fps interval must come through as exactly 1001/30000, not a rounded rate.
    EXPECT_TRUE(formats[2]->frameRateRanges[0].minFrameDuration.identical(MediaTime(1001, 30000)));

    ASSERT_EQ(formats[3]->frameRateRanges.size(), 1u);  // a continuous range of intervals
    // Intervals from 1/60 s to 1/2 s become frame rates from 2 to 60.
    EXPECT_DOUBLE_EQ(formats[3]->frameRateRanges[0].minFrameRate, 2);
    EXPECT_DOUBLE_EQ(formats[3]->frameRateRanges[0].maxFrameRate, 60);
    EXPECT_EQ(formats[3]->frameRateRanges[0].minFrameDuration, MediaTime(1, 60));

    // Through the mode rules: the fast MJPEG 1080p mode beats the slow YUYV one.
    auto list = captureFormats(formats);
    // Three sizes remain. Where MJPEG and YUYV both offer 1080p, the MJPEG format is kept, with
    // its 15 to 30 fps range.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id(), "1920x1080");
    EXPECT_EQ(list[0].format, formats[0]);
    EXPECT_DOUBLE_EQ(list[0].maxFPS, 30);
    EXPECT_DOUBLE_EQ(list[0].minFPS, 15);  // the slow YUYV mode did not take the place
    EXPECT_EQ(list[1].id(), "1280x720");
    // At 30 fps the NV12 mode's own 1001/30000 s interval is used.
    EXPECT_TRUE(list[1].frameDuration(30).identical(MediaTime(1001, 30000)));

    // A device that only has what libv4l emulates still offers it.
    auto emulatedOnly = deviceFormatsFromV4l2({{V4L2_PIX_FMT_YUV420, true, 1280, 720, {{1, 30}}, std::nullopt},
                                               {V4L2_PIX_FMT_SGRBG8, false, 1280, 720, {{1, 30}}, std::nullopt}});
    // The native Bayer mode is left out, which leaves only the emulated YUV420 one.
    ASSERT_EQ(emulatedOnly.size(), 1u);
    EXPECT_EQ(emulatedOnly[0]->pixelFormat, V4L2_PIX_FMT_YUV420);
}

TEST(V4l2Enumeration, DeviceIdentityAndKind) {
    V4l2DeviceInfo usb;
    usb.node = "/dev/video0";
    usb.driver = "uvcvideo";
    usb.card = "HD Pro Webcam C920";
    usb.busInfo = "usb-0000:00:14.0-1";
    usb.canCapture = true;
    usb.serial = "046d_HD_Pro_Webcam_C920_ABCD1234";
    usb.usbIndex = "0";
    usb.vendorID = "046d";
    usb.productID = "082d";
    usb.product = "HD Pro Webcam C920";
    usb.manufacturer = "Logitech";
    usb.removable = "removable";
    usb.modes = {{V4L2_PIX_FMT_YUYV, false, 640, 480, {{1, 30}}, std::nullopt}};

    // Removable and with a serial, this becomes an external USB camera. Its model ID joins the
    // product name with its vendor and product IDs in hex, and its unique ID is built from the
    // serial and the USB index.
    auto external = captureDeviceFromV4l2(usb);
    ASSERT_TRUE(external);
    EXPECT_EQ(external->localizedName, "HD Pro Webcam C920");
    EXPECT_EQ(external->manufacturer, "Logitech");
    EXPECT_EQ(external->modelID, "HD Pro Webcam C920 VendorID_0x046d ProductID_0x082d");
    EXPECT_EQ(external->uniqueID, "v4l2:046d_HD_Pro_Webcam_C920_ABCD1234:0");
    EXPECT_EQ(external->transportType, Transport::kUSB);
    EXPECT_EQ(external->deviceType, CaptureDevice::DeviceType::ExternalCamera);
    EXPECT_EQ(external->kindLabel(), "Внешняя камера (USB)");
    EXPECT_EQ(external->address, "/dev/video0");
    EXPECT_EQ(external->formats.size(), 1u);
    EXPECT_TRUE(isOfferedCamera(*external));

    V4l2DeviceInfo builtIn = usb;
    builtIn.removable = "fixed";
    builtIn.serial.clear();
    auto internal = captureDeviceFromV4l2(builtIn);
    // Fixed and without a serial, the camera is treated as built in, and its unique ID falls back
    // to the bus info.
    EXPECT_EQ(internal->deviceType, CaptureDevice::DeviceType::BuiltInWideAngleCamera);
    EXPECT_EQ(internal->uniqueID, "v4l2:usb-0000:00:14.0-1:0");

    V4l2DeviceInfo loopback;
    loopback.node = "/dev/video7";
    loopback.driver = "v4l2 loopback";
    loopback.card = "Dummy video device (0x0000)";
    loopback.busInfo = "platform:v4l2loopback-000";
    loopback.canCapture = true;
    auto virtualCam = captureDeviceFromV4l2(loopback);
    ASSERT_TRUE(virtualCam);
    // The loopback driver marks a virtual camera, which is not offered.
    EXPECT_EQ(virtualCam->transportType, Transport::kVirtual);
    EXPECT_FALSE(isOfferedCamera(*virtualCam));

    V4l2DeviceInfo metadata = usb;
    metadata.canCapture = false;  // a UVC metadata node beside the camera node
    // A node that cannot capture yields no device at all.
    EXPECT_FALSE(captureDeviceFromV4l2(metadata));
}

TEST(V4l2Enumeration, StepwiseSizes) {
    // Widths run from 16 to 1920 in steps of 16 and heights from 16 to 1080 in steps of 8. The
    // largest size comes first, and a size past the bounds never appears.
    auto sizes = stepwiseFrameSizes(16, 1920, 16, 16, 1080, 8);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes[0], std::make_pair(1920, 1080));
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::make_pair(1280, 720)), sizes.end());
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::make_pair(640, 480)), sizes.end());
    EXPECT_EQ(std::find(sizes.begin(), sizes.end(), std::make_pair(3840, 2160)), sizes.end());
    // 1000 px steps from 640 reach neither 1280 nor 1920.
    auto coarse = stepwiseFrameSizes(640, 2640, 1000, 480, 1480, 1000);
    // Widths can only be 640, 1640 or 2640 and heights 480 or 1480. The expected list holds just
    // the two ends, largest first.
    EXPECT_EQ(coarse, (std::vector<std::pair<int, int>>{{2640, 1480}, {640, 480}}));
}

// The real device path needs a camera: a V4L2 capture node. Machines without one skip.
TEST(V4l2Device, CapturesFromARealCamera) {
    bool anyNode = false;
    std::error_code ec;
    // The error_code overload keeps a missing /dev from throwing; the loop then simply sees
    // nothing.
    for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
        // rfind at position 0 tests whether a name starts with "video".
        if (e.path().filename().string().rfind("video", 0) == 0) anyNode = true;
    }
    if (!anyNode) GTEST_SKIP() << "no V4L2 device (/dev/video*) on this machine";
    auto backend = makeV4l2CameraBackend();
    auto cameras = CameraMicSource::cameras(*backend);
    if (cameras.empty()) GTEST_SKIP() << "V4L2 nodes exist but none is a camera this studio offers";
    auto camera = cameras.front();
    auto modes = CameraMicSource::formats(camera);
    ASSERT_FALSE(modes.empty()) << camera->localizedName << " offers no mode";
    std::string error;
    auto stream = backend->open(camera, &error);
    ASSERT_TRUE(stream) << error;
    // The offered modes run from largest to smallest, so the last one is the smallest.
    const CaptureFormat& smallest = modes.back();
    // Asks for the shortest frame duration, which is the mode's highest rate.
    ASSERT_TRUE(stream->configure(smallest.format, smallest.frameDuration(smallest.maxFPS), &error)) << error;
    std::mutex mutex;
    std::vector<VideoSampleRef> frames;
    std::string failure;
    ASSERT_TRUE(stream->start(
        [&](VideoSampleRef s) {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(s));
        },
        [&](const std::string& text) {
            std::lock_guard lock(mutex);
            failure = text;
        },
        &error))
        << error;
    // Polls every 20 ms, for up to 10 seconds, until five frames arrive or the stream reports a
    // failure.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::lock_guard lock(mutex);
        if (frames.size() >= 5 || !failure.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stream->stop();
    EXPECT_TRUE(failure.empty()) << failure;
    ASSERT_GE(frames.size(), 5u);
    MediaTime now = HostClock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]->width(), smallest.width);
        EXPECT_EQ(frames[i]->height(), smallest.height);
        EXPECT_EQ(frames[i]->pixelBuffer()->format(), PixelFormat::BGRA);
        // Presentation times must fall within the last 30 seconds of the host clock and rise from
        // frame to frame.
        EXPECT_LT(frames[i]->presentationTime(), now);  // on the monotonic clock
        EXPECT_GT(frames[i]->presentationTime(), now - MediaTime(30, 1));
        if (i) {
            EXPECT_GT(frames[i]->presentationTime(), frames[i - 1]->presentationTime());
        }
    }
}

namespace {

// Frames handed to a CameraFrameWorker, as its handler saw them.
struct Delivered {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int64_t> times;  // presentation times, in host ticks
    std::vector<std::thread::id> threads;
    std::vector<PixelFormat> formats;
    // While false, the hold-up handler blocks after counting its entry, until the test sets it and
    // notifies.
    bool gateOpen = true;
    // Entries are counted before the gate wait, so the test can tell when a frame is inside the
    // handler.
    int entered = 0;
};

// Gives a presentation time of `ticks` on the host clock's timescale; the handlers read that tick
// count back as presentationTime().value.
SampleTiming timingAt(int64_t ticks) {
    return {MediaTime(1, 30), MediaTime(ticks, HostClock::kTimescale), MediaTime::invalid()};
}

}  // namespace

// The capture thread only copies; the worker converts each frame in order on its own thread,
// with the frame's timing, and skips (and counts) the damaged ones.
TEST(CameraFrameWorker, ConvertsEveryFrameInOrderOnItsOwnThread) {
    Delivered seen;
    CameraFrameWorker worker([&](VideoSampleRef sample) {
        std::lock_guard lock(seen.mutex);
        seen.times.push_back(sample->presentationTime().value);
        seen.threads.push_back(std::this_thread::get_id());
        seen.formats.push_back(sample->pixelBuffer()->format());
        seen.changed.notify_all();
    });
    const auto jpeg = ffmpegJpeg(AV_PIX_FMT_YUVJ420P);
    const auto nv12 = ffmpegFrame(AV_PIX_FMT_NV12);
    std::vector<uint8_t> garbage(500, 0x5a);
    const CameraFrameWorker::Layout mjpegLayout{V4L2_PIX_FMT_MJPEG, kW, kH, 0};
    for (int i = 0; i < 3; ++i) {
        // One at a time, so that none is dropped for being behind.
        worker.submit(mjpegLayout, jpeg.data(), jpeg.size(), timingAt(100 + 4 * i));
        // A byte run that is not a JPEG is counted as damaged and never handed to the handler, so
        // each round delivers two frames, not three.
        worker.submit(mjpegLayout, garbage.data(), garbage.size(), timingAt(101 + 4 * i));
        worker.submit({V4L2_PIX_FMT_NV12, kW, kH, 0}, nv12.data(), nv12.size(), timingAt(102 + 4 * i));
        // Waits for this round's two frames, so each round starts with nothing waiting.
        std::unique_lock lock(seen.mutex);
        ASSERT_TRUE(
            seen.changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.times.size() == 2u * (i + 1); }));
    }
    worker.stop();
    // The damaged frames' times, 101, 105 and 109, are missing; the rest keep their order.
    EXPECT_EQ(seen.times, (std::vector<int64_t>{100, 102, 104, 106, 108, 110}));
    for (auto id : seen.threads) EXPECT_NE(id, std::this_thread::get_id());
    for (auto format : seen.formats) EXPECT_EQ(format, PixelFormat::BGRA);
    EXPECT_EQ(worker.damaged(), 3);
    EXPECT_EQ(worker.dropped(), 0);
}

// While the handler is held up, at most kMaxWaiting frames wait: a newer frame drops the
// oldest waiting one, counted. stop() drops what waits, and no handler runs after it.
TEST(CameraFrameWorker, BehindItKeepsTheNewestFramesAndStopEndsDelivery) {
    Delivered seen;
    // The gate starts closed, so the first frame holds the handler.
    seen.gateOpen = false;
    CameraFrameWorker worker([&](VideoSampleRef sample) {
        std::unique_lock lock(seen.mutex);
        ++seen.entered;
        seen.changed.notify_all();
        seen.changed.wait(lock, [&] { return seen.gateOpen; });
        seen.times.push_back(sample->presentationTime().value);
    });
    const auto nv12 = ffmpegFrame(AV_PIX_FMT_NV12);
    const CameraFrameWorker::Layout layout{V4L2_PIX_FMT_NV12, kW, kH, 0};
    worker.submit(layout, nv12.data(), nv12.size(), timingAt(0));
    {
        std::unique_lock lock(seen.mutex);
        // Frame 0 is now in the handler, so everything after it must wait.
        ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.entered == 1; }));
    }
    const int extra = 3;
    // kMaxWaiting + 3 frames arrive while frame 0 is held, so the three oldest, times 1 to 3, are
    // pushed out.
    for (int i = 1; i <= CameraFrameWorker::kMaxWaiting + extra; ++i)
        worker.submit(layout, nv12.data(), nv12.size(), timingAt(i));
    EXPECT_EQ(worker.dropped(), extra);
    {
        std::lock_guard lock(seen.mutex);
        seen.gateOpen = true;
    }
    seen.changed.notify_all();
    {
        std::unique_lock lock(seen.mutex);
        ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return seen.times.size() == size_t(CameraFrameWorker::kMaxWaiting) + 1;
        }));
    }
    // The expected order is frame 0, then the newest kMaxWaiting frames, times 4 through
    // kMaxWaiting + 3.
    std::vector<int64_t> expected{0};
    for (int i = extra + 1; i <= CameraFrameWorker::kMaxWaiting + extra; ++i) expected.push_back(i);
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.times, expected);
        // Closes the gate again and resets the count for the stop() check.
        seen.gateOpen = false;
        seen.entered = 0;
    }

    // Stopped while a frame is in the handler and others wait: stop() returns once that one is
    // done, and the waiting ones never arrive.
    worker.submit(layout, nv12.data(), nv12.size(), timingAt(100));
    {
        std::unique_lock lock(seen.mutex);
        ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.entered == 1; }));
    }
    for (int i = 1; i <= 2; ++i) worker.submit(layout, nv12.data(), nv12.size(), timingAt(100 + i));
    EXPECT_EQ(worker.waiting(), 2);
    // The gate must stay shut until stop() has emptied the waiting list. If it opened earlier,
    // frame 101 could reach the handler before stop() removed it.
    std::thread opener([&] {
        // Once stop() has dropped the waiting frames, the frame in the handler may finish.
        while (worker.waiting() > 0) std::this_thread::yield();
        std::lock_guard lock(seen.mutex);
        seen.gateOpen = true;
        seen.changed.notify_all();
    });
    // Blocks until frame 100 leaves the handler, which needs the opener to open the gate.
    worker.stop();
    opener.join();
    std::lock_guard lock(seen.mutex);
    // Only frame 100 was handled, and nothing entered the handler after it.
    EXPECT_EQ(seen.times.back(), 100);
    EXPECT_EQ(seen.entered, 1);
}
