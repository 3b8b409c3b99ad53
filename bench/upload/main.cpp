// A recorded file uploaded from a guest to its host over loopback: the guest and the host run
// in two processes (so each one's memory is its own), the guest offering a 1 GB file and the
// host writing it below its recordings root, as after a host-commanded recording.
//
// Prints the transfer rate from the host's first fileWant to its fileDone and the peak
// resident memory of each side. Ends with
// "upload: mb_per_s=<MB/s> sender_peak_rss_mb=<MB> receiver_peak_rss_mb=<MB>".
// An argument gives the file size in MB instead of 1024.
#include "call/session/RecordingUpload.h"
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

// The guest: offers the file and sends it on the host's fileWant; reports its peak memory.
int runGuest(uint16_t port, const fs::path& file, int reportFd) {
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
    sender.upload({file}, kFolder, {});
    {
        // The handler notifies without the lock, so the wait looks again now and then.
        std::unique_lock lock(mutex);
        while (sender.pendingCount() != 0) changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    peer->close();
    const double peak = peakResidentMB();
    if (::write(reportFd, &peak, sizeof peak) != ssize_t(sizeof peak)) return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t megabytes = argc > 1 ? std::stoll(argv[1]) : 1024;
    const int64_t size = megabytes * 1024 * 1024;
    const fs::path dir = fs::temp_directory_path() / ("qev-bench-upload-" + std::to_string(::getpid()));
    fs::create_directories(dir / "host");
    const fs::path source = dir / "camera.mov";
    writeFile(source, size);

    // Listening before the guest starts; no thread runs yet, so forking is safe.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "bench: no loopback socket\n");
        return 1;
    }
    int report[2];
    if (::pipe(report) != 0) return 1;
    const pid_t guest = ::fork();
    if (guest == 0) {
        ::close(listener);
        ::close(report[0]);
        Paths::setApplicationSupport(dir / "guest-support");
        const int rc = runGuest(ntohs(address.sin_port), source, report[1]);
        NetLog::flush();
        std::_Exit(rc);
    }
    ::close(report[1]);
    Paths::setApplicationSupport(dir / "host-support");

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
    // The participant seated on the host's one connection: its chunks count only as its own.
    const RecordingUploadReceiver::Guest seated{QUuid::createUuid(), "Анна Петрова"};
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
            if (kind == FrameKind::fileChunk) return receiver.chunk(reply, seated.id, payload, report);
            if (kind != FrameKind::control) return;
            auto m = ControlMessage::decode(payload);
            if (m && m->is<M::FileOffer>()) receiver.offer(reply, seated, *m->as<M::FileOffer>(), report);
        });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return finished.has_value(); });
    }
    double senderPeak = 0;
    const bool reported = ::read(report[0], &senderPeak, sizeof senderPeak) == ssize_t(sizeof senderPeak);
    int status = 0;
    ::waitpid(guest, &status, 0);
    host->close();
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
    std::printf("upload: mb_per_s=%.0f sender_peak_rss_mb=%.1f receiver_peak_rss_mb=%.1f\n", mbps, senderPeak,
                receiverPeak);
    return complete && reported ? 0 : 1;
}
