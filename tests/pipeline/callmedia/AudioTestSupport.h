#pragma once

// Helpers for the audio tests: tones, their measurement, the diagnostic log and the test
// PulseAudio server (tools/test-services: default sink "qev_null", default source "qev_mic").

#include "pipeline/audio/PulseAudio.h"
#include "settings/NetLog.h"
#include "support/NetLogLines.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace qev::test {

// A tone as 16-bit little-endian PCM.
inline std::vector<uint8_t> tonePcm16(double frequency, double amplitude, int rate, size_t frames, size_t offset = 0) {
    std::vector<uint8_t> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const auto v =
            int16_t(std::lround(amplitude * 32767 * std::sin(2 * M_PI * frequency * double(i + offset) / rate)));
        out[2 * i] = uint8_t(uint16_t(v));
        out[2 * i + 1] = uint8_t(uint16_t(v) >> 8);
    }
    return out;
}

inline std::vector<float> pcm16ToFloat(const std::vector<uint8_t>& pcm) {
    std::vector<float> out(pcm.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = float(int16_t(uint16_t(pcm[2 * i] | pcm[2 * i + 1] << 8))) / 32768.0f;
    return out;
}

// The strength of one frequency in a signal (Goertzel), as an amplitude.
inline double toneAmplitude(const std::vector<float>& s, double frequency, double rate) {
    if (s.empty()) return 0;
    const double w = 2 * M_PI * frequency / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : s) {
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / double(s.size());
}

inline double peak(const std::vector<float>& s) {
    double p = 0;
    for (float v : s) p = std::max(p, double(std::fabs(v)));
    return p;
}

// The loudest stretch of `length` samples (by energy, on a 10 ms grid): where a tone played
// whole, even if a busy machine let the output run dry for a moment elsewhere.
inline std::vector<float> loudestStretch(const std::vector<float>& s, size_t length, size_t step = 480) {
    if (s.size() <= length) return s;
    size_t best = 0;
    double bestEnergy = -1;
    for (size_t from = 0; from + length <= s.size(); from += step) {
        double energy = 0;
        for (size_t i = from; i < from + length; ++i) energy += double(s[i]) * s[i];
        if (energy > bestEnergy) bestEnergy = energy, best = from;
    }
    return {s.begin() + ptrdiff_t(best), s.begin() + ptrdiff_t(best + length)};
}

// Zero crossings upwards per second: the frequency of a clean tone.
inline double frequencyOf(const std::vector<float>& s, double rate) {
    int crossings = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) ++crossings;
    }
    return s.empty() ? 0 : crossings * rate / double(s.size());
}

// The diagnostic log of an isolated application-support folder.
class LogCapture {
public:
    std::vector<std::string> lines() { return folder_.texts(); }
    std::vector<std::string> linesStartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (auto& l : lines()) {
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        }
        return out;
    }

private:
    NetLogFolder folder_;
};

// Connects to the test PulseAudio server; skips without one (fails when the test services ran).
inline std::shared_ptr<PulseContext> connectTestPulse() {
    if (!serviceAddress("PULSE_SERVER")) return nullptr;
    std::string error;
    auto c = PulseContext::connect("qev-tests", &error);
    EXPECT_TRUE(c) << error;
    return c;
}

#define QEV_REQUIRE_PULSE()                                                                            \
    do {                                                                                               \
        if (!::qev::test::serviceAddress("PULSE_SERVER")) {                                            \
            if (::qev::test::serviceAddress("QEV_TEST_SERVICES")) FAIL() << "PULSE_SERVER is not set"; \
            GTEST_SKIP() << "no PulseAudio test server (run through tools/test)";                      \
        }                                                                                              \
    } while (0)

// A test against the test PulseAudio server, with the diagnostic log captured.
class PulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        QEV_REQUIRE_PULSE();
        context = connectTestPulse();
        ASSERT_TRUE(context);
    }
    std::shared_ptr<PulseContext> context;
    LogCapture log;
};

// Records a source (a sink's monitor) as mono float at 48 kHz while the test runs.
class Recorder {
public:
    Recorder(std::shared_ptr<PulseContext> context, const std::string& source)
        : stream_(std::move(context), source, AudioFormat{48000, 1, SampleFormat::Float32}) {
        stream_.setDataHandler([this](AudioSampleRef s) {
            std::lock_guard lock(mutex_);
            auto* f = reinterpret_cast<const float*>(s->data());
            samples_.insert(samples_.end(), f, f + s->frameCount());
        });
        std::string error;
        started_ = stream_.start(&error);
        EXPECT_TRUE(started_) << error;
    }
    // The handler fills members that go before the stream does: stop it first, so that no
    // chunk arrives while they are being destroyed.
    ~Recorder() { stream_.stop(); }
    std::vector<float> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(samples_, {});
    }
    size_t size() {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    // Waits until samples arrive (the null sink renders in long blocks until a low-latency
    // client such as this one has been seen), or, with `loud`, until one is above 0.05.
    bool waitForSound(bool loud, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return waitUntil(
            [&] {
                std::lock_guard lock(mutex_);
                if (!loud) return !samples_.empty();
                for (float v : samples_) {
                    if (std::fabs(v) > 0.05f) return true;
                }
                return false;
            },
            timeout);
    }

private:
    PulseRecordStream stream_;
    std::mutex mutex_;
    std::vector<float> samples_;
    bool started_ = false;
};

// A second null sink on the test server for the life of the object.
class ExtraSink {
public:
    explicit ExtraSink(std::string name, std::string description) : name_(std::move(name)) {
        const std::string cmd = "pactl load-module module-null-sink sink_name=" + name_ +
                                " sink_properties=device.description=" + description + " rate=48000 channels=2";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return;
        char buf[64] = {};
        if (fgets(buf, sizeof buf, p)) module_ = std::atoi(buf);
        pclose(p);
    }
    ~ExtraSink() {
        if (module_ >= 0) {
            const std::string cmd = "pactl unload-module " + std::to_string(module_);
            [[maybe_unused]] int r = std::system(cmd.c_str());
        }
    }
    bool ok() const { return module_ >= 0; }
    const std::string& name() const { return name_; }
    std::string monitor() const { return name_ + ".monitor"; }

private:
    std::string name_;
    int module_ = -1;
};

}  // namespace qev::test
