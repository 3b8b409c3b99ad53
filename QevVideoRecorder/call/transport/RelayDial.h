#pragma once

#include "call/transport/PeerConnection.h"
#include "call/transport/RelayEndpoint.h"
#include "call/transport/RelayError.h"
#include "platform/SerialQueue.h"

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qev {

// Cuts the relay's control lines from the bytes of successive reads: each complete line,
// decoded as UTF-8 (invalid sequences replaced), trimmed of spaces and tabs (not carriage
// returns), and not empty. Only the bytes each read brings are searched for a line feed.
class RelayLines {
public:
    // The longest line taken, line feed not counted: far beyond any real line.
    static constexpr size_t kMaxLineBytes = 4096;

    // Appends `bytes` and hands each complete line to `onLine`, which returns false to stop
    // (what is left is dropped). False when a line runs past kMaxLineBytes, finished or not:
    // the channel can't be trusted further.
    bool take(std::string_view bytes, const std::function<bool(std::string)>& onLine);
    // Drops what is held and frees its memory.
    void clear();
    size_t held() const { return buffer_.size(); }

private:
    std::string buffer_;  // holds no line feed between calls
};

// One TCP connection to the relay that the relay has answered "OK": either the host's control
// channel (after "HOST") or a byte pipe to the other end of a call (after "JOIN" / "ACCEPT").
// It stays on the serial queue "qev.relay.dial" its dial ran on.
//
// Threads: every method may be called from any thread and returns at once, except handOver(),
// which waits for the queue. Lines and the closing are delivered on the queue, in order.
// A link that is reading keeps itself alive until it ends or is cancelled.
class RelayLink : public std::enable_shared_from_this<RelayLink> {
public:
    using LineHandler = std::function<void(std::string line)>;
    // Called at most once: an empty code for the end of the stream, else the network's error.
    using CloseHandler = std::function<void(std::error_code)>;

    // The keep-alive line the host writes on its control channel, and how often.
    static constexpr std::string_view kPingLine = "PING\n";
    static constexpr std::chrono::seconds kPingInterval{25};
    // Largest read on the control channel.
    static constexpr size_t kLineReadSize = 4096;
    static constexpr size_t kMaxLineBytes = RelayLines::kMaxLineBytes;

    // Made by the dial, on `queue`, with the socket of that queue's io_context. `endedWith` is
    // set when reading the reply already met the end of the stream (an empty code) or an
    // error: the socket won't report it again, so the link hands it to its reader itself.
    RelayLink(std::shared_ptr<SerialQueue> queue, asio::ip::tcp::socket socket,
              std::optional<std::error_code> endedWith = std::nullopt);
    ~RelayLink();

    RelayLink(const RelayLink&) = delete;
    RelayLink& operator=(const RelayLink&) = delete;

    SerialQueue& queue() { return *queue_; }

    // The pipe as a peer connection's pre-started connection. Nothing past the relay's reply
    // line has been read, so the peer's first bytes are all still on the socket. Call once, on
    // a link that is not reading lines; the link is empty afterwards.
    PeerConnection::Connection handOver();

    // Reads the control channel: each complete line, decoded as UTF-8 (invalid sequences
    // replaced), trimmed of spaces and tabs (not carriage returns), and not empty, goes to
    // onLine; the end of the stream or an error goes to onClose once. An unfinished last line
    // is dropped. A line longer than kMaxLineBytes ends the channel as lost: onClose gets
    // std::errc::message_size. Call once.
    void readLines(LineHandler onLine, CloseHandler onClose);

    // Writes bytes as they are, after everything written before. A failure shows up as the
    // end of the reading side.
    void send(std::string bytes);

    // Writes kPingLine every `interval` until stopKeepAlive() or cancel(); the outcome of each
    // write is not looked at. Replaces an earlier schedule.
    void startKeepAlive(std::chrono::nanoseconds interval = kPingInterval);
    void stopKeepAlive();

    // Closes the connection. Reading stops without a call to onClose: the owner who cancels
    // does its own clean-up.
    void cancel();

private:
    void readMore();
    void writeNext();
    void closeOnQueue();

    std::shared_ptr<SerialQueue> queue_;  // first: outlives the socket and the timer
    asio::ip::tcp::socket socket_;
    // Touched on the queue only.
    std::unique_ptr<QueueTimer> keepAlive_;
    LineHandler onLine_;
    CloseHandler onClose_;
    std::optional<std::error_code> endedWith_;
    std::vector<uint8_t> readBuffer_;
    RelayLines lines_;
    std::deque<std::string> writes_;
    bool writing_ = false;
    bool cancelled_ = false;
};

// The client side of the relay's line protocol: one request line per new connection,
// answered by one reply line.
namespace RelayDial {

// Every caller waits this long for a connection and the relay's reply together.
inline constexpr double kTimeout = 20;
// The longest reply line read; the rest of a longer one is left unread.
inline constexpr size_t kMaxReplyBytes = 64;

// Called exactly once, on the dial's queue "qev.relay.dial": a link after "OK", else the error.
using Completion = std::function<void(std::shared_ptr<RelayLink>, std::optional<RelayError>)>;

// Connects to `endpoint`, sends `line` and a line feed, and reads the reply within `timeout`
// seconds. A failure or time-out at the default relay host (not a refusal) is tried once more
// at its fallback address, on the same port.
void open(const RelayEndpoint& endpoint, std::string line, double timeout, Completion completion,
          const RelayDefaults& defaults = RelayDefaults::builtIn());

// The same for one address, without the fallback. Each attempt runs on a new queue.
void dial(const RelayEndpoint& endpoint, std::string line, double timeout, Completion completion);

// The host's control channel: see RelayLink::readLines.
void readLines(const std::shared_ptr<RelayLink>& link, RelayLink::LineHandler onLine, RelayLink::CloseHandler onClose);

// What a reply line means: none for "OK", else the error it gives.
std::optional<RelayError> interpretReply(const std::string& reply);

}  // namespace RelayDial

}  // namespace qev
