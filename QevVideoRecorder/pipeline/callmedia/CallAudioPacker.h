#pragma once

#include "platform/SampleBuffer.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct SwrContext;

namespace qev {

// Turns one microphone buffer into one call audio packet: 16-bit signed little-endian PCM,
// one channel, 24,000 samples per second, with the manual or automatic gain applied. The
// resampler keeps its state from buffer to buffer and is rebuilt when the input format changes.
class CallAudioPacker {
public:
    static constexpr int kOutputRate = 24000;
    // Input rates the packer converts; others fail with "no converter for ...".
    static constexpr double kMinInputRate = 8000;
    static constexpr double kMaxInputRate = 192000;
    static const AudioFormat& outputFormat();

    CallAudioPacker() = default;
    ~CallAudioPacker();

    CallAudioPacker(const CallAudioPacker&) = delete;
    CallAudioPacker& operator=(const CallAudioPacker&) = delete;

    // Written by the studio on the main thread, read by pack() on the capture queue.
    std::atomic<double> inputVolume{0.5};  // manual gain is inputVolume x 2
    std::atomic<bool> autoGain{true};

    // The packet, or none on failure with lastError() saying why. Called on the capture
    // sample queue; one packer is used from one queue.
    std::optional<std::vector<uint8_t>> pack(const AudioSampleRef& buffer);

    // The reason of the latest failed pack(); successful calls leave it alone.
    const std::optional<std::string>& lastError() const { return lastError_; }

    // Applies the gain in place (exposed for tests).
    void applyGain(int16_t* samples, size_t count);
    float agcGain() const { return agcGain_; }
    void setAgcGain(float gain) { agcGain_ = gain; }

    // "48000 Hz, 2 ch, Float32, interleaved": the text after "no converter for ".
    static std::string describe(const AudioFormat& format);

private:
    SwrContext* converter_ = nullptr;
    std::optional<AudioFormat> inputFormat_;
    std::optional<std::string> lastError_;
    float agcGain_ = 1.0f;
};

// A sample rate as the diagnostic log writes it: 48000.0, 44100.0, 22050.5.
std::string formatRate(double rate);

}  // namespace qev
