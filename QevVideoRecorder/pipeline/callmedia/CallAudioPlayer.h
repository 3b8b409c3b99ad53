#pragma once

#include "CallAudioMixer.h"
#include "platform/SerialQueue.h"

#include <QUuid>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qev {

class PulseContext;
class PulsePlaybackStream;

// Plays call audio packets (16-bit mono PCM at 24 kHz) on the chosen output, one voice per
// sender, mixed here into one PulseAudio playback stream. A sender whose waiting audio grows
// past 0.35 s is cut back to its newest packet. From its first voice until stopAll() the
// player produces one continuous mix (silence included) paced by the output; when no output
// can be opened it keeps pace with the host clock instead, so the mix it hands to
// onMixedSamples never stops or bunches up while a call runs.
//
// Every public operation returns at once; the work runs in order on the queue "qev.call.audio".
class CallAudioPlayer {
public:
    // Receives the mix as it is played: 16-bit signed little-endian mono at 24 kHz, before
    // the output volume. Called on the player's queue.
    using MixHandler = std::function<void(const std::vector<uint8_t>& pcm)>;

    static constexpr int kRate = CallAudioMixer::kRate;
    // A failed output is tried again at most this often while packets arrive.
    static constexpr double kRetryInterval = 2.0;

    CallAudioPlayer();
    ~CallAudioPlayer();

    CallAudioPlayer(const CallAudioPlayer&) = delete;
    CallAudioPlayer& operator=(const CallAudioPlayer&) = delete;

    void play(std::vector<uint8_t> packet, const QUuid& sender);
    void remove(const QUuid& sender);
    void stopAll();
    // 0...1; applied to what is played, not to the mix handed to onMixedSamples.
    void setVolume(float volume);
    // A PulseAudio sink name, or none for the system's default output.
    void setOutputDevice(std::optional<std::string> uid);
    void setOnMixedSamples(MixHandler handler);
    // Whether the mix holds anybody's voice (a sender heard and not removed since). On the
    // player's queue only: the mix handler asks it of the mix it was just handed.
    bool mixesVoices() const { return !mixer_.empty(); }

    // For tests and diagnostics; each waits for the work queued before it.
    float volume();
    bool isEngineRunning();
    std::string outputSink();  // the sink the stream plays on, empty without one
    int64_t backlog(const QUuid& sender);
    bool hasVoice(const QUuid& sender);
    void sync();

    SerialQueue& queue() { return *queue_; }

private:
    struct Relay;

    // All on the queue.
    void makePlayer(const QUuid& sender);
    bool startEngine(std::string* error);
    void stopEngine();
    void restartEngine(const std::string& reason);
    void startClock();
    void tick();
    void checkOutput();
    bool engineRunning() const;

    std::shared_ptr<Relay> relay_;
    CallAudioMixer mixer_;
    std::shared_ptr<PulseContext> context_;
    std::unique_ptr<PulsePlaybackStream> stream_;
    std::string streamSink_;
    std::optional<std::string> outputDeviceUID_;
    float volume_ = 1.0f;
    MixHandler onMixedSamples_;
    bool clockRunning_ = false;
    bool primeOutput_ = false;
    bool closing_ = false;
    int64_t lastTickNs_ = 0;
    double pendingFrames_ = 0;  // host-clock pacing: frames owed but not yet whole
    double lastAttempt_ = -1e18;
    std::vector<float> mix_;
    std::vector<float> out_;
    std::vector<uint8_t> pcm_;
    std::unique_ptr<QueueTimer> timer_;
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace qev
