#pragma once

#include "platform/MediaTime.h"
#include "platform/SampleBuffer.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qev {

// A connection to the PulseAudio server (PipeWire serves the same protocol): one threaded
// main loop and one context. Stream and device callbacks run on the main loop's thread;
// every call into libpulse from elsewhere holds the loop's lock (see Lock).
class PulseContext {
public:
    struct Device {
        uint32_t index = PA_INVALID_INDEX;
        std::string name;         // the stable identifier PulseAudio uses ("alsa_input....")
        std::string description;  // the name shown to people
        bool isMonitor = false;   // a source that is the monitor of a sink
        std::string monitorOf;    // for a sink: its monitor source's name
        pa_sample_spec sampleSpec{};
    };
    enum class DeviceKind { Source, Sink };

    // Connects to the default server (PULSE_SERVER when set, as every client does). None
    // with `error` filled when no server answers within `timeout`.
    static std::shared_ptr<PulseContext> connect(const std::string& applicationName, std::string* error = nullptr,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~PulseContext();

    PulseContext(const PulseContext&) = delete;
    PulseContext& operator=(const PulseContext&) = delete;

    // Holds the main loop's lock for a scope. Re-entrant use from the loop thread is not
    // allowed (libpulse callbacks already hold it).
    class Lock {
    public:
        explicit Lock(PulseContext& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    pa_threaded_mainloop* mainloop() const { return loop_; }
    pa_context* context() const { return context_; }
    bool isConnected() const;
    bool isLoopThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }

    // Blocking queries (not from the loop thread). Empty on failure.
    std::vector<Device> devices(DeviceKind kind);
    std::string defaultSinkName();
    std::string defaultSourceName();

    // Called on the loop thread whenever a source or sink appears, changes or goes away,
    // or the server's defaults change. One handler; setting replaces it.
    void setDeviceChangeHandler(std::function<void()> handler);
    // Called on the loop thread when the connection to the server fails or is closed.
    void setDisconnectHandler(std::function<void()> handler);

private:
    PulseContext() = default;
    static void stateCallback(pa_context* c, void* self);
    static void subscribeCallback(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* self);
    // Waits (lock held) for an operation to finish, signalled by the callbacks.
    void wait(pa_operation* op);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::mutex handlerMutex_;
    std::function<void()> deviceChanged_;
    std::function<void()> disconnected_;
};

// Maps our sample formats onto PulseAudio's and back (interleaved only).
pa_sample_spec toPulseSpec(const AudioFormat& format);
bool fromPulseSpec(const pa_sample_spec& spec, AudioFormat& out);

// Captures one source (an input, or a sink's monitor for the system audio) and hands every
// chunk to `onData` as an AudioSample stamped on the host clock: the time its first frame
// was captured, from the moment of delivery minus the source and stream latency.
class PulseRecordStream {
public:
    using DataHandler = std::function<void(AudioSampleRef)>;
    using FailureHandler = std::function<void(const std::string&)>;

    // `device` empty means the server's default source. `fragment` is the preferred chunk length.
    PulseRecordStream(std::shared_ptr<PulseContext> context, std::string device, AudioFormat format,
                      std::chrono::milliseconds fragment = std::chrono::milliseconds(20));
    ~PulseRecordStream();

    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    // Handlers run on the PulseAudio loop thread; set them before start().
    void setDataHandler(DataHandler handler) { onData_ = std::move(handler); }
    // Called once when the stream fails after starting (device gone, server gone).
    void setFailureHandler(FailureHandler handler) { onFailure_ = std::move(handler); }
    // Keep to the named device: when it goes away the stream fails instead of being moved to
    // the server's default source. Set before start(); has no effect on the default source.
    void setStayOnDevice(bool stay) { stayOnDevice_ = stay; }

    // Blocks until the stream records or fails (not from the loop thread).
    bool start(std::string* error = nullptr);
    void stop();
    bool isRunning() const;
    const AudioFormat& format() const { return format_; }
    // The source actually recorded (resolved from the default when `device` was empty).
    std::string deviceName() const;

private:
    static void readCallback(pa_stream* s, size_t nbytes, void* self);
    static void stateCallback(pa_stream* s, void* self);

    std::shared_ptr<PulseContext> context_;
    std::string device_;
    AudioFormat format_;
    std::chrono::milliseconds fragment_;
    pa_stream* stream_ = nullptr;
    DataHandler onData_;
    FailureHandler onFailure_;
    bool failedReported_ = false;
    bool stopping_ = false;
    bool stayOnDevice_ = false;
    bool haveTimeline_ = false;
    int64_t nextFrameNs_ = 0;
};

// Plays interleaved PCM to one sink. write() never blocks: it queues up to the server's
// buffer and reports how much it took, so real-time callers drop what does not fit.
class PulsePlaybackStream {
public:
    // `device` empty means the server's default sink. `latency` is the target buffer length.
    PulsePlaybackStream(std::shared_ptr<PulseContext> context, std::string device, AudioFormat format,
                        std::chrono::milliseconds latency = std::chrono::milliseconds(60));
    ~PulsePlaybackStream();

    PulsePlaybackStream(const PulsePlaybackStream&) = delete;
    PulsePlaybackStream& operator=(const PulsePlaybackStream&) = delete;

    bool start(std::string* error = nullptr);
    void stop();
    bool isRunning() const;
    // Bytes the server takes now without blocking.
    size_t writableBytes();
    // Queues as many whole frames of `bytes` as fit; returns the bytes taken.
    size_t write(const void* bytes, size_t size);
    // 0...1 applied by the server to this stream only.
    void setVolume(double linear);
    // Waits until what was written has been played (bounded by `timeout`).
    bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    const AudioFormat& format() const { return format_; }
    void setFailureHandler(std::function<void(const std::string&)> handler) { onFailure_ = std::move(handler); }
    // Pull mode: when set (before start()), the server asks for data and `handler` fills
    // `frames` interleaved frames at `out`, on the loop thread; write() is then not used.
    using RenderHandler = std::function<void(void* out, size_t frames)>;
    void setRenderHandler(RenderHandler handler) { onRender_ = std::move(handler); }
    // Before start(): play from the first byte and keep going through underruns instead of
    // waiting for a full buffer, for callers that keep the stream fed at its own pace.
    void setStartImmediately(bool on) { startImmediately_ = on; }

private:
    static void stateCallback(pa_stream* s, void* self);
    static void writeCallback(pa_stream* s, size_t nbytes, void* self);

    std::shared_ptr<PulseContext> context_;
    std::string device_;
    AudioFormat format_;
    std::chrono::milliseconds latency_;
    pa_stream* stream_ = nullptr;
    std::function<void(const std::string&)> onFailure_;
    RenderHandler onRender_;
    bool startImmediately_ = false;
    bool failedReported_ = false;
    bool stopping_ = false;
};

}  // namespace qev
