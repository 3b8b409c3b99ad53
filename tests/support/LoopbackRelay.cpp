/*
 * One accept thread hands each connection to a thread of its own, and every socket and thread is
 * kept so the destructor can shut them down and join them. Each connection sends one request line,
 * which is recorded, possibly held until release, then matched against the scripts before the
 * protocol answers it. A HOST connection stays on as the room's control channel, a JOIN connection
 * waits in waiting_ under a new token, and an ACCEPT pairs itself with that guest and copies bytes
 * both ways on two loops. Rooms, tokens, scripts and the hold state are shared under mutex_.
 */
#include "support/LoopbackRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

namespace qev::test {

namespace {

// Sends in a loop because send may write only part; MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

// One line, a byte at a time so nothing behind it is taken; none at the end of the stream.
std::optional<std::string> readLine(int fd) {
    std::string line;
    char c;
    while (true) {
        ssize_t n = ::recv(fd, &c, 1, 0);
        // A last line without a line feed is lost: the stream's end returns none. A carriage
        // return stays in the line.
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

}  // namespace

LoopbackRelay::LoopbackRelay(const std::string& address, uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a fixed port be bound again soon after an earlier listener on it has closed.
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    // The address must be a dotted IPv4 address.
    if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) throw std::runtime_error("relay: bad address");
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(listener_, 16) != 0)
        throw std::runtime_error("relay: cannot listen on " + address);
    socklen_t len = sizeof in;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&in), &len);
    port_ = ntohs(in.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackRelay::~LoopbackRelay() {
    {
        // Set under the lock so a serve thread waiting on the hold cannot miss the wake-up;
        // shutting the listener then ends the blocked accept.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    releasedChanged_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    // The threads are moved out under the lock and joined without it, since serve threads take
    // mutex_ themselves.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Shutting each socket ends the blocked reads in serve, control and pipe threads.
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
    // Closed only after every thread is joined, so no thread still uses a descriptor number that
    // could be reused.
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
}

void LoopbackRelay::hold(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    // One prefix at a time; a new hold replaces the last, and clearing released_ keeps an earlier
    // release from letting it through.
    holdPrefix_ = prefix;
    released_ = false;
}

void LoopbackRelay::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    releasedChanged_.notify_all();
}

bool LoopbackRelay::holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
}

bool LoopbackRelay::hasRoom(const std::string& room) const {
    std::lock_guard lock(mutex_);
    return rooms_.contains(room);
}

void LoopbackRelay::script(const std::string& prefix, std::string bytes, Scripted mode) {
    std::lock_guard lock(mutex_);
    // Scripts are tried in the order added, and each is used up by the first line it matches.
    scripts_.push_back({prefix, std::move(bytes), mode});
}

std::vector<std::string> LoopbackRelay::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackRelay::dropControlChannels() {
    std::lock_guard lock(mutex_);
    // Shutting down rather than closing lets each control loop see the end and remove its room
    // itself.
    for (auto& [room, fd] : rooms_) ::shutdown(fd, SHUT_RDWR);
}

void LoopbackRelay::dropPipes() {
    std::lock_guard lock(mutex_);
    for (int fd : pipes_) ::shutdown(fd, SHUT_RDWR);
}

void LoopbackRelay::track(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
}

void LoopbackRelay::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // After the destructor shuts the listener, accept fails; the flag tells that apart
            // from a passing error.
            if (stopping_) return;
            continue;
        }
        ++connections_;
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackRelay::serve(int fd) {
    auto line = readLine(fd);
    if (!line) return;
    std::unique_lock lock(mutex_);
    requests_.push_back(*line);
    // The prefix is cleared so only one line is held; waiting gives up the mutex, so other
    // connections proceed meanwhile. A held line still goes through the scripts below.
    if (!holdPrefix_.empty() && line->starts_with(holdPrefix_)) {
        holdPrefix_.clear();
        holding_ = true;
        releasedChanged_.wait(lock, [&] { return released_ || stopping_.load(); });
        holding_ = false;
        if (stopping_) return;
    }
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        if (!line->starts_with(it->prefix)) continue;
        // Copied before the erase invalidates the iterator.
        Script script = *it;
        scripts_.erase(it);
        lock.unlock();
        // A silent script writes nothing; in every mode the socket stays open until shut down here
        // or by the destructor.
        if (script.mode != Scripted::silent) writeAll(fd, script.bytes);
        if (script.mode == Scripted::replyAndClose) ::shutdown(fd, SHUT_RDWR);
        return;
    }
    // A line without a space is all verb with an empty argument: "HOST abc" gives HOST and "abc",
    // while "PING" here falls to badrequest.
    const auto space = line->find(' ');
    const std::string verb = line->substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line->substr(space + 1);
    if (verb == "HOST") {
        if (rooms_.contains(argument)) {
            lock.unlock();
            writeAll(fd, "ERR taken\n");
            return;
        }
        // This connection's thread stays in control() as the room's channel.
        rooms_[argument] = fd;
        lock.unlock();
        writeAll(fd, "OK\n");
        control(fd, argument);
    } else if (verb == "JOIN") {
        auto room = rooms_.find(argument);
        if (room == rooms_.end()) {
            lock.unlock();
            writeAll(fd, "ERR noroom\n");
            return;
        }
        // Tokens run t1, t2, … over the relay's lifetime, so none repeats.
        const std::string token = "t" + std::to_string(nextToken_++);
        waiting_[token] = fd;
        const int controlFd = room->second;
        lock.unlock();
        // The guest's thread ends here; its socket stays open in waiting_ until an ACCEPT takes
        // it.
        writeAll(controlFd, "GUEST " + token + "\n");
        // The ACCEPT connection takes over this one.
    } else if (verb == "ACCEPT") {
        // An unknown or already used token gets hostgone.
        auto guest = waiting_.find(argument);
        if (guest == waiting_.end()) {
            lock.unlock();
            writeAll(fd, "ERR hostgone\n");
            return;
        }
        const int guestFd = guest->second;
        waiting_.erase(guest);
        lock.unlock();
        writeAll(fd, "OK\n");
        if (coalesce_) {
            // Hold the guest's reply until the host's first bytes are here, then send both at once.
            char buffer[65536];
            // Takes whatever the first recv returns, up to 64 KiB, as the host's first bytes.
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            writeAll(guestFd, "OK\n" + std::string(buffer, size_t(n)));
        } else {
            writeAll(guestFd, "OK\n");
        }
        {
            // Recorded for dropPipes.
            std::lock_guard pipes(mutex_);
            pipes_.push_back(fd);
            pipes_.push_back(guestFd);
        }
        // One direction runs on a new thread and the other here; the join keeps serve from
        // returning before both have ended.
        std::thread back([this, guestFd, fd] { pipe(guestFd, fd); });
        pipe(fd, guestFd);
        back.join();
    } else {
        lock.unlock();
        writeAll(fd, "ERR badrequest\n");
    }
}

void LoopbackRelay::control(int fd, const std::string& room) {
    while (auto line = readLine(fd)) {
        // Any other line on a control channel is ignored.
        if (*line == "PING") ++pings_;
    }
    std::lock_guard lock(mutex_);
    // Removes the room only while it still maps to this channel.
    if (auto it = rooms_.find(room); it != rooms_.end() && it->second == fd) rooms_.erase(it);
}

void LoopbackRelay::pipe(int from, int to) {
    char buffer[65536];
    while (true) {
        ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0 || !writeAll(to, std::string_view(buffer, size_t(n)))) break;
    }
    ::shutdown(to, SHUT_WR);
}

}  // namespace qev::test
