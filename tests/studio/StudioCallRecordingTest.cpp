// A guest studio in a call with a hand-driven host on loopback: what the guest does with
// record commands it must not follow as they stand.

#include "StudioFixture.h"

#include <QRegularExpression>

#include <fstream>

using namespace std::chrono_literals;
using namespace qev;
using namespace qev::test;

namespace {

// A studio with its camera and microphone ready and the call settings of a direct call.
void prepare(StudioRig& rig, const std::string& name) {
    rig.buildGranted();
    Studio& s = *rig.studio;
    ASSERT_TRUE(waitUntil([&] { return s.selectedCamera() && s.selectedMic(); }, 20s));
    s.call().setUseRelay(false);
    s.call().setWaitingRoom(false);
    s.setCallDisplayName(name);
}

bool isStartTimeName(const std::string& name) {
    return QRegularExpression("^\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}(_\\d+)?$")
        .match(QString::fromStdString(name))
        .hasMatch();
}

}  // namespace

// A hand-driven host on loopback, so the test can send what a real studio never would.
struct HandHost {
    TempDir recordings;
    std::shared_ptr<HostSession> session;

    HandHost() {
        HostSession::Options options;
        options.localName = "Хост";
        options.port = 0;
        options.recordingsRoot = recordings.path();
        options.waitingRoom = false;
        session = std::make_shared<HostSession>(std::move(options));
        session->start();
    }
    ~HandHost() { session->close(); }
    Invite invite() const { return Invite{"127.0.0.1", session->port(), session->roomCode(), false}; }
    size_t filesReceived() const {
        size_t count = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(recordings.path(), ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file()) ++count;
        return count;
    }
};

TEST(StudioCallRecording, AGuestFollowsOnlyCleanFolderNamesAndKeepsItsOwnRecording) {
    QEV_REQUIRE_SERVICE("PULSE_SERVER");
    StudioRig guestRig;
    ASSERT_NO_FATAL_FAILURE(prepare(guestRig, "Гость"));
    Studio& guest = *guestRig.studio;
    HandHost host;
    guest.join(host.invite());
    ASSERT_TRUE(
        waitUntil([&] { return host.session->readyPeers().size() == 1 && guest.call().rosterSize() == 2; }, 20s));
    const auto roomFolders = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(guest.recordingsRoot(), ec))
            names.push_back(entry.path().filename().string());
        return names;
    };
    const auto stopAndWait = [&] {
        host.session->broadcastControl(ControlMessage(ControlMessage::RecordStop{}));
        ASSERT_TRUE(waitUntil([&] { return !guest.isRecording(); }, 30s));
    };

    // A name that would leave the recordings root, name it, or hide in it is not followed: the
    // guest records under its own start-time name instead.
    for (const std::string name : {"../x", "/abs", ".", "", "..", "a/b", ".hidden", "a b"}) {
        SCOPED_TRACE(name);
        host.session->broadcastRecordStart(name);
        ASSERT_TRUE(waitUntil([&] { return guest.isRecording(); }, 20s));
        EXPECT_TRUE(guest.call().remoteRecording());
        const std::filesystem::path folder = guest.recording()->folder();
        EXPECT_EQ(folder.parent_path(), guest.recordingsRoot());
        EXPECT_TRUE(isStartTimeName(folder.filename().string())) << folder;
        ASSERT_NO_FATAL_FAILURE(stopAndWait());
        EXPECT_FALSE(guest.call().remoteRecording());
        EXPECT_FALSE(std::filesystem::exists(guest.recordingsRoot().parent_path() / "x"));
        EXPECT_FALSE(std::filesystem::exists("/abs"));
    }
    for (const std::string& name : roomFolders()) EXPECT_TRUE(isStartTimeName(name)) << name;

    // A recording that cannot start leaves "the host is recording" off and says why.
    std::filesystem::create_directories(guest.recordingsRoot());
    std::ofstream(guest.recordingsRoot() / "taken") << "a file, not a folder";
    host.session->broadcastRecordStart("taken");
    EXPECT_TRUE(waitUntil([&] { return guest.errorMessage().has_value(); }));
    EXPECT_FALSE(guest.isRecording());
    EXPECT_FALSE(guest.call().remoteRecording());
    guest.setErrorMessage(std::nullopt);

    // The user's own recording is theirs: the host's start and stop leave it running, and
    // nothing of it is uploaded.
    const size_t filesBefore = host.filesReceived();
    guest.startRecording();
    ASSERT_TRUE(guest.isRecording());
    const auto privateRecording = guest.recording();
    host.session->broadcastRecordStart("2026-01-01_10-00-00");
    host.session->broadcastControl(ControlMessage(ControlMessage::RecordStop{}));
    pumpEvents(1500ms);
    EXPECT_TRUE(guest.isRecording());
    EXPECT_EQ(guest.recording(), privateRecording);
    EXPECT_FALSE(guest.call().remoteRecording());
    bool finished = false;
    guest.stopRecording([&](std::optional<std::filesystem::path>) { finished = true; });
    ASSERT_TRUE(waitUntil([&] { return finished; }, 30s));
    pumpEvents(500ms);
    EXPECT_TRUE(guest.call().uploads().empty());
    EXPECT_EQ(host.filesReceived(), filesBefore);

    guest.endCall();
}
