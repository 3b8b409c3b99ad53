// The call panel bound to real studios hosting and joining each other on loopback: hosting
// from the panel, copying the link, joining with the pasted link, letting the guest in,
// moderating it, ending the call; names from the other side shown as typed.

#include "CallTestSupport.h"

#include "call/session/PeerText.h"
#include "call/transport/HttpClient.h"
#include "support/FakeRouterEnvironment.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackRelay.h"
#include "support/NetLogLines.h"
#include "ui/kit/ElidedLabel.h"
#include "ui/kit/IconView.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>

using namespace qev;
using namespace qev::test;

namespace {

// Hosts a direct call from the panel, as the user would: the mode choice, a port, the start
// button. Port 0 lets the system pick a free one.
void hostFromPanel(CallRig& host, uint16_t portNumber = 0) {
    host.panel->modeChoice()->button(1)->click();
    QLineEdit* port = host.panel->portField();
    port->selectAll();
    QTest::keyClicks(port, QString::number(portNumber));
    ASSERT_EQ(host.call().port(), portNumber);
    host.panel->startButton()->click();
    ASSERT_EQ(host.call().role(), CallState::Role::host);
}

// Joins with whatever the clipboard holds, pasted into the join field.
void joinWithClipboard(CallRig& guest) {
    QLineEdit* field = guest.panel->joinField();
    field->setFocus();
    field->paste();
    ASSERT_FALSE(field->text().isEmpty());
    ASSERT_TRUE(guest.panel->joinButton()->isEnabled());
    guest.panel->joinButton()->click();
    ASSERT_EQ(guest.call().role(), CallState::Role::guest);
}

// The host hosts from its panel without a waiting room, and the guest joins with the link
// the host's panel copied; whether both then see the guest seated.
bool seatedFromThePanels(CallRig& host, CallRig& guest) {
    host.call().setWaitingRoom(false);
    hostFromPanel(host);
    host.host().localInvite()->copyButton()->click();
    joinWithClipboard(guest);
    return !::testing::Test::HasFatalFailure() &&
           waitUntil([&] { return host.host().participantCount() == 2 && guest.call().rosterSize() == 2; });
}

}  // namespace

TEST(CallPanelStudio, HostCopyJoinAdmitModerateAndEnd) {
    NoAnimations still;
    CallRig host("Ведущая");
    CallRig guest("<b>x</b>&y");
    host.call().setWaitingRoom(true);

    hostFromPanel(host);
    EXPECT_FALSE(host.panel->idleView()->isVisibleTo(host.panel.get()));
    EXPECT_TRUE(host.host().isVisibleTo(host.panel.get()));
    EXPECT_EQ(host.host().mainInvite()->title(), CallTexts::kInternetInvite);
    // The host asks nobody outside in a test: no public address, and the note says the check
    // is off rather than waiting for an address that never comes.
    EXPECT_EQ(host.host().mainInvite()->linkText(), CallTexts::kNoLink);
    EXPECT_FALSE(host.host().mainInvite()->copyButton()->isEnabled());
    EXPECT_EQ(host.host().mainInvite()->noteLabel()->text(), QStringLiteral("Проверка порта выключена"));
    EXPECT_EQ(host.host().reachLine()->text(), QStringLiteral("Роутер не спрашиваем: проброс порта выключен"));
    EXPECT_FALSE(host.host().mainInvite()->checkButton()->isVisibleTo(&host.host()));

    // Copy the local-network link, as the host would to send it.
    QApplication::clipboard()->setText(QStringLiteral("stale"));
    IconButton* copy = host.host().localInvite()->copyButton();
    ASSERT_TRUE(copy->isEnabled());
    copy->click();
    const QString link = QApplication::clipboard()->text();
    EXPECT_TRUE(link.startsWith(QStringLiteral("qev://"))) << link.toStdString();
    EXPECT_TRUE(link.endsWith(QString::fromStdString(host.studio().hostedCall()->roomCode)));
    EXPECT_EQ(host.host().localInvite()->linkText(), link);
    EXPECT_EQ(copy->iconName(), QStringLiteral("checkmark"));
    EXPECT_TRUE(waitUntil([&] { return copy->iconName() == QStringLiteral("doc.on.doc"); }, std::chrono::seconds(5)));

    // The guest pastes the link; it knocks and waits; its name shows as typed.
    joinWithClipboard(guest);
    ASSERT_TRUE(waitUntil([&] { return host.host().knockCount() == 1; }));
    EXPECT_EQ(host.host().knockName(0), QStringLiteral("<b>x</b>&y"));
    ASSERT_EQ(host.banner->cardCount(), 1);
    EXPECT_EQ(host.banner->name(0), QStringLiteral("<b>x</b>&y"));
    EXPECT_FALSE(host.banner->isHidden());
    EXPECT_TRUE(waitUntil([&] { return guest.panel->waitingCard()->isVisibleTo(guest.panel.get()); }));
    // Let in from the banner over the picture; the knock list empties with it.
    host.banner->admitButton(0)->click();
    ASSERT_TRUE(waitUntil([&] { return host.host().participantCount() == 2 && guest.call().rosterSize() == 2; }));
    EXPECT_EQ(host.host().knockCount(), 0);
    EXPECT_EQ(host.banner->cardCount(), 0);
    EXPECT_TRUE(host.banner->isHidden());
    EXPECT_FALSE(host.host().knockList()->isVisibleTo(&host.host()));
    EXPECT_FALSE(host.host().noGuestsLabel()->isVisibleTo(&host.host()));
    EXPECT_TRUE(waitUntil([&] { return !guest.panel->waitingCard()->isVisibleTo(guest.panel.get()); }));
    EXPECT_EQ(guest.panel->statusDot()->color(), Theme::accent());

    ParticipantRow* row = host.host().participant(1);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->nameLabel()->text(), QStringLiteral("<b>x</b>&y"));
    EXPECT_EQ(host.host().participant(0)->menuButton(), nullptr);
    EXPECT_TRUE(guest.panel->rosterTexts().contains(QStringLiteral("<b>x</b>&y")));

    // Mute from the menu: the guest's switch goes off, and its report turns the entry into a
    // request to unmute.
    {
        std::unique_ptr<QMenu> menu(row->makeMenu());
        EXPECT_EQ(entry(*menu, CallTexts::kRemove)->text(), QStringLiteral("Удалить из эфира"));
        entry(*menu, CallTexts::kMuteMic)->trigger();
    }
    EXPECT_TRUE(waitUntil([&] { return guest.call().micMuted(); }));
    ASSERT_TRUE(waitUntil([&] {
        ParticipantRow* now = host.host().participant(1);
        return now && now->micMark() != nullptr;
    }));
    row = host.host().participant(1);
    {
        std::unique_ptr<QMenu> menu(row->makeMenu());
        EXPECT_TRUE(entry(*menu, CallTexts::kAskUnmute));
        EXPECT_FALSE(entry(*menu, CallTexts::kMuteMic));
        entry(*menu, CallTexts::kRemove)->trigger();
    }
    EXPECT_TRUE(waitUntil([&] { return guest.call().role() == CallState::Role::none; }));
    EXPECT_TRUE(waitUntil([&] { return host.host().participantCount() == 1; }));
    EXPECT_TRUE(host.host().noGuestsLabel()->isVisibleTo(&host.host()));
    EXPECT_TRUE(guest.panel->idleView()->isVisibleTo(guest.panel.get()));

    host.host().endButton()->click();
    EXPECT_EQ(host.call().role(), CallState::Role::none);
    EXPECT_TRUE(host.panel->idleView()->isVisibleTo(host.panel.get()));
    EXPECT_FALSE(host.host().isVisibleTo(host.panel.get()));
}

TEST(CallPanelStudio, APopoverWithTwoGuests) {
    NoAnimations still;
    CallRig host("Ведущая");
    CallRig first("Анна & Co");
    CallRig second("<b>x</b>&y");
    host.call().setWaitingRoom(false);
    hostFromPanel(host);
    host.host().localInvite()->copyButton()->click();
    joinWithClipboard(first);
    ASSERT_TRUE(waitUntil([&] { return host.host().participantCount() == 2; }));
    joinWithClipboard(second);
    ASSERT_TRUE(waitUntil([&] { return host.host().participantCount() == 3 && second.call().rosterSize() == 3; }));
    // Roster order: the host, then the guests by name.
    EXPECT_EQ(host.host().participant(0)->nameLabel()->text(), QStringLiteral("Ведущая"));
    EXPECT_EQ(host.host().participant(1)->nameLabel()->text(), QStringLiteral("<b>x</b>&y"));
    EXPECT_EQ(host.host().participant(2)->nameLabel()->text(), QStringLiteral("Анна & Co"));
    first.call().setCameraOff(true);
    ASSERT_TRUE(waitUntil([&] { return host.host().participant(2) && host.host().participant(2)->cameraMark(); }));

    // A guest that knocks later, while the waiting room is on again.
    host.call().setWaitingRoom(true);
    CallRig third("Пётр");
    joinWithClipboard(third);
    ASSERT_TRUE(waitUntil([&] { return host.host().knockCount() == 1; }));

    BlackBackdrop sheet;
    sheet.setPalette(QPalette(Theme::elevated()));
    host.panel->setParent(&sheet);
    sheet.resize(host.panel->sizeHint());
    sheet.show();
    host.panel->show();
    host.panel->adjustSize();
    pumpEvents(std::chrono::milliseconds(100));
    EXPECT_EQ(host.panel->width(), BroadcastPanel::kWidth);
    saveArtefact(*host.panel, "call-popover-hosting.png");
    host.panel->setParent(nullptr);
    // The guest's side of the same call.
    BlackBackdrop guestSheet;
    guestSheet.setPalette(QPalette(Theme::elevated()));
    second.panel->setParent(&guestSheet);
    guestSheet.resize(second.panel->sizeHint());
    guestSheet.show();
    second.panel->show();
    second.panel->adjustSize();
    pumpEvents(std::chrono::milliseconds(100));
    EXPECT_EQ(second.panel->rosterTexts().size(), 3);  // the knocking guest is not in yet
    saveArtefact(*second.panel, "call-popover-joined.png");
    second.panel->setParent(nullptr);

    // The host ends the call: a seated guest's panel says so, no longer shows it live, lists
    // nobody, and offers only to close it, which leaves it idle.
    EXPECT_EQ(second.panel->statusDot()->color(), Theme::accent());
    EXPECT_EQ(second.panel->leaveButton()->text(), CallTexts::kLeave);
    host.host().endButton()->click();
    EXPECT_TRUE(waitUntil([&] { return second.panel->statusLabel()->text() == QStringLiteral("Хост завершил эфир"); }));
    EXPECT_TRUE(waitUntil([&] { return second.panel->leaveButton()->text() == CallTexts::kClose; }));
    EXPECT_EQ(second.panel->statusDot()->color(), Theme::warning());
    EXPECT_TRUE(second.panel->rosterTexts().isEmpty());
    EXPECT_TRUE(second.panel->rosterCard()->isHidden());
    EXPECT_EQ(second.call().rosterSize(), 0);
    pumpEvents(std::chrono::milliseconds(200));
    EXPECT_EQ(second.panel->statusDot()->color(), Theme::warning());
    second.panel->leaveButton()->click();
    EXPECT_EQ(second.call().role(), CallState::Role::none);
    EXPECT_EQ(second.panel->role(), BroadcastPanel::Role::none);
    EXPECT_FALSE(second.panel->idleView()->isHidden());
    EXPECT_TRUE(second.panel->joinedView()->isHidden());
}

// Names typed into the panels during a call reach the other side's panel.
TEST(CallPanelStudio, NamesEditedInACallReachTheOtherSide) {
    NoAnimations still;
    CallRig host("Ведущая");
    CallRig guest("Анна");
    ASSERT_TRUE(seatedFromThePanels(host, guest));

    // Typed as the keyboard would (any text, not only ASCII), over the selected name.
    const auto type = [](QLineEdit* field, const QString& text) {
        field->selectAll();
        for (const QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(field, &press);
        }
    };
    QLineEdit* hostName = host.host().nameField();
    type(hostName, QStringLiteral("Ведущая 2"));
    ASSERT_EQ(host.call().displayName(), "Ведущая 2");
    EXPECT_TRUE(waitUntil([&] { return guest.panel->rosterTexts().contains(QStringLiteral("Ведущая 2")); }));
    // The host's own row follows its roster, which reaches its main thread on a road of its own:
    // the guest, on another, may show the name first.
    EXPECT_TRUE(waitUntil([&] {
        ParticipantRow* row = host.host().participant(0);
        return row && row->nameLabel()->text() == QStringLiteral("Ведущая 2");
    }));

    QLineEdit* guestName = guest.panel->guestNameField();
    type(guestName, QStringLiteral("Анна К."));
    ASSERT_TRUE(waitUntil([&] { return guest.call().displayName() == "Анна К."; }));
    EXPECT_TRUE(waitUntil([&] {
        ParticipantRow* row = host.host().participant(1);
        return row && row->nameLabel()->text() == QStringLiteral("Анна К.");
    }));
    EXPECT_TRUE(waitUntil([&] { return guest.panel->rosterTexts().contains(QStringLiteral("Анна К.")); }));

    guest.panel->leaveButton()->click();
    host.host().endButton()->click();
}

// A key held down in the guest's name field (or a long name typed fast) renames the guest once
// the name has settled, not once a keystroke: the host never sees a name half typed, and lets
// nothing of it wait or go. Leaving the field says the name at once.
TEST(CallPanelStudio, AGuestsNameGoesOutOnceItSettles) {
    NoAnimations still;
    CallRig host("Ведущая");
    CallRig guest("Анна");
    ASSERT_TRUE(seatedFromThePanels(host, guest));
    auto session = std::dynamic_pointer_cast<HostSession>(host.call().session());
    ASSERT_TRUE(session);

    // Every name the host's roster gives the guest from now on.
    QStringList seen{QStringLiteral("Анна")};
    QObject watcher;
    QObject::connect(&host.call(), &CallState::rosterChanged, &watcher, [&] {
        for (const ParticipantInfo& person : host.call().roster()) {
            const QString name = QString::fromStdString(person.name);
            if (!person.isHost && (seen.isEmpty() || seen.back() != name)) seen << name;
        }
    });
    // 300 keystrokes, as a key held for ten seconds sends them.
    QLineEdit* field = guest.panel->guestNameField();
    field->selectAll();
    for (int i = 0; i < 300; ++i) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("я"));
        QApplication::sendEvent(field, &press);
    }
    const QString typed = QString(300, QChar(u'я'));
    // The host keeps the first 40 characters of a guest's name.
    const QString held = typed.left(int(PeerText::kMaxNameCharacters));
    ASSERT_EQ(field->text(), typed);
    EXPECT_EQ(guest.call().displayName(), "Анна");
    ASSERT_TRUE(waitUntil([&] { return seen.back() == held; }));
    pumpEvents(std::chrono::milliseconds(300));
    EXPECT_EQ(seen, (QStringList{QStringLiteral("Анна"), held}));
    EXPECT_EQ(session->droppedUpdates(), 0u);
    EXPECT_EQ(guest.call().displayName(), typed.toStdString());
    EXPECT_EQ(guest.call().role(), CallState::Role::guest);
    EXPECT_EQ(host.host().participantCount(), 2);

    // Typed, then the field is left: the name is said then, without waiting.
    field->selectAll();
    for (const QChar c : QStringLiteral("Анна К.")) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
    }
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(field, &out);
    EXPECT_EQ(guest.call().displayName(), "Анна К.");
    EXPECT_TRUE(waitUntil([&] { return seen.back() == QStringLiteral("Анна К."); }));
    pumpEvents(std::chrono::milliseconds(300));
    EXPECT_EQ(seen, (QStringList{QStringLiteral("Анна"), held, QStringLiteral("Анна К.")}));

    guest.panel->leaveButton()->click();
    host.host().endButton()->click();
}

TEST(CallPanelStudio, ControlsFollowTheCallAndItsKeys) {
    NoAnimations still;
    CallRig host("Ведущая");
    CallRig guest("Гость");
    Sheet window(Qt::black);
    host.controls->setParent(&window);
    window.resize(300, 100);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_TRUE(host.controls->isHidden());

    host.call().setWaitingRoom(false);
    host.call().setAllowGuestShare(false);
    hostFromPanel(host);
    EXPECT_FALSE(host.controls->isHidden());
    EXPECT_FALSE(host.controls->shareRefused());

    // Shift+Ctrl+M twice: off, then back on; Shift+Ctrl+V likewise for the camera.
    for (bool muted : {true, false}) {
        QTest::keyClick(&window, Qt::Key_M, Qt::ShiftModifier | Qt::ControlModifier);
        EXPECT_EQ(host.call().micMuted(), muted);
        EXPECT_EQ(host.controls->micButton()->iconName(),
                  muted ? QStringLiteral("mic.slash.fill") : QStringLiteral("mic.fill"));
    }
    host.controls->cameraButton()->click();
    EXPECT_TRUE(host.call().cameraOff());
    QTest::keyClick(&window, Qt::Key_V, Qt::ShiftModifier | Qt::ControlModifier);
    EXPECT_FALSE(host.call().cameraOff());

    // A guest sees sharing refused until the host allows it.
    host.host().localInvite()->copyButton()->click();
    joinWithClipboard(guest);
    ASSERT_TRUE(waitUntil([&] { return guest.call().rosterSize() == 2; }));
    EXPECT_FALSE(guest.controls->isHidden());
    EXPECT_TRUE(guest.controls->shareRefused());
    host.host().allowShareSwitch()->toggle()->click();
    EXPECT_TRUE(host.call().allowGuestShare());
    EXPECT_TRUE(waitUntil([&] { return !guest.controls->shareRefused(); }));

    guest.panel->leaveButton()->click();
    EXPECT_TRUE(guest.controls->isHidden());
    host.host().endButton()->click();
    EXPECT_TRUE(host.controls->isHidden());
    host.controls->setParent(nullptr);
}

// A direct host learns its reach from the router and the echo service (loopback stand-ins
// here): the host view shows the router's line, offers the link on the public address, and
// "Проверить" checks the port again.
TEST(CallPanelStudio, TheHostViewShowsHowGuestsReachADirectCall) {
    FakeRouter router;
    LoopbackHttpServer echo;
    echo.answer(200, "127.0.0.1\n");
    HostSession::DirectReach reach;
    reach.router = answeringRouterEnvironment(router);
    reach.echo = {echo.url("/ip"), HttpClient::standard()};
    reach.probeDelay = 0;
    CallRig host("Ведущий", reach);
    hostFromPanel(host);
    HostView& view = host.host();
    auto session = std::dynamic_pointer_cast<HostSession>(host.call().session());
    ASSERT_TRUE(session);
    // The port check and the mapping run apart: either can come first. The public address
    // starts a check, and a mapping that lands once the address is known starts one more; each
    // says "unknown", then its answer. The view is settled once every check begun has answered.
    int checksBegun = 1;
    int reachShown = 0;
    QObject settling;
    QObject::connect(session.get(), &HostSession::mappingChanged, &settling, [&] {
        if (session->publicAddress()) ++checksBegun;
    });
    QObject::connect(session.get(), &HostSession::reachableChanged, &settling, [&] { ++reachShown; });
    ASSERT_TRUE(waitUntil([&] {
        return view.reach().reachable == true &&
               view.reachLine()->text() != QStringLiteral("Просим роутер открыть порт…") &&
               reachShown == 2 * checksBegun;
    }));
    QObject::disconnect(session.get(), nullptr, &settling, nullptr);
    const QString port = QString::number(host.studio().hostedCall()->port);
    EXPECT_EQ(view.reachLine()->text(), QStringLiteral("Роутер открыл порт ") + port + QStringLiteral(" (NAT-PMP) ✓"));
    EXPECT_TRUE(view.reachLine()->isVisibleTo(&view));
    EXPECT_TRUE(view.mainInvite()->linkText().startsWith(QStringLiteral("qev://127.0.0.1:") + port + "/"))
        << view.mainInvite()->linkText().toStdString();
    // The check passes through "unknown" to its answer, and the view follows both.
    std::vector<std::optional<bool>> shown;
    QObject::connect(
        session.get(), &HostSession::reachableChanged, &view, [&] { shown.push_back(view.reach().reachable); },
        Qt::DirectConnection);
    ASSERT_TRUE(view.mainInvite()->checkButton()->isEnabled());
    view.mainInvite()->checkButton()->click();
    ASSERT_TRUE(waitUntil([&] { return shown.size() >= 2; }));
    EXPECT_EQ(shown, (std::vector<std::optional<bool>>{std::nullopt, true}));
}

// Another program (another studio's call, say) holds the port. A direct host is then reached
// by nobody: the panel shows no live call and offers no link to that port. A relay host is
// reached through the relay all the same: live, with the relay's link and a guest let in that
// way, but no local-network link. Either way the reason stays on show, and the diagnostic log
// says which port failed and why.
TEST(CallPanelStudio, AHostWhosePortIsTakenOffersNoLinkToIt) {
    asio::io_context io;
    asio::ip::tcp::acceptor other(io, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t taken = other.local_endpoint().port();
    for (const bool viaRelay : {false, true}) {
        SCOPED_TRACE(viaRelay ? "relay" : "direct");
        LoopbackRelay relay;
        // The rig made last holds the diagnostic log: the host's.
        CallRig guest("Гость");
        CallRig host("Второй");
        host.call().setWaitingRoom(false);
        if (viaRelay) {
            host.call().setRelayAddress("127.0.0.1:" + std::to_string(relay.port()));
            host.call().setPort(taken);
            host.panel->startButton()->click();
        } else {
            hostFromPanel(host, taken);
        }
        ASSERT_EQ(host.call().role(), CallState::Role::host);
        HostView& view = host.host();
        ASSERT_TRUE(view.isVisibleTo(host.panel.get()));
        // The session's error reaches the panel by way of the main thread's queue.
        ASSERT_TRUE(waitUntil([&] { return host.panel->warningCard()->isVisibleTo(host.panel.get()); }, kHungRun));
        EXPECT_EQ(host.panel->warningLabel()->text().toStdString(),
                  "Не удалось открыть порт: порт уже занят другой программой");
        const std::string line =
            "listener: port " + std::to_string(taken) + " not opened (bind: Address already in use)";
        const std::vector<std::string> texts = netLogTexts(host.rig.paths);
        EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << ::testing::PrintToString(texts);

        if (viaRelay) {
            ASSERT_TRUE(
                waitUntil([&] { return view.reachLine()->text().endsWith(QStringLiteral("на связи ✓")); }, kHungRun));
            EXPECT_EQ(view.statusLabel()->text().toStdString(), "Эфир идёт · Ожидаем гостей через сервер");
            EXPECT_TRUE(view.mainInvite()->isVisibleTo(&view));
            ASSERT_TRUE(host.studio().hostedCall());
            EXPECT_TRUE(host.studio().hostedCall()->relay);
            view.mainInvite()->copyButton()->click();
            EXPECT_TRUE(QApplication::clipboard()->text().startsWith(
                QStringLiteral("qev://127.0.0.1:") + QString::number(relay.port()) + QStringLiteral("/r/")))
                << QApplication::clipboard()->text().toStdString();
            ASSERT_NO_FATAL_FAILURE(joinWithClipboard(guest));
            EXPECT_TRUE(waitUntil([&] { return host.host().participantCount() == 2 && guest.call().rosterSize() == 2; },
                                  kHungRun));
            EXPECT_EQ(view.statusLabel()->text().toStdString(), "Эфир идёт · Гостей в эфире: 1");
        } else {
            EXPECT_EQ(view.statusLabel()->text().toStdString(), CallTexts::kNotListening.toStdString());
            EXPECT_EQ(view.statusDot()->color(), Theme::warning());
            EXPECT_FALSE(view.mainInvite()->isVisibleTo(&view));
            EXPECT_FALSE(view.mainInvite()->copyButton()->isEnabled());
            EXPECT_FALSE(host.studio().hostedCall());
        }
        // No visible text anywhere in the panel says a direct call is live, and none offers a
        // link to the port.
        for (QLabel* label : host.panel->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(host.panel.get())) continue;
            if (!viaRelay) {
                EXPECT_FALSE(label->text().contains(QStringLiteral("Эфир идёт"))) << label->text().toStdString();
            }
            EXPECT_NE(label->text().toStdString(), CallTexts::kLocalInvite.toStdString());
        }
        EXPECT_FALSE(view.localInvite()->isVisibleTo(&view));
        EXPECT_FALSE(view.localInvite()->copyButton()->isEnabled());
    }
}
