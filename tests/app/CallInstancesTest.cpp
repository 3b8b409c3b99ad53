// Two instances of the real program under one user on one machine, one hosting and one joining
// with the link the host wrote: they hold a call, each with its own settings and recordings
// folder, and neither hands itself to the other nor to a studio.
//
// Both run in a network namespace of their own holding only the loopback interface, so the
// host's invitation names 127.0.0.1 and no packet leaves loopback.

#include "call/session/CallSettings.h"
#include "platform/UserDefaults.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace qev;
using namespace qev::test;

namespace {

// Runs both programs: the host first, the guest once "invite.txt" exists, both stopped in
// order (SIGTERM) when the file $STOP appears; their exit codes go to $STATUS.
constexpr const char* kDriver = R"SH(
ip link set lo up || exit 77
"$BIN" --host --port 19333 --name "Ведущий" 2>"$WORK/host.err" &
host=$!
for _ in $(seq 1 1200); do [ -s "$INVITE" ] && break; kill -0 $host 2>/dev/null || break; sleep 0.1; done
if [ ! -s "$INVITE" ]; then kill -TERM $host 2>/dev/null; wait $host; exit 3; fi
"$BIN" --join "$(cat "$INVITE")" --name "Гость" 2>"$WORK/guest.err" &
guest=$!
while [ ! -e "$STOP" ]; do
  kill -0 $host 2>/dev/null && kill -0 $guest 2>/dev/null || break
  sleep 0.1
done
kill -TERM $guest $host 2>/dev/null
wait $guest; g=$?
wait $host; h=$?
echo "$h $g" >"$STATUS"
)SH";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(CallInstances, AHostAndAGuestOfOneUserHoldACallEachWithItsOwnFiles) {
    const char* program = std::getenv("QEV_RECORDER_BIN");
    if (!program) GTEST_SKIP() << "QEV_RECORDER_BIN not set";
    if (!serviceAddress("PULSE_SERVER")) {
        if (serviceAddress("QEV_TEST_SERVICES")) FAIL() << "PULSE_SERVER is not set";
        GTEST_SKIP() << "needs the test sound server (tools/test-services)";
    }
    TempDir home;
    TempDir work;
    // The studio's settings: a direct call without a waiting room (nobody is there to admit the
    // guest). Both call instances start from a copy of them.
    const std::filesystem::path studioSettings = home / "config" / "Qev Recorder" / "defaults.ini";
    {
        std::filesystem::create_directories(studioSettings.parent_path());
        UserDefaults defaults(studioSettings);
        defaults.set(CallSettings::kUseRelayKey, false);
        defaults.set(CallSettings::kWaitingRoomKey, false);
        defaults.set(CallSettings::kDisplayNameKey, "Студия");
    }
    const std::filesystem::path support = home / "data" / "Qev Recorder";
    QProcessEnvironment environment = isolatedProgramEnvironment(home);
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.remove("DISPLAY");
    environment.insert("BIN", QString::fromUtf8(program));
    environment.insert("WORK", QString::fromStdString(work.path().string()));
    environment.insert("INVITE", QString::fromStdString((support / "invite.txt").string()));
    environment.insert("STOP", QString::fromStdString((work / "stop").string()));
    environment.insert("STATUS", QString::fromStdString((work / "status").string()));

    QProcess driver;
    driver.setProcessEnvironment(environment);
    driver.setProcessChannelMode(QProcess::ForwardedChannels);
    driver.start("unshare", {"--user", "--map-root-user", "--net", "bash", "-c", kDriver});
    if (!driver.waitForStarted()) GTEST_SKIP() << "unshare is not available";

    // The call is held once each side plays what the other sends: the host hears the guest and
    // the guest hears the host (both microphones are the sound server's test tone).
    const std::filesystem::path log = support / "net.log";
    const auto callHeld = [&] {
        const std::string text = readFile(log);
        return contains(text, "audio: received 1 packets from Гость") &&
               contains(text, "audio: received 1 packets from Ведущий");
    };
    waitUntil([&] { return driver.state() == QProcess::NotRunning || callHeld(); }, std::chrono::seconds(120));
    const bool held = callHeld();
    if (driver.state() == QProcess::NotRunning && driver.exitCode() == 77)
        GTEST_SKIP() << "no network namespace of its own can be made here";
    std::ofstream(work / "stop") << "stop";
    driver.waitForFinished(120000);
    ASSERT_EQ(driver.state(), QProcess::NotRunning);
    EXPECT_TRUE(held) << readFile(log) << readFile(work / "host.err") << readFile(work / "guest.err");
    EXPECT_EQ(driver.exitCode(), 0);
    EXPECT_EQ(readFile(work / "status"), "0 0\n");
    EXPECT_TRUE(readFile(support / "invite.txt").starts_with("qev://127.0.0.1:19333/"));

    // Each kept its settings apart, starting from the studio's: the names went into their own
    // files, the studio's file is as it was.
    EXPECT_EQ(UserDefaults(studioSettings).stringValue(CallSettings::kDisplayNameKey), "Студия");
    const std::filesystem::path first = home / "config" / "Qev Recorder" / "call-1" / "defaults.ini";
    const std::filesystem::path second = home / "config" / "Qev Recorder" / "call-2" / "defaults.ini";
    ASSERT_TRUE(std::filesystem::exists(first));
    ASSERT_TRUE(std::filesystem::exists(second));
    EXPECT_EQ(UserDefaults(first).stringValue(CallSettings::kDisplayNameKey), "Ведущий");
    EXPECT_EQ(UserDefaults(second).stringValue(CallSettings::kDisplayNameKey), "Гость");
    EXPECT_EQ(UserDefaults(second).boolValue(CallSettings::kUseRelayKey), false);
    // Neither took the studio's single-instance place.
    EXPECT_FALSE(std::filesystem::exists(home / "qev-recorder.sock"));
}
