/*
 * Wraps PulseAudio's threaded main loop. PulseContext owns the loop and the context, connects
 * within a timeout, runs blocking device and default-device queries, and forwards server events to
 * two handlers. Record and playback streams share one context through a shared_ptr, do all their
 * stream work under the loop's lock, and sleep on the loop until their state callbacks signal. The
 * record stream stamps each captured chunk on the host clock along a continuous timeline. The
 * playback stream is fed either by write() or by a render callback the loop pulls from. A stop the
 * owner asks for never reaches the failure callback.
 */
#include "PulseAudio.h"

#include "platform/HostClock.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace qev {

namespace {

// How far, in nanoseconds (200 ms), a chunk's latency-based estimate may run ahead of the
// continuous timeline before the timeline jumps to it.
constexpr int64_t kResyncNs = 200'000'000;

// The pa_strerror text for the context's last error; "no context" when the pointer is null.
std::string lastError(pa_context* c) { return c ? pa_strerror(pa_context_errno(c)) : "no context"; }

// A stream of `sampleSpec`; none with `error` filled when the format or the server refuses it.
pa_stream* newStream(pa_context* context, const pa_sample_spec& sampleSpec, const char* name, std::string* error) {
    // Checked before pa_stream_new so that a zero rate or channel count gives a readable message
    // instead of a context error.
    if (!pa_sample_spec_valid(&sampleSpec)) {
        if (error) *error = "unsupported sample format";
        return nullptr;
    }
    pa_stream* stream = pa_stream_new(context, name, &sampleSpec, nullptr);
    // On failure the context's error code says why the stream could not be created.
    if (!stream && error) *error = lastError(context);
    return stream;
}

// Detaches every callback and drops the stream; `connected` streams are disconnected first.
// The loop's lock is held.
void releaseStream(pa_stream*& stream, bool connected) {
    if (!stream) return;
    // Callbacks are cleared before the disconnect, so the state change that the disconnect causes
    // never reaches the owner.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    // Streams whose connect call failed are only unreferenced, never disconnected.
    if (connected) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    // Nulling the owner's pointer is what makes later stop, isRunning and write calls see no
    // stream.
    stream = nullptr;
}

// Stops a stream its owner no longer wants: marks the stop as the owner's own (so no failure
// is reported for it) and releases the stream under the loop's lock.
void stopStream(PulseContext* context, pa_stream*& stream, bool& stopping) {
    // Without a context no stream can have been started.
    if (!context) return;
    PulseContext::Lock lock(*context);
    if (!stream) return;
    // Set under the loop's lock, so the state callback, which reads it on the loop thread, never
    // reports this stop as a failure.
    stopping = true;
    releaseStream(stream, true);
}

// The pointer is taken by reference, so the member is read only after the lock is held.
bool streamIsReady(PulseContext* context, pa_stream* const& stream) {
    if (!context) return false;
    PulseContext::Lock lock(*context);
    return stream && pa_stream_get_state(stream) == PA_STREAM_READY;
}

// Waits (lock held) until a just-connected stream is ready; releases it when it fails.
bool waitUntilReady(pa_threaded_mainloop* loop, pa_context* context, pa_stream*& stream, std::string* error) {
    // Called with the lock held; pa_threaded_mainloop_wait releases it while sleeping, and the
    // stream's state callback signals the loop on each change.
    for (;;) {
        pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) return true;
        // A failed or terminated stream is released here, so the owner's pointer is null again
        // when this returns false.
        if (!PA_STREAM_IS_GOOD(state)) {
            if (error) *error = lastError(context);
            releaseStream(stream, true);
            return false;
        }
        pa_threaded_mainloop_wait(loop);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// PulseContext

std::shared_ptr<PulseContext> PulseContext::connect(const std::string& applicationName, std::string* error,
                                                    std::chrono::milliseconds timeout) {
    // Every early return below drops `self`, and the destructor then stops and frees whatever was
    // created so far; the Lock, declared after `self`, is released first.
    std::shared_ptr<PulseContext> self(new PulseContext());
    self->loop_ = pa_threaded_mainloop_new();
    if (!self->loop_) {
        if (error) *error = "cannot create the PulseAudio main loop";
        return nullptr;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, applicationName.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "qev-recorder");
    self->context_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(self->loop_), applicationName.c_str(), props);
    pa_proplist_free(props);
    if (!self->context_) {
        if (error) *error = "cannot create a PulseAudio context";
        return nullptr;
    }
    // Set before the loop starts, so no state change during connection is missed; the raw pointer
    // stays usable because the destructor clears this callback.
    pa_context_set_state_callback(self->context_, &PulseContext::stateCallback, self.get());
    // From here on callbacks run on the loop's own thread, so the context is touched only with the
    // loop locked.
    if (pa_threaded_mainloop_start(self->loop_) < 0) {
        if (error) *error = "cannot start the PulseAudio main loop";
        return nullptr;
    }
    Lock lock(*self);
    // With PA_CONTEXT_NOAUTOSPAWN the connection fails when no server runs, instead of starting
    // one.
    if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (error) *error = lastError(self->context_);
        return nullptr;
    }
    // Polled rather than awaited: e.g. a 1000 ms timeout allows about 200 five-millisecond sleeps
    // before "did not answer in time".
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pa_context_state_t state = pa_context_get_state(self->context_);
        if (state == PA_CONTEXT_READY) break;
        // A state that is no longer good reports the server's error; a state that is still pending
        // at the deadline reports the timeout.
        if (!PA_CONTEXT_IS_GOOD(state) || std::chrono::steady_clock::now() >= deadline) {
            if (error)
                *error = PA_CONTEXT_IS_GOOD(state) ? "PulseAudio did not answer in time" : lastError(self->context_);
            return nullptr;
        }
        // The state callback signals; a periodic wake-up bounds the wait without it.
        pa_threaded_mainloop_unlock(self->loop_);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pa_threaded_mainloop_lock(self->loop_);
    }
    // Subscribed only once ready; the mask covers sinks, sources and server-level changes.
    pa_context_set_subscribe_callback(self->context_, &PulseContext::subscribeCallback, self.get());
    pa_operation* op = pa_context_subscribe(
        self->context_,
        pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
        nullptr, nullptr);
    // The subscribe operation is not awaited; its reference is dropped at once, and events then
    // arrive through subscribeCallback.
    if (op) pa_operation_unref(op);
    return self;
}

// Stopping the loop first joins its thread, so no callback runs while the callbacks are detached
// and the context is disconnected.
PulseContext::~PulseContext() {
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    // Freed last, after the context that was built on its API.
    if (loop_) pa_threaded_mainloop_free(loop_);
}

// Runs on the loop thread. The handler is copied under handlerMutex_ and called outside it, so a
// handler may itself replace the handlers without deadlock.
void PulseContext::stateCallback(pa_context* c, void* userdata) {
    auto* self = static_cast<PulseContext*>(userdata);
    pa_context_state_t state = pa_context_get_state(c);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        std::function<void()> handler;
        {
            std::lock_guard lock(self->handlerMutex_);
            handler = self->disconnected_;
        }
        if (handler) handler();
    }
    // Signals on every state change, which wakes a thread blocked in wait() so it sees the context
    // leave READY and cancels its operation.
    pa_threaded_mainloop_signal(self->loop_, 0);
}

// Every subscribed event, of any facility or type, maps to the one device-change handler; the
// event details are ignored.
void PulseContext::subscribeCallback(pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
    auto* self = static_cast<PulseContext*>(userdata);
    std::function<void()> handler;
    {
        std::lock_guard lock(self->handlerMutex_);
        handler = self->deviceChanged_;
    }
    if (handler) handler();
}

bool PulseContext::isConnected() const {
    // pa_threaded_mainloop_lock must not be taken from the loop's own thread, so there the state
    // is read without it.
    if (isLoopThread()) return pa_context_get_state(context_) == PA_CONTEXT_READY;
    pa_threaded_mainloop_lock(loop_);
    bool ready = pa_context_get_state(context_) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(loop_);
    return ready;
}

// The caller holds the lock. Sleeps on the loop until the operation leaves RUNNING, so the
// callback that finishes it must signal the loop. If the context drops out of READY first, the
// operation is cancelled so the caller cannot wait forever. A null operation returns at once.
void PulseContext::wait(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
            pa_operation_cancel(op);
            break;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    pa_operation_unref(op);
}

// The list callbacks write into `query` on the loop thread; wait() returns only after the
// end-of-list call or a cancel, so every write lands while this frame is alive.
std::vector<PulseContext::Device> PulseContext::devices(DeviceKind kind) {
    struct Query {
        PulseContext* self;
        std::vector<Device> out;
    } query{this, {}};
    Lock lock(*this);
    pa_operation* op = nullptr;
    if (kind == DeviceKind::Source) {
        op = pa_context_get_source_info_list(
            context_,
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* q = static_cast<Query*>(userdata);
                // The final call has eol set (negative on error); either ends the list with what
                // was gathered, so a failed query yields a partial or empty vector.
                if (eol || !info) {
                    pa_threaded_mainloop_signal(q->self->loop_, 0);
                    return;
                }
                Device d;
                d.index = info->index;
                d.name = info->name ? info->name : "";
                // A device without a description is shown by its name.
                d.description = info->description ? info->description : d.name;
                // A source that monitors a sink is flagged so callers can tell it from a real
                // input.
                d.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
                d.sampleSpec = info->sample_spec;
                q->out.push_back(std::move(d));
            },
            &query);
    } else {
        op = pa_context_get_sink_info_list(
            context_,
            [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                auto* q = static_cast<Query*>(userdata);
                if (eol || !info) {
                    pa_threaded_mainloop_signal(q->self->loop_, 0);
                    return;
                }
                Device d;
                d.index = info->index;
                d.name = info->name ? info->name : "";
                d.description = info->description ? info->description : d.name;
                // The name of the source that monitors this sink; empty when the server gives
                // none.
                d.monitorOf = info->monitor_source_name ? info->monitor_source_name : "";
                d.sampleSpec = info->sample_spec;
                q->out.push_back(std::move(d));
            },
            &query);
    }
    wait(op);
    // Empty when the context was not ready or the query was cancelled.
    return std::move(query.out);
}

namespace {
// Filled by the server-info callback: both defaults are read on every query, and each caller keeps
// the one it needs.
struct ServerQuery {
    pa_threaded_mainloop* loop;
    std::string sink, source;
};
}  // namespace

// Empty when the server names no default sink or the query is cancelled because the context
// dropped.
std::string PulseContext::defaultSinkName() {
    ServerQuery q{loop_, {}, {}};
    Lock lock(*this);
    wait(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* q = static_cast<ServerQuery*>(userdata);
            if (info && info->default_sink_name) q->sink = info->default_sink_name;
            if (info && info->default_source_name) q->source = info->default_source_name;
            pa_threaded_mainloop_signal(q->loop, 0);
        },
        &q));
    return q.sink;
}

// The same server-info query as defaultSinkName, returning the default source instead.
std::string PulseContext::defaultSourceName() {
    ServerQuery q{loop_, {}, {}};
    Lock lock(*this);
    wait(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* q = static_cast<ServerQuery*>(userdata);
            if (info && info->default_sink_name) q->sink = info->default_sink_name;
            if (info && info->default_source_name) q->source = info->default_source_name;
            pa_threaded_mainloop_signal(q->loop, 0);
        },
        &q));
    return q.source;
}

// The handler runs on the loop thread; it is replaced under the same mutex that the callbacks copy
// it under.
void PulseContext::setDeviceChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex_);
    deviceChanged_ = std::move(handler);
}

void PulseContext::setDisconnectHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex_);
    disconnected_ = std::move(handler);
}

// ---------------------------------------------------------------------------------------
// Formats

pa_sample_spec toPulseSpec(const AudioFormat& format) {
    pa_sample_spec sampleSpec{};
    // Only the three little-endian formats are mapped, the same three fromPulseSpec accepts.
    switch (format.sampleFormat) {
    case SampleFormat::Float32: sampleSpec.format = PA_SAMPLE_FLOAT32LE; break;
    case SampleFormat::Int16: sampleSpec.format = PA_SAMPLE_S16LE; break;
    case SampleFormat::Int32: sampleSpec.format = PA_SAMPLE_S32LE; break;
    }
    // Narrowed without checks; a zero rate or channel count is caught later by newStream.
    sampleSpec.rate = uint32_t(format.sampleRate);
    sampleSpec.channels = uint8_t(format.channels);
    return sampleSpec;
}

// Returns false and leaves `out` untouched for any other PulseAudio format; on success `out` is
// marked interleaved.
bool fromPulseSpec(const pa_sample_spec& sampleSpec, AudioFormat& out) {
    switch (sampleSpec.format) {
    case PA_SAMPLE_FLOAT32LE: out.sampleFormat = SampleFormat::Float32; break;
    case PA_SAMPLE_S16LE: out.sampleFormat = SampleFormat::Int16; break;
    case PA_SAMPLE_S32LE: out.sampleFormat = SampleFormat::Int32; break;
    default: return false;
    }
    out.sampleRate = sampleSpec.rate;
    out.channels = sampleSpec.channels;
    out.interleaved = true;
    return true;
}

// ---------------------------------------------------------------------------------------
// Recording

PulseRecordStream::PulseRecordStream(std::shared_ptr<PulseContext> context, std::string device, AudioFormat format,
                                     std::chrono::milliseconds fragment)
    : context_(std::move(context)), device_(std::move(device)), format_(format), fragment_(fragment) {}

// Stopping here detaches the callbacks that carry `this` before the object is gone.
PulseRecordStream::~PulseRecordStream() { stop(); }

// Holds the loop's lock to the end; waitUntilReady gives it up only while sleeping. A stream that
// already exists returns true at once.
bool PulseRecordStream::start(std::string* error) {
    if (!context_) {
        if (error) *error = "no PulseAudio connection";
        return false;
    }
    PulseContext::Lock lock(*context_);
    if (stream_) return true;
    pa_sample_spec sampleSpec = toPulseSpec(format_);
    stream_ = newStream(context_->context(), sampleSpec, "Qev capture", error);
    if (!stream_) return false;
    // Reset on each start, so a stream restarted after a stop or a failure can report a new
    // failure and begins a fresh timeline.
    stopping_ = false;
    failedReported_ = false;
    haveTimeline_ = false;
    pa_stream_set_state_callback(stream_, &PulseRecordStream::stateCallback, this);
    pa_stream_set_read_callback(stream_, &PulseRecordStream::readCallback, this);
    pa_buffer_attr attr{};
    // uint32_t(-1) leaves the maximum buffer size to the server.
    attr.maxlength = uint32_t(-1);
    // The amount the server gathers per read; e.g. 20 ms of 48 kHz stereo Float32 is 960 frames of
    // 8 bytes, 7680 bytes.
    attr.fragsize = uint32_t(pa_usec_to_bytes(pa_usec_t(fragment_.count()) * 1000, &sampleSpec));
    // ADJUST_LATENCY makes the server size its own buffering to fragsize; the two timing flags
    // keep the latency readings readCallback uses up to date.
    auto flags =
        pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    // DONT_MOVE pins the stream to the named device, so when that device goes away the stream
    // fails instead of moving; with no name the server's default is used and the flag is not set.
    if (stayOnDevice_ && !device_.empty()) flags = pa_stream_flags_t(flags | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, device_.empty() ? nullptr : device_.c_str(), &attr, flags) < 0) {
        if (error) *error = lastError(context_->context());
        // The connect call failed, so the stream is released without a disconnect.
        releaseStream(stream_, false);
        return false;
    }
    // Blocks until READY or a failure; after a failure stream_ is null again.
    return waitUntilReady(context_->mainloop(), context_->context(), stream_, error);
}

// Also called from the destructor; a second call finds no stream and does nothing.
void PulseRecordStream::stop() { stopStream(context_.get(), stream_, stopping_); }

bool PulseRecordStream::isRunning() const { return streamIsReady(context_.get(), stream_); }

// The device the server actually uses, which can differ from device_ when none was named; device_
// itself when no stream exists.
std::string PulseRecordStream::deviceName() const {
    if (!context_) return {};
    PulseContext::Lock lock(*context_);
    if (!stream_) return device_;
    const char* name = pa_stream_get_device_name(stream_);
    return name ? name : device_;
}

// Runs on the loop thread with the lock held. Reports at most one failure per start and none for a
// stop the owner asked for, then signals so waitUntilReady re-checks the state.
void PulseRecordStream::stateCallback(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    pa_stream_state_t state = pa_stream_get_state(s);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !self->stopping_ && !self->failedReported_) {
        self->failedReported_ = true;
        if (self->onFailure_) {
            // A terminated stream carries no error code, so it is reported as "stream closed".
            self->onFailure_(state == PA_STREAM_FAILED ? lastError(pa_stream_get_context(s)) : "stream closed");
        }
    }
    pa_threaded_mainloop_signal(self->context_->mainloop(), 0);
}

// Runs on the loop thread when data is ready; drains every fragment queued now, each becoming one
// AudioSample stamped on the host clock.
void PulseRecordStream::readCallback(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    // One arrival time serves all chunks read in this call.
    const int64_t arrival = HostClock::nowNanoseconds();
    const size_t frameBytes = size_t(self->format_.bytesPerFrame());
    for (;;) {
        const void* data = nullptr;
        size_t size = 0;
        // Stops at an error or when nothing more is queued; pa_stream_drop is then not called.
        if (pa_stream_peek(s, &data, &size) < 0 || size == 0) break;
        // The chunk's last frame was captured about `latency` before now; its first frame a
        // chunk's length before that. A hole (data == null) is silence of that length.
        pa_usec_t latency = 0;
        int negative = 0;
        // A failed or negative latency reading counts as zero, so the chunk is placed as if it
        // ended on arrival.
        if (pa_stream_get_latency(s, &latency, &negative) < 0 || negative) latency = 0;
        // A trailing partial frame is discarded: e.g. 7683 bytes with 8-byte frames keep 7680.
        size_t whole = size / frameBytes * frameBytes;
        std::vector<uint8_t> bytes(whole);
        // A hole leaves the zero-filled vector, which is silence of the same length.
        if (data && whole) std::memcpy(bytes.data(), data, whole);
        // Dropped before `whole` is checked, so even a chunk shorter than one frame is consumed.
        pa_stream_drop(s);
        if (whole == 0) continue;
        int64_t frames = int64_t(whole / frameBytes);
        // e.g. 960 frames at 48000 Hz give 20'000'000 ns.
        int64_t chunkNs = int64_t(double(frames) * 1e9 / self->format_.sampleRate);
        // e.g. arrival 1'000'000'000 ns, latency 5000 µs and a 20 ms chunk put the first frame at
        // 975'000'000 ns.
        int64_t estimateNs = arrival - int64_t(latency) * 1000 - chunkNs;
        // Consecutive chunks follow each other exactly, so stamps never overlap whatever the
        // latency reports do; the estimate only moves the timeline forward when it runs ahead
        // by more than the jitter margin (frames were lost in an overrun or a suspend).
        int64_t firstFrameNs = estimateNs;
        // e.g. the timeline expects 975 ms and the estimate says 977 ms: 2 ms is under 200 ms, so
        // the chunk is stamped 975 ms; an estimate of 1300 ms, 325 ms ahead, moves the timeline
        // there. An estimate behind the timeline gives a negative difference and keeps the
        // timeline.
        if (self->haveTimeline_ && estimateNs - self->nextFrameNs_ < kResyncNs) firstFrameNs = self->nextFrameNs_;
        self->haveTimeline_ = true;
        self->nextFrameNs_ = firstFrameNs + chunkNs;
        auto sample =
            AudioSample::make(self->format_, std::move(bytes), MediaTime(firstFrameNs, HostClock::kTimescale));
        // A chunk that AudioSample::make refuses is dropped, yet the timeline has already advanced
        // past it.
        if (sample && self->onData_) self->onData_(std::move(sample));
    }
}

// ---------------------------------------------------------------------------------------
// Playback

PulsePlaybackStream::PulsePlaybackStream(std::shared_ptr<PulseContext> context, std::string device, AudioFormat format,
                                         std::chrono::milliseconds latency)
    : context_(std::move(context)), device_(std::move(device)), format_(format), latency_(latency) {}

// Stopping here detaches the callbacks that carry `this` before the object is gone.
PulsePlaybackStream::~PulsePlaybackStream() { stop(); }

// The same lock, connect and readiness sequence as the record stream; a stream that already exists
// returns true at once.
bool PulsePlaybackStream::start(std::string* error) {
    if (!context_) {
        if (error) *error = "no PulseAudio connection";
        return false;
    }
    PulseContext::Lock lock(*context_);
    if (stream_) return true;
    pa_sample_spec sampleSpec = toPulseSpec(format_);
    stream_ = newStream(context_->context(), sampleSpec, "Qev playback", error);
    if (!stream_) return false;
    stopping_ = false;
    failedReported_ = false;
    pa_stream_set_state_callback(stream_, &PulsePlaybackStream::stateCallback, this);
    // Pull mode only when a render callback was set before start; otherwise the owner pushes bytes
    // with write(). A render callback set later takes effect at the next start.
    if (onRender_) pa_stream_set_write_callback(stream_, &PulsePlaybackStream::writeCallback, this);
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    // The target buffered amount; e.g. 50 ms of 48 kHz stereo Float32 is 2400 frames of 8 bytes,
    // 19200 bytes.
    attr.tlength = uint32_t(pa_usec_to_bytes(pa_usec_t(latency_.count()) * 1000, &sampleSpec));
    // prebuf 0 starts playback at once, even with little buffered; uint32_t(-1) keeps the server's
    // default pre-buffering before playback begins.
    attr.prebuf = startImmediately_ ? 0 : uint32_t(-1);
    // Left to the server; fragsize only matters for recording.
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    auto flags =
        pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    // Unlike recording, playback never sets PA_STREAM_DONT_MOVE; an empty device means the
    // server's default sink.
    if (pa_stream_connect_playback(stream_, device_.empty() ? nullptr : device_.c_str(), &attr, flags, nullptr,
                                   nullptr) < 0) {
        if (error) *error = lastError(context_->context());
        releaseStream(stream_, false);
        return false;
    }
    return waitUntilReady(context_->mainloop(), context_->context(), stream_, error);
}

void PulsePlaybackStream::stop() { stopStream(context_.get(), stream_, stopping_); }

bool PulsePlaybackStream::isRunning() const { return streamIsReady(context_.get(), stream_); }

// 0 whenever the stream is missing or not READY; PulseAudio's size_t(-1) error value also maps to
// 0.
size_t PulsePlaybackStream::writableBytes() {
    if (!context_) return 0;
    PulseContext::Lock lock(*context_);
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return 0;
    size_t n = pa_stream_writable_size(stream_);
    return n == size_t(-1) ? 0 : n;
}

// Writes at most what the server can take now, rounded down to whole frames, and returns the bytes
// taken; the rest is left to the caller. E.g. 10000 bytes offered, 7684 writable and 8-byte
// frames: 7680 are written. With no free callback pa_stream_write copies the data.
size_t PulsePlaybackStream::write(const void* bytes, size_t size) {
    if (!context_ || !bytes) return 0;
    PulseContext::Lock lock(*context_);
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return 0;
    size_t writable = pa_stream_writable_size(stream_);
    if (writable == size_t(-1)) return 0;
    size_t frameBytes = size_t(format_.bytesPerFrame());
    size_t n = std::min(size, writable) / frameBytes * frameBytes;
    if (n == 0) return 0;
    if (pa_stream_write(stream_, bytes, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return 0;
    return n;
}

// Sets the stream's sink-input volume on the server without waiting for the result; the value is
// clamped to 0..1, so it never amplifies, and every channel gets the same level.
void PulsePlaybackStream::setVolume(double linear) {
    if (!context_) return;
    PulseContext::Lock lock(*context_);
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    linear = std::clamp(linear, 0.0, 1.0);
    pa_cvolume volume;
    pa_cvolume_set(&volume, uint8_t(format_.channels), pa_sw_volume_from_linear(linear));
    pa_operation* op =
        pa_context_set_sink_input_volume(context_->context(), pa_stream_get_index(stream_), &volume, nullptr, nullptr);
    if (op) pa_operation_unref(op);
}

// Waits until everything written has played, polling every 5 ms until the drain callback runs or
// the timeout passes; false on timeout, on a failed drain or without a READY stream.
bool PulsePlaybackStream::drain(std::chrono::milliseconds timeout) {
    if (!context_) return false;
    // Written by the drain callback on the loop thread and read here only with the lock held.
    struct Wait {
        PulsePlaybackStream* self;
        bool done = false;
        bool ok = false;
    } wait{this};
    PulseContext::Lock lock(*context_);
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
    pa_operation* op = pa_stream_drain(
        stream_,
        [](pa_stream*, int success, void* userdata) {
            auto* w = static_cast<Wait*>(userdata);
            w->done = true;
            w->ok = success != 0;
            pa_threaded_mainloop_signal(w->self->context_->mainloop(), 0);
        },
        &wait);
    if (!op) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!wait.done && std::chrono::steady_clock::now() < deadline) {
        pa_threaded_mainloop_unlock(context_->mainloop());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pa_threaded_mainloop_lock(context_->mainloop());
    }
    // Cancelling before the unref keeps the callback from writing into `wait` once this frame is
    // gone.
    if (!wait.done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return wait.ok;
}

// Runs on the loop thread. Takes buffer memory from the server and has onRender_ fill it in whole
// frames until the requested nbytes are covered, so the renderer is pulled at the server's pace.
void PulsePlaybackStream::writeCallback(pa_stream* s, size_t nbytes, void* userdata) {
    auto* self = static_cast<PulsePlaybackStream*>(userdata);
    const size_t frameBytes = size_t(self->format_.bytesPerFrame());
    while (nbytes >= frameBytes) {
        void* data = nullptr;
        size_t size = nbytes;
        if (pa_stream_begin_write(s, &data, &size) < 0 || !data) return;
        // The buffer handed out may differ in size from the one asked for; only up to nbytes is
        // filled, in whole frames.
        const size_t frames = std::min(size, nbytes) / frameBytes;
        // A buffer too small for one frame is handed back unused.
        if (frames == 0) {
            pa_stream_cancel_write(s);
            return;
        }
        // onRender_ must fill exactly `frames` frames of format_ at `data` before they are
        // committed.
        self->onRender_(data, frames);
        if (pa_stream_write(s, data, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        nbytes -= frames * frameBytes;
    }
}

// Runs on the loop thread with the lock held. Reports at most one failure per start and none for a
// stop the owner asked for, then signals so waitUntilReady re-checks the state.
void PulsePlaybackStream::stateCallback(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulsePlaybackStream*>(userdata);
    pa_stream_state_t state = pa_stream_get_state(s);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !self->stopping_ && !self->failedReported_) {
        self->failedReported_ = true;
        if (self->onFailure_) {
            self->onFailure_(state == PA_STREAM_FAILED ? lastError(pa_stream_get_context(s)) : "stream closed");
        }
    }
    pa_threaded_mainloop_signal(self->context_->mainloop(), 0);
}

}  // namespace qev
