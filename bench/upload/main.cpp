// A recorded file uploaded from a guest to its host over loopback: the guest and the host run
// in two processes (so each one's memory is its own), the guest offering a 1 GB file and the
// host writing it below its recordings root, as after a host-commanded recording.
//
// Prints the transfer rate from the host's first fileWant to its fileDone and the peak
// resident memory of each side. Ends with
// "upload: mb_per_s=<MB/s> sender_peak_rss_mb=<MB> receiver_peak_rss_mb=<MB>".
// An argument gives the file size in MB instead of 1024.
//
// "--uplink BYTES_PER_S" (file size 2 MB unless given): the guest's link to the host goes
// through a forwarder that passes the guest's bytes on at that rate, and the guest sends live
// video beside the file (30 KB every 20 ms, dropped while its link is busy, as a call sends it),
// from before the file is offered until it is confirmed.
// The line then adds the longest time between two chunks reaching the host (the host gives up
// on a guest silent for 30 s), the video frames that reached it and those the guest dropped:
// "... uplink_bytes_per_s=<rate> longest_chunk_gap_s=<s> video_received=<n> video_dropped=<n>".
#include "call/session/RecordingUploadReceiver.h"
#include "call/session/RecordingUploadSender.h"
#include "call/transport/MediaPayload.h"
#include "call/transport/PeerConnection.h"
#include "call/transport/RoomCrypto.h"
#include "platform/Paths.h"
#include "settings/NetLog.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

using namespace qev;
using M = ControlMessage;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const std::string kFolder = "2025-01-31_10-00-00";

// The cores this process may run on (fewer than the machine's under taskset).
int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(std::thread::hardware_concurrency());
}

double peakResidentMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void writeFile(const fs::path& file, int64_t size) {
    std::ofstream out(file, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    uint64_t word = 0;
    for (int64_t written = 0; written < size;) {
        for (auto& w : block) w = (word++) * 0x9E3779B97F4A7C15ull;
        const int64_t n = std::min<int64_t>(int64_t(block.size() * 8), size - written);
        out.write(reinterpret_cast<const char*>(block.data()), n);
        written += n;
    }
}

void startWithKeyExchange(
    const std::shared_ptr<PeerConnection>& c,
    std::function<void(const std::shared_ptr<PeerConnection>&, FrameKind, std::vector<uint8_t>)> on) {
    std::weak_ptr<PeerConnection> weak = c;
    c->onFrame = [weak, on = std::move(on)](FrameKind kind, std::vector<uint8_t> payload) {
        auto self = weak.lock();
        if (!self) return;
        if (kind == FrameKind::control) {
            auto m = ControlMessage::decode(payload);
            if (m && m->is<M::KeyExchange>()) return self->upgrade(m->as<M::KeyExchange>()->publicKey);
        }
        on(self, kind, std::move(payload));
    };
    const auto& key = c->ephemeralPublicKey();
    c->start(M::KeyExchange{std::vector<uint8_t>(key.begin(), key.end())});
}

// Passes what comes from `from` on to `to`, at `bytesPerSecond` when above 0: a fiftieth of a
// second's worth at a time, each once the last is due.
void forward(int from, int to, int64_t bytesPerSecond) {
    std::vector<char> buffer(65536);
    const size_t most = bytesPerSecond > 0 ? std::min(buffer.size(), size_t(bytesPerSecond / 50 + 1)) : buffer.size();
    Clock::time_point due = Clock::now();
    for (;;) {
        if (bytesPerSecond > 0) std::this_thread::sleep_until(due);
        const ssize_t n = ::recv(from, buffer.data(), most, 0);
        if (n <= 0) break;
        if (bytesPerSecond > 0)
            due = std::max(due, Clock::now()) + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(double(n) / bytesPerSecond));
        for (ssize_t sent = 0; sent < n;) {
            const ssize_t w = ::send(to, buffer.data() + sent, size_t(n - sent), MSG_NOSIGNAL);
            if (w <= 0) return;
            sent += w;
        }
    }
    ::shutdown(to, SHUT_WR);
}

// The guest: offers the file and sends it on the host's fileWant, with live video beside it when
// `video`; reports its peak memory and the video frames its link dropped.
int runGuest(uint16_t port, const fs::path& file, int reportFd, bool video) {
    const auto roomKey = RoomCrypto::key("ABCDEFGHJKLM");
    auto peer = PeerConnection::make(PeerConnection::Connection::to("127.0.0.1", port), roomKey);
    std::mutex mutex;
    std::condition_variable changed;
    RecordingUploadSender sender([peer] { return peer; });
    startWithKeyExchange(peer, [&](auto&, FrameKind kind, std::vector<uint8_t> payload) {
        if (kind != FrameKind::control) return;
        if (auto m = ControlMessage::decode(payload)) sender.handle(*m);
        changed.notify_all();
    });
    std::atomic<bool> uploaded{false};
    std::thread camera;
    if (video)
        camera = std::thread([&] {
            for (double t = 0; !uploaded.load(); t += 0.02) {
                peer->send(FrameKind::video, MediaPayload::make({t, 0}, std::vector<uint8_t>(30'000, 1)), true);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    // The recording stopped during the call: the link is full of video when the file comes.
    for (int i = 0; video && i < 3000 && peer->pendingMediaBytes() <= PeerConnection::kBusyBytes; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sender.upload({file}, kFolder, {});
    {
        // The handler notifies without the lock, so the wait looks again now and then.
        std::unique_lock lock(mutex);
        while (sender.pendingCount() != 0) changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    uploaded = true;
    if (camera.joinable()) camera.join();
    const double report[2] = {peakResidentMB(), double(peer->droppedMediaFrames())};
    peer->close();
    if (::write(reportFd, report, sizeof report) != ssize_t(sizeof report)) return 1;
    return 0;
}

}  // namespace

// A listening loopback socket; its port in `address`. `receiveBuffer` above 0 sets what the
// accepted sockets take in before the sender has to wait.
int listenOnLoopback(sockaddr_in& address, int receiveBuffer = 0) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (receiveBuffer > 0) ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

int main(int argc, char** argv) {
    int64_t uplink = 0;
    std::optional<int64_t> givenMegabytes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--uplink" && i + 1 < argc)
            uplink = std::stoll(argv[++i]);
        else
            givenMegabytes = std::stoll(arg);
    }
    const int64_t megabytes = givenMegabytes.value_or(uplink > 0 ? 2 : 1024);
    const int64_t size = megabytes * 1024 * 1024;
    const fs::path dir = fs::temp_directory_path() / ("qev-bench-upload-" + std::to_string(::getpid()));
    fs::create_directories(dir / "host");
    const fs::path source = dir / "camera.mov";
    writeFile(source, size);

    // Listening before the guest starts; no thread runs yet, so forking is safe. With an uplink
    // rate the guest dials the forwarder, which dials the host.
    sockaddr_in address{};
    const int listener = listenOnLoopback(address);
    sockaddr_in forwarderAddress{};
    const int forwarder = uplink > 0 ? listenOnLoopback(forwarderAddress, 16384) : -1;
    if (listener < 0 || (uplink > 0 && forwarder < 0)) {
        std::fprintf(stderr, "bench: no loopback socket\n");
        return 1;
    }
    int report[2];
    if (::pipe(report) != 0) return 1;
    const pid_t guest = ::fork();
    if (guest == 0) {
        ::close(listener);
        if (forwarder >= 0) ::close(forwarder);
        ::close(report[0]);
        Paths::setApplicationSupport(dir / "guest-support");
        const int rc =
            runGuest(ntohs((uplink > 0 ? forwarderAddress : address).sin_port), source, report[1], uplink > 0);
        NetLog::flush();
        std::_Exit(rc);
    }
    ::close(report[1]);
    Paths::setApplicationSupport(dir / "host-support");

    // The forwarder: the guest's bytes at the uplink's rate, the host's as they come.
    // Two slots made up front: GCC 12 misreads a vector of threads growing from empty.
    std::vector<std::thread> forwarding;
    forwarding.reserve(2);
    if (forwarder >= 0) {
        const int fromGuest = ::accept4(forwarder, nullptr, nullptr, SOCK_CLOEXEC);
        const int toHost = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fromGuest < 0 || ::connect(toHost, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::fprintf(stderr, "bench: the forwarder could not connect\n");
            return 1;
        }
        forwarding.emplace_back([=] { forward(fromGuest, toHost, uplink); });
        forwarding.emplace_back([=] { forward(toHost, fromGuest, 0); });
    }

    // The host: one connection, its offers and chunks handed to the receiver.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    socket.assign(asio::ip::tcp::v4(), accepted);
    auto host =
        PeerConnection::make(PeerConnection::Connection::accepted(std::move(socket)), RoomCrypto::key("ABCDEFGHJKLM"));
    RecordingUploadReceiver receiver(dir / "host");
    receiver.announceFolder(kFolder);
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Clock::time_point> started, finished;
    std::optional<Clock::time_point> lastChunk;
    double longestChunkGap = 0;
    std::atomic<int64_t> videoReceived{0};
    const RecordingUploadReceiver::Guest anna{QUuid::createUuid(), "Анна Петрова"};
    startWithKeyExchange(
        host, [&](const std::shared_ptr<PeerConnection>& from, FrameKind kind, std::vector<uint8_t> payload) {
            auto report = [&](std::optional<double> fraction) {
                std::lock_guard lock(mutex);
                if (!started) started = Clock::now();
                if (!fraction) {
                    finished = Clock::now();
                    changed.notify_all();
                }
            };
            auto reply = [&from](const ControlMessage& answer) { from->send(answer); };
            if (kind == FrameKind::video) ++videoReceived;
            if (kind == FrameKind::fileChunk) {
                {
                    std::lock_guard lock(mutex);
                    const Clock::time_point now = Clock::now();
                    if (lastChunk)
                        longestChunkGap =
                            std::max(longestChunkGap, std::chrono::duration<double>(now - *lastChunk).count());
                    lastChunk = now;
                }
                return receiver.chunk(reply, anna.id, payload, report);
            }
            if (kind != FrameKind::control) return;
            auto m = ControlMessage::decode(payload);
            if (m && m->is<M::FileOffer>()) receiver.offer(reply, anna, *m->as<M::FileOffer>(), report);
        });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return finished.has_value(); });
    }
    double guestReport[2] = {0, 0};  // peak memory, video dropped
    const bool reported = ::read(report[0], guestReport, sizeof guestReport) == ssize_t(sizeof guestReport);
    const double senderPeak = guestReport[0];
    int status = 0;
    ::waitpid(guest, &status, 0);
    host->close();
    for (std::thread& t : forwarding) t.join();
    const double receiverPeak = peakResidentMB();
    const fs::path target = dir / "host" / kFolder / "guest_Анна_Петрова_camera.mov";
    std::error_code ec;
    const bool complete = fs::file_size(target, ec) == uint64_t(size);
    const double secs = std::chrono::duration<double>(*finished - *started).count();
    const double mbps = double(size) / (1024.0 * 1024.0) / secs;
    NetLog::flush();
    fs::remove_all(dir, ec);
    if (!complete || !reported) std::fprintf(stderr, "bench: the upload did not complete\n");
    std::printf("%lld MB in %.2f s on %d cores\n", static_cast<long long>(megabytes), secs, usableCores());
    if (uplink > 0) {
        std::printf("longest time between two chunks %.1f s; video frames received %lld, dropped by the guest %.0f\n",
                    longestChunkGap, static_cast<long long>(videoReceived.load()), guestReport[1]);
        std::printf(
            "upload: mb_per_s=%.2f sender_peak_rss_mb=%.1f receiver_peak_rss_mb=%.1f uplink_bytes_per_s=%lld "
            "longest_chunk_gap_s=%.1f video_received=%lld video_dropped=%.0f\n",
            mbps, senderPeak, receiverPeak, static_cast<long long>(uplink), longestChunkGap,
            static_cast<long long>(videoReceived.load()), guestReport[1]);
    } else {
        std::printf("upload: mb_per_s=%.0f sender_peak_rss_mb=%.1f receiver_peak_rss_mb=%.1f\n", mbps, senderPeak,
                    receiverPeak);
    }
    return complete && reported ? 0 : 1;
}
