/*
 * Plays call audio from many senders through one PulseAudio stream, doing all its work on a
 * private serial queue. Public calls post or sync onto that queue; packets go into a
 * CallAudioMixer, and a 10 ms queue timer mixes what the output can take, hands the mix to an
 * optional listener as 16-bit PCM and writes it, scaled by the volume, to the stream. PulseAudio
 * callbacks reach the queue only through a Relay, and device changes or stream failures lead to
 * checkOutput(), which rebuilds the stream when the chosen output resolves differently. Without a
 * running stream the timer still mixes at the wall-clock rate.
 */
#include "CallAudioPlayer.h"

#include "CallAudioPacker.h"
#include "pipeline/audio/AudioDevices.h"
#include "pipeline/audio/PulseAudio.h"
#include "platform/HostClock.h"
#include "settings/NetLog.h"

#include <algorithm>
#include <mutex>

namespace qev {

namespace {
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr auto kOutputLatency = std::chrono::milliseconds(60);
// Never mix more than this in one go, whatever the output or a stalled clock asks for.
constexpr size_t kMaxChunkFrames = CallAudioMixer::kRate / 5;
}  // namespace

// Lets PulseAudio's threads hand work to the queue without outliving the player.
struct CallAudioPlayer::Relay {
    // Held while posting and while detaching, so once detach() returns no new task naming the
    // player can be queued.
    std::mutex mutex;
    CallAudioPlayer* player = nullptr;

    void post(void (CallAudioPlayer::*method)()) {
        std::lock_guard lock(mutex);
        if (!player) return;
        CallAudioPlayer* p = player;
        p->queue_->async([p, method] {
            // Tasks queued before the detach still check closing_, which the destructor sets on
            // the queue.
            if (!p->closing_) (p->*method)();
        });
    }
    void detach() {
        std::lock_guard lock(mutex);
        player = nullptr;
    }
};

CallAudioPlayer::CallAudioPlayer() : relay_(std::make_shared<Relay>()) {
    queue_ = std::make_unique<SerialQueue>("qev.call.audio");
    relay_->player = this;
}

CallAudioPlayer::~CallAudioPlayer() {
    // Detaching first stops PulseAudio threads from queueing work; the teardown then runs on the
    // queue itself, so no queued task runs against a half-destroyed player.
    relay_->detach();
    queue_->sync([this] {
        closing_ = true;
        timer_.reset();
        stopEngine();
        if (context_) {
            context_->setDeviceChangeHandler({});
            context_->setDisconnectHandler({});
        }
        context_.reset();
    });
    queue_.reset();
}

void CallAudioPlayer::play(std::vector<uint8_t> packet, const QUuid& sender) {
    queue_->async([this, packet = std::move(packet), sender] {
        if (closing_) return;
        if (!mixer_.hasVoice(sender)) {
            makePlayer(sender);
        } else if (!engineRunning() && HostClock::nowSeconds() - lastAttempt_ >= kRetryInterval) {
            restartEngine("not running");
        }
        // A flushed backlog is logged with its length in milliseconds and the sender's id, upper
        // case and without braces.
        if (auto dropped = mixer_.push(sender, packet)) {
            NetLog::write("audio: dropped " + std::to_string(*dropped) + " ms backlog from " +
                          sender.toString(QUuid::WithoutBraces).toUpper().toStdString());
        }
    });
}

void CallAudioPlayer::remove(const QUuid& sender) {
    queue_->async([this, sender] { mixer_.remove(sender); });
}

void CallAudioPlayer::stopAll() {
    queue_->async([this] {
        mixer_.clear();
        clockRunning_ = false;
        // With the voices cleared and the clock stopped, the next play() starts over through
        // makePlayer().
        if (timer_) timer_->cancel();
        stopEngine();
    });
}

void CallAudioPlayer::setVolume(float volume) {
    queue_->async([this, volume] { volume_ = std::clamp(volume, 0.0f, 1.0f); });
}

void CallAudioPlayer::setOutputDevice(std::optional<std::string> uid) {
    queue_->async([this, uid = std::move(uid)] {
        if (uid == outputDeviceUID_) return;
        outputDeviceUID_ = uid;
        // restartEngine() does nothing while no voice exists.
        if (engineRunning() || !mixer_.empty()) restartEngine("output device changed");
    });
}

void CallAudioPlayer::setOnMixedSamples(MixHandler handler) {
    queue_->async([this, handler = std::move(handler)]() mutable { onMixedSamples_ = std::move(handler); });
}

float CallAudioPlayer::volume() {
    float v = 0;
    // Queue-owned state is read through sync, so these getters block until every earlier queued
    // task has run.
    queue_->sync([&] { v = volume_; });
    return v;
}

bool CallAudioPlayer::isEngineRunning() {
    bool running = false;
    queue_->sync([&] { running = engineRunning(); });
    return running;
}

std::string CallAudioPlayer::outputSink() {
    std::string sink;
    queue_->sync([&] { sink = stream_ ? streamSink_ : std::string(); });
    return sink;
}

int64_t CallAudioPlayer::backlog(const QUuid& sender) {
    int64_t frames = 0;
    queue_->sync([&] { frames = mixer_.backlog(sender); });
    return frames;
}

bool CallAudioPlayer::hasVoice(const QUuid& sender) {
    bool has = false;
    queue_->sync([&] { has = mixer_.hasVoice(sender); });
    return has;
}

// Returns once every task queued before it has run.
void CallAudioPlayer::sync() {
    queue_->sync([] {});
}

bool CallAudioPlayer::engineRunning() const { return stream_ && stream_->isRunning(); }

void CallAudioPlayer::makePlayer(const QUuid& sender) {
    mixer_.addVoice(sender);
    if (!engineRunning()) {
        std::string error;
        if (startEngine(&error)) {
            auto info = AudioDevices::outputInfo(*context_, streamSink_);
            NetLog::write("audio: engine started, output " + formatRate(info.sampleRate) + " Hz via " + info.name);
        } else {
            NetLog::write("audio: engine start failed: " + error);
        }
    }
    startClock();
}

bool CallAudioPlayer::startEngine(std::string* error) {
    // Stamped before anything else, so a failed attempt still spaces out the retries in play().
    lastAttempt_ = HostClock::nowSeconds();
    stopEngine();
    // Reconnects only when the connection is missing or lost; the device-change handler is
    // installed once per new connection.
    if (!context_ || !context_->isConnected()) {
        context_ = PulseContext::connect("Qev Recorder call audio", error);
        if (!context_) return false;
        std::weak_ptr<Relay> relay = relay_;
        context_->setDeviceChangeHandler([relay] {
            if (auto r = relay.lock()) r->post(&CallAudioPlayer::checkOutput);
        });
    }
    // The resolved sink is kept so checkOutput() can tell when the choice resolves to a different
    // one.
    streamSink_ = AudioDevices::resolveOutput(*context_, outputDeviceUID_);
    auto stream = std::make_unique<PulsePlaybackStream>(
        context_, streamSink_, AudioFormat{double(kRate), 1, SampleFormat::Float32, true}, kOutputLatency);
    // Keeps playing through underruns, since the timer feeds the stream at its own pace.
    stream->setStartImmediately(true);
    std::weak_ptr<Relay> relay = relay_;
    stream->setFailureHandler([relay](const std::string&) {
        if (auto r = relay.lock()) r->post(&CallAudioPlayer::checkOutput);
    });
    // On failure the old stream is already stopped, so engineRunning() is false and play() retries
    // later.
    if (!stream->start(error)) return false;
    stream_ = std::move(stream);
    // The first tick with output writes silence instead of mixing.
    primeOutput_ = true;
    return true;
}

void CallAudioPlayer::stopEngine() {
    if (stream_) stream_->stop();
    stream_.reset();
}

void CallAudioPlayer::restartEngine(const std::string& reason) {
    // No voices means nothing to play, so no stream is built.
    if (mixer_.empty()) return;
    std::string error;
    if (startEngine(&error)) {
        NetLog::write("audio: engine restarted (" + reason + ") via " +
                      AudioDevices::outputInfo(*context_, streamSink_).name);
    } else {
        NetLog::write("audio: engine restart failed (" + reason + "): " + error);
    }
}

// A sink came or went, the default moved, or the stream failed: play on whatever the
// choice resolves to now.
void CallAudioPlayer::checkOutput() {
    if (mixer_.empty()) return;
    if (!engineRunning()) {
        restartEngine("output changed");
        return;
    }
    if (!context_ || !context_->isConnected()) return;
    // A running stream is rebuilt only when the choice now resolves to a different sink.
    if (AudioDevices::resolveOutput(*context_, outputDeviceUID_) != streamSink_) restartEngine("output changed");
}

void CallAudioPlayer::startClock() {
    if (clockRunning_) return;
    clockRunning_ = true;
    // Resetting the reference time keeps a long pause from counting as elapsed frames on the first
    // tick.
    lastTickNs_ = HostClock::nowNanoseconds();
    pendingFrames_ = 0;
    // The timer is made once and reused; stopAll() cancels it and startClock() schedules it again.
    if (!timer_) timer_ = std::make_unique<QueueTimer>(*queue_, [this] { tick(); });
    timer_->schedule(kTick, kTick);
}

void CallAudioPlayer::tick() {
    if (!clockRunning_ || closing_) return;
    const int64_t now = HostClock::nowNanoseconds();
    // 10 ms at 24 kHz is 240 frames.
    const double elapsedFrames = double(now - lastTickNs_) * kRate / 1e9;
    lastTickNs_ = now;
    size_t frames = 0;
    const bool toOutput = engineRunning();
    if (toOutput) {
        // Mono float output: the server's free space in bytes divided by 4 is the frame count; the
        // carried fraction is dropped because the output sets the pace.
        frames = stream_->writableBytes() / sizeof(float);
        pendingFrames_ = 0;
    } else {
        pendingFrames_ += elapsedFrames;
        // Only whole frames are mixed and the fraction is carried: 10.02 ms gives 240.48 frames,
        // 240 mixed and 0.48 kept.
        frames = size_t(pendingFrames_);
        pendingFrames_ -= double(frames);
    }
    // Caps a stalled clock or a large request at 4800 frames, 0.2 s.
    frames = std::min(frames, kMaxChunkFrames);
    if (frames == 0) return;
    if (toOutput && primeOutput_) {
        // A fresh stream first asks for its whole buffer at once: give it silence, so the
        // voices are then taken at the pace the output plays them rather than run dry at once.
        mix_.assign(frames, 0.0f);
        primeOutput_ = false;
    } else {
        mixer_.mix(frames, mix_);
    }
    // The listener gets the mix before volume and output clamping, as 16-bit little-endian PCM.
    if (onMixedSamples_) {
        pcm_.resize(frames * 2);
        for (size_t i = 0; i < frames; ++i) {
            const auto v = uint16_t(CallAudioMixer::toInt16(mix_[i]));
            pcm_[2 * i] = uint8_t(v);
            pcm_[2 * i + 1] = uint8_t(v >> 8);
        }
        onMixedSamples_(pcm_);
    }
    if (toOutput) {
        out_.resize(frames);
        // Clamped to -1..1 before the volume, so overlapping voices never exceed full scale on
        // output.
        for (size_t i = 0; i < frames; ++i) out_[i] = std::clamp(mix_[i], -1.0f, 1.0f) * volume_;
        // frames was sized from writableBytes(), so the whole chunk normally fits.
        stream_->write(out_.data(), out_.size() * sizeof(float));
    }
}

}  // namespace qev
