// Sealing, opening and loopback throughput of the peer connection.
//
// Prints the per-frame cost of building (sealing) and reading (opening) 1 KB and 100 KB frames
// in one thread, the same payloads carried between two connected PeerConnections over
// loopback, and as the reference the raw ChaCha20-Poly1305 speed of the same OpenSSL on one
// core. Ends with "transport: mb_per_s=<100 KB loopback payload MB/s> ...".
#include "call/transport/ControlMessage.h"
#include "call/transport/FrameCodec.h"
#include "call/transport/PeerConnection.h"
#include "call/transport/RoomCrypto.h"
#include "platform/Paths.h"
#include "settings/NetLog.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include <unistd.h>

using namespace qev;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct CodecCost {
    double sealUs, openUs;
};

CodecCost codecCost(size_t payloadSize, int frames) {
    crypto::ChaChaPoly cipher;
    const auto key = RoomCrypto::key("ABCDEFGHJKLM");
    std::vector<uint8_t> payload(payloadSize, 0x5A);
    // Warm up (the random source seeds itself on first use).
    auto sample = *FrameCodec::build(cipher, key, FrameKind::video, payload);
    auto t0 = Clock::now();
    size_t total = 0;
    for (int i = 0; i < frames; ++i) total += FrameCodec::build(cipher, key, FrameKind::video, payload)->size();
    auto t1 = Clock::now();
    FrameCodec::Reader reader;
    size_t opened = 0;
    for (int i = 0; i < frames; ++i) {
        reader.append(sample);
        auto r = reader.next(cipher, key);
        if (r.type == FrameCodec::Reader::Result::Type::frame) ++opened;
    }
    auto t2 = Clock::now();
    if (opened != size_t(frames) || total == 0)
        std::fprintf(stderr, "bench: only %zu of %d frames opened\n", opened, frames);
    return {seconds(t1 - t0) * 1e6 / frames, seconds(t2 - t1) * 1e6 / frames};
}

// Raw AEAD speed of this OpenSSL on one core: the ceiling for one sealing end.
double rawCipherMBps(size_t size, double forSeconds) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> in(size, 1), out(size + 16);
    unsigned char key[32] = {}, nonce[12] = {}, tag[16];
    size_t bytes = 0;
    auto start = Clock::now();
    while (seconds(Clock::now() - start) < forSeconds) {
        int len = 0;
        EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce);
        EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(size));
        EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        bytes += size;
    }
    double mbps = double(bytes) / 1e6 / seconds(Clock::now() - start);
    EVP_CIPHER_CTX_free(ctx);
    return mbps;
}

struct Loopback {
    double mbPerS = 0;                             // payload received per second
    uint64_t sent = 0, received = 0, dropped = 0;  // frames
    bool settled = false;                          // every frame sent was received or dropped
};

// Payload MB/s from one connection to another over loopback, after the key upgrade. The sender
// keeps at most a few MB queued, as the upload sender does. Past its media limit the connection
// drops the oldest media and counts it, so the run ends once every frame sent was received or
// dropped.
Loopback loopbackMBps(size_t payloadSize, double forSeconds) {
    const auto roomKey = RoomCrypto::key("ABCDEFGHJKLM");
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto sender =
        PeerConnection::make(PeerConnection::Connection::to("127.0.0.1", acceptor.local_endpoint().port()), roomKey);

    std::atomic<uint64_t> receivedFrames{0}, receivedBytes{0};
    struct Counts {
        std::atomic<uint64_t>* frames;
        std::atomic<uint64_t>* bytes;
    };
    auto upgradeOn = [](const std::shared_ptr<PeerConnection>& c, std::optional<Counts> count) {
        std::weak_ptr<PeerConnection> weak = c;
        c->onFrame = [weak, count](FrameKind kind, std::vector<uint8_t> payload) {
            if (kind == FrameKind::control) {
                auto m = ControlMessage::decode(payload);
                if (m && m->is<ControlMessage::KeyExchange>())
                    if (auto s = weak.lock()) s->upgrade(m->as<ControlMessage::KeyExchange>()->publicKey);
            } else if (count) {
                *count->frames += 1;
                *count->bytes += payload.size();
            }
        };
    };
    auto keyExchange = [](const PeerConnection& c) {
        auto& k = c.ephemeralPublicKey();
        return ControlMessage(ControlMessage::KeyExchange{std::vector<uint8_t>(k.begin(), k.end())});
    };
    upgradeOn(sender, std::nullopt);
    sender->start(keyExchange(*sender));  // connects
    auto receiver = PeerConnection::make(PeerConnection::Connection::accepted(acceptor.accept()), roomKey);
    upgradeOn(receiver, Counts{&receivedFrames, &receivedBytes});
    receiver->start(keyExchange(*receiver));
    while (!sender->upgraded() || !receiver->upgraded()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const std::vector<uint8_t> payload(payloadSize, 0x5A);
    // Frames handed over and not yet received or dropped, at most a few MB: below the media
    // limit, so the connection drops only what the sender's own pace makes it drop. Counted
    // here as well as read from the connection: its count lags the sends still on its queue,
    // and ours misses frames already read whose write has not completed yet.
    const uint64_t window = std::max<uint64_t>(1, uint64_t(PeerConnection::kBusyBytes) / payloadSize);
    uint64_t sent = 0;  // frames
    auto unsettled = [&] { return sent - receivedFrames.load() - uint64_t(sender->droppedMediaFrames()); };
    auto start = Clock::now();
    while (seconds(Clock::now() - start) < forSeconds) {
        if (unsettled() > window || sender->pendingMediaBytes() > PeerConnection::kBusyBytes) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        // A fresh buffer per frame, moved in, as the call encoder hands its frames over.
        sender->send(FrameKind::video, std::vector<uint8_t>(payload));
        ++sent;
    }
    // Whatever is still queued is either written out or dropped by now; a generous bound only
    // keeps a broken link from hanging the run.
    const auto waitFrom = Clock::now();
    Loopback out;
    while (receivedFrames.load() + uint64_t(sender->droppedMediaFrames()) < sent) {
        if (seconds(Clock::now() - waitFrom) > 60) break;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    out.sent = sent;
    out.received = receivedFrames.load();
    out.dropped = uint64_t(sender->droppedMediaFrames());
    out.settled = out.received + out.dropped == out.sent;
    out.mbPerS = double(receivedBytes.load()) / 1e6 / seconds(Clock::now() - start);
    sender->close();
    receiver->close();
    return out;
}

}  // namespace

int main() {
    // A folder of this run's own: two runs at once never share a log.
    auto dir = std::filesystem::temp_directory_path() / ("qev-bench-transport-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Paths::setApplicationSupport(dir);

    auto small = codecCost(1024, 20'000);
    auto large = codecCost(100 * 1024, 2'000);
    std::printf("seal 1 KB: %.2f us/frame, open 1 KB: %.2f us/frame\n", small.sealUs, small.openUs);
    std::printf("seal 100 KB: %.1f us/frame (%.0f MB/s), open 100 KB: %.1f us/frame (%.0f MB/s)\n", large.sealUs,
                102400.0 / large.sealUs, large.openUs, 102400.0 / large.openUs);
    double raw = rawCipherMBps(100 * 1024, 1.0);
    std::printf("reference: OpenSSL ChaCha20-Poly1305 alone, 100 KB buffers, one core: %.0f MB/s\n", raw);
    auto loop1k = loopbackMBps(1024, 2.0);
    auto loop100k = loopbackMBps(100 * 1024, 2.0);
    auto frames = [](const char* what, const Loopback& l) {
        std::printf("loopback %s: sent %llu frames, received %llu, dropped %llu%s\n", what, (unsigned long long)l.sent,
                    (unsigned long long)l.received, (unsigned long long)l.dropped,
                    l.settled ? "" : " (did not settle: frames unaccounted for)");
    };
    std::printf("loopback payload, 1 KB frames: %.0f MB/s (%.0f frames/s)\n", loop1k.mbPerS,
                loop1k.mbPerS * 1e6 / 1024);
    frames("1 KB", loop1k);
    std::printf("loopback payload, 100 KB frames: %.0f MB/s\n", loop100k.mbPerS);
    frames("100 KB", loop100k);
    NetLog::flush();
    // A connection still closing may log a line after the flush: what is left of the folder then
    // is no reason to lose the figures.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::printf(
        "transport: mb_per_s=%.0f mb_per_s_1k=%.0f seal_100k_us=%.1f open_100k_us=%.1f seal_1k_us=%.2f "
        "open_1k_us=%.2f raw_cipher_mb_per_s=%.0f ratio_to_raw=%.2f sent_100k=%llu received_100k=%llu "
        "dropped_100k=%llu dropped_1k=%llu settled=%d cores=%u\n",
        loop100k.mbPerS, loop1k.mbPerS, large.sealUs, large.openUs, small.sealUs, small.openUs, raw,
        loop100k.mbPerS / raw, (unsigned long long)loop100k.sent, (unsigned long long)loop100k.received,
        (unsigned long long)loop100k.dropped, (unsigned long long)loop1k.dropped,
        int(loop100k.settled && loop1k.settled), std::thread::hardware_concurrency());
    return 0;
}
