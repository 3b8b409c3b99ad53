// Two real qev-recorder programs on the test X server and sound server hold a call on
// loopback: one hosts, the other joins with the invitation link, and each decodes the other's
// picture for its tile.

#include "call/transport/Invite.h"
#include "platform/UserDefaults.h"
#include "settings/ProfileStore.h"
#include "settings/StudioSettings.h"
#include "support/NetLogLines.h"
#include "support/TestSupport.h"

#include <QProcess>

#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <gtest/gtest.h>

namespace qev::test {
namespace {

using namespace std::chrono_literals;

uint16_t freeLoopbackPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

std::filesystem::path logOf(const TempDir& home) { return home / "data" / "Qev Recorder" / "net.log"; }

bool logHas(const TempDir& home, const std::string& text) {
    return readFile(logOf(home)).find(text) != std::string::npos;
}

struct Program {
    TempDir home;
    QProcess process;

    // A direct call only: the relay and anything else off this machine stay out of the test.
    // The test machine has no camera, so a programme of the camera alone would never change:
    // `screenScene` shows the X server's screen instead.
    void configure(const std::string& name, uint16_t port, bool screenScene = false) {
        std::filesystem::create_directories(home / "config" / "Qev Recorder");
        UserDefaults defaults(home / "config" / "Qev Recorder" / "defaults.ini");
        if (screenScene) {
            StudioSettings settings;
            settings.scene = SceneKind::screen;
            ProfileStore::saveLast(settings, defaults);
        }
        defaults.set("qev.displayName", name);
        defaults.set("qev.useRelay", false);
        defaults.set("qev.waitingRoom", false);
        defaults.set("qev.hostPort", int64_t(port));
    }
    void start(const char* program, const QStringList& arguments) {
        QProcessEnvironment environment = isolatedProgramEnvironment(home);
        environment.insert("QT_QPA_PLATFORM", "xcb");
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, arguments);
    }
    ~Program() {
        if (process.state() == QProcess::NotRunning) return;
        process.terminate();
        if (!process.waitForFinished(20000)) process.kill();
        process.waitForFinished(5000);
    }
};

TEST(TwoRecorders, HostAndGuestSeeEachOther) {
    const char* program = std::getenv("QEV_RECORDER_BIN");
    if (!program) GTEST_SKIP() << "QEV_RECORDER_BIN not set";
    if (!serviceAddress("DISPLAY") || !serviceAddress("PULSE_SERVER")) {
        if (serviceAddress("QEV_TEST_SERVICES")) FAIL() << "DISPLAY or PULSE_SERVER is not set";
        GTEST_SKIP() << "needs the test X server and sound server (tools/test-services)";
    }
    const uint16_t port = freeLoopbackPort();
    Program host;
    host.configure("Хост", port);
    host.start(program, {"--host"});
    ASSERT_TRUE(host.process.waitForStarted());
    const auto inviteFile = host.home / "data" / "Qev Recorder" / "invite.txt";
    ASSERT_TRUE(waitUntil([&] { return !readFile(inviteFile).empty(); }, 20s)) << readFile(logOf(host.home));
    // The link is the key to the call: the file is its owner's only, and it is the link alone.
    struct stat info {};
    ASSERT_EQ(::stat(inviteFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string inviteText = readFile(inviteFile);
    EXPECT_EQ(inviteText.find('\n'), std::string::npos);
    std::optional<Invite> invite = Invite::parse(inviteText);
    ASSERT_TRUE(invite);
    const std::string code = invite->code;
    EXPECT_FALSE(invite->relay);
    EXPECT_EQ(invite->port, port);
    // The link names the machine's own address; the test stays on loopback.
    invite->host = "127.0.0.1";
    const std::optional<std::string> link = invite->url();
    ASSERT_TRUE(link);

    Program guest;
    guest.configure("Гость", freeLoopbackPort(), true);
    guest.start(program, {"--join", QString::fromStdString(*link)});
    ASSERT_TRUE(guest.process.waitForStarted());

    const bool hostSees = waitUntil([&] { return logHas(host.home, "call: first picture from "); }, 20s);
    const bool guestSees = waitUntil([&] { return logHas(guest.home, "call: first picture from "); }, 20s);
    EXPECT_TRUE(hostSees) << readFile(logOf(host.home)) << "\n--- guest:\n" << readFile(logOf(guest.home));
    EXPECT_TRUE(guestSees) << readFile(logOf(guest.home));
    EXPECT_TRUE(logHas(guest.home, " 1280x720"));
    EXPECT_TRUE(logHas(host.home, " 1280x720"));

    // "--join LINK" is the user's answer already: the guest joined without also asking about
    // the link (a question opened with the main window, so it would be up by now).
    if (commandOutput("xdotool", {"version"})) {
        const std::optional<std::string> names =
            commandOutput("xdotool", {"search", "--onlyvisible", "--pid", QString::number(guest.process.processId()),
                                      "--name", ".", "getwindowname", "%@"});
        ASSERT_TRUE(names);
        EXPECT_NE(names->find("Qev Recorder\n"), std::string::npos) << *names;
        EXPECT_EQ(names->find("Подключиться к эфиру?"), std::string::npos) << *names;
    }

    // The guest leaves first: the host sees its tile go and goes on; then the host quits.
    // Both end normally on the termination signal.
    guest.process.terminate();
    EXPECT_TRUE(guest.process.waitForFinished(20000));
    EXPECT_EQ(guest.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(guest.process.exitCode(), 0);
    EXPECT_EQ(host.process.state(), QProcess::Running);
    host.process.terminate();
    EXPECT_TRUE(host.process.waitForFinished(20000));
    EXPECT_EQ(host.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.process.exitCode(), 0);

    // Neither log holds the room code, not even in the guest's "flags: " line.
    EXPECT_EQ(readFile(logOf(host.home)).find(code), std::string::npos);
    EXPECT_EQ(readFile(logOf(guest.home)).find(code), std::string::npos);
    EXPECT_TRUE(logHas(guest.home, "flags: --join qev://127.0.0.1:"));
    EXPECT_TRUE(logHas(guest.home, "/******"));
}

}  // namespace
}  // namespace qev::test
