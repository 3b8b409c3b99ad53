/*
 * Tests a packer that turns capture buffers of several formats into 24 kHz mono 16-bit packets. It
 * covers the gain rules for auto gain and manual input volume, conversion across rates and
 * layouts, logging of format changes, error reporting and the refusal of rates outside 8 to 192
 * kHz. toneBuffer builds a sine in any capture format, so the packed output can be measured with
 * the shared tone helpers. Most cases use a fresh packer. The logging and rate tests reuse one
 * packer on purpose, because lastError and the logged format carry over from call to call.
 */
#include "AudioTestSupport.h"
#include "pipeline/callmedia/CallAudioPacker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

using namespace qev;

namespace {

// A tone in any of the capture formats.
AudioSampleRef toneBuffer(const AudioFormat& f, size_t frames, size_t offset, double frequency = 1000,
                          double amplitude = 0.25) {
    // The byte count is frames times bytesPerFrame, so both the interleaved and the planar layouts
    // fit in the same buffer.
    std::vector<uint8_t> bytes(frames * size_t(f.bytesPerFrame()));
    const size_t bps = size_t(bytesPerSample(f.sampleFormat));
    for (size_t i = 0; i < frames; ++i) {
        // Adding `offset` to the index continues the phase from the previous buffer, so
        // consecutive buffers join into one unbroken tone.
        const double v = amplitude * std::sin(2 * M_PI * frequency * double(i + offset) / f.sampleRate);
        for (int c = 0; c < f.channels; ++c) {
            // Interleaved buffers store each frame's channels side by side; planar buffers store
            // one block of `frames` samples per channel. Example for 2 ch Float32 with i=3, c=1:
            // interleaved gives (3*2+1)*4 = 28, planar with 960 frames gives (960+3)*4 = 3852.
            const size_t at =
                f.interleaved ? (i * size_t(f.channels) + size_t(c)) * bps : (size_t(c) * frames + i) * bps;
            switch (f.sampleFormat) {
            case SampleFormat::Float32: {
                const float x = float(v);
                std::memcpy(&bytes[at], &x, 4);
                break;
            }
            case SampleFormat::Int16: {
                // With the default amplitude of 0.25, the scaled value stays well inside the int16
                // range, and the same holds for int32 below.
                const auto x = int16_t(std::lround(v * 32767));
                std::memcpy(&bytes[at], &x, 2);
                break;
            }
            case SampleFormat::Int32: {
                const auto x = int32_t(std::lround(v * 2147483647.0));
                std::memcpy(&bytes[at], &x, 4);
                break;
            }
            }
        }
    }
    // The timestamp counts `offset` frames on a timescale equal to the sample rate.
    return AudioSample::make(f, std::move(bytes), MediaTime(int64_t(offset), int32_t(f.sampleRate)));
}

}  // namespace

TEST(CallAudioPacker, GainFollowsTheRules) {
    struct Case {
        const char* what;
        bool autoGain;
        float agcBefore;
        double inputVolume;
        std::vector<int16_t> in, out;
        float agcAfter;
    } cases[] = {
        // 19660.2 / 9830 is 2.00002: the gain rises by 4 % of the way.
        {"auto rises slowly", true, 1.0f, 0.5, {9830, -9830, 100}, {10223, -10223, 104}, 1.0400008f},
        // A peak of 30000 wants less than 1, so 1: a gain of 2 falls a quarter of the way.
        {"auto falls quickly", true, 2.0f, 0.5, {30000, 100, -100}, {32767, 175, -175}, 1.75f},
        {"auto holds in silence", true, 1.5f, 0.5, {0, 0, 0}, {0, 0, 0}, 1.5f},
        {"auto holds at peak 1", true, 1.5f, 0.5, {1, -1, 0}, {1, -1, 0}, 1.5f},
        {"auto limited to 8", true, 7.9f, 0.5, {100, -2}, {790, -15}, 7.904f},
        {"manual 0.5 passes", false, 1.0f, 0.5, {123, -32768, 32767}, {123, -32768, 32767}, 1.0f},
        {"manual 1.0 doubles and clips", false, 1.0f, 1.0, {3, -3, 20000, -20000}, {6, -6, 32767, -32768}, 1.0f},
        {"manual 0 silences", false, 1.0f, 0.0, {3, -3, 20000}, {0, 0, 0}, 1.0f},
        {"gain 1.005 leaves samples alone", false, 1.0f, 0.5025, {1000, -1000}, {1000, -1000}, 1.0f},
        {"truncates toward zero", false, 1.0f, 0.75, {3, -3, 30000}, {4, -4, 32767}, 1.0f},
    };
    // setAgcGain preloads the automatic gain so each case starts from a known state. In the manual
    // cases the gain is twice inputVolume: 0.75 gives 1.5, and 3 * 1.5 = 4.5 becomes 4.
    for (const auto& c : cases) {
        CallAudioPacker packer;
        packer.autoGain = c.autoGain;
        packer.inputVolume = c.inputVolume;
        packer.setAgcGain(c.agcBefore);
        std::vector<int16_t> samples = c.in;
        packer.applyGain(samples.data(), samples.size());
        EXPECT_EQ(samples, c.out) << c.what;
        // The automatic gain is a float, so it is compared within 1e-4 rather than exactly.
        EXPECT_NEAR(packer.agcGain(), c.agcAfter, 1e-4) << c.what;
    }
}

// Example: 1024 frames at 48 kHz should give 512 samples at 24 kHz, so 20 buffers should give
// 10240 samples in total.
TEST(CallAudioPacker, ConvertsEveryCaptureFormatTo24kMono) {
    struct Case {
        AudioFormat format;
        size_t frames;
    } cases[] = {
        {{48000, 2, SampleFormat::Float32, true}, 1024}, {{48000, 2, SampleFormat::Float32, false}, 960},
        {{44100, 1, SampleFormat::Int16, true}, 441},    {{16000, 2, SampleFormat::Int32, true}, 320},
        {{24000, 1, SampleFormat::Int16, true}, 480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CallAudioPacker::describe(c.format));
        CallAudioPacker packer;
        packer.autoGain = false;  // manual 0.5: gain 1
        std::vector<uint8_t> all;
        const int buffers = 20;
        for (int b = 0; b < buffers; ++b) {
            auto packet = packer.pack(toneBuffer(c.format, c.frames, size_t(b) * c.frames));
            ASSERT_TRUE(packet) << packer.lastError().value_or("");
            EXPECT_EQ(packet->size() % 2, 0u);
            // A single packet may exceed its proportional share by up to 64 samples, since the
            // resampler can release held-back samples late.
            EXPECT_LE(packet->size() / 2, size_t(24000.0 / c.format.sampleRate * double(c.frames)) + 64);
            all.insert(all.end(), packet->begin(), packet->end());
        }
        const double expected = 24000.0 / c.format.sampleRate * double(c.frames) * buffers;
        EXPECT_NEAR(double(all.size() / 2), expected, 64);  // less only the resampler's delay
        auto s = test::pcm16ToFloat(all);
        // The first quarter is skipped, so the resampler's start-up ramp does not affect the
        // frequency or peak measurements.
        std::vector<float> steady(s.begin() + ptrdiff_t(s.size() / 4), s.end());
        EXPECT_NEAR(test::frequencyOf(steady, 24000), 1000, 15);
        EXPECT_NEAR(test::peak(steady), 0.25, 0.02);
    }
}

// The expected log lines print the sample format as a number (1 for Float32, 3 for Int16), while
// error messages print its name.
TEST(CallAudioPacker, LogsEachNewFormatOnceAndReportsFailures) {
    test::LogCapture log;
    CallAudioPacker packer;
    const AudioFormat stereo{48000, 2, SampleFormat::Float32, true};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(packer.pack(toneBuffer(stereo, 1024, size_t(i) * 1024)));
    const AudioFormat mono16{44100, 1, SampleFormat::Int16, true};
    ASSERT_TRUE(packer.pack(toneBuffer(mono16, 441, 0)));
    ASSERT_TRUE(packer.pack(toneBuffer(mono16, 441, 441)));
    EXPECT_FALSE(packer.lastError());

    // A null buffer fails with its own error, before any format is examined.
    EXPECT_FALSE(packer.pack(nullptr));
    EXPECT_EQ(packer.lastError(), "no format description");

    const AudioFormat absurd{1'000'000, 1, SampleFormat::Int16, true};
    EXPECT_FALSE(packer.pack(toneBuffer(absurd, 100, 0)));
    EXPECT_EQ(packer.lastError(), "no converter for 1000000.0 Hz, 1 ch, Int16, interleaved");
    // A success leaves the last error alone; the format change is logged again.
    ASSERT_TRUE(packer.pack(toneBuffer(stereo, 1024, 0)));
    EXPECT_EQ(packer.lastError(), "no converter for 1000000.0 Hz, 1 ch, Int16, interleaved");

    // The fourth line repeats the stereo format because the previous buffer had a different
    // format, the refused one.
    EXPECT_EQ(log.linesStartingWith("audio: mic format "),
              (std::vector<std::string>{
                  "audio: mic format 48000.0 Hz, 2 ch, 1, interleaved=true; converter=true",
                  "audio: mic format 44100.0 Hz, 1 ch, 3, interleaved=true; converter=true",
                  "audio: mic format 1000000.0 Hz, 1 ch, 3, interleaved=true; converter=false",
                  "audio: mic format 48000.0 Hz, 2 ch, 1, interleaved=true; converter=true",
              }));
}

// A microphone format may claim any rate: absurd ones are refused with an error that names the
// rate, and nothing in the packer's arithmetic overflows on the way.
TEST(CallAudioPacker, RefusesAbsurdSampleRates) {
    test::LogCapture log;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double rate;
        const char* error;
    };
    // The rate is a double, so infinite, fractional and far-out values can all be tried. Each
    // expected message shows how the rate is printed.
    const Case cases[] = {
        {1e300, "no converter for 1e+300 Hz, 1 ch, Int16, interleaved"},
        {inf, "no converter for inf Hz, 1 ch, Int16, interleaved"},
        {4294967296.0, "no converter for 4294967296.0 Hz, 1 ch, Int16, interleaved"},
        {768000.5, "no converter for 768000.5 Hz, 1 ch, Int16, interleaved"},
        {0.5, "no converter for 0.5 Hz, 1 ch, Int16, interleaved"},
        {1e-300, "no converter for 1e-300 Hz, 1 ch, Int16, interleaved"},
        // The call audio path carries 8 to 192 kHz: below, a buffer grows into a packet larger
        // than a frame may carry.
        {1, "no converter for 1.0 Hz, 1 ch, Int16, interleaved"},
        {7999.5, "no converter for 7999.5 Hz, 1 ch, Int16, interleaved"},
        {192000.5, "no converter for 192000.5 Hz, 1 ch, Int16, interleaved"},
        {384000, "no converter for 384000.0 Hz, 1 ch, Int16, interleaved"},
    };
    CallAudioPacker packer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const AudioFormat format{c.rate, 1, SampleFormat::Int16, true};
        // Made the way capture makes its buffers, with the duration worked out from the rate.
        auto buffer = AudioSample::make(format, std::vector<uint8_t>(2048, uint8_t(1)), MediaTime(0, 48000));
        ASSERT_TRUE(buffer);
        EXPECT_FALSE(packer.pack(buffer));
        EXPECT_EQ(packer.lastError(), std::optional<std::string>(c.error));
    }
    // A sane format afterwards works as before, and so do the ends of the range.
    ASSERT_TRUE(packer.pack(toneBuffer({48000, 1, SampleFormat::Int16, true}, 480, 0)));
    for (double rate : {8000.0, 192000.0}) {
        SCOPED_TRACE(rate);
        // Each buffer holds 10 ms (rate/100 frames), which is 240 samples at 24 kHz. The check
        // allows 64 samples of slack, counted in bytes.
        auto packet = packer.pack(toneBuffer({rate, 1, SampleFormat::Int16, true}, size_t(rate / 100), 0));
        ASSERT_TRUE(packet);
        EXPECT_LE(packet->size(), size_t(240 + 64) * 2);
    }
}

// Whole rates still print one decimal place, matching the log and error lines above.
TEST(CallAudioPacker, FormatsRatesAsTheLogWritesThem) {
    EXPECT_EQ(formatRate(48000), "48000.0");
    EXPECT_EQ(formatRate(44100), "44100.0");
    EXPECT_EQ(formatRate(22050.5), "22050.5");
}
