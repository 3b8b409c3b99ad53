#include "AppTestSupport.h"
#include "QevVideoRecorderApp.h"
#include "SingleInstance.h"

#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <signal.h>

using namespace qev;
using namespace qev::test;

namespace {

const char* recorderProgram() { return std::getenv("QEV_RECORDER_BIN"); }

// The real program, started with its home and runtime folder in the test's folders, offscreen
// and without a sound server. Stopped with SIGTERM (an orderly quit) when still running at
// the end.
class Program {
public:
    Program(const std::filesystem::path& home, const std::filesystem::path& runtime) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString(home.string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("PULSE_SERVER", "unix:/nonexistent");
        environment.insert("QEV_REACH", "off");
        environment.remove("DISPLAY");
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    ~Program() { stop(); }

    bool start(const QStringList& arguments) {
        process_.start(QString::fromUtf8(recorderProgram()), arguments);
        return process_.waitForStarted();
    }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    // Waits (running this process's events) until the program has ended; its exit code, or -1
    // when it did not end by itself or crashed.
    int waitForExit() {
        if (!waitUntil([&] { return !running(); }, std::chrono::seconds(60))) return -1;
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    // An orderly quit; its exit code.
    int stop() {
        if (!running()) return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
        ::kill(pid_t(process_.processId()), SIGTERM);
        const int code = waitForExit();
        if (running()) {
            process_.kill();
            process_.waitForFinished();
        }
        return code;
    }
    QProcess& process() { return process_; }

private:
    QProcess process_;
};

// The real program's home and its runtime folder, owner-only as the session's is (Qt refuses
// any other), where a studio's socket lies.
class ProgramFolders {
public:
    ProgramFolders() {
        std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
    }
    QString socketName() const {
        return QDir(QString::fromStdString(runtime.path().string())).filePath("qev-recorder.sock");
    }

    TempDir home;
    TempDir runtime;
};

// A running studio (this process, its call requests recorded) listening in a runtime folder of
// its own, and the real program started after it.
class SingleInstanceTest : public ::testing::Test, protected ProgramFolders {
protected:
    struct Calls {
        std::vector<Invite> joins;
        int ended = 0;
    };

    Studio::Options recordingCalls() {
        Studio::Options o = syntheticStudio(true, false);
        o.calls.join = [calls = calls](const Invite& invite) { calls->joins.push_back(invite); };
        o.calls.endCall = [calls = calls] { ++calls->ended; };
        // The relaunch of this studio, as the program wires it, starting the real program.
        o.launchNewInstance = [this] {
            return plainRelaunch(*instance, QString::fromUtf8(recorderProgram()),
                                 [this](const QString&, const QStringList& arguments) {
                                     relaunchArguments = arguments;
                                     return relaunched.start(arguments);
                                 })();
        };
        o.terminate = [this] { ++terminated; };
        return o;
    }

    void SetUp() override {
        ASSERT_TRUE(instance->listen());
        QObject::connect(instance.get(), &SingleInstance::received,
                         [this](const QString& m) { received.push_back(m); });
        QObject::connect(instance.get(), &SingleInstance::turnedAway, [this] { ++turnedAway; });
        app.answerLaterStarts(*instance);
    }

    // Starts the program with `arguments` and waits for it to end; its exit code, or -1 when
    // it did not end by itself.
    int secondStart(const QStringList& arguments) {
        if (!recorderProgram()) return -2;
        Program second(home.path(), runtime.path());
        if (!second.start(arguments)) return -1;
        // This process answers the hand-off, so its events must run while the other waits.
        const int code = second.waitForExit();
        if (code == -1) ADD_FAILURE() << "the second start did not end by itself";
        return code;
    }

    // The application begins to quit, as when its event loop is told to end.
    static void beginQuitting() {
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QApplication::exec();
    }

    // A later start is waiting: this process has turned it away `times` more times.
    bool turnedAwayAgain(int times) {
        const int target = turnedAway + times;
        return waitUntil([&] { return turnedAway >= target; }, std::chrono::seconds(60));
    }

    // Whether a studio in another process takes a hand-off now.
    bool anotherStudioAnswers() const {
        SingleInstance probe(socketName());
        return probe.handOff(QString());
    }

    IsolatedPaths paths;
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    std::unique_ptr<SingleInstance> instance = std::make_unique<SingleInstance>(socketName());
    Program relaunched{home.path(), runtime.path()};
    std::optional<QStringList> relaunchArguments;
    int terminated = 0;
    QevVideoRecorderApp app{recordingCalls()};
    std::vector<QString> received;
    int turnedAway = 0;
};

// Starts of the real program with no studio of this process listening.
class SingleInstanceRace : public ::testing::Test, protected ProgramFolders {};

QAbstractButton* buttonNamed(QMessageBox& box, const QString& text) {
    for (QAbstractButton* button : box.buttons())
        if (button->text() == text) return button;
    return nullptr;
}

}  // namespace

TEST_F(SingleInstanceTest, ASecondStartWithALinkHandsItOverAndTheStudioAsksFirst) {
    if (!std::getenv("QEV_RECORDER_BIN")) GTEST_SKIP() << "QEV_RECORDER_BIN not set";
    ASSERT_EQ(secondStart({"qev://10.0.0.7:9100/r/abcdef"}), 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], "qev://10.0.0.7:9100/r/abcdef");
    ASSERT_NE(app.mainWindow(), nullptr);
    EXPECT_TRUE(app.mainWindow()->isVisible());

    QMessageBox* box = app.joinConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text(), "Подключиться к эфиру?");
    EXPECT_EQ(box->informativeText(), "Адрес: 10.0.0.7\nПорт: 9100\nЧерез ретранслятор: да");
    EXPECT_TRUE(calls->joins.empty());  // nothing before the user agrees

    QAbstractButton* join = buttonNamed(*box, "Подключиться");
    ASSERT_NE(join, nullptr);
    join->click();
    ASSERT_EQ(calls->joins.size(), 1u);
    EXPECT_EQ(calls->joins[0], (Invite{"10.0.0.7", 9100, "ABCDEF", true}));
    EXPECT_EQ(calls->ended, 0);  // no call was running
}

TEST_F(SingleInstanceTest, DecliningJoinsNothingAndAStartWithoutALinkOnlyRaises) {
    if (!std::getenv("QEV_RECORDER_BIN")) GTEST_SKIP() << "QEV_RECORDER_BIN not set";
    ASSERT_EQ(secondStart({"qev://127.0.0.1/ABCDEF"}), 0);
    QMessageBox* box = app.joinConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->informativeText(), "Адрес: 127.0.0.1\nПорт: 8443\nЧерез ретранслятор: нет");
    QAbstractButton* cancel = buttonNamed(*box, "Отмена");
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    EXPECT_TRUE(calls->joins.empty());

    ASSERT_EQ(secondStart({}), 0);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[1].isEmpty());
    EXPECT_TRUE(app.mainWindow()->isVisible());
    EXPECT_TRUE(calls->joins.empty());
}

TEST_F(SingleInstanceTest, TextThatIsNoLinkSetsTheCallErrorAndAsksNothing) {
    // What arrives is only ever parsed as an invitation, never run or opened.
    const std::vector<QString> notLinks{"https://example.invalid/x", "qev://host/AB", "$(touch /tmp/x)"};
    for (const QString& text : notLinks) {
        app.studio().call().setError(std::nullopt);
        app.studio().setErrorMessage(std::nullopt);
        app.openFromOutside(text);
        EXPECT_EQ(app.studio().call().error(), std::optional<std::string>(Studio::kNotAnInvitation))
            << text.toStdString();
        // Shown on the stage too: the call panel sits in a closed popover.
        EXPECT_EQ(app.studio().errorMessage(), std::optional<std::string>(Studio::kNotAnInvitation))
            << text.toStdString();
        EXPECT_EQ(app.contentView()->stage()->errorBanner()->message(), QString(Studio::kNotAnInvitation));
        EXPECT_EQ(app.joinConfirmation(), nullptr) << text.toStdString();
    }
    EXPECT_TRUE(calls->joins.empty());
}

// The studio has begun to quit (its files are still being finished): a later start is neither
// answered by the dying window nor lost. It waits, and becomes the studio once this one ended,
// asking about its link itself.
TEST_F(SingleInstanceTest, AQuittingStudioTurnsALaterStartAwayAndItBecomesTheStudioAfter) {
    if (!recorderProgram()) GTEST_SKIP() << "QEV_RECORDER_BIN not set";
    beginQuitting();
    EXPECT_FALSE(instance->answering());

    Program later(home.path(), runtime.path());
    ASSERT_TRUE(later.start({"qev://127.0.0.1:9100/r/abcdef"}));
    // While finishing, the studio still runs events (as when it waits for a recording's files).
    ASSERT_TRUE(turnedAwayAgain(3));
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(app.joinConfirmation(), nullptr);
    EXPECT_EQ(app.mainWindow(), nullptr);  // the dying studio did not show itself again
    EXPECT_TRUE(later.running());

    // This process ends: the lock goes with it, and the waiting start becomes the studio.
    instance.reset();
    ASSERT_TRUE(waitUntil([&] { return anotherStudioAnswers() || !later.running(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(later.running());
    EXPECT_FALSE(FileLock(socketName() + ".lock").held());
    EXPECT_EQ(later.stop(), 0);
}

// A relaunch: the new process is started without the command line this one had, and waits
// however long this one takes to end (here longer than any hand-off used to wait, its main
// thread busy) instead of handing itself to the dying studio or taking the socket over. After,
// it is the one studio, reachable on a socket nobody removes.
TEST_F(SingleInstanceTest, ARelaunchWaitsForTheOldStudioHoweverLongItTakesToEnd) {
    if (!recorderProgram()) GTEST_SKIP() << "QEV_RECORDER_BIN not set";
    app.studio().relaunch();
    ASSERT_TRUE(relaunchArguments.has_value());
    EXPECT_TRUE(relaunchArguments->isEmpty());
    EXPECT_FALSE(instance->answering());
    ASSERT_TRUE(waitUntil([&] { return terminated == 1; }));
    ASSERT_TRUE(turnedAwayAgain(2));
    // Finishing takes long, the main thread busy all the while.
    QThread::msleep(4000);
    ASSERT_TRUE(turnedAwayAgain(2));
    EXPECT_TRUE(relaunched.running());
    EXPECT_TRUE(received.empty());

    instance.reset();
    ASSERT_TRUE(waitUntil([&] { return anotherStudioAnswers() || !relaunched.running(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(relaunched.running());
    // A start after that reaches it too.
    Program third(home.path(), runtime.path());
    ASSERT_TRUE(third.start({}));
    EXPECT_EQ(third.waitForExit(), 0);
    EXPECT_TRUE(relaunched.running());
    EXPECT_EQ(relaunched.stop(), 0);
}

// A studio whose main thread is busy for longer than a hand-off used to wait: the start waits
// for the answer, hands its link over once, and ends; it never becomes a second studio.
TEST_F(SingleInstanceTest, AStudioBusyForSecondsStillTakesTheStartOnce) {
    if (!recorderProgram()) GTEST_SKIP() << "QEV_RECORDER_BIN not set";
    Program later(home.path(), runtime.path());
    ASSERT_TRUE(later.start({"qev://127.0.0.1:9100/r/abcdef"}));
    QThread::msleep(5000);
    EXPECT_EQ(later.waitForExit(), 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], "qev://127.0.0.1:9100/r/abcdef");
    ASSERT_NE(app.joinConfirmation(), nullptr);
    EXPECT_TRUE(instance->owns());
}

// Plain starts at the same moment with no studio running: one becomes the studio, the others
// hand over to it and end; a start after that reaches the same studio.
TEST_F(SingleInstanceRace, StartsAtOnceMakeOneStudio) {
    if (!recorderProgram()) GTEST_SKIP() << "QEV_RECORDER_BIN not set";
    const QString name = socketName();
    constexpr int kStarts = 4;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<Program>> starts;
        for (int i = 0; i < kStarts; ++i) starts.push_back(std::make_unique<Program>(home.path(), runtime.path()));
        for (auto& start : starts) ASSERT_TRUE(start->start({}));
        const auto runningCount = [&] {
            return std::count_if(starts.begin(), starts.end(), [](const auto& p) { return p->running(); });
        };
        ASSERT_TRUE(waitUntil([&] { return runningCount() <= 1; }, std::chrono::seconds(90)))
            << runningCount() << " studios run at once";
        ASSERT_EQ(runningCount(), 1);
        for (auto& start : starts) {
            if (!start->running()) {
                EXPECT_EQ(start->waitForExit(), 0);
            }
        }
        EXPECT_TRUE(SingleInstance(name).handOff(QString()));
        Program later(home.path(), runtime.path());
        ASSERT_TRUE(later.start({}));
        EXPECT_EQ(later.waitForExit(), 0);
        for (auto& start : starts) {
            if (start->running()) {
                EXPECT_EQ(start->stop(), 0);
            }
        }
    }
}

// The two starts of a race, one step at a time: this process found no studio, then the program
// became the studio before this one listened. It must not listen (on Qt 6.4 that would take the
// socket over: two studios, one of them unreachable); it hands over instead.
TEST_F(SingleInstanceRace, AStartThatFoundNoStudioDoesNotListenOnceAnotherBecameIt) {
    if (!recorderProgram()) GTEST_SKIP() << "QEV_RECORDER_BIN not set";
    const QString name = socketName();
    SingleInstance late(name);
    EXPECT_FALSE(late.handOff(QString()));

    Program studio(home.path(), runtime.path());
    ASSERT_TRUE(studio.start({}));
    ASSERT_TRUE(waitUntil([&] { return SingleInstance(name).handOff(QString()) || !studio.running(); },
                          std::chrono::seconds(60)));
    ASSERT_TRUE(studio.running());

    EXPECT_FALSE(late.listen());
    EXPECT_FALSE(late.owns());
    EXPECT_EQ(late.claim(QString()), SingleInstance::Start::handedOff);
    // The studio is still the one every start reaches.
    EXPECT_TRUE(SingleInstance(name).handOff(QString()));
    EXPECT_TRUE(studio.running());
    EXPECT_EQ(studio.stop(), 0);
}

// A link's host is whatever the link says: shown as the characters it holds, never as markup
// (no bold text, no link to open), in every label of the question.
TEST_F(SingleInstanceTest, TheJoinQuestionShowsTheLinksHostAsPlainText) {
    app.openFromOutside("qev://&lt;b&gt;x&amp;lt;i&gt;:9100/r/abcdef");
    QMessageBox* box = app.joinConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->informativeText().startsWith("Адрес: &lt;b&gt;x&amp;lt;i&gt;\n"))
        << box->informativeText().toStdString();
    const QList<QLabel*> labels = box->findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    for (QLabel* label : labels) {
        if (label->text().isEmpty()) continue;  // the icon
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        EXPECT_FALSE(label->openExternalLinks()) << label->objectName().toStdString();
    }
}
