#include "AppTestSupport.h"
#include "QevVideoRecorderApp.h"
#include "SingleInstance.h"

#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

using namespace qev;
using namespace qev::test;

namespace {

// A running studio (this process, its call requests recorded) listening in a runtime folder of
// its own, and the real program started after it.
class SingleInstanceTest : public ::testing::Test {
protected:
    struct Calls {
        std::vector<Invite> joins;
        int ended = 0;
    };

    Studio::Options recordingCalls() {
        Studio::Options o = syntheticStudio(true, false);
        o.calls.join = [calls = calls](const Invite& invite) { calls->joins.push_back(invite); };
        o.calls.endCall = [calls = calls] { ++calls->ended; };
        return o;
    }

    void SetUp() override {
        // As the session's runtime folder is; Qt refuses any other.
        std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        ASSERT_TRUE(instance.listen());
        QObject::connect(&instance, &SingleInstance::received, [this](const QString& m) {
            received.push_back(m);
            app.openFromOutside(m);
        });
    }

    // Starts the program with `arguments` and waits for it to end; its exit code, or -1 when
    // it did not end by itself.
    int secondStart(const QStringList& arguments) {
        const char* program = std::getenv("QEV_RECORDER_BIN");
        if (!program) return -2;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString(home.path().string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.path().string()));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("PULSE_SERVER", "unix:/nonexistent");
        environment.remove("DISPLAY");
        QProcess second;
        second.setProcessEnvironment(environment);
        second.start(program, arguments);
        if (!second.waitForStarted()) return -1;
        // This process answers the hand-off, so its events must run while the other waits.
        const bool ended = waitUntil([&] { return second.state() == QProcess::NotRunning; });
        if (!ended) {
            second.kill();
            second.waitForFinished();
            ADD_FAILURE() << second.readAllStandardError().toStdString();
            return -1;
        }
        return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
    }

    IsolatedPaths paths;
    TempDir home;
    TempDir runtime;
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    QevVideoRecorderApp app{recordingCalls()};
    SingleInstance instance{QDir(QString::fromStdString(runtime.path().string())).filePath("qev-recorder.sock")};
    std::vector<QString> received;
};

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
        app.openFromOutside(text);
        EXPECT_EQ(app.studio().call().error(), std::optional<std::string>(Studio::kNotAnInvitation))
            << text.toStdString();
        EXPECT_EQ(app.joinConfirmation(), nullptr) << text.toStdString();
    }
    EXPECT_TRUE(calls->joins.empty());
}
