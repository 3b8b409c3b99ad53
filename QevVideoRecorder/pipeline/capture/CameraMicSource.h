#pragma once

#include "CameraBackend.h"
#include "CaptureDevice.h"
#include "CaptureFormat.h"
#include "platform/SampleBuffer.h"
#include "platform/SerialQueue.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qev {

class PulseContext;
class PulseRecordStream;

// Captures the chosen camera and microphone and hands every frame and audio buffer to the
// studio as it arrives, with a microphone level for the meter. The four configuration
// operations only queue work on "qev.camera.session", in call order; the callbacks run on
// "qev.camera.samples", one sample at a time, in delivery order. Completions and errors
// for the caller arrive on the main thread. Cameras come from a backend (V4L2 by default);
// microphones are PulseAudio sources.
class CameraMicSource {
public:
    // Set by the studio before start() and not changed afterwards; called on the sample queue
    // until the destructor returns, so whatever they use must outlive the source.
    std::function<void(VideoSampleRef)> onVideo;  // every camera frame, BGRA, on cameraClock()
    std::function<void(AudioSampleRef)> onAudio;  // every microphone buffer, float PCM, host clock
    std::function<void(float)> onAudioLevel;      // 0...1, on every second microphone buffer

    // `cameras` none: the machine's V4L2 cameras.
    explicit CameraMicSource(std::shared_ptr<CameraBackend> cameras = nullptr);
    // Stops capture and waits for the capture threads (bounded).
    ~CameraMicSource();

    CameraMicSource(const CameraMicSource&) = delete;
    CameraMicSource& operator=(const CameraMicSource&) = delete;

    // The cameras to offer, in discovery order (virtual cameras left out). May block while
    // the devices are queried.
    static std::vector<CaptureDeviceRef> cameras();
    static std::vector<CaptureDeviceRef> cameras(CameraBackend& backend);
    // The camera's modes, largest picture first.
    static std::vector<CaptureFormat> formats(const CaptureDeviceRef& device);
    // The cameras of this source's backend.
    std::vector<CaptureDeviceRef> availableCameras();

    // Audio inputs (PulseAudio sources that are not monitors of outputs), in the server's
    // order, and the server's default one's unique id (empty when unknown). Block briefly.
    std::vector<CaptureDeviceRef> microphones();
    std::string defaultMicrophoneID();

    // Starts the session; returns at once. The studio calls it once.
    void start();
    // Replaces the camera (none removes it); `completion` gets the device's modes on the main thread.
    void setCamera(CaptureDeviceRef device, std::function<void(std::vector<CaptureFormat>)> completion);
    // Replaces the microphone (none removes it); the outcome goes to the diagnostic log.
    void setMicrophone(CaptureDeviceRef device);
    // Activates a mode of the current camera at exactly `fps`; `onError` (main thread) gets
    // the reason when the camera refuses. A mode of another camera is ignored.
    void apply(const CaptureFormat& format, double fps, std::function<void(std::string)> onError);

    // The meter's level from per-channel average power in dBFS: the loudest channel,
    // -50 dB and below 0, 0 dB and above 1; no channels give 0.
    static float level(const std::vector<float>& channelPowerDb);
    // Average power of each channel of a buffer, in dBFS (-160 for digital silence).
    static std::vector<float> averagePowerLevels(const AudioSample& sample);

    // The clocks of the frames and of the microphone buffers (PulseAudio chunks are stamped
    // on the host clock from their arrival and the reported latency).
    SampleClock cameraClock() const { return backend_->clock(); }
    static constexpr SampleClock microphoneClock = SampleClock::host;

    // Whether the session runs (started and not stopped by a runtime error since).
    bool isRunning() const { return running_.load(); }
    SerialQueue& sessionQueue() { return sessionQueue_; }
    SerialQueue& sampleQueue() { return sampleQueue_; }

private:
    struct VideoInput;
    struct AudioInput;
    struct Liveness {};

    // Everything below runs on the session queue.
    std::shared_ptr<PulseContext> pulse(std::string* error);
    void startVideo();
    void removeVideoInput();
    void removeAudioInput();
    bool openMicrophone(const CaptureDeviceRef& device, std::string* error);
    void runtimeError(const std::string& description, bool stopsSession);
    void restartSession();
    // On the sample queue.
    void deliverAudio(const AudioSampleRef& sample, const std::vector<float>& levels);

    std::shared_ptr<CameraBackend> backend_;

    // Session queue only.
    bool started_ = false;
    bool closed_ = false;
    std::shared_ptr<VideoInput> videoInput_;
    std::shared_ptr<AudioInput> audioInput_;

    // Any thread.
    std::atomic<bool> running_{false};
    std::atomic<bool> observingErrors_{false};
    std::mutex pulseMutex_;
    std::shared_ptr<PulseContext> pulse_;

    // The camera thread waits here while consumers are behind.
    std::mutex flowMutex_;
    std::condition_variable flow_;
    int videoInFlight_ = 0;

    // Sample queue only.
    int64_t levelTick_ = 0;

    // Reset as the destructor starts, while the queues may still be taking references:
    // they copy weakAlive_, which is never written, and never alive_ itself.
    std::shared_ptr<Liveness> alive_ = std::make_shared<Liveness>();
    const std::weak_ptr<Liveness> weakAlive_ = alive_;
    SerialQueue sampleQueue_{"qev.camera.samples"};
    SerialQueue sessionQueue_{"qev.camera.session"};
};

}  // namespace qev
