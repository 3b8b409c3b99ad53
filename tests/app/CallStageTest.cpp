// The call as the main window shows it: hosting from the "Трансляция" popover, the knock on
// the card admitted with Return, the call controls and the muted badge during the call, and a
// guest's view of the host's picture.

#include "StudioWindowTest.h"

#include "panels/call/BroadcastPanel.h"
#include "panels/call/CallControls.h"
#include "panels/call/WaitingBanner.h"
#include "platform/UserDefaults.h"
#include "ui/kit/KitTestSupport.h"
#include "ui/kit/Popover.h"

#include <QTemporaryDir>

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

    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return call.rosterSize() == 2 && guest->call().rosterSize() == 2; }));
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
