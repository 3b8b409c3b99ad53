/*
 * Plays a test tone through a PulseAudio playback stream in pull mode, keeping one connection for
 * reuse across tests. Each play() first stops any running tone, then a Qt single-shot timer ends
 * it after kDurationMs. A generation counter and a shared pointer to this object, cleared in the
 * destructor, let that timer tell whether its tone is still the current one and whether its tester
 * still exists.
 */
#include "SpeakerTester.h"

#include "AudioDevices.h"
#include "PulseAudio.h"
#include "settings/NetLog.h"

#include <QTimer>

#include <cmath>

namespace qev {

SpeakerTester::SpeakerTester() : self_(std::make_shared<SpeakerTester*>(this)) {}

SpeakerTester::~SpeakerTester() {
    *self_ = nullptr;
    stop();
}

void SpeakerTester::stop() {
    if (engine_) engine_->stop();
    engine_.reset();
    isPlaying_ = false;
}

void SpeakerTester::play(const std::optional<std::string>& deviceUID, std::function<void()> completion) {
    stop();
    std::string error;
    if (!context_ || !context_->isConnected()) context_ = PulseContext::connect("Qev Recorder speaker test", &error);
    if (!context_) {
        NetLog::write("speaker test failed: " + error);
        if (completion) completion();
        return;
    }
    auto engine =
        std::make_unique<PulsePlaybackStream>(context_, AudioDevices::resolveOutput(*context_, deviceUID),
                                              AudioFormat{double(kSampleRate), 2, SampleFormat::Float32, true});
    // The phase lives with the render callback, on PulseAudio's thread.
    engine->setRenderHandler([phase = 0.0f](void* out, size_t frames) mutable {
        // At 440 Hz and 48 kHz this is about 0.0576 radians per frame, about 109 frames per cycle.
        constexpr float kStep = float(2 * M_PI * kFrequency / kSampleRate);
        auto* samples = static_cast<float*>(out);
        for (size_t i = 0; i < frames; ++i) {
            const float v = std::sin(phase) * kAmplitude;
            samples[2 * i] = v;
            samples[2 * i + 1] = v;
            phase += kStep;
            // Wrapping keeps the phase small so the float sine stays precise over long renders.
            if (phase > 6.283185f) phase -= 6.283185f;
        }
    });
    if (!engine->start(&error)) {
        NetLog::write("speaker test failed: " + error);
        if (completion) completion();
        return;
    }
    engine_ = std::move(engine);
    isPlaying_ = true;
    // Only the timer carrying the latest generation may stop the stream.
    const unsigned generation = ++generation_;
    std::weak_ptr<SpeakerTester*> weak = self_;
    QTimer::singleShot(std::chrono::milliseconds(kDurationMs), [weak, generation, completion = std::move(completion)] {
        auto self = weak.lock();
        // A newer test is left running: only this test's tone ends here.
        if (self && *self && (*self)->generation_ == generation) (*self)->stop();
        if (completion) completion();
    });
}

}  // namespace qev
