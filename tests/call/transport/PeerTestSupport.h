#pragma once

#include "call/transport/Crypto.h"
#include "call/transport/FrameCodec.h"
#include "call/transport/PeerConnection.h"
#include "support/NetLogLines.h"
#include "support/TestSupport.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qev::test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The diagnostic log of one test, read back without the time and process prefix.
class NetLogCapture {
public:
    std::vector<std::string> lines() const;
    bool has(const std::string& line) const;
    // Waits until the line is logged.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout = 30s) const;
    size_t count(const std::string& line) const;

private:
    NetLogFolder folder_;
};

// The first form of `secret` that `text` holds: the bytes themselves, base64 as on the wire
// (also without its padding), hex in either case. None when it holds none of them.
std::optional<std::string> secretIn(std::string_view text, std::span<const uint8_t> secret);

// Collects what one PeerConnection delivers, in order, from its queue.
class Recorder {
public:
    struct Frame {
        FrameKind kind;
        Bytes payload;
    };
    // Sets onFrame and onClosed; with `upgradeOnKeyExchange` a keyExchange message upgrades the
    // connection from within onFrame, as the sessions do.
    void attach(const std::shared_ptr<PeerConnection>& connection, bool upgradeOnKeyExchange);

    std::vector<Frame> frames() const;
    std::vector<std::error_code> closes() const;
    // "frame:<kind>" and "closed" in the order they happened.
    std::vector<std::string> events() const;
    bool waitFrames(size_t n, std::chrono::milliseconds timeout = 10s) const;
    bool waitClosed(std::chrono::milliseconds timeout = 10s) const;

private:
    // Shared with the callbacks, which may run after the recorder's scope has ended.
    struct State {
        std::mutex mutex;
        std::vector<Frame> frames;
        std::vector<std::error_code> closes;
        std::vector<std::string> events;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A listening socket on 127.0.0.1 with a port chosen by the system.
class Listener {
public:
    Listener();
    uint16_t port() const;
    // Waits for the next connection.
    asio::ip::tcp::socket accept();
    // The same, waiting at most `timeout` (it only bounds a run that would hang).
    std::optional<asio::ip::tcp::socket> accept(std::chrono::milliseconds timeout);
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
};

// The far end written by hand: raw bytes over a blocking loopback socket, so tests can send
// what a well-behaved peer never would.
class RawPeer {
public:
    explicit RawPeer(asio::ip::tcp::socket socket);
    // A raw peer connected to `listener`, and the listener's side as a PeerConnection's connection.
    static std::pair<RawPeer, PeerConnection::Connection> pairWithAccepted(Listener& listener);
    RawPeer(RawPeer&&) = default;
    ~RawPeer();

    void write(std::span<const uint8_t> bytes);
    void write(const Bytes& bytes) { write(std::span<const uint8_t>(bytes)); }
    // Writes what it can; false once the other end has gone.
    bool tryWrite(const Bytes& bytes);
    // A sealed frame under `key`.
    Bytes frame(FrameKind kind, std::span<const uint8_t> payload, const crypto::Key& key);
    Bytes controlFrame(const ControlMessage& message, const crypto::Key& key);
    // The next frame opened with `key`; nothing on timeout, end of stream or a frame that fails.
    std::optional<Recorder::Frame> readFrame(const crypto::Key& key, std::chrono::milliseconds timeout = 10s);
    // True once the other end has closed the stream (anything still unread is discarded).
    bool waitEndOfStream(std::chrono::milliseconds timeout = 10s);
    // True when nothing arrives within `duration`.
    bool silentFor(std::chrono::milliseconds duration);
    void shutdownWrite();
    // Closes with a reset instead of an orderly end.
    void reset();

    // Answers the connection's keyExchange: reads it (room key), sends its own and returns the
    // session key both ends now use.
    crypto::Key handshake(const crypto::Key& roomKey);
    // The same for a keyExchange payload already read.
    crypto::Key answer(const Bytes& keyExchangePayload, const crypto::Key& roomKey);

    const crypto::X25519PrivateKey& ephemeral() const { return ephemeral_; }
    // The binding of a link with the session key `sessionKey`, as PeerConnection::linkBinding()
    // gives it at both ends.
    static crypto::Key linkBinding(const crypto::Key& sessionKey);

private:
    bool fill(std::chrono::milliseconds timeout);  // reads what is there; false on timeout or end
    asio::ip::tcp::socket socket_;
    FrameCodec::Reader reader_;
    crypto::ChaChaPoly cipher_;
    crypto::X25519PrivateKey ephemeral_;
    bool ended_ = false;
};

}  // namespace qev::test
