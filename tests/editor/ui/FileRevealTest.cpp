// Showing a file in the file manager when its folder's name is not UTF-8 (a recording copied
// from another system, its folder named in Latin-1): the file manager is told the file's URI
// with each of those bytes percent-encoded, and xdg-open gets the folder's exact bytes.
#include "editor/ui/FileReveal.h"
#include "support/FakeXdgOpen.h"
#include "support/TestSupport.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

using namespace qev;
using namespace qev::test;

namespace {

// "Aufnahme été" in Latin-1: not valid UTF-8.
const std::string kLatin1Folder =
    "Aufnahme \xE9"
    "t\xE9";

// A message bus of the test's own, listening in a temporary folder and starting no services,
// so that no real file manager on the machine answers.
class PrivateBus {
public:
    PrivateBus() {
        const auto config = dir_ / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type>"
                              << "<listen>unix:path=" << (dir_ / "bus").string() << "</listen>"
                              << "<auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                       QStringLiteral("--config-file=") + QString::fromStdString(config.string())});
        if (!daemon_.waitForStarted(10000) || !daemon_.waitForReadyRead(10000)) return;
        address_ = daemon_.readLine().trimmed();
    }
    ~PrivateBus() {
        daemon_.kill();
        daemon_.waitForFinished(10000);
    }
    // None when no bus could be started (no dbus-daemon on this machine).
    std::optional<QByteArray> address() const {
        if (address_.isEmpty()) return std::nullopt;
        return address_;
    }

private:
    TempDir dir_;
    QProcess daemon_;
    QByteArray address_;
};

// A file manager on the bus: notes the items it is asked to show and answers.
class FakeFileManager : public QDBusVirtualObject {
public:
    QStringList shown;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QStringLiteral("ShowItems") || message.arguments().isEmpty()) return false;
        shown += message.arguments().front().toStringList();
        connection.send(message.createReply());
        return true;
    }
    QString introspect(const QString&) const override { return {}; }
};

// The URI of `path`, every byte but the unreserved ones and '/' percent-encoded.
std::string fileUri(const std::string& path) {
    std::string uri = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            uri += char(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            uri += hex;
        }
    }
    return uri;
}

}  // namespace

TEST(FileReveal, AFolderNamedInLatin1ReachesTheFileManagerAndXdgOpenAsItsBytes) {
    // The bus is chosen before anything in the process connects to one.
    PrivateBus bus;
    if (auto address = bus.address()) qputenv("DBUS_SESSION_BUS_ADDRESS", *address);

    TempDir root;
    const std::filesystem::path folder = root.path() / kLatin1Folder;
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "film.mov";
    std::ofstream(file) << "x";

    FakeXdgOpen xdgOpen;

    // No file manager answers on the bus (or there is no bus): the folder is opened with xdg-open.
    revealInFileManager(file);
    ASSERT_TRUE(xdgOpen.waitRan());
    EXPECT_TRUE(xdgOpen.argument() == folder.native()) << "xdg-open was given " << xdgOpen.argument();
    xdgOpen.forget();

    if (!bus.address()) GTEST_SKIP() << "no dbus-daemon: the file manager's side is not tested";
    // A file manager answers: it is told the file's URI, and xdg-open is not run.
    QDBusConnection manager = QDBusConnection::connectToBus(QString::fromLatin1(*bus.address()), "file-manager");
    ASSERT_TRUE(manager.isConnected());
    FakeFileManager fake;
    ASSERT_TRUE(manager.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &fake));
    ASSERT_TRUE(manager.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    revealInFileManager(file);
    ASSERT_TRUE(waitUntil([&] { return !fake.shown.isEmpty(); }));
    ASSERT_EQ(fake.shown.size(), 1);
    EXPECT_EQ(fake.shown.front().toStdString(), fileUri(file.native()));
    // The answer reaches the reveal before any fall-back would run.
    pumpEvents(std::chrono::milliseconds(300));
    EXPECT_FALSE(xdgOpen.ran());

    manager.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    manager.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    QDBusConnection::disconnectFromBus("file-manager");
}
