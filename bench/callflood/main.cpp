// A real host under one guest's flood of switches: the program hosts a direct call (no waiting
// room) on the test X server and sound server, a guest made here on loopback takes its seat
// and sends 100,000 `state` messages at 10,000 a second, in batches of 100 every 10 ms, until
// the host lets it go. As the flood begins Ctrl+R is pressed on the host's window.
//
// Measures the processor time of the host's main thread: before the flood (the host idle for
// 2 s), during it (from its first batch to its last, or to the host closing the guest), and
// from 2 s to 3 s after its end; and how long the host took from the key press to starting
// the recording (its "startRecording" log line). Ends with "callflood: sent=... flood_ms=... closed=yes|no
// ctrl_r_ms=... main_cpu_before=... main_cpu_flood=... main_cpu_after=... goal=met|missed";
// the goal: Ctrl+R served within a second, and the main thread under 10 % of a core from 2 s
// after the flood's end.
//
// The program is QEV_RECORDER_BIN (bench/run callflood builds it); xdotool presses the key.
#include "../ThreadProfile.h"
#include "call/transport/ControlMessage.h"
#include "call/transport/Invite.h"
#include "call/transport/PeerConnection.h"
#include "call/transport/RoomCrypto.h"
#include "platform/UserDefaults.h"
#include "settings/ProfileStore.h"
#include "settings/StudioSettings.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

using namespace qev;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

std::string fileText(const std::filesystem::path& path) { return bench::readText(path.string()); }

std::optional<std::string> command(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput().toStdString();
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step = 20ms) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

uint16_t freePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// The guest: a connection past the key exchange that says hello and waits for its seat.
struct Guest {
    std::shared_ptr<PeerConnection> peer;
    std::atomic<bool> seated{false};
    std::atomic<bool> closed{false};
};

std::shared_ptr<Guest> joinAsGuest(uint16_t port, const std::string& code) {
    auto guest = std::make_shared<Guest>();
    guest->peer = PeerConnection::make(PeerConnection::Connection::to("127.0.0.1", port), RoomCrypto::key(code));
    std::weak_ptr<Guest> weak = guest;
    guest->peer->onFrame = [weak](FrameKind kind, std::vector<uint8_t> payload) {
        std::shared_ptr<Guest> self = weak.lock();
        if (!self || kind != FrameKind::control) return;
        std::optional<ControlMessage> message = ControlMessage::decode(std::span<const uint8_t>(payload));
        if (!message) return;
        if (const auto* keys = message->as<ControlMessage::KeyExchange>()) {
            self->peer->upgrade(keys->publicKey);
            self->peer->send(ControlMessage(ControlMessage::Hello{"Флуд", 1}));
        } else if (message->is<ControlMessage::Welcome>()) {
            self->seated = true;
        }
    };
    guest->peer->onClosed = [weak](std::error_code) {
        if (std::shared_ptr<Guest> self = weak.lock()) self->closed = true;
    };
    guest->peer->onRefused = [weak] {
        if (std::shared_ptr<Guest> self = weak.lock()) self->closed = true;
    };
    const auto& own = guest->peer->ephemeralPublicKey();
    guest->peer->start(ControlMessage(ControlMessage::KeyExchange{std::vector<uint8_t>(own.begin(), own.end())}));
    return guest;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const char* program = std::getenv("QEV_RECORDER_BIN");
    if (!program || !std::getenv("DISPLAY")) {
        std::fprintf(stderr, "callflood: needs QEV_RECORDER_BIN and the test services (bench/run callflood)\n");
        return 2;
    }
    QTemporaryDir home;
    const std::filesystem::path root = home.path().toStdString();
    const uint16_t port = freePort();
    {
        std::filesystem::create_directories(root / "config" / "Qev Recorder");
        UserDefaults defaults(root / "config" / "Qev Recorder" / "defaults.ini");
        StudioSettings settings;
        settings.scene = SceneKind::screen;  // no camera here: the programme shows the screen
        ProfileStore::saveLast(settings, defaults);
        defaults.set("qev.displayName", "Хост");
        defaults.set("qev.useRelay", false);
        defaults.set("qev.waitingRoom", false);
        defaults.set("qev.hostPort", int64_t(port));
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    environment.insert("XDG_DATA_HOME", QString::fromStdString((root / "data").string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
    environment.insert("XDG_RUNTIME_DIR", home.path());
    environment.insert("QEV_REACH", "off");
    environment.insert("QT_QPA_PLATFORM", "xcb");
    QProcess host;
    host.setProcessEnvironment(environment);
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(program, {"--host"});
    if (!host.waitForStarted()) {
        std::fprintf(stderr, "callflood: %s did not start\n", program);
        return 1;
    }
    const std::filesystem::path support = root / "data" / "Qev Recorder";
    const std::filesystem::path log = support / "net.log";
    std::optional<Invite> invite;
    waitFor([&] { return (invite = Invite::parse(fileText(support / "invite.txt"))).has_value(); }, 30s);
    std::optional<std::string> window;
    waitFor(
        [&] {
            window = command("xdotool", {"search", "--onlyvisible", "--pid", QString::number(host.processId())});
            return window && !window->empty();
        },
        30s, 200ms);
    if (!invite || !window || window->empty()) {
        std::fprintf(stderr, "callflood: the host gave no invitation or window\n");
        return 1;
    }
    const QString windowID = QString::fromStdString(window->substr(0, window->find('\n')));

    std::shared_ptr<Guest> guest = joinAsGuest(port, invite->code);
    if (!waitFor([&] { return guest->seated.load(); }, 30s)) {
        std::fprintf(stderr, "callflood: the guest was not seated\n");
        return 1;
    }
    // The studio settles (devices, access, the first pictures) before the flood.
    std::this_thread::sleep_for(5s);
    command("xdotool", {"windowactivate", "--sync", windowID});
    const std::string mainThread =
        "/proc/" + std::to_string(host.processId()) + "/task/" + std::to_string(host.processId());
    const auto cpuOver = [&](auto from, double cpuFrom, auto to, double cpuTo) {
        return (cpuTo - cpuFrom) / std::chrono::duration<double>(to - from).count();
    };

    const auto idleStart = Clock::now();
    const double idleCpu = bench::threadSeconds(mainThread);
    std::this_thread::sleep_for(2s);
    const auto floodStart = Clock::now();
    const double floodCpu = bench::threadSeconds(mainThread);
    const double before = cpuOver(idleStart, idleCpu, floodStart, floodCpu);

    std::atomic<int> sent{0};
    Clock::time_point floodEnd;
    double floodEndCpu = 0;
    std::thread flood([&] {
        for (int batch = 0; batch < 1'000 && !guest->closed; ++batch) {
            for (int i = 0; i < 100; ++i) {
                const int n = batch * 100 + i;
                guest->peer->send(ControlMessage(ControlMessage::State{n % 2 == 0, n % 3 == 0}));
            }
            sent += 100;
            std::this_thread::sleep_until(floodStart + (batch + 1) * 10ms);
        }
        floodEnd = Clock::now();
        floodEndCpu = bench::threadSeconds(mainThread);
    });
    // Pressed as the flood begins: the key waits behind whatever the flood left the main thread.
    const size_t linesBefore = fileText(log).size();
    const auto pressed = Clock::now();
    command("xdotool", {"key", "--clearmodifiers", "ctrl+r"});
    const bool started =
        waitFor([&] { return fileText(log).find("startRecording", linesBefore) != std::string::npos; }, 120s, 5ms);
    const double ctrlR = std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
    flood.join();
    const double during = cpuOver(floodStart, floodCpu, floodEnd, floodEndCpu);
    const double floodMs = std::chrono::duration<double, std::milli>(floodEnd - floodStart).count();
    std::this_thread::sleep_until(floodEnd + 2s);
    const auto afterStart = Clock::now();
    const double afterCpu = bench::threadSeconds(mainThread);
    std::this_thread::sleep_for(1s);
    const double after = cpuOver(afterStart, afterCpu, Clock::now(), bench::threadSeconds(mainThread));

    guest->peer->close();
    host.terminate();
    if (!host.waitForFinished(60000)) host.kill();
    host.waitForFinished(5000);

    const bool closed = guest->closed.load();
    const bool met = started && ctrlR < 1000 && after < 0.10;
    std::printf("sent %d switches in %.0f ms; the host %s the guest\n", sent.load(), floodMs,
                closed ? "closed" : "kept");
    std::printf("Ctrl+R to recording: %s\n", started ? (std::to_string(int(ctrlR)) + " ms").c_str() : "never");
    std::printf("host main thread: %.1f %% of a core idle, %.1f %% during the flood, %.1f %% 2-3 s after\n",
                before * 100, during * 100, after * 100);
    std::printf(
        "callflood: sent=%d flood_ms=%.0f closed=%s ctrl_r_ms=%s main_cpu_before=%.3f main_cpu_flood=%.3f "
        "main_cpu_after=%.3f goal=%s\n",
        sent.load(), floodMs, closed ? "yes" : "no", started ? std::to_string(int(ctrlR)).c_str() : "none", before,
        during, after, met ? "met" : "missed");
    return 0;
}
