/*
 * Connects to a relay over TCP, writes one request line and reads a one-line reply. On "OK", the
 * connected socket becomes a RelayLink that exchanges newline-delimited control lines and can hand
 * the raw socket over to a PeerConnection. Each dial creates its own SerialQueue, and the link
 * shares it, so all socket, timer and state access for the attempt and its link run on that queue.
 * Callbacks capture shared pointers to keep objects alive until they have run. RelayLines turns
 * the byte stream into trimmed lines with a length bound. open retries once at a fallback address
 * when the default host fails other than by refusal.
 */
#include "call/transport/RelayDial.h"

#include "platform/ThreadCheck.h"
#include "settings/NetLog.h"

#include <asio/connect.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <QString>

#include <cmath>

namespace qev {

namespace {

// Invalid UTF-8 becomes replacement characters instead of failing, so a garbled reply still
// compares and logs as text.
std::string decodeReplacing(std::string_view bytes) {
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size())).toStdString();
}

std::string trimBlanks(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

// operation_aborted is what pending operations receive when fail() cancels them, so it gets a
// fixed text rather than the system message.
std::string describe(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return "Соединение закрыто";
    // Shown as the status text: a sentence of its own.
    QString text = QString::fromStdString(networkErrorText(ec));
    // Only the first character is uppercased.
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    return text.toStdString();
}

// One dial: connection, request line and reply on its own queue. Every outcome checks and
// sets `done`, so the caller hears exactly one; all of them run on the queue.
class DialAttempt : public std::enable_shared_from_this<DialAttempt> {
public:
    // Members initialise in declaration order, so queue_ exists before the socket, resolver and
    // timer bind to its io_context. line_ gets the newline that ends the request.
    DialAttempt(std::string line, RelayDial::Completion completion)
        : queue_(std::make_shared<SerialQueue>("qev.relay.dial")),
          socket_(queue_->io()),
          resolver_(queue_->io()),
          timer_(queue_->io()),
          line_(std::move(line) + "\n"),
          completion_(std::move(completion)) {}

    // Everything is posted to the queue, so the timer, resolver and socket are touched only there.
    // self keeps the attempt alive until the last callback has run.
    void start(const RelayEndpoint& endpoint, double timeout) {
        auto self = shared_from_this();
        queue_->async([self, endpoint, timeout] {
            // The limit covers the connection set-up and the reply together.
            double seconds = std::isfinite(timeout) && timeout > 0 ? timeout : 0;
            // Capping at 1e9 seconds keeps the nanosecond count (at most 1e18) inside int64. For
            // example, 2.5 s gives 2 500 000 000 ns.
            self->timer_.expires_after(std::chrono::nanoseconds(int64_t(std::llround(std::min(seconds, 1e9) * 1e9))));
            self->timer_.async_wait([self](const std::error_code& ec) {
                // A cancelled timer reports operation_aborted, which is ignored here. Only a real
                // expiry fails the attempt.
                if (!ec) self->fail(RelayError::timeout());
            });
            self->resolver_.async_resolve(
                endpoint.host, std::to_string(endpoint.port),
                [self](const std::error_code& ec, asio::ip::tcp::resolver::results_type results) {
                    // If the timer has already failed the attempt, this fail returns at once
                    // because done_ is set.
                    if (ec) return self->fail(RelayError::failed(describe(ec)));
                    self->connect(results);
                });
        });
    }

private:
    // async_connect tries the resolved addresses in turn until one accepts.
    void connect(const asio::ip::tcp::resolver::results_type& results) {
        QEV_ASSERT_ON_QUEUE(*queue_);
        // The timer may have ended the attempt while the name was being resolved.
        if (done_) return;
        auto self = shared_from_this();
        asio::async_connect(socket_, results, [self](const std::error_code& ec, const asio::ip::tcp::endpoint&) {
            if (ec) return self->fail(RelayError::failed(describe(ec)));
            self->ready();
        });
    }

    void ready() {
        QEV_ASSERT_ON_QUEUE(*queue_);
        if (done_) return;
        auto self = shared_from_this();
        // line_ is a member, so its buffer stays valid until the write completes.
        asio::async_write(socket_, asio::buffer(line_), [self](const std::error_code& ec, size_t) {
            if (ec) return self->fail(RelayError::failed(describe(ec)));
            self->readReply();
        });
    }

    // One byte at a time, so that nothing behind the reply's line feed is taken from the
    // socket: those bytes are the far end's and belong to the connection handed over.
    void readReply() {
        QEV_ASSERT_ON_QUEUE(*queue_);
        if (done_) return;
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(&byte_, 1), [self](const std::error_code& ec, size_t n) {
            if (self->done_) return;
            // An aborted read that arrives while done_ is still false is reported as a failure,
            // with the fixed text from describe.
            if (ec == asio::error::operation_aborted) return self->fail(RelayError::failed(describe(ec)));
            // The connection ended before any line feed. The bytes read so far are judged as the
            // reply, and the end is recorded for the link.
            if (ec || n == 0) {
                // Consumed here, the end would never reach the link's reader.
                self->endedWith_ = ec == asio::error::eof ? std::error_code() : ec;
                return self->replyRead();
            }
            if (self->byte_ == '\n') return self->replyRead();
            self->reply_ += char(self->byte_);
            // At kMaxReplyBytes, reading stops and the partial line is judged as it stands.
            if (self->reply_.size() >= RelayDial::kMaxReplyBytes) return self->replyRead();
            self->readReply();
        });
    }

    void replyRead() {
        QEV_ASSERT_ON_QUEUE(*queue_);
        // A bad reply goes through fail, which also closes the socket.
        if (auto error = RelayDial::interpretReply(decodeReplacing(reply_))) return fail(*error);
        // done_ is set before the socket is moved into the link, so no later handler of this
        // attempt touches it.
        done_ = true;
        timer_.cancel();
        // The link shares queue_, which owns the io_context the moved socket is bound to.
        auto link = std::make_shared<RelayLink>(queue_, std::move(socket_), endedWith_);
        finish(std::move(link), std::nullopt);
    }

    // The first outcome wins. Cancelling the timer and resolver and closing the socket makes their
    // pending handlers complete with operation_aborted, and those handlers then return on done_.
    void fail(RelayError error) {
        QEV_ASSERT_ON_QUEUE(*queue_);
        if (done_) return;
        done_ = true;
        timer_.cancel();
        resolver_.cancel();
        std::error_code ignored;
        socket_.close(ignored);
        finish(nullptr, std::move(error));
    }

    // The completion is moved out before it is called, so it runs at most once and its captures
    // are released afterwards.
    void finish(std::shared_ptr<RelayLink> link, std::optional<RelayError> error) {
        auto completion = std::move(completion_);
        completion_ = nullptr;
        if (completion) completion(std::move(link), std::move(error));
    }

    std::shared_ptr<SerialQueue> queue_;  // first: outlives the objects on its io_context
    asio::ip::tcp::socket socket_;
    asio::ip::tcp::resolver resolver_;
    asio::steady_timer timer_;
    const std::string line_;
    RelayDial::Completion completion_;
    std::string reply_;
    // Unset while the connection is open. Otherwise it holds an empty code for a clean end, or the
    // error.
    std::optional<std::error_code> endedWith_;
    uint8_t byte_ = 0;
    bool done_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------

bool RelayLines::take(std::string_view bytes, const std::function<bool(std::string)>& onLine) {
    // The bytes buffered before this call contain no line feed, so scanning resumes at the
    // appended part. With "ab" buffered and "c\nd" taken, the scan starts at 2, delivers "abc" and
    // keeps "d".
    size_t from = buffer_.size();
    buffer_.append(bytes);
    size_t start = 0, feed;
    bool fits = true;
    while ((feed = buffer_.find('\n', from)) != std::string::npos) {
        // A line over kMaxLineBytes stops the scan and the call returns false. Later lines in the
        // same chunk are not delivered.
        if (feed - start > kMaxLineBytes) {
            fits = false;
            break;
        }
        std::string line = trimBlanks(decodeReplacing(std::string_view(buffer_).substr(start, feed - start)));
        start = from = feed + 1;
        // Blank lines are dropped without calling onLine. onLine returning false clears the buffer
        // and returns true, so stopping is told apart from an overflow.
        if (!line.empty() && !onLine(std::move(line))) {
            clear();
            return true;
        }
    }
    // Only the unfinished tail stays buffered.
    buffer_.erase(0, start);
    // Also false when the unterminated tail alone is already over the limit.
    return fits && buffer_.size() <= kMaxLineBytes;
}

void RelayLines::clear() {
    buffer_.clear();
    // shrink_to_fit releases capacity that a long line may have grown.
    buffer_.shrink_to_fit();
}

// ---------------------------------------------------------------------------------------

RelayLink::RelayLink(std::shared_ptr<SerialQueue> queue, asio::ip::tcp::socket socket,
                     std::optional<std::error_code> endedWith)
    : queue_(std::move(queue)), socket_(std::move(socket)), endedWith_(endedWith) {}

// Destroying the keep-alive timer first stops further pings before the socket closes.
RelayLink::~RelayLink() {
    keepAlive_.reset();
    std::error_code ignored;
    socket_.close(ignored);
}

// Runs synchronously on the queue, so no handler of this link runs at the same time. Afterwards
// cancelled_ turns away every later read, write and timer. The empty initial bytes match the dial,
// which read nothing past the reply's line feed. endedWith_ carries over an end already seen
// during the dial.
PeerConnection::Connection RelayLink::handOver() {
    std::optional<PeerConnection::Connection> connection;
    queue_->sync([&] {
        keepAlive_.reset();
        connection.emplace(PeerConnection::Connection::handedOver(std::move(socket_), {}, endedWith_));
        cancelled_ = true;
    });
    return std::move(*connection);
}

// The handlers are installed on the queue. If the dial already saw the end, onClose fires at once
// with that code.
void RelayLink::readLines(LineHandler onLine, CloseHandler onClose) {
    auto self = shared_from_this();
    queue_->async([self, onLine = std::move(onLine), onClose = std::move(onClose)]() mutable {
        if (self->cancelled_) return;
        if (self->endedWith_) {
            // Nothing was read past the reply, so there are no lines before the end.
            const std::error_code ec = *self->endedWith_;
            self->closeOnQueue();
            if (onClose) onClose(ec);
            return;
        }
        self->onLine_ = std::move(onLine);
        self->onClose_ = std::move(onClose);
        // The read buffer is allocated only when reading starts.
        self->readBuffer_.resize(kLineReadSize);
        self->readMore();
    });
}

void RelayLink::readMore() {
    QEV_ASSERT_ON_QUEUE(*queue_);
    if (cancelled_) return;
    auto self = shared_from_this();
    // After each delivered line, the check on cancelled_ lets a handler that cancels the link stop
    // any further lines from the same chunk.
    socket_.async_read_some(asio::buffer(readBuffer_), [self](std::error_code ec, size_t n) {
        if (self->cancelled_) return;
        const bool fits = self->lines_.take(
            std::string_view(reinterpret_cast<const char*>(self->readBuffer_.data()), n), [&self](std::string line) {
                if (self->onLine_) self->onLine_(std::move(line));
                return !self->cancelled_;
            });
        if (self->cancelled_) return;
        if (!fits) {
            // A line that never ends would be held without bound: the channel counts as lost.
            NetLog::write("relay: control line over " + std::to_string(kMaxLineBytes) + " bytes, closing");
            // An overflow is turned into an error, so it closes the link like any read failure.
            ec = std::make_error_code(std::errc::message_size);
        }
        if (ec || n == 0) {
            // EOF is reported as an empty code, meaning a clean close.
            if (ec == asio::error::eof) ec = {};
            // onClose is moved out first because closeOnQueue clears the member.
            auto onClose = std::move(self->onClose_);
            self->closeOnQueue();
            if (onClose) onClose(ec);
            return;
        }
        self->readMore();
    });
}

// Sends are queued on the link's queue. After cancel or close they are silently dropped.
void RelayLink::send(std::string bytes) {
    auto self = shared_from_this();
    queue_->async([self, bytes = std::move(bytes)]() mutable {
        if (self->cancelled_ || !self->socket_.is_open()) return;
        self->writes_.push_back(std::move(bytes));
        self->writeNext();
    });
}

// One write is in flight at a time. The front string stays in the deque until its handler pops it,
// so the buffer remains valid. On an error, the queued writes are discarded without any report.
void RelayLink::writeNext() {
    QEV_ASSERT_ON_QUEUE(*queue_);
    if (writing_ || writes_.empty() || cancelled_) return;
    writing_ = true;
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(writes_.front()), [self](const std::error_code& ec, size_t) {
        self->writing_ = false;
        self->writes_.pop_front();
        if (ec) {
            self->writes_.clear();
            return;
        }
        self->writeNext();
    });
}

// The timer captures a weak pointer, so a pending ping does not keep the link alive. Assigning
// keepAlive_ replaces any earlier timer.
void RelayLink::startKeepAlive(std::chrono::nanoseconds interval) {
    auto self = shared_from_this();
    queue_->async([self, interval] {
        if (self->cancelled_) return;
        std::weak_ptr<RelayLink> weak = self;
        self->keepAlive_ = std::make_unique<QueueTimer>(*self->queue_, [weak] {
            if (auto link = weak.lock()) link->send(std::string(kPingLine));
        });
        self->keepAlive_->schedule(interval, interval);
    });
}

void RelayLink::stopKeepAlive() {
    auto self = shared_from_this();
    queue_->async([self] { self->keepAlive_.reset(); });
}

void RelayLink::cancel() {
    auto self = shared_from_this();
    queue_->async([self] { self->closeOnQueue(); });
}

// Clearing the handlers means nothing calls into the owner after a close. Closing the socket makes
// a pending read complete, and its handler returns on cancelled_.
void RelayLink::closeOnQueue() {
    QEV_ASSERT_ON_QUEUE(*queue_);
    cancelled_ = true;
    keepAlive_.reset();
    onLine_ = nullptr;
    onClose_ = nullptr;
    writes_.clear();
    lines_.clear();
    std::error_code ignored;
    socket_.close(ignored);
}

// ---------------------------------------------------------------------------------------

namespace RelayDial {

// For example, "ERR  busy " gives refused("busy"), while "OK\r" or an empty reply gives the
// generic failure.
std::optional<RelayError> interpretReply(const std::string& reply) {
    // Not trimmed first: "OK" with a carriage return is not "OK".
    if (reply == "OK") return std::nullopt;
    if (reply.starts_with("ERR")) return RelayError::refused(trimBlanks(std::string_view(reply).substr(3)));
    return RelayError::failed("Неожиданный ответ сервера");
}

// The attempt is kept alive by the shared pointers in its own queued callbacks.
void dial(const RelayEndpoint& endpoint, std::string line, double timeout, Completion completion) {
    auto attempt = std::make_shared<DialAttempt>(std::move(line), std::move(completion));
    attempt->start(endpoint, timeout);
}

// Retries only when the failure is not a refusal, the endpoint is the default host and a fallback
// address is configured. The port is kept, and the fallback's result goes straight to completion
// without another retry.
void open(const RelayEndpoint& endpoint, std::string line, double timeout, Completion completion,
          const RelayDefaults& defaults) {
    auto retry = [endpoint, line, timeout, completion, defaults](std::shared_ptr<RelayLink> link,
                                                                 std::optional<RelayError> error) {
        if (!error) return completion(std::move(link), std::nullopt);
        if (error->kind() == RelayError::Kind::refused || endpoint.host != defaults.host ||
            defaults.fallbackAddress.empty())
            return completion(nullptr, std::move(error));
        const RelayEndpoint fallback{defaults.fallbackAddress, endpoint.port};
        NetLog::write("relay: " + endpoint.displayText() + " failed (" + error->errorDescription() + "), trying " +
                      fallback.displayText());
        dial(fallback, line, timeout, completion);
    };
    dial(endpoint, std::move(line), timeout, std::move(retry));
}

void readLines(const std::shared_ptr<RelayLink>& link, RelayLink::LineHandler onLine, RelayLink::CloseHandler onClose) {
    link->readLines(std::move(onLine), std::move(onClose));
}

}  // namespace RelayDial

}  // namespace qev
