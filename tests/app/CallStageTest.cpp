// The call as the main window shows it: hosting from the "Трансляция" popover, the knock on
// the card admitted with Return, the call controls and the muted badge during the call, a
// guest's view of the host's picture, and a quit that waits for the guests' files.

#include "StudioWindowTest.h"

#include "call/session/GuestSession.h"
#include "call/session/RecordingUpload.h"

#include "panels/call/BroadcastPanel.h"
#include "panels/call/CallControls.h"
#include "panels/call/WaitingBanner.h"
#include "platform/UserDefaults.h"
#include "ui/kit/KitTestSupport.h"
#include "ui/kit/Popover.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <fstream>

#include <signal.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace qev;
using namespace qev::test;

class CallStage : public StudioWindowTest {
protected:
    PreviewCard* card() { return stage()->previewArea()->card(); }
    // A second studio, the guest, with its own settings file.
    std::unique_ptr<Studio> makeGuest() {
        Studio::Options options = syntheticStudio(false, false);
        options.defaults =
            std::make_shared<UserDefaults>(std::filesystem::path(guestDir.path().toStdString()) / "defaults.json");
        return std::make_unique<Studio>(std::move(options));
    }
    // Opens the window of a studio that hosts a direct call on loopback, without a waiting room,
    // and waits for its guests' files far longer than a test; the call's invitation.
    std::optional<Invite> hostWaitingLongForFiles() {
        Studio::Options options = syntheticStudio(true, false);
        options.guestFilesSilence = 600;
        options.guestFilesRejoin = 600;
        openWindow(std::move(options));
        CallState& call = studio().call();
        call.setUseRelay(false);
        call.setWaitingRoom(false);
        studio().setCallPort(0);
        studio().startHosting();
        if (!studio().hostedCall()) return std::nullopt;
        return Invite{"127.0.0.1", studio().hostedCall()->port, studio().hostedCall()->roomCode, false};
    }
    QTemporaryDir guestDir;
};

TEST_F(CallStage, HostFromThePopoverAndLetTheGuestInWithReturn) {
    openWindow(syntheticStudio(true, false), true);
    CallState& call = studio().call();
    call.setUseRelay(false);
    call.setPort(0);
    call.setWaitingRoom(true);
    StageToolbar* toolbar = stage()->toolbar();
    toolbar->callButton()->click();
    ASSERT_TRUE(toolbar->broadcastPopover()->isVisible());
    auto* panel = qobject_cast<BroadcastPanel*>(toolbar->broadcastPopover()->content());
    ASSERT_TRUE(panel);
    const QSize idle = toolbar->broadcastPopover()->size();
    panel->startButton()->click();
    ASSERT_EQ(call.role(), CallState::Role::host);
    // The popover takes the host view's height.
    EXPECT_TRUE(waitUntil([&] { return toolbar->broadcastPopover()->size() != idle; }));
    toolbar->setBroadcastShown(false);

    auto* controls = qobject_cast<CallControls*>(card()->layer(CardLayer::callControls));
    auto* banner = qobject_cast<WaitingBanner*>(card()->layer(CardLayer::waitingBanner));
    ASSERT_TRUE(controls && banner);
    EXPECT_FALSE(controls->isHidden());
    EXPECT_TRUE(banner->isHidden());

    std::unique_ptr<Studio> guest = makeGuest();
    guest->call().setDisplayName("Гость");
    guest->join(Invite{"127.0.0.1", studio().hostedCall()->port, studio().hostedCall()->roomCode, false});
    ASSERT_TRUE(waitUntil([&] { return banner->cardCount() == 1; }));
    EXPECT_FALSE(banner->isHidden());
    pumpEvents(50ms);
    // Placed at the top centre of the card, its card 14 below the top edge, or below the
    // permission banner (this studio has no microphone) where the two would overlap.
    QWidget* permission = card()->layer(CardLayer::permissionBanner);
    const bool underPermission =
        permission && permission->isVisible() &&
        QRect(banner->x(), 14, banner->width(), banner->height()).intersects(permission->geometry());
    EXPECT_EQ(banner->y(), underPermission ? permission->geometry().bottom() + 1 + 8 : 14);
    if (permission) {
        EXPECT_FALSE(banner->geometry().intersects(permission->geometry()));
    }
    EXPECT_EQ(banner->geometry().center().x(), card()->rect().center().x());
    saveScreenshot(*window, std::getenv("QEV_TEST_ARTEFACTS") ? std::getenv("QEV_TEST_ARTEFACTS") : "/tmp",
                   "call-stage-knock.png");

    // Return is a shortcut of this window: it acts only while this window is the application's
    // active one. The popover's own activation can come in after it was hidden (the offscreen
    // platform reports it late), leaving the hidden popover active; QTest still counts this
    // window active then, as the owner of the popup that has the focus, so the wait is for the
    // widgets' own active window. On an X server another program may take the focus between
    // the activation and the key: Return is pressed again after such a theft, never while this
    // window is active and the guest is still on the way in.
    const auto bothSeated = [&] { return call.rosterSize() == 2 && guest->call().rosterSize() == 2; };
    for (int attempt = 0; attempt < 5 && !bothSeated(); ++attempt) {
        window->activateWindow();
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window; }))
            << "active: "
            << (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className() : "none");
        QTest::keyClick(window, Qt::Key_Return);
        waitUntil(
            [&] { return bothSeated() || (banner->isHidden() && call.rosterSize() == 2) || !window->isActiveWindow(); },
            std::chrono::seconds(30));
        if (banner->isHidden()) break;
    }
    ASSERT_TRUE(waitUntil(bothSeated, std::chrono::seconds(30)))
        << "host roster " << call.rosterSize() << ", guest roster " << guest->call().rosterSize();
    EXPECT_TRUE(banner->isHidden());

    // Muting from the keyboard shows the badge; the controls sit at the bottom centre.
    EXPECT_TRUE(stage()->mutedBadge()->isHidden());
    QTest::keyClick(window, Qt::Key_M, Qt::ShiftModifier | Qt::ControlModifier);
    EXPECT_TRUE(call.micMuted());
    EXPECT_FALSE(stage()->mutedBadge()->isHidden());
    EXPECT_EQ(controls->geometry().bottom(), card()->rect().bottom() - 14);

    // The guest's side: connected, it is asked to unmute and answers.
    ASSERT_TRUE(waitUntil([&] {
        auto session = std::dynamic_pointer_cast<GuestSession>(guest->call().session());
        return session && session->connected();
    }));
    guest->endCall();
    EXPECT_TRUE(waitUntil([&] { return call.rosterSize() == 1; }));
    studio().endCall();
    EXPECT_TRUE(controls->isHidden());
    EXPECT_TRUE(stage()->mutedBadge()->isHidden());
}

TEST_F(CallStage, AGuestSeesTheHostAndAnswersItsRequest) {
    openWindow(syntheticStudio(true, false), true);
    std::unique_ptr<Studio> host = makeGuest();  // a bare studio as the host
    host->call().setUseRelay(false);
    host->call().setWaitingRoom(false);
    host->setCallPort(0);
    host->startHosting();
    ASSERT_TRUE(host->hostedCall());
    studio().join(Invite{"127.0.0.1", host->hostedCall()->port, host->hostedCall()->roomCode, false});
    ASSERT_TRUE(waitUntil([&] { return card()->hostPicture() != nullptr; }));
    EXPECT_EQ(stage()->toolbar()->callButton()->title(), QStringLiteral("В эфире"));

    CallState& call = studio().call();
    call.setMicMuted(true);
    EXPECT_FALSE(stage()->mutedBadge()->isHidden());
    ASSERT_TRUE(waitUntil([&] { return host->call().rosterSize() == 2 && host->call().roster().at(1).micMuted; }));
    auto hosting = std::dynamic_pointer_cast<HostSession>(host->call().session());
    ASSERT_TRUE(hosting);
    hosting->moderate(Moderation::askUnmute, host->call().roster().at(1).id);
    HostRequestBanner* request = stage()->hostRequestBanner();
    ASSERT_TRUE(waitUntil([&] { return !request->isHidden(); }));
    EXPECT_EQ(request->text(), QStringLiteral("Ведущий просит включить микрофон"));
    request->acceptButton()->click();
    EXPECT_FALSE(call.micMuted());
    EXPECT_FALSE(call.hostRequest());
    EXPECT_TRUE(request->isHidden());
    EXPECT_TRUE(stage()->mutedBadge()->isHidden());

    studio().endCall();
    EXPECT_EQ(card()->hostPicture(), nullptr);
    host->endCall();
}

// Quitting while guests' files are on their way first waits for them, in a window that says so;
// its "Завершить сейчас" ends the call without the rest, and the track strip then says whose
// files did not arrive and that they stay with the guest.
TEST_F(CallStage, QuittingWhileGuestsFilesComeWaitsForThem) {
    const std::optional<Invite> hosted = hostWaitingLongForFiles();
    ASSERT_TRUE(hosted);
    const Invite invite = *hosted;
    CallState& call = studio().call();
    auto anna = std::make_shared<GuestSession>("Анна", invite);
    auto boris = std::make_shared<GuestSession>("Борис", invite);
    anna->connect();
    boris->connect();
    ASSERT_TRUE(waitUntil([&] { return call.rosterSize() == 3 && anna->connected() && boris->connected(); }, 20s));

    studio().startRecording();
    ASSERT_TRUE(studio().isRecording());
    const std::filesystem::path folder = studio().recording()->folder();
    pumpEvents(500ms);
    app->finishRecording();
    ASSERT_FALSE(studio().isRecording());

    // Anna sends her file while the quit waits; Boris never does. Once hers is in, the way out.
    TempDir dir;
    const std::filesystem::path source = std::filesystem::path(dir.path()) / "microphone.wav";
    std::ofstream(source, std::ios::binary) << std::string(3'000'000, 'a');
    const std::filesystem::path arrived = folder / "guest_Анна_microphone.wav";
    QString shown;
    bool pressed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QMessageBox* box = app->guestFilesWait();
        if (!box || !box->isVisible()) return;
        if (shown.isEmpty()) {
            shown = box->text();
            anna->upload({source}, folder.filename().string(), {});
            anna->filesOffered(folder.filename().string());
        }
        if (pressed || !std::filesystem::exists(arrived)) return;
        for (QAbstractButton* button : box->buttons())
            if (button->text() == QStringLiteral("Завершить сейчас")) {
                pressed = true;
                button->click();
            }
    });
    poll.start(20);
    app->finishCall();
    poll.stop();
    EXPECT_EQ(shown, QString::fromUtf8(Studio::kWaitingForGuestFiles));
    EXPECT_TRUE(pressed);
    EXPECT_EQ(call.role(), CallState::Role::none);
    EXPECT_EQ(readFile(arrived), readFile(source));
    EXPECT_FALSE(std::filesystem::exists(upload::partialOf(arrived)));

    TrackStrip* strip = stage()->trackStrip();
    ASSERT_TRUE(waitUntil([&] { return !strip->missingGuestFilesLine()->isHidden(); }));
    EXPECT_EQ(strip->missingGuestFilesLine()->text(),
              QStringLiteral("Файлы гостя Борис не пришли — они остались на его компьютере"));
    EXPECT_EQ(strip->folderIconName(), QStringLiteral("exclamationmark.triangle.fill"));
    EXPECT_EQ(strip->folderColor(), Theme::warning());
    EXPECT_EQ(TrackStrip::missingGuestFilesText({QStringLiteral("Борис"), QStringLiteral("<b>Вера</b>")}),
              QStringLiteral("Файлы гостей Борис, <b>Вера</b> не пришли — они остались на их компьютерах"));
    // Past the names a call keeps, the rest are counted.
    EXPECT_EQ(TrackStrip::missingGuestFilesText({QStringLiteral("Борис")}, 6),
              QStringLiteral("Файлы гостей Борис и ещё 6 не пришли — они остались на их компьютерах"));
    // Guests that did not follow the start recorded nothing of it: said beside, no warning of theirs.
    strip->setMissingGuestFiles({}, 0, {QStringLiteral("Вера")});
    EXPECT_EQ(strip->missingGuestFilesLine()->text(),
              QStringLiteral("Гость Вера ничего не записал — он не вёл эту запись"));
    EXPECT_NE(strip->folderIconName(), QStringLiteral("exclamationmark.triangle.fill"));
    EXPECT_EQ(TrackStrip::recordedNothingText({QStringLiteral("Вера"), QStringLiteral("Глеб")}),
              QStringLiteral("Гости Вера, Глеб ничего не записали — они не вели эту запись"));
    anna->close();
    boris->close();
}

// The quit's wait for the guests' files ends without them, as "Завершить сейчас" does, on a
// termination signal that comes during it (a logout, Ctrl+C in a terminal) and once the wait
// has lasted its limit, whatever a guest that never finishes does meanwhile.
TEST_F(CallStage, TheQuitsWaitForGuestsFilesEndsOnASignalOrItsLimit) {
    enum class End { signal, limit };
    for (End end : {End::signal, End::limit}) {
        SCOPED_TRACE(end == End::signal ? "signal" : "limit");
        const std::optional<Invite> hosted = hostWaitingLongForFiles();
        ASSERT_TRUE(hosted);
        const Invite invite = *hosted;
        CallState& call = studio().call();
        // Boris is told to record, and never sends a thing.
        auto boris = std::make_shared<GuestSession>("Борис", invite);
        boris->connect();
        ASSERT_TRUE(waitUntil([&] { return call.rosterSize() == 2 && boris->connected(); }, 20s));
        studio().startRecording();
        ASSERT_TRUE(studio().isRecording());
        const std::string folder = studio().recording()->folder().filename().string();
        pumpEvents(500ms);
        app->finishRecording();
        ASSERT_FALSE(studio().isRecording());

        QuitOnSignals quitOnSignals;
        app->followSignals(quitOnSignals);
        if (end == End::limit) app->setGuestFilesWaitLimit(300ms);
        bool shown = false;
        bool signalled = false;
        // Only catches a wait that would not end by itself: it ends it as the button does.
        bool watchdog = false;
        QElapsedTimer since;
        since.start();
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QMessageBox* box = app->guestFilesWait();
            if (!box || !box->isVisible()) return;
            shown = true;
            if (end == End::signal && !signalled) {
                signalled = true;
                ::kill(::getpid(), SIGTERM);
            }
            if (since.elapsed() < 120'000 || watchdog) return;
            watchdog = true;
            for (QAbstractButton* button : box->buttons())
                if (button->text() == QStringLiteral("Завершить сейчас")) button->click();
        });
        poll.start(20);
        app->finishCall();
        poll.stop();
        EXPECT_TRUE(shown);
        EXPECT_FALSE(watchdog);
        EXPECT_EQ(call.role(), CallState::Role::none);
        EXPECT_EQ(studio().missingGuestFiles(), std::optional(Studio::MissingGuestFiles{folder, {"Борис"}}));
        boris->close();
        app.reset();
    }
}
