/*
 * Drives one camera and one microphone for the studio. Configuration calls and every capture error
 * become work on the session queue, which alone adds, starts and removes the inputs, while frames
 * and audio buffers move to the sample queue for the callbacks. Camera frames are throttled so
 * that at most three wait on the sample queue, and the camera thread blocks beyond that. Callbacks
 * from capture threads and the sound server first check a weak copy of the liveness token, so work
 * arriving after destruction begins does nothing. A runtime error either drops the failed input
 * or, when it stops the session, leads to a restart that reopens the inputs.
 */
#include "CameraMicSource.h"

#include "Microphones.h"
#include "pipeline/audio/PulseAudio.h"
#include "platform/MainQueue.h"
#include "settings/NetLog.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace qev {

namespace {
// Frames handed to the sample queue and not yet consumed. Beyond this the camera thread
// waits, the driver's own buffers fill and the device skips frames: nothing queues up here.
constexpr int kMaxVideoInFlight = 3;
// Floor for every power level in dBFS, used for digital silence, empty buffers and missing
// channels.
constexpr float kSilenceDb = -160.0f;
// How long pulse() waits for the sound server before it gives up with a reason.
constexpr auto kPulseTimeout = std::chrono::seconds(3);
}  // namespace

// Held by shared_ptr so that error callbacks can keep a weak reference and tell whether the
// failing camera is still the current one; `stopping` lets a camera thread blocked in the flow
// wait give up.
struct CameraMicSource::VideoInput {
    CaptureDeviceRef device;
    std::unique_ptr<CameraStream> stream;
    std::atomic<bool> stopping{false};
};

// Held by shared_ptr so that the failure handler's weak reference can be compared with the current
// audioInput_.
struct CameraMicSource::AudioInput {
    CaptureDeviceRef device;
    std::unique_ptr<PulseRecordStream> stream;
};

// A null backend falls back to the V4L2 one.
CameraMicSource::CameraMicSource(std::shared_ptr<CameraBackend> cameras)
    : backend_(cameras ? std::move(cameras) : makeV4l2CameraBackend()) {}

// Resetting alive_ first expires every copy of weakAlive_, so capture and sound-server callbacks
// and already queued session tasks return at once. The synchronous task then removes both inputs,
// which stops their streams, while the object is still whole.
CameraMicSource::~CameraMicSource() {
    alive_.reset();
    sessionQueue_.sync([this] {
        closed_ = true;
        running_ = false;
        removeVideoInput();
        removeAudioInput();
        std::lock_guard lock(pulseMutex_);
        // The handler is detached before the connection is dropped, so a disconnect during
        // teardown cannot call back in.
        if (pulse_) pulse_->setDisconnectHandler({});
        pulse_.reset();
    });
}

// ---------------------------------------------------------------------------------------
// Devices

std::vector<CaptureDeviceRef> CameraMicSource::cameras() { return cameras(*makeV4l2CameraBackend()); }

// Keeps the backend's discovery order and leaves out what offeredCameras rejects.
std::vector<CaptureDeviceRef> CameraMicSource::cameras(CameraBackend& backend) {
    return offeredCameras(backend.devices());
}

std::vector<CaptureFormat> CameraMicSource::formats(const CaptureDeviceRef& device) {
    // A null device gives an empty list.
    return device ? captureFormats(device->formats) : std::vector<CaptureFormat>{};
}

std::vector<CaptureDeviceRef> CameraMicSource::availableCameras() { return cameras(*backend_); }

std::vector<CaptureDeviceRef> CameraMicSource::microphones() {
    auto context = pulse(nullptr);
    // No sound server gives an empty list rather than an error.
    return context ? microphonesOf(*context) : std::vector<CaptureDeviceRef>{};
}

std::string CameraMicSource::defaultMicrophoneID() {
    auto context = pulse(nullptr);
    return context ? context->defaultSourceName() : std::string();
}

// Returns the cached connection while it is connected. Otherwise it drops the stale one, detaching
// its handler so it cannot report again, and connects anew, handing back the failure reason
// through `error` when one is given. It is also reached from microphones() on the caller's thread,
// hence pulseMutex_.
std::shared_ptr<PulseContext> CameraMicSource::pulse(std::string* error) {
    std::lock_guard lock(pulseMutex_);
    if (pulse_ && pulse_->isConnected()) return pulse_;
    if (pulse_) pulse_->setDisconnectHandler({});
    pulse_.reset();
    std::string reason;
    auto context = PulseContext::connect("Qev Recorder", &reason, kPulseTimeout);
    if (!context) {
        if (error) *error = reason;
        return nullptr;
    }
    // The sound server going away stops the whole session, as a capture session's own
    // failure would; the restart reconnects.
    std::weak_ptr<Liveness> alive = weakAlive_;
    context->setDisconnectHandler([this, alive] {
        if (alive.expired()) return;
        // Liveness is checked both before queuing and when the task runs, since destruction may
        // begin in between.
        sessionQueue_.async([this, alive] {
            if (alive.expired() || closed_) return;
            // `true` stops the session: runtimeError clears running_ and queues a restart, which
            // reconnects.
            runtimeError("PulseAudio: the connection to the sound server was lost", true);
        });
    });
    pulse_ = context;
    return pulse_;
}

// ---------------------------------------------------------------------------------------
// Session

void CameraMicSource::start() {
    // Runtime errors are observed from this call on, before the session itself starts.
    observingErrors_ = true;
    sessionQueue_.async([this] {
        // started_ makes repeated calls do nothing. A camera set before start() is started here;
        // one set later is started by setCamera, because running_ is then true.
        if (closed_ || started_) return;
        started_ = true;
        running_ = true;
        if (videoInput_) startVideo();
    });
}

void CameraMicSource::startVideo() {
    auto input = videoInput_;
    // Does nothing without a camera or when it already streams, so a restart leaves a live stream
    // alone.
    if (!input || input->stream->isStreaming()) return;
    std::weak_ptr<Liveness> alive = weakAlive_;
    auto onFrame = [this, input = input.get()](VideoSampleRef sample) {
        {
            std::unique_lock lock(flowMutex_);
            // With three frames in flight, a fourth waits, waking on each delivery or every 50 ms,
            // until the count drops below three. If the input is being removed, the frame is
            // dropped without being counted.
            while (videoInFlight_ >= kMaxVideoInFlight && !input->stopping) {
                flow_.wait_for(lock, std::chrono::milliseconds(50));
            }
            if (input->stopping) return;
            ++videoInFlight_;
        }
        // The count falls only after onVideo returns, so the limit covers frames the consumer is
        // still handling.
        sampleQueue_.async([this, sample = std::move(sample)] {
            if (onVideo) onVideo(sample);
            {
                std::lock_guard lock(flowMutex_);
                --videoInFlight_;
            }
            flow_.notify_all();
        });
    };
    std::weak_ptr<VideoInput> weakInput = input;
    auto onError = [this, alive, weakInput](const std::string& text) {
        if (alive.expired()) return;
        sessionQueue_.async([this, alive, weakInput, text] {
            if (alive.expired() || closed_) return;
            // If the camera was already replaced or removed, the current input is left alone; the
            // error is still reported.
            auto failed = weakInput.lock();
            // A camera that failed delivers nothing more: it leaves the session, which runs on.
            if (failed && failed == videoInput_) removeVideoInput();
            runtimeError(text, false);
        });
    };
    std::string error;
    // Already on the session queue, so a camera that will not start leaves the session at once;
    // the session keeps running.
    if (!input->stream->start(onFrame, onError, &error)) {
        removeVideoInput();
        runtimeError(error, false);
    }
}

void CameraMicSource::removeVideoInput() {
    if (!videoInput_) return;
    // Marking `stopping` under flowMutex_ and notifying releases a camera thread waiting for room
    // on the sample queue before its stream is stopped.
    auto input = std::move(videoInput_);
    {
        std::lock_guard lock(flowMutex_);
        input->stopping = true;
    }
    flow_.notify_all();
    input->stream->stop();
}

void CameraMicSource::removeAudioInput() {
    if (!audioInput_) return;
    auto input = std::move(audioInput_);
    input->stream->stop();
}

void CameraMicSource::setCamera(CaptureDeviceRef device, std::function<void(std::vector<CaptureFormat>)> completion) {
    sessionQueue_.async([this, device = std::move(device), completion = std::move(completion)] {
        if (closed_) return;
        // The old camera is always removed, even if the new device then fails to open.
        removeVideoInput();
        std::vector<CaptureFormat> list;
        if (device) {
            // A camera that cannot be opened leaves the session without one; its modes are
            // still reported, as the device describes them.
            std::string error;
            if (auto stream = backend_->open(device, &error)) {
                auto input = std::make_shared<VideoInput>();
                input->device = device;
                input->stream = std::move(stream);
                videoInput_ = std::move(input);
                if (running_) startVideo();
            }
            list = formats(device);
        }
        // The completion always runs on the main thread; no device or an unknown one gives an
        // empty list.
        if (completion) onMain([completion, list = std::move(list)] { completion(list); });
    });
}

// Returns false with a reason in `error` when there is no sound server or the stream will not
// start; audioInput_ then stays unset. Rate and channels come from the device only when both are
// positive, otherwise from AudioFormat's defaults.
bool CameraMicSource::openMicrophone(const CaptureDeviceRef& device, std::string* error) {
    auto context = pulse(error);
    if (!context) return false;
    AudioFormat format;
    format.sampleFormat = SampleFormat::Float32;
    format.interleaved = true;
    if (device->activeAudioFormat && device->activeAudioFormat->sampleRate > 0 &&
        device->activeAudioFormat->channelsPerFrame > 0) {
        format.sampleRate = device->activeAudioFormat->sampleRate;
        format.channels = device->activeAudioFormat->channelsPerFrame;
    }
    auto input = std::make_shared<AudioInput>();
    input->device = device;
    input->stream = std::make_unique<PulseRecordStream>(context, device->address, format);
    // A microphone that goes away must be reported, not silently replaced by another input.
    input->stream->setStayOnDevice(true);
    std::weak_ptr<Liveness> alive = weakAlive_;
    input->stream->setDataHandler([this, alive](AudioSampleRef sample) {
        // Levels are computed on the delivering thread, so the sample queue only hands buffers on.
        // Buffers arriving while the session is not running are dropped.
        if (alive.expired() || !running_ || !sample) return;
        auto levels = averagePowerLevels(*sample);
        sampleQueue_.async(
            [this, sample = std::move(sample), levels = std::move(levels)] { deliverAudio(sample, levels); });
    });
    std::weak_ptr<AudioInput> weakInput = input;
    input->stream->setFailureHandler([this, alive, weakInput, name = device->localizedName](const std::string& reason) {
        if (alive.expired()) return;
        sessionQueue_.async([this, alive, weakInput, text = name + ": " + reason] {
            if (alive.expired() || closed_) return;
            auto failed = weakInput.lock();
            // Ignores failures of a microphone that was already replaced or removed.
            if (!failed || failed != audioInput_) return;
            {
                // The whole connection went: that is the session's failure, and the restart
                // opens this microphone again.
                std::lock_guard lock(pulseMutex_);
                // With the connection down, the disconnect handler has already stopped the
                // session. Removing the input here would lose the device that restartSession
                // reopens.
                if (pulse_ && !pulse_->isConnected()) return;
            }
            removeAudioInput();
            runtimeError(text, false);
        });
    });
    // On failure the new input is simply dropped.
    if (!input->stream->start(error)) return false;
    audioInput_ = std::move(input);
    return true;
}

void CameraMicSource::setMicrophone(CaptureDeviceRef device) {
    sessionQueue_.async([this, device = std::move(device)] {
        if (closed_) return;
        // The current microphone goes first, so a refused or unopenable device leaves the session
        // without one.
        removeAudioInput();
        if (!device) {
            NetLog::write("mic: none selected");
            return;
        }
        // Only audio inputs belong in the microphone's place.
        if (!device->hasAudio()) {
            NetLog::write("mic: session refused " + device->localizedName);
            return;
        }
        std::string error;
        if (openMicrophone(device, &error)) {
            NetLog::write("mic: using " + device->localizedName);
        } else {
            NetLog::write("mic: cannot open " + device->localizedName + ": " + error);
        }
    });
}

void CameraMicSource::apply(const CaptureFormat& format, double fps, std::function<void(std::string)> onError) {
    sessionQueue_.async([this, format, fps, onError = std::move(onError)] {
        // Silently ignored when there is no camera.
        if (closed_ || !videoInput_ || !videoInput_->device) return;
        const auto& known = videoInput_->device->formats;
        // Compares shared pointers, so only the current camera's own DeviceFormat objects pass,
        // never a copy or another camera's mode.
        if (!format.format || std::find(known.begin(), known.end(), format.format) == known.end()) return;
        std::string error;
        // onError runs only when the camera refuses, and then on the main thread.
        if (!videoInput_->stream->configure(format.format, format.frameDuration(fps), &error)) {
            if (onError) onMain([onError, error] { onError(error); });
        }
    });
}

// Runs on the session queue; before start() errors are neither logged nor acted on. For a
// non-stopping error running_ stays true, so the queued task returns without restarting.
void CameraMicSource::runtimeError(const std::string& description, bool stopsSession) {
    if (!observingErrors_) return;
    NetLog::write("capture: runtime error " + (description.empty() ? std::string("?") : description));
    if (stopsSession) running_ = false;
    std::weak_ptr<Liveness> alive = weakAlive_;
    sessionQueue_.async([this, alive] {
        // running_ is checked again when the task runs, so several queued errors cause one
        // restart: the first sets running_ and the rest return.
        if (alive.expired() || closed_ || running_) return;
        restartSession();
        NetLog::write("capture: session restarted");
    });
}

// Video restarts only if it is no longer streaming. The microphone is always closed and reopened,
// because pulse() makes a fresh connection.
void CameraMicSource::restartSession() {
    running_ = true;
    if (videoInput_) startVideo();
    // The sound server connection is made again with the microphone that was in use.
    if (audioInput_) {
        auto device = audioInput_->device;
        removeAudioInput();
        std::string error;
        if (!openMicrophone(device, &error)) {
            // On failure audioInput_ stays empty and the microphone is not retried.
            NetLog::write("mic: cannot open " + device->localizedName + ": " + error);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Samples and level

void CameraMicSource::deliverAudio(const AudioSampleRef& sample, const std::vector<float>& levels) {
    if (onAudio) onAudio(sample);
    const int64_t t = levelTick_++;
    // levelTick_ starts at 0, so the buffers with ticks 1, 3, 5 and so on, the second, fourth and
    // sixth, produce a level.
    if (t % 2 == 0) return;
    if (onAudioLevel) onAudioLevel(level(levels));
}

// Example: channels at {-30, -10} dB give a loudest of -10 and a level of (−10 + 50) / 50 = 0.8.
// No channels give -160 and then 0.
float CameraMicSource::level(const std::vector<float>& channelPowerDb) {
    float db = kSilenceDb;
    if (!channelPowerDb.empty()) db = *std::max_element(channelPowerDb.begin(), channelPowerDb.end());
    float value = (db + 50.0f) / 50.0f;
    // Comparisons with NaN are false, so NaN falls here too.
    if (!(value > 0)) return 0;  // NaN included
    return std::min(value, 1.0f);
}

// Mean of squared samples normalised to ±1, in decibels (10·log10). Example: Int16 samples all
// 16384 are 0.5, giving a mean square of 0.25, about -6.02 dBFS.
std::vector<float> CameraMicSource::averagePowerLevels(const AudioSample& sample) {
    const AudioFormat& format = sample.format();
    const int channels = format.channels;
    const int64_t frames = sample.frameCount();
    std::vector<float> out(size_t(std::max(0, channels)), kSilenceDb);
    if (channels <= 0 || frames <= 0 || !sample.data()) return out;
    std::vector<double> sum(size_t(channels), 0.0);
    auto valueAt = [&](int64_t frame, int channel) -> double {
        // Interleaved: frame·channels + channel. Planar: channel·frames + frame. With 2 channels,
        // frame 3 of channel 1 is 7 interleaved, or 103 planar in a 100-frame buffer.
        const int64_t index = format.interleaved ? frame * channels + channel : int64_t(channel) * frames + frame;
        const uint8_t* p = sample.data() + size_t(index) * size_t(bytesPerSample(format.sampleFormat));
        switch (format.sampleFormat) {
        case SampleFormat::Float32: {
            float v;
            std::memcpy(&v, p, 4);
            // Non-finite samples count as silence, so one bad value cannot make a channel's power
            // NaN or infinite.
            return std::isfinite(v) ? double(v) : 0.0;
        }
        case SampleFormat::Int16: {
            int16_t v;
            std::memcpy(&v, p, 2);
            return double(v) / 32768.0;
        }
        case SampleFormat::Int32: {
            int32_t v;
            std::memcpy(&v, p, 4);
            return double(v) / 2147483648.0;
        }
        }
        // An unknown sample format reads as silence.
        return 0.0;
    };
    for (int64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            double v = valueAt(f, c);
            sum[size_t(c)] += v * v;
        }
    }
    for (int c = 0; c < channels; ++c) {
        double meanSquare = sum[size_t(c)] / double(frames);
        // A mean square of zero gives -160 rather than minus infinity, and anything quieter is
        // clamped to -160.
        double db = meanSquare > 0 ? 10.0 * std::log10(meanSquare) : double(kSilenceDb);
        out[size_t(c)] = float(std::max(db, double(kSilenceDb)));
    }
    return out;
}

}  // namespace qev
