#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qev {

class PulseContext;
class PulsePlaybackStream;

// Plays a short 440 Hz tone on a chosen output so the user can check the speakers.
// Main thread only.
class SpeakerTester {
public:
    static constexpr double kFrequency = 440;
    static constexpr float kAmplitude = 0.18f;
    static constexpr int kSampleRate = 48000;
    static constexpr int kDurationMs = 800;

    SpeakerTester();
    ~SpeakerTester();

    SpeakerTester(const SpeakerTester&) = delete;
    SpeakerTester& operator=(const SpeakerTester&) = delete;

    // Stops a test still running, then plays the tone on `deviceUID` (a sink name; none or an
    // unknown one means the default output) for 0.8 s and calls `completion` on the main
    // thread. When the tone cannot start, logs "speaker test failed: " with the reason and
    // calls `completion` at once, on the calling thread. Every play calls its completion once.
    void play(const std::optional<std::string>& deviceUID, std::function<void()> completion);
    // Ends a running test now; its completion still runs when its 0.8 s are up.
    void stop();
    bool isPlaying() const { return isPlaying_; }

private:
    std::shared_ptr<PulseContext> context_;
    std::unique_ptr<PulsePlaybackStream> engine_;
    bool isPlaying_ = false;
    unsigned generation_ = 0;
    std::shared_ptr<SpeakerTester*> self_;  // lets a pending completion see whether we still exist
};

}  // namespace qev
