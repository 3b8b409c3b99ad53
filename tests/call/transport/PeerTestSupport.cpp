/*
 * Test helpers for the peer transport: a reader of the diagnostic log, a recorder of what a
 * PeerConnection delivers, a loopback listener, and a far end driven by hand that speaks the frame
 * format directly. Recorder keeps its data in a shared State behind a mutex, so the callbacks it
 * installs can outlive it. RawPeer buffers received bytes in a FrameCodec reader and pulls more
 * from the socket with poll and recv only when the reader asks for more. Its handshake reads a
 * keyExchange sealed under the room key, replies with its own ephemeral key and derives the
 * session key through PeerConnection::sessionKey; later frames are sealed and opened with that
 * key.
 */
#include "PeerTestSupport.h"

#include "settings/NetLog.h"
#include "support/NetLogLines.h"

#include <asio/connect.hpp>
#include <asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

namespace qev::test {

// The result is the matching form's name, a space and the base64 text, e.g. "hex <base64>". An
// empty secret gives none at once, because an empty form would be found in any text.
std::optional<std::string> secretIn(std::string_view text, std::span<const uint8_t> secret) {
    if (secret.empty()) return std::nullopt;
    const std::string wire = base64Encode(secret);
    std::string lower, upper;
    // Each byte adds two digits, high nibble first: a byte 0xA5 adds "a5" to lower and "A5" to
    // upper.
    for (uint8_t byte : secret) {
        static constexpr char kLower[] = "0123456789abcdef";
        static constexpr char kUpper[] = "0123456789ABCDEF";
        lower += kLower[byte >> 4];
        lower += kLower[byte & 15];
        upper += kUpper[byte >> 4];
        upper += kUpper[byte & 15];
    }
    // Forms are tried in this order, and the first one found names the result. When wire holds no
    // '=', find gives npos and substr keeps the whole string.
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"raw", std::string(secret.begin(), secret.end())},
        {"base64", wire},
        {"base64 unpadded", wire.substr(0, wire.find('='))},
        {"hex", lower},
        {"HEX", upper},
    };
    for (const auto& [name, form] : forms)
        if (text.find(form) != std::string_view::npos) return name + " " + wire;
    return std::nullopt;
}

// has, count and waitFor all go through lines(), so each check takes a fresh copy of the folder's
// texts.
std::vector<std::string> NetLogCapture::lines() const { return folder_.texts(); }

bool NetLogCapture::has(const std::string& line) const { return count(line) > 0; }

size_t NetLogCapture::count(const std::string& line) const {
    auto all = lines();
    // Compares whole lines for equality, not substrings.
    return size_t(std::count(all.begin(), all.end(), line));
}

bool NetLogCapture::waitFor(const std::string& line, std::chrono::milliseconds timeout) const {
    // Returns whatever waitUntil gives: true once has() holds, false when the timeout runs out
    // first.
    return waitUntil([&] { return has(line); }, timeout);
}

// ---------------------------------------------------------------------------------------

void Recorder::attach(const std::shared_ptr<PeerConnection>& connection, bool upgradeOnKeyExchange) {
    // The callbacks hold only a weak reference, so the connection does not keep itself alive
    // through its own handlers. After the connection is gone, lock() fails and the upgrade is
    // skipped.
    std::weak_ptr<PeerConnection> weak = connection;
    // Each lambda holds a copy of the shared State pointer, which keeps the data alive after the
    // Recorder is destroyed.
    auto state = state_;
    connection->onFrame = [state, weak, upgradeOnKeyExchange](FrameKind kind, Bytes payload) {
        // The upgrade runs before the frame is recorded and outside the mutex. By the time a test
        // sees the keyExchange frame in frames(), upgrade has already been called.
        if (upgradeOnKeyExchange && kind == FrameKind::control) {
            auto message = ControlMessage::decode(payload);
            if (message && message->is<ControlMessage::KeyExchange>()) {
                if (auto c = weak.lock()) c->upgrade(message->as<ControlMessage::KeyExchange>()->publicKey);
            }
        }
        std::lock_guard lock(state->mutex);
        // events interleaves frames and closes in arrival order. The kind is written as the enum's
        // integer value.
        state->events.push_back("frame:" + std::to_string(int(kind)));
        state->frames.push_back({kind, std::move(payload)});
    };
    connection->onClosed = [state](std::error_code ec) {
        std::lock_guard lock(state->mutex);
        state->events.push_back("closed");
        state->closes.push_back(ec);
    };
}

// Each accessor returns a copy taken under the lock, so a caller can iterate it while the
// callbacks keep appending.
std::vector<Recorder::Frame> Recorder::frames() const {
    std::lock_guard lock(state_->mutex);
    return state_->frames;
}

std::vector<std::error_code> Recorder::closes() const {
    std::lock_guard lock(state_->mutex);
    return state_->closes;
}

std::vector<std::string> Recorder::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

// Every poll copies all frames just to read the size. The result is true once at least n frames
// have arrived.
bool Recorder::waitFrames(size_t n, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return frames().size() >= n; }, timeout);
}

bool Recorder::waitClosed(std::chrono::milliseconds timeout) const {
    // Any close counts, whatever its error code.
    return waitUntil([&] { return !closes().empty(); }, timeout);
}

// ---------------------------------------------------------------------------------------

Listener::Listener() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

// The acceptor was bound to port 0, so the port the system chose is read back from the socket.
uint16_t Listener::port() const { return acceptor_.local_endpoint().port(); }

asio::ip::tcp::socket Listener::accept() { return acceptor_.accept(); }

std::optional<asio::ip::tcp::socket> Listener::accept(std::chrono::milliseconds timeout) {
    // Waiting for readability first lets the blocking accept below return at once. Any poll result
    // other than 1, whether a timeout or an error, gives none.
    pollfd waiting{acceptor_.native_handle(), POLLIN, 0};
    if (::poll(&waiting, 1, int(timeout.count())) != 1) return std::nullopt;
    return acceptor_.accept();
}

// ---------------------------------------------------------------------------------------

RawPeer::RawPeer(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    // Disables Nagle's algorithm, so small hand-written frames leave immediately instead of being
    // held for batching.
    socket_.set_option(asio::ip::tcp::no_delay(true));
}

RawPeer::~RawPeer() {
    std::error_code ignored;
    // Closing through the error_code overload keeps the destructor from throwing.
    socket_.close(ignored);
}

std::pair<RawPeer, PeerConnection::Connection> RawPeer::pairWithAccepted(Listener& listener) {
    asio::ip::tcp::socket client(listener.io());
    // On loopback the connect completes against the listen backlog before accept is called, so the
    // blocking accept on the same thread does not hang.
    client.connect({asio::ip::make_address("127.0.0.1"), listener.port()});
    auto server = listener.accept();
    // The server socket is tied to the listener's io_context, so the listener must outlive the
    // returned connection.
    return {RawPeer(std::move(client)), PeerConnection::Connection::accepted(std::move(server))};
}

// Throws on any write failure; tryWrite reports the failure instead.
void RawPeer::write(std::span<const uint8_t> bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

bool RawPeer::tryWrite(const Bytes& bytes) {
    std::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

// Seals with this peer's own cipher instance. A sealing failure throws rather than yielding an
// empty frame.
Bytes RawPeer::frame(FrameKind kind, std::span<const uint8_t> payload, const crypto::Key& key) {
    auto f = FrameCodec::build(cipher_, key, kind, payload);
    if (!f) throw std::runtime_error("sealing failed");
    return *f;
}

Bytes RawPeer::controlFrame(const ControlMessage& message, const crypto::Key& key) {
    auto json = message.encode();
    if (!json) throw std::runtime_error("encoding failed");
    // The message's JSON text becomes the payload of a control frame.
    return frame(FrameKind::control, crypto::asBytes(*json), key);
}

// After end of stream has been seen, the socket is not polled again. A single recv of up to 64 KiB
// is appended to the reader. A return of 0 (orderly close) or an error both mark the stream as
// ended.
bool RawPeer::fill(std::chrono::milliseconds timeout) {
    if (ended_) return false;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0) return false;
    uint8_t buf[65536];
    ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    reader_.append(std::span<const uint8_t>(buf, size_t(n)));
    return true;
}

std::optional<Recorder::Frame> RawPeer::readFrame(const crypto::Key& key, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered bytes are tried first, so frames already received come back without touching
        // the socket. Only needMore leads to another fill; any other result, such as a frame that
        // fails to open, ends the read with none.
        auto r = reader_.next(cipher_, key);
        using Type = FrameCodec::Reader::Result::Type;
        if (r.type == Type::frame) return Recorder::Frame{r.kind, std::move(r.payload)};
        if (r.type != Type::needMore) return std::nullopt;
        // The time left is recomputed on every pass, so several partial reads together never wait
        // past the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
}

bool RawPeer::waitEndOfStream(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // fill's result is not needed here. A timeout is caught by the next deadline check, and
        // data that arrives in the meantime goes into the reader.
        fill(left);
    }
    return true;
}

bool RawPeer::silentFor(std::chrono::milliseconds duration) {
    // Bytes already buffered count as activity. Readable data, and also end of stream (which makes
    // poll report readable), make the result false.
    if (reader_.buffered() > 0) return false;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, int(duration.count())) == 0;
}

void RawPeer::shutdownWrite() { socket_.shutdown(asio::ip::tcp::socket::shutdown_send); }

void RawPeer::reset() {
    // A linger of zero makes close send a reset and drop unsent data instead of ending the stream
    // normally.
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
}

crypto::Key RawPeer::handshake(const crypto::Key& roomKey) {
    // The first frame must arrive within readFrame's default wait of 10 seconds.
    auto first = readFrame(roomKey);
    if (!first) throw std::runtime_error("no keyExchange from the connection");
    return answer(first->payload, roomKey);
}

crypto::Key RawPeer::answer(const Bytes& keyExchangePayload, const crypto::Key& roomKey) {
    auto message = ControlMessage::decode(keyExchangePayload);
    if (!message || !message->is<ControlMessage::KeyExchange>())
        throw std::runtime_error("first frame isn't a keyExchange");
    auto& peerKey = message->as<ControlMessage::KeyExchange>()->publicKey;
    // The peer's own key is sent before the shared secret is computed, so the other end receives
    // it even when its own key turns out bad and this throws.
    auto own = ephemeral_.publicKey();
    // The reply is sealed under the room key, as the incoming keyExchange was, not under the new
    // session key.
    write(controlFrame(ControlMessage::KeyExchange{Bytes(own.begin(), own.end())}, roomKey));
    auto secret = ephemeral_.sharedSecret(peerKey);
    if (!secret) throw std::runtime_error("bad key from the connection");
    return *PeerConnection::sessionKey(*secret, roomKey);
}

crypto::Key RawPeer::linkBinding(const crypto::Key& sessionKey) {
    // SHA-256 of the label followed by the session key. The same session key gives the same
    // binding at either end.
    constexpr std::string_view label = "qev link binding";
    Bytes bound(label.begin(), label.end());
    bound.insert(bound.end(), sessionKey.begin(), sessionKey.end());
    return crypto::sha256(bound);
}

}  // namespace qev::test
