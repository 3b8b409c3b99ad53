/*
 * Tests how the recorder acts on its command line at startup, and the pieces around that. It
 * covers parsing call flags, picking out a bare invitation link, building and writing the
 * invitation file, and the masked log line. It runs the delayed one-time actions against a studio
 * whose call requests are recorded, then checks the updater's background and user checks and the
 * menu item that follows them. The fixture's call hooks share one Calls record through a
 * shared_ptr, so a test body sees every hosting, join and hosted-call query. Each test builds
 * StartupActions, connects to its signals, calls mainWindowShown, and waits with waitUntil or
 * pumpEvents for the delayed parts.
 */
#include "AppTestSupport.h"
#include "QevVideoRecorderApp.h"
#include "StartupActions.h"

#include "support/NetLogLines.h"
#include "support/TestSupport.h"

#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <cstdlib>

#include <sstream>
#include <thread>

using namespace qev;
using namespace qev::test;

namespace {

// Splits on whitespace with stream extraction, so runs of spaces collapse and an empty string
// gives no arguments; a case can therefore never hold an argument with spaces inside.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Counts whole lines equal to the text, so a test can demand that a log line appeared exactly
// once, not merely somewhere.
size_t count(const std::vector<std::string>& lines, const std::string& text) {
    return size_t(std::count(lines.begin(), lines.end(), text));
}

}  // namespace

// Each argument is checked for a flag on its own, and a value is just the argument after its flag.
// So "--join --host" sets join to "--host" and also sets host. Ports take a sign and the full
// int64 range, but fail on trailing letters or overflow; the first occurrence of a flag wins.
TEST(CallFlags, ReadsWholeArgumentsAndTheirValues) {
    struct Case {
        const char* arguments;
        std::optional<std::string> name;
        std::optional<int64_t> port;
        bool host;
        std::optional<std::string> join;
    };
    const Case cases[] = {
        {"", {}, {}, false, {}},
        {"--name Анна --port 9000 --join qev://10.0.0.5/ABCDEF", "Анна", 9000, false, "qev://10.0.0.5/ABCDEF"},
        {"--port 70000", {}, 70000, false, {}},  // no range check: hosting clamps
        {"--port 80a", {}, {}, false, {}},
        {"--port +5", {}, 5, false, {}},
        {"--port -0012", {}, -12, false, {}},
        {"--port - --host", {}, {}, true, {}},
        {"--port 9223372036854775807", {}, INT64_MAX, false, {}},
        {"--port 9223372036854775808", {}, {}, false, {}},
        {"--port -9223372036854775808", {}, INT64_MIN, false, {}},
        {"--port", {}, {}, false, {}},
        {"--join", {}, {}, false, {}},                           // a flag with nothing after it
        {"--name first --name second", "first", {}, false, {}},  // the first occurrence wins
        {"--Host --host=1 -host --join=x", {}, {}, false, {}},   // exact, whole arguments only
        {"--host --join qev://h/ABCDEF", {}, {}, true, "qev://h/ABCDEF"},
        {"--join --host", {}, {}, true, "--host"},  // a value is simply the next argument
    };
    // SCOPED_TRACE puts the argument string into any failure message, so a failing row of the
    // table can be told apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const CallFlags flags = CallFlags::parse(words(c.arguments));
        EXPECT_EQ(flags.name, c.name);
        EXPECT_EQ(flags.port, c.port);
        EXPECT_EQ(flags.host, c.host);
        EXPECT_EQ(flags.join, c.join);
    }
}

// A bare link is asked about; the link of "--join" is the command line's own answer.
TEST(CallFlags, OnlyABareLinkIsLeftToAskAbout) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", {}},
        {"qev://h/ABCDEF", "qev://h/ABCDEF"},
        {"QEV://h/ABCDEF", "QEV://h/ABCDEF"},
        {"--join qev://h/ABCDEF", {}},
        {"--name Анна --join qev://h/ABCDEF --port 9000", {}},
        {"--name qev://h/NAME --port qev://h/PORT", {}},  // values of the other call flags
        {"--join qev://h/ABCDEF qev://g/GHIJKL", "qev://g/GHIJKL"},
        {"--host qev://h/ABCDEF", "qev://h/ABCDEF"},
        {"--join", {}},
        {"https://h/ABCDEF", {}},
    };
    for (const auto& [arguments, link] : cases) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(bareLink(words(arguments)), link);
    }
}

// The lambdas play the part of the local IPv4 lookup. A relayed call names the relay host with
// "/r/" before the code, and a direct call names this machine and the hosting port.
TEST(Invitation, NamesTheRelayOrThisMachine) {
    const auto lan = [] { return std::optional<std::string>("192.168.1.20"); };
    const auto none = [] { return std::optional<std::string>(); };

    HostedCall relayed{9000, "ABCDEFGH", RelayEndpoint{"relay.example.org", 8443}};
    // With the relay's port at 8443 no port appears in the link; once it is 7000, ":7000" is
    // written after the host.
    EXPECT_EQ(invitationFor(relayed, lan).url(), "qev://relay.example.org/r/ABCDEFGH");
    relayed.relay->port = 7000;
    EXPECT_EQ(invitationFor(relayed, lan).url(), "qev://relay.example.org:7000/r/ABCDEFGH");

    const HostedCall direct{9000, "ABCDEFGH", std::nullopt};
    EXPECT_EQ(invitationFor(direct, lan).url(), "qev://192.168.1.20:9000/ABCDEFGH");
    EXPECT_EQ(invitationFor(direct, none).url(), "qev://127.0.0.1:9000/ABCDEFGH");
}

// The second, shorter link must fully replace the first with no newline added; a missing parent
// folder makes the write return false instead of creating it.
TEST(Invitation, ReplacesTheFileWholeWithoutALineBreak) {
    TempDir dir;
    const auto file = dir / "invite.txt";
    ASSERT_TRUE(writeInvitationFile(file, "qev://127.0.0.1:9000/ABCDEFGH"));
    EXPECT_EQ(readFile(file), "qev://127.0.0.1:9000/ABCDEFGH");
    ASSERT_TRUE(writeInvitationFile(file, "qev://h/r/XYZXYZ"));  // shorter: nothing of the old link stays
    EXPECT_EQ(readFile(file), "qev://h/r/XYZXYZ");
    EXPECT_FALSE(writeInvitationFile(dir / "missing" / "invite.txt", "qev://h/ABCDEF"));
}

// The link holds the key to the call: only its owner may read the file, also when an older
// file was readable by others, and no temporary file stays behind.
TEST(Invitation, TheFileIsTheOwnersOnly) {
    TempDir dir;
    const auto file = dir / "invite.txt";
    {
        std::ofstream older(file);
        older << "qev://old/OLDOLD";
    }
    // The older file starts readable by group and others, so passing needs the write to tighten
    // the mode, not just keep it.
    std::filesystem::permissions(file, std::filesystem::perms(0644), std::filesystem::perm_options::replace);
    // With the umask at zero, the process mask cannot be what makes the file 0600; only the mode
    // chosen by writeInvitationFile can.
    const mode_t oldMask = ::umask(0);
    const bool written = writeInvitationFile(file, "qev://127.0.0.1:9000/ABCDEFGH");
    ::umask(oldMask);
    ASSERT_TRUE(written);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(file), "qev://127.0.0.1:9000/ABCDEFGH");
    size_t entries = 0;
    // Exactly one entry, invite.txt itself, means no temporary file was left in the folder after
    // the write.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(CallFlags, TheLogLineHidesEveryRoomCode) {
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    const std::vector<Case> cases{
        {{}, "flags: "},
        {{"--name", "Анна", "--port", "9000"}, "flags: --name Анна --port 9000"},
        {{"--join", "qev://10.0.0.5:9100/r/abcdef"}, "flags: --join qev://10.0.0.5:9100/r/******"},
        {{"--join", "qev://relay.example.org/r/ABCDEFGH", "--host"},
         "flags: --join qev://relay.example.org/r/****** --host"},
        {{"qev://[::1]:9000/abcdef"}, "flags: qev://[::1]:9000/******"},
        {{"QEV://HOST/abcdef"}, "flags: QEV://HOST/******"},
        // Not a link Qev reads, yet the part where a code would stand is hidden all the same.
        {{"--join", "qev://host/r/ABC?x=1"}, "flags: --join qev://host/r/******"},
        {{"--join", "ABCDEFGH"}, "flags: --join ******"},
        {{"--name", "qev-fan"}, "flags: --name qev-fan"},
        // Control characters in an argument (a link handed over by the desktop entry) are
        // escaped as peer names are: no forged line, no terminal escape.
        {{"--name", "Ann\nflags: startHosting"}, "flags: --name Ann\\nflags: startHosting"},
        {{"qev://host\r\n2026 forged/r/abcdef"}, "flags: qev://host\\r\\n2026 forged/r/******"},
        {{"--name", "\x1b[2Jx\ty\\"}, "flags: --name \\u{1B}[2Jx\\ty\\\\"},
    };
    for (const Case& c : cases) EXPECT_EQ(flagsLogLine(c.arguments), c.line);
}

// The startup actions of a real studio, with short delays and the studio's call requests
// recorded.
class StartupActionsTest : public ::testing::Test {
protected:
    // hosting counts startHosting requests, joins keeps each invite handed to join, and hosted is
    // what the hostedCall hook answers; leaving it empty stands for hosting that yields no
    // session.
    struct Calls {
        int hosting = 0;
        std::vector<Invite> joins;
        std::optional<HostedCall> hosted;
    };

    // Delays of tens of milliseconds keep the tests quick: call flags act 60 ms after the window
    // shows, and the invitation is written 30 ms later. No local address means direct links use
    // 127.0.0.1. The updater has no backend, so its background check has nothing to run.
    StartupActions::Options options(std::vector<std::string> arguments) {
        StartupActions::Options o;
        o.arguments = std::move(arguments);
        o.callFlagsDelayMs = 60;
        o.invitationDelayMs = 30;
        o.localIPv4 = [] { return std::optional<std::string>(); };
        o.updater = std::make_shared<Updater>(nullptr, 40);
        return o;
    }

    // Each hook captures the shared_ptr by value, so the Calls record stays alive as long as the
    // studio holds the hooks.
    Studio::Options recordingCalls() {
        Studio::Options o = syntheticStudio(true, false);
        o.calls.startHosting = [calls = calls] { ++calls->hosting; };
        o.calls.join = [calls = calls](const Invite& invite) { calls->joins.push_back(invite); };
        o.calls.hostedCall = [calls = calls] { return calls->hosted; };
        return o;
    }

    NetLogFolder log;
    // Members are built in declaration order, so calls must stay above studio; otherwise
    // recordingCalls would capture a still-empty pointer.
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    Studio studio{recordingCalls()};
};

TEST_F(StartupActionsTest, NameAndPortAtOnceTheJoinLaterAndAllOnlyOnce) {
    // The --join value carries spaces at both ends and a lower-case code; the expected invite
    // shows both trimmed and upper-cased.
    StartupActions actions(studio,
                           options({"--name", "Анна <b>", "--port", "9000", "--join", " qev://10.0.0.5:9100/abcdef "}));
    int acted = 0;
    QObject::connect(&actions, &StartupActions::callFlagsActed, [&] { ++acted; });

    // Name and port are applied at once on the first appearance, while the join waits for
    // callFlagsDelayMs.
    actions.mainWindowShown();
    EXPECT_TRUE(actions.flagsHandled());
    EXPECT_EQ(studio.call().displayName(), "Анна <b>");
    EXPECT_EQ(studio.call().port(), 9000);
    EXPECT_TRUE(calls->joins.empty());  // not before the delay

    // A second appearance must neither apply the flags again nor schedule a second join.
    actions.mainWindowShown();  // a second appearance: nothing more
    ASSERT_TRUE(waitUntil([&] { return acted > 0; }));
    // Events keep running well past the 60 ms delay, so a second callFlagsActed or join would have
    // had time to show up.
    pumpEvents(std::chrono::milliseconds(150));
    EXPECT_EQ(acted, 1);
    ASSERT_EQ(calls->joins.size(), 1u);
    EXPECT_EQ(calls->joins[0], (Invite{"10.0.0.5", 9100, "ABCDEF", false}));
    EXPECT_EQ(calls->hosting, 0);
    EXPECT_FALSE(studio.call().error());

    const auto lines = log.texts();
    // The name is logged as given, while the room code in the join link is masked.
    EXPECT_EQ(count(lines, "flags: --name Анна <b> --port 9000 --join qev://10.0.0.5:9100/******"), 1u);
    EXPECT_EQ(count(lines, "flags: startHosting"), 0u);

    // The name and port were saved, so the next start reads them back.
    CallState reread;
    // A freshly built CallState reads the stored settings, so this proves the flags were saved
    // rather than only set in memory.
    EXPECT_EQ(reread.displayName(), "Анна <b>");
    EXPECT_EQ(reread.port(), 9000);
}

// Even with no flags the delayed step runs and emits callFlagsActed, and the log still gets its
// "flags: " line exactly once.
TEST_F(StartupActionsTest, NoArgumentsOnlyLogs) {
    const int64_t storedPort = studio.call().port();
    StartupActions actions(studio, options({}));
    bool acted = false;
    QObject::connect(&actions, &StartupActions::callFlagsActed, [&] { acted = true; });
    actions.mainWindowShown();
    ASSERT_TRUE(waitUntil([&] { return acted; }));
    EXPECT_EQ(calls->hosting, 0);
    EXPECT_TRUE(calls->joins.empty());
    EXPECT_EQ(studio.call().port(), storedPort);
    EXPECT_FALSE(studio.call().error());
    EXPECT_EQ(count(log.texts(), "flags: "), 1u);
}

// The unreadable port is dropped at once, leaving 8500. The non-qev link is refused only when the
// delayed step runs, and it leaves its message as the call error instead of joining.
TEST_F(StartupActionsTest, UnreadablePortAndLinkChangeNothingButTheCallError) {
    studio.setCallPort(8500);
    StartupActions actions(studio, options({"--port", "80a", "--join", "https://example.org/"}));
    bool acted = false;
    QObject::connect(&actions, &StartupActions::callFlagsActed, [&] { acted = true; });
    actions.mainWindowShown();
    EXPECT_EQ(studio.call().port(), 8500);
    ASSERT_TRUE(waitUntil([&] { return acted; }));
    EXPECT_TRUE(calls->joins.empty());
    EXPECT_EQ(studio.call().error(), std::string("Не похоже на ссылку приглашения. Нужен вид qev://адрес/r/КОД"));
}

// --host beats --join: hosting is requested once, no join follows, and the relayed session's link
// lands in invite.txt under the application support folder.
TEST_F(StartupActionsTest, HostingWinsOverJoiningAndWritesTheInvitation) {
    calls->hosted = HostedCall{9000, "ABCDEFGH", RelayEndpoint{"127.0.0.2", 7000}};
    StartupActions actions(studio, options({"--join", "qev://10.0.0.5/ABCDEF", "--host"}));
    std::optional<bool> written;
    QObject::connect(&actions, &StartupActions::invitationDone, [&](bool w) { written = w; });
    actions.mainWindowShown();
    ASSERT_TRUE(waitUntil([&] { return written.has_value(); }));
    EXPECT_TRUE(*written);
    EXPECT_EQ(calls->hosting, 1);
    EXPECT_TRUE(calls->joins.empty());
    EXPECT_EQ(count(log.texts(), "flags: startHosting"), 1u);
    EXPECT_EQ(readFile(log.paths().applicationSupport() / "invite.txt"), "qev://127.0.0.2:7000/r/ABCDEFGH");
}

TEST_F(StartupActionsTest, NoHostSessionLeavesAnOlderInvitationAsItWas) {
    std::filesystem::create_directories(log.paths().applicationSupport());
    ASSERT_TRUE(writeInvitationFile(log.paths().applicationSupport() / "invite.txt", "qev://old/OLDOLD"));
    // calls->hosted stays empty, so hosting gives no session; invitationDone reports false and the
    // older file keeps its contents.
    StartupActions actions(studio, options({"--host"}));  // hosting refused: no session follows
    std::optional<bool> written;
    QObject::connect(&actions, &StartupActions::invitationDone, [&](bool w) { written = w; });
    actions.mainWindowShown();
    ASSERT_TRUE(waitUntil([&] { return written.has_value(); }));
    EXPECT_FALSE(*written);
    EXPECT_EQ(calls->hosting, 1);
    EXPECT_EQ(readFile(log.paths().applicationSupport() / "invite.txt"), "qev://old/OLDOLD");
}

// A real host whose port another program holds: the invitation would send guests there.
TEST(StartupHosting, APortTakenByAnotherProgramWritesNoInvitation) {
    NetLogFolder log;
    std::filesystem::create_directories(log.paths().applicationSupport());
    ASSERT_TRUE(writeInvitationFile(log.paths().applicationSupport() / "invite.txt", "qev://old/OLDOLD"));
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(other, 0);
    // A zeroed address binds to any interface with port 0, so the system picks a free port;
    // getsockname then reads back which one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), length), 0);
    // Listening keeps the port held by this socket for the whole test.
    ASSERT_EQ(::listen(other, 1), 0);
    ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&address), &length), 0);
    Studio studio{syntheticStudio(true, false)};
    studio.call().setUseRelay(false);
    studio.call().setWaitingRoom(false);
    // The studio is set to host directly on the held port, with relay and waiting room off, so the
    // bind fails on that very port.
    studio.setCallPort(ntohs(address.sin_port));
    StartupActions::Options options;
    options.arguments = {"--host"};
    options.callFlagsDelayMs = 10;
    options.invitationDelayMs = 10;
    options.localIPv4 = [] { return std::optional<std::string>("127.0.0.1"); };
    // A one-minute updater delay keeps its background check out of this test.
    options.updater = std::make_shared<Updater>(nullptr, 60000);
    StartupActions actions(studio, options);
    std::optional<bool> written;
    QObject::connect(&actions, &StartupActions::invitationDone, [&](bool w) { written = w; });
    actions.mainWindowShown();
    ASSERT_TRUE(waitUntil([&] { return written.has_value(); }));
    EXPECT_FALSE(*written);
    EXPECT_EQ(studio.call().error(), std::string("Не удалось открыть порт: порт уже занят другой программой"));
    EXPECT_EQ(readFile(log.paths().applicationSupport() / "invite.txt"), "qev://old/OLDOLD");
    // The call is ended before the other socket is closed, so the port stays taken until hosting
    // has given up.
    studio.endCall();
    ::close(other);
}

namespace {
// Counts each kind of check, and can decides what canCheck answers.
struct CountingBackend : Updater::Backend {
    int background = 0;
    int interactive = 0;
    bool can = false;
    void checkInBackground() override { ++background; }
    void checkInteractively() override { ++interactive; }
    bool canCheck() const override { return can; }
};
}  // namespace

// Repeated checkInBackgroundSoon calls schedule a single check, and a call after it has run does
// not run another. checkNow reaches the backend only while canCheck holds, and an Updater with no
// backend answers false and does nothing.
TEST(Updater, OneBackgroundCheckAfterTheDelayAndUserChecksOnlyWhenPossible) {
    auto backend = std::make_shared<CountingBackend>();
    Updater updater(backend, 80);
    int ran = 0;
    QObject::connect(&updater, &Updater::backgroundCheckRan, [&] { ++ran; });
    updater.checkInBackgroundSoon();
    updater.checkInBackgroundSoon();
    EXPECT_TRUE(updater.didLaunchCheck());
    EXPECT_EQ(backend->background, 0);  // scheduled, not run
    ASSERT_TRUE(waitUntil([&] { return ran > 0; }));
    updater.checkInBackgroundSoon();
    pumpEvents(std::chrono::milliseconds(200));
    EXPECT_EQ(backend->background, 1);
    EXPECT_EQ(ran, 1);

    EXPECT_FALSE(updater.canCheck());
    updater.checkNow();
    EXPECT_EQ(backend->interactive, 0);
    backend->can = true;
    EXPECT_TRUE(updater.canCheck());
    updater.checkNow();
    EXPECT_EQ(backend->interactive, 1);

    Updater none;  // no backend: nothing to check with, nothing breaks
    EXPECT_FALSE(none.canCheck());
    none.checkNow();
}

// The app acts on its flags only when the main window first appears; hiding and showing it again
// adds no second log line or background check.
TEST(ApplicationStartup, TheMainWindowsAppearanceActsOnce) {
    NetLogFolder log;
    auto backend = std::make_shared<CountingBackend>();
    StartupActions::Options startup;
    startup.arguments = {"--name", "Гость"};
    startup.callFlagsDelayMs = 10;
    startup.updater = std::make_shared<Updater>(backend, 30);
    QevVideoRecorderApp app(syntheticStudio(true, false), std::move(startup));
    EXPECT_FALSE(app.startup().flagsHandled());  // nothing before the window appears

    QWidget* window = app.showMainWindow();
    EXPECT_TRUE(app.startup().flagsHandled());
    EXPECT_EQ(app.studio().call().displayName(), "Гость");
    window->hide();
    app.showMainWindow();
    ASSERT_TRUE(waitUntil([&] { return backend->background > 0; }));
    pumpEvents(std::chrono::milliseconds(100));
    EXPECT_EQ(backend->background, 1);
    EXPECT_EQ(count(log.texts(), "flags: --name Гость"), 1u);
}

// The program menu holds exactly two items, About then the update check. The check item has no
// shortcut and is enabled only while the backend says it can check.
TEST(ApplicationMenu, CheckForUpdatesSitsBelowAboutAndFollowsTheBackend) {
    IsolatedPaths paths;
    auto backend = std::make_shared<CountingBackend>();
    backend->can = false;
    StartupActions::Options startup;
    startup.updater = std::make_shared<Updater>(backend, 60000);
    QevVideoRecorderApp app(syntheticStudio(true, false), std::move(startup));
    app.showMainWindow();
    ASSERT_NE(app.menuBar(), nullptr);

    const QList<QAction*> menus = app.menuBar()->actions();
    ASSERT_EQ(menus.size(), 1);
    QMenu* program = menus[0]->menu();
    ASSERT_NE(program, nullptr);
    const QList<QAction*> items = program->actions();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), QStringLiteral("О программе Qev Recorder"));
    QAction* check = items[1];
    EXPECT_EQ(check->text(), QStringLiteral("Проверить обновления…"));
    EXPECT_TRUE(check->shortcut().isEmpty());
    EXPECT_FALSE(check->isEnabled());

    // The backend's flag changes; the item follows once told, from the main thread or not.
    const std::vector<bool> flags{true, false, true};
    // The item's state is awaited, not read at once, because it may change only after the event
    // loop runs.
    for (bool can : flags) {
        backend->can = can;
        // The notice comes from another thread; join returns before waiting, so the captured
        // backend is still in scope.
        std::thread([&] { backend->canCheckMayHaveChanged(); }).join();
        ASSERT_TRUE(waitUntil([&] { return check->isEnabled() == can; })) << can;
    }
    check->trigger();
    EXPECT_EQ(backend->interactive, 1);
    backend->can = false;
    backend->canCheckMayHaveChanged();
    ASSERT_TRUE(waitUntil([&] { return !check->isEnabled(); }));
    // With the item disabled, trigger does not run the check, so the count stays at one.
    check->trigger();  // a disabled action does not fire; checkNow refuses too
    EXPECT_EQ(backend->interactive, 1);
}

// With no backend the item is still listed and visible, but disabled.
TEST(ApplicationMenu, WithoutABackendTheItemIsShownAndDisabled) {
    IsolatedPaths paths;
    QevVideoRecorderApp app(syntheticStudio(true, false));
    app.showMainWindow();
    QMenu* program = app.menuBar()->actions().value(0)->menu();
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(program->actions().size(), 2);
    QAction* check = program->actions()[1];
    EXPECT_EQ(check->text(), QStringLiteral("Проверить обновления…"));
    EXPECT_TRUE(check->isVisible());
    EXPECT_FALSE(check->isEnabled());
}

// The test starts the real program binary as a child process and skips when QEV_RECORDER_BIN is
// not set.
TEST(RecorderProgram, CallFlagsReachTheCallStateAndATermSignalQuitsInOrder) {
    // Qt removes "--name" (its X11 resource-name option) from the arguments it reports, so the
    // program must read its flags before Qt does; only the real program shows that.
    const char* program = std::getenv("QEV_RECORDER_BIN");
    if (!program) GTEST_SKIP() << "QEV_RECORDER_BIN not set";
    TempDir home;
    QProcessEnvironment environment = isolatedProgramEnvironment(home);
    // The offscreen platform and removing DISPLAY let the program run without a screen.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("PULSE_SERVER", "unix:/nonexistent");  // stays off any shared sound server
    environment.remove("DISPLAY");
    QProcess recorder;
    recorder.setProcessEnvironment(environment);
    recorder.start(program, {"--name", "Тест Тестов", "--port", "9100"});
    ASSERT_TRUE(recorder.waitForStarted());
    const auto log = home / "data" / "Qev Recorder" / "net.log";
    // The result is kept rather than asserted here, so the child is always terminated and reaped
    // even when the log line never comes.
    const bool logged = waitUntil([&] { return readFile(log).find("flags: ") != std::string::npos; });
    // SIGTERM, as a logout sends it: an orderly quit that writes what the settings hold.
    recorder.terminate();
    ASSERT_TRUE(recorder.waitForFinished(30000));
    ASSERT_TRUE(logged) << recorder.readAllStandardError().toStdString();
    EXPECT_EQ(recorder.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(recorder.exitCode(), 0);
    EXPECT_NE(readFile(log).find("flags: --name Тест Тестов --port 9100\n"), std::string::npos) << readFile(log);
    // A start with call flags is an instance of its own: its settings are its own file's.
    const std::string defaults = readFile(home / "config" / "Qev Recorder" / "call-1" / "defaults.ini");
    EXPECT_NE(defaults.find("qev.hostPort=9100"), std::string::npos) << defaults;
    EXPECT_NE(defaults.find("qev.displayName"), std::string::npos) << defaults;
    EXPECT_EQ(readFile(home / "config" / "Qev Recorder" / "defaults.ini").find("qev.hostPort=9100"), std::string::npos);
}
