/*
 * Tests which capture devices are offered as cameras, how a device's formats merge into sorted
 * capture modes, which frame rates and frame durations a mode gives, its labels, and how
 * microphone levels are measured. The helpers build bare device formats, 1920x1080 modes and USB
 * devices, so each table row sets only what its case needs. Each table-driven test traces the case
 * name or input, so a failing row can be told apart.
 */
#include "pipeline/capture/CameraMicSource.h"
#include "pipeline/capture/CaptureFormat.h"

#include <gtest/gtest.h>

#include <clocale>

using namespace qev;

namespace {

// A device format: `subtype` '420v' or another code, rates as (min, max) ranges whose
// minimum duration is 1/max unless given.
DeviceFormatRef fmt(int w, int h, std::vector<std::pair<double, double>> ranges, uint32_t subtype = kSubtype420v,
                    std::vector<MediaTime> durations = {}) {
    auto f = std::make_shared<DeviceFormat>();
    f->width = w;
    f->height = h;
    f->mediaSubtype = subtype;
    for (size_t i = 0; i < ranges.size(); ++i) {
        // A range's minimum duration is the one given at the same index, or else 1/max at
        // timescale 600000. For example, a max of 30 gives 20000/600000.
        MediaTime d = i < durations.size() ? durations[i] : MediaTime::fromSeconds(1.0 / ranges[i].second, 600000);
        f->frameRateRanges.push_back({ranges[i].first, ranges[i].second, d});
    }
    return f;
}

// The second subtype used in the tables, the one that loses ties to 420v.
const uint32_t kFullRange = fourCharCode("420f");

// Size is fixed at 1920x1080. The format may be null, which the frame-duration cases use for a
// mode with no device format.
CaptureFormat mode(double minFPS, double maxFPS, DeviceFormatRef format = nullptr) {
    return CaptureFormat{1920, 1080, minFPS, maxFPS, std::move(format)};
}

CaptureDeviceRef device(std::string name, std::string model = "", std::string maker = "",
                        uint32_t transport = Transport::kUSB) {
    auto d = std::make_shared<CaptureDevice>();
    d->localizedName = std::move(name);
    d->modelID = std::move(model);
    d->manufacturer = std::move(maker);
    d->transportType = transport;
    // The unique ID is copied from the name, so each row's device has its own ID.
    d->uniqueID = d->localizedName;
    return d;
}

}  // namespace

TEST(CameraList, VirtualCamerasAreLeftOut) {
    struct Case {
        CaptureDeviceRef device;
        bool offered;
    } cases[] = {
        {device("OBS Virtual Camera"), false},
        {device("Camera", "Model", "Zoom Video Communications"), false},
        {device("HD Camera", "", "", Transport::kVirtual), false},
        {device("HD Webcam", "UVC VendorID_0x046d ProductID_0x0825", "Logitech"), true},
        {device("Probscam"), false},         // "obs" anywhere in the words
        {device("Cam", "ZOOMER-2"), false},  // case does not matter
        {device("Snap Camera"), false},
        {device("snap  camera"), true},  // the phrase, not the two words
        {device("Camo"), false},
        {device("mmhmm"), false},
        {device("ManyCam"), false},
        {device("Ecamm Live"), false},
        {device("XSplit VCam"), false},
        {device("Integrated Camera", "Chicony", "Chicony Electronics", Transport::kBuiltIn), true},
        {device("ВИРТУАЛЬНАЯ камера", "virtual"), false},
    };
    std::vector<CaptureDeviceRef> all;
    std::vector<CaptureDeviceRef> expected;
    // The expected list is built in table order, so the final comparison also checks that the
    // offered devices keep their discovery order.
    for (const auto& c : cases) {
        EXPECT_EQ(isOfferedCamera(*c.device), c.offered) << c.device->localizedName;
        all.push_back(c.device);
        if (c.offered) expected.push_back(c.device);
    }
    EXPECT_EQ(offeredCameras(all), expected);  // discovery order kept
}

TEST(CameraModes, FilterMergeAndSort) {
    auto a420 = fmt(1920, 1080, {{1, 30}});
    auto aFull = fmt(1920, 1080, {{1, 30}}, kFullRange);
    auto fast = fmt(1920, 1080, {{1, 60}}, kFullRange);
    auto slightlyFaster = fmt(1920, 1080, {{1, 30.2}}, kFullRange);
    auto slower420 = fmt(1920, 1080, {{1, 29.6}});
    // A copy of a 720p video format with its media type set to audio, so only the media type
    // excludes it.
    auto audio = std::make_shared<DeviceFormat>(*fmt(1280, 720, {{1, 30}}));
    audio->mediaType = DeviceFormat::MediaType::Audio;

    struct Case {
        const char* name;
        std::vector<DeviceFormatRef> input;
        std::vector<std::string> ids;
        DeviceFormatRef firstFormat;
        double firstMin, firstMax;
    } cases[] = {
        {"420v first wins the tie", {a420, aFull}, {"1920x1080"}, a420, 1, 30},
        {"420v second wins the tie", {aFull, a420}, {"1920x1080"}, a420, 1, 30},
        {"faster replaces and raises", {a420, aFull, fast}, {"1920x1080"}, fast, 1, 60},
        {"not more than half a frame faster", {a420, slightlyFaster}, {"1920x1080"}, a420, 1, 30},
        {"420v within half a frame takes the place", {aFull, slower420}, {"1920x1080"}, slower420, 1, 30},
        {"too narrow, portrait, square and non-video left out",
         {fmt(639, 480, {{1, 30}}), fmt(1080, 1920, {{1, 30}}), fmt(720, 720, {{1, 30}}), audio,
          fmt(640, 480, {{1, 30}})},
         {"640x480"},
         nullptr,
         1,
         30},
        {"no rates, no mode", {fmt(1280, 720, {})}, {}, nullptr, 0, 0},
        {"largest first, equal areas keep device order",
         {fmt(640, 480, {{1, 30}}), fmt(1440, 1080, {{1, 30}}), fmt(1920, 810, {{1, 30}}), fmt(3840, 2160, {{1, 30}})},
         {"3840x2160", "1440x1080", "1920x810", "640x480"},
         nullptr,
         1,
         30},
        {"min and max over all ranges", {fmt(1280, 720, {{5, 15}, {2, 30}, {10, 24}})}, {"1280x720"}, nullptr, 2, 30},
    };
    // Formats of one size merge into one mode. A non-420v format replaces the current one only
    // when it is more than half a frame faster: 30.2 against 30 differs by 0.2, so the 420v format
    // stays. A 420v format within half a frame (29.6 against 30) takes the place of the other
    // subtype, yet the merged rates stay 1 to 30.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = captureFormats(c.input);
        std::vector<std::string> ids;
        for (const auto& m : list) ids.push_back(m.id());
        EXPECT_EQ(ids, c.ids);
        // When no modes come back, there is no first mode to check the rates of.
        if (list.empty()) continue;
        // A null expected format means the case does not check which device format was kept.
        if (c.firstFormat) {
            EXPECT_EQ(list[0].format, c.firstFormat);
        }
        EXPECT_DOUBLE_EQ(list[0].minFPS, c.firstMin);
        EXPECT_DOUBLE_EQ(list[0].maxFPS, c.firstMax);
    }
}

TEST(CameraModes, EqualityAndHashUseTheIdOnly) {
    CaptureFormat a{1920, 1080, 1, 30, fmt(1920, 1080, {{1, 30}})};
    CaptureFormat b{1920, 1080, 5, 60, nullptr};
    CaptureFormat c{1280, 720, 1, 30, a.format};
    EXPECT_EQ(a.id(), "1920x1080");
    // a and b differ in rates and format but share the id "1920x1080", so they are equal and hash
    // alike.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(std::hash<CaptureFormat>()(a), std::hash<CaptureFormat>()(b));
}

TEST(CameraModes, SupportedFrameRates) {
    struct Case {
        double min, max;
        std::vector<double> rates;
    } cases[] = {
        {1, 30, {24, 30}},      {30.4, 60, {30, 60}}, {1, 23.4, {}},     {1, 23.5, {24}},
        {24.5, 29.5, {24, 30}}, {1, 15, {}},          {60.5, 120, {60}}, {1, 60, {24, 30, 60}},
    };
    // As the cases show, 24, 30 or 60 is listed when it lies within half a frame of the range. The
    // range 30.4..60 includes 30 because 30 ≥ 29.9. The range 1..23.4 excludes 24 because 24 >
    // 23.9, while 1..23.5 includes it. The range 1..15 lists none.
    for (const auto& c : cases) EXPECT_EQ(mode(c.min, c.max).supportedFPS(), c.rates) << c.min << "..." << c.max;
}

TEST(CameraModes, FrameDuration) {
    // 1001/30000 s, the exact NTSC frame duration that a rounded rate would lose.
    const MediaTime ntsc(1001, 30000);
    auto twoRanges = fmt(1920, 1080, {{1, 30}, {30, 60}}, kSubtype420v, {MediaTime(1, 30), MediaTime(1, 60)});
    auto ntscFormat = fmt(1920, 1080, {{1, 29.97}}, kSubtype420v, {ntsc});
    auto noRanges = fmt(1920, 1080, {});
    struct Case {
        const char* name;
        CaptureFormat mode;
        double fps;
        MediaTime expected;
    } cases[] = {
        {"fastest asked: the fast range's own duration", mode(1, 60, twoRanges), 100, MediaTime(1, 60)},
        {"clamped up to the minimum", mode(1, 30, fmt(1920, 1080, {{1, 30}})), 0, MediaTime(1, 1)},
        {"below the top: 1/n", mode(1, 30, fmt(1920, 1080, {{1, 30}})), 25, MediaTime(1, 25)},
        {"halves away from zero", mode(1, 60, twoRanges), 24.5, MediaTime(1, 25)},
        {"29.97 kept exactly", mode(1, 29.97, ntscFormat), 30, ntsc},
        {"within half a frame of the top", mode(1, 30, fmt(1920, 1080, {{1, 30}}, kSubtype420v, {MediaTime(1, 30)})),
         29.6, MediaTime(1, 30)},
        {"no range qualifies", mode(1, 30, noRanges), 30, MediaTime(1, 30)},
        {"no format at all", mode(1, 30), 30, MediaTime(1, 30)},
        {"a device reporting zero rates never gives a zero timescale", mode(0, 0), 0, MediaTime(1, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The asked rate is held to the mode's bounds: 0 becomes 1 fps (1/1) and 100 becomes 60,
        // which takes the fast range's own duration. Below the top, the result is 1/n with n
        // rounded half away from zero, so 24.5 gives 1/25. With zero bounds the result is still
        // 1/1 rather than 1/0.
        MediaTime d = c.mode.frameDuration(c.fps);
        // identical requires the same value and timescale, so an equal time such as 2/60 would not
        // pass for 1/30.
        EXPECT_TRUE(d.identical(c.expected)) << d.description() << " vs " << c.expected.description();
    }
}

TEST(CameraModes, Labels) {
    // A Russian locale must not turn the decimal point into a comma.
    std::setlocale(LC_ALL, "ru_RU.UTF-8");
    struct Case {
        int w, h;
        const char* aspect;
        const char* tier;
    } cases[] = {
        {1920, 1080, "16:9", "1080p"},   {1440, 1080, "4:3", "1080p"}, {2560, 1080, "2.37:1", "1080p"},
        {3840, 2160, "16:9", "4K"},      {1280, 720, "16:9", "720p"},  {2560, 1440, "16:9", "1440p"},
        {640, 480, "4:3", "480p"},       {1080, 1080, "1:1", "1080p"}, {1280, 719, "16:9", "719p"},
        {1920, 1200, "1.60:1", "1080p"}, {4096, 2160, "1.90:1", "4K"},
    };
    for (const auto& c : cases) {
        // Only width and height feed the labels. 2560x1080 gives "2.37:1", 1280x719 gives "719p",
        // and 4096x2160 gives "4K".
        CaptureFormat m{c.w, c.h, 1, 30, nullptr};
        EXPECT_EQ(m.aspectLabel(), c.aspect) << m.id();
        EXPECT_EQ(m.tierLabel(), c.tier) << m.id();
    }
    // The C locale is restored so later tests in the same process format numbers as usual.
    std::setlocale(LC_ALL, "C");
}

TEST(DeviceLabels, KindAndAudioFormat) {
    struct Kind {
        CaptureDevice::DeviceType type;
        const char* label;
    } kinds[] = {
        {CaptureDevice::DeviceType::ContinuityCamera, "iPhone · Continuity Camera"},
        {CaptureDevice::DeviceType::BuiltInWideAngleCamera, "Встроенная камера"},
        {CaptureDevice::DeviceType::ExternalCamera, "Внешняя камера (USB)"},
        {CaptureDevice::DeviceType::Microphone, "Микрофон"},
        {CaptureDevice::DeviceType::Other, "V4L2 loopback"},
    };
    for (const auto& k : kinds) {
        CaptureDevice d;
        d.deviceType = k.type;
        // Every kind sets this name, but the expected labels show it only for the Other kind.
        d.deviceTypeName = "V4L2 loopback";
        EXPECT_EQ(d.kindLabel(), k.label);
    }
    struct Audio {
        double rate;
        int channels;
        const char* label;
    } audio[] = {
        {48000, 1, "48 кГц · моно"},   {44100, 2, "44.1 кГц · 2 кан."}, {96000, 6, "96 кГц · 6 кан."},
        {22050, 1, "22.1 кГц · моно"}, {8000, 2, "8 кГц · 2 кан."},
    };
    for (const auto& a : audio) {
        CaptureDevice d;
        // A default device has no active audio format, so it has no label.
        EXPECT_FALSE(d.audioFormatLabel());
        d.activeAudioFormat = AudioStreamDescription{a.rate, a.channels};
        // Rates below 1 kHz precision round to one decimal: 22050 shows as "22.1", while 48000 and
        // 8000 show no decimal.
        EXPECT_EQ(d.audioFormatLabel(), std::optional<std::string>(a.label));
    }
}

TEST(MicrophoneLevel, FromTheLoudestChannel) {
    struct Case {
        std::vector<float> db;
        float level;
    } cases[] = {
        {{-20, -35}, 0.6f}, {{-60}, 0}, {{3}, 1}, {{}, 0}, {{-50}, 0}, {{0}, 1}, {{-25, -160}, 0.5f}, {{-160}, 0},
    };
    // Only the loudest channel counts, mapped linearly from -50 dB (0) to 0 dB (1) and clamped.
    // For example, {-20, -35} takes -20, and (−20 + 50) / 50 = 0.6. An empty list gives 0.
    for (const auto& c : cases) EXPECT_NEAR(CameraMicSource::level(c.db), c.level, 1e-6);
}

TEST(MicrophoneLevel, AveragePowerPerChannel) {
    // Left: full-scale square wave (0 dBFS); right: a 0.1 square wave (-20 dBFS).
    std::vector<float> pcm;
    // The samples are interleaved as left then right for 480 frames, and the sign flips every 24
    // frames. Each square wave therefore has constant power: amplitude 1 gives 0 dBFS and
    // amplitude 0.1 gives 20·log10(0.1) = -20 dBFS.
    for (int i = 0; i < 480; ++i) {
        float s = (i / 24) % 2 ? 1.0f : -1.0f;
        pcm.push_back(s);
        pcm.push_back(0.1f * s);
    }
    // Each Float32 sample is copied as its 4 raw bytes, in host byte order.
    std::vector<uint8_t> bytes(pcm.size() * 4);
    std::memcpy(bytes.data(), pcm.data(), bytes.size());
    auto sample = AudioSample::make(AudioFormat{48000, 2, SampleFormat::Float32}, bytes, MediaTime(0, 48000));
    ASSERT_TRUE(sample);
    auto db = CameraMicSource::averagePowerLevels(*sample);
    ASSERT_EQ(db.size(), 2u);
    EXPECT_NEAR(db[0], 0, 1e-3);
    EXPECT_NEAR(db[1], -20, 1e-3);
    // 200 zero bytes of 16-bit mono make 100 silent frames. Their power is reported at the -160 dB
    // floor rather than minus infinity.
    auto silence =
        AudioSample::make(AudioFormat{48000, 1, SampleFormat::Int16}, std::vector<uint8_t>(200), MediaTime(0, 1));
    EXPECT_EQ(CameraMicSource::averagePowerLevels(*silence), std::vector<float>{-160});
}
