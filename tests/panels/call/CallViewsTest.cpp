// The call views alone, fed by hand: texts, the states each one shows and what each control
// asks for.

#include "CallTestSupport.h"

#include "ui/kit/LabeledSwitch.h"
#include "ui/kit/SegmentedText.h"

#include "ui/kit/ElidedLabel.h"
#include "ui/kit/IconView.h"
#include "ui/kit/Popover.h"

#include <QApplication>
#include <QMouseEvent>
#include <QBoxLayout>
#include <QPushButton>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>

#include <limits>

using namespace qev;
using namespace qev::test;

namespace {

// Builds one roster entry with a fresh random id on every call, so two guests with the same name
// still differ by id. A missing upload value means the row is expected to show no progress text at
// all.
ParticipantInfo guest(const std::string& name, bool micMuted = false, bool cameraOff = false,
                      std::optional<double> upload = std::nullopt) {
    ParticipantInfo person;
    person.id = QUuid::createUuid();
    person.name = name;
    person.micMuted = micMuted;
    person.cameraOff = cameraOff;
    person.uploadProgress = upload;
    return person;
}

// Reuses guest and only sets isHost. By default it mutes both the mic and the camera, so the row
// tests can check that a host row hides those marks even when the entry has them set.
ParticipantInfo hostEntry(bool micMuted = true, bool cameraOff = true) {
    ParticipantInfo person = guest("Хост", micMuted, cameraOff);
    person.isHost = true;
    return person;
}

}  // namespace

// CallTexts are pure formatters checked against tables. Each fraction maps to three texts. The
// percent is cut, not rounded: 0.427 gives 42% and 0.999 gives 99%. From 1 up, the host and upload
// texts switch to their finished wording, while the guest-list text keeps counting (1.5 gives
// 150%).
TEST(CallTexts, ProgressAndReachability) {
    struct Case {
        double fraction;
        const char* host;
        const char* guestList;
        const char* upload;
    };
    // NaN is expected to give exactly the same three texts as a fraction of 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {0, "получаем 0%", "получаем 0%", "0%"},        {0.427, "получаем 42%", "получаем 42%", "42%"},
        {0.5, "получаем 50%", "получаем 50%", "50%"},   {0.999, "получаем 99%", "получаем 99%", "99%"},
        {1, "получено", "получаем 100%", "отправлено"}, {1.5, "получено", "получаем 150%", "отправлено"},
        {nan, "получаем 0%", "получаем 0%", "0%"},
    };
    // The fraction is streamed into every failure message so that a failing row of the table can
    // be told apart.
    for (const Case& c : cases) {
        EXPECT_EQ(CallTexts::hostUploadText(c.fraction), QString::fromUtf8(c.host)) << c.fraction;
        EXPECT_EQ(CallTexts::receivingText(c.fraction), QString::fromUtf8(c.guestList)) << c.fraction;
        EXPECT_EQ(CallTexts::guestUploadText(c.fraction), QString::fromUtf8(c.upload)) << c.fraction;
    }

    // The reachability note depends on two inputs: whether the port is reachable (unknown, yes or
    // no) and whether an outside address is known yet.
    struct Note {
        std::optional<bool> reachable;
        bool address;
        const char* text;
    };
    // Worked through the rows: unknown with no address gives the address-lookup text, and unknown
    // with an address gives the checking text. A true result gives the same visible text with or
    // without an address. A false result with an address names the port as not answering.
    const Note notes[] = {
        {std::nullopt, false, "Определяем адрес…"},
        {std::nullopt, true, "Проверка порта… (у некоторых роутеров изнутри не проверить)"},
        {true, true, "Порт 8443 виден из интернета ✓"},
        {true, false, "Порт 8443 виден из интернета ✓"},
        {false, true, "Порт 8443 не отвечает: проверь проброс на роутере"},
    };
    // The port number passed in, 8443, appears inside every note that names a port.
    for (const Note& n : notes)
        EXPECT_EQ(CallTexts::reachabilityNote(n.reachable, n.address, 8443), QString::fromUtf8(n.text)) << n.text;
    // menuText doubles every ampersand so that a Qt action text shows it literally rather than as
    // a mnemonic marker: one becomes two and two become four.
    EXPECT_EQ(CallTexts::menuText(QStringLiteral("A & B && C")), QStringLiteral("A && B &&&& C"));
}

// ParticipantRow is checked for its role icon, its mark widgets and its moderation menu against a
// table of entries, then laid out once with a long name.
TEST(ParticipantRowView, MarksAndMenuFollowTheEntry) {
    // mic, camera and menu say whether that widget should exist (non-null). entries is the
    // expected menu text list, with separators written as the entryTexts placeholder.
    struct Case {
        ParticipantInfo person;
        bool mic, camera, menu;
        QStringList entries;
    };
    // Must match the placeholder that entryTexts writes for separator actions.
    const QString sep = QStringLiteral("---");
    // The host row gets neither marks nor a menu, even though hostEntry mutes both. For guests, a
    // muted mic swaps the mute entry for the ask-unmute entry, and a camera that is off swaps
    // stop-camera for ask-camera. The separator and the remove entry always follow.
    const Case cases[] = {
        {hostEntry(), false, false, false, {}},
        {guest("a"), false, false, true, {CallTexts::kMuteMic, CallTexts::kStopCamera, sep, CallTexts::kRemove}},
        {guest("b", true, false),
         true,
         false,
         true,
         {CallTexts::kAskUnmute, CallTexts::kStopCamera, sep, CallTexts::kRemove}},
        {guest("c", false, true),
         false,
         true,
         true,
         {CallTexts::kMuteMic, CallTexts::kAskCamera, sep, CallTexts::kRemove}},
        {guest("d", true, true),
         true,
         true,
         true,
         {CallTexts::kAskUnmute, CallTexts::kAskCamera, sep, CallTexts::kRemove}},
    };
    // Each case builds its own row straight from the entry, so no state carries over between
    // cases.
    for (const Case& c : cases) {
        ParticipantRow row(c.person);
        // The name labels each failure; the names a–d are unique across the table.
        const std::string what = c.person.name;
        EXPECT_EQ(row.roleIcon()->iconName(),
                  c.person.isHost ? QStringLiteral("star.fill") : QStringLiteral("person.fill"))
            << what;
        EXPECT_EQ(row.micMark() != nullptr, c.mic) << what;
        EXPECT_EQ(row.cameraMark() != nullptr, c.camera) << what;
        EXPECT_EQ(row.menuButton() != nullptr, c.menu) << what;
        // None of these entries carries uploadProgress, so no upload label may exist.
        EXPECT_EQ(row.uploadLabel(), nullptr) << what;
        // makeMenu hands back a fresh menu or null. The unique_ptr makes the test own it and
        // delete it at the end of each pass.
        std::unique_ptr<QMenu> menu(row.makeMenu());
        // A null menu is the expected answer for the host, so the signal check is skipped.
        if (!c.menu) {
            EXPECT_FALSE(menu) << what;
            continue;
        }
        ASSERT_TRUE(menu);
        EXPECT_EQ(entryTexts(*menu), c.entries) << what;
        // Removal is sent whatever the guest's switches say.
        QSignalSpy asked(&row, &ParticipantRow::moderationRequested);
        // The remove action must emit moderationRequested exactly once, with Moderation::remove as
        // the first argument and the entry's id as the second.
        entry(*menu, CallTexts::kRemove)->trigger();
        ASSERT_EQ(asked.count(), 1);
        // The Moderation value travels through the spy as a QVariant, so it is unpacked with
        // value<Moderation>().
        EXPECT_EQ(asked.at(0).at(0).value<Moderation>(), Moderation::remove);
        EXPECT_EQ(asked.at(0).at(1).toUuid(), c.person.id);
    }

    // Mic first, then camera; the upload text at the trailing end; a long name is cut.
    ParticipantRow busy(guest(std::string(200, 'W'), true, true, 0.427));
    // 340 px is far too narrow for a 200-character name, which forces the name to be cut. The
    // 0.427 progress should show as 42%.
    busy.resize(340, 24);
    busy.show();
    // Lets the show and layout events run, so that the x positions and sizes read below are real.
    pumpEvents(std::chrono::milliseconds(20));
    ASSERT_TRUE(busy.uploadLabel());
    EXPECT_EQ(busy.uploadLabel()->text(), QStringLiteral("получаем 42%"));
    EXPECT_LT(busy.micMark()->x(), busy.cameraMark()->x());
    EXPECT_LT(busy.cameraMark()->x(), busy.uploadLabel()->x());
    // The menu button keeps its own size hint rather than stretching, and it stays inside the
    // row's right edge.
    EXPECT_EQ(busy.menuButton()->size(), busy.menuButton()->sizeHint());
    EXPECT_LE(busy.menuButton()->geometry().right(), busy.width());
    // If the text shown at the label's current width differs from the full text, the name was
    // elided.
    EXPECT_NE(busy.nameLabel()->shownText(busy.nameLabel()->width()), busy.nameLabel()->text());
}

// Idle BroadcastPanel: the relay/direct switch, the join field and button, the warning card, and a
// host role that has no session yet.
TEST(BroadcastPanelView, IdleViewModesAndTheJoinAction) {
    BroadcastPanel panel;
    // The spies are set up before any setter, so the counts below show which calls emit signals.
    QSignalSpy joins(&panel, &BroadcastPanel::joinRequested);
    QSignalSpy relay(&panel, &BroadcastPanel::useRelayEdited);
    // With relay on, the note is the fixed relay text, the server field is shown and the port
    // field is hidden.
    panel.setUseRelay(true);
    panel.setPort(8443);
    EXPECT_EQ(panel.hostingNote()->text(), CallTexts::kRelayNote);
    EXPECT_TRUE(panel.serverField()->isVisibleTo(&panel));
    EXPECT_FALSE(panel.portField()->isVisibleTo(&panel));
    // Only this user click emits useRelayEdited: the count is 1 even though setUseRelay(true) ran
    // before it, so the programmatic setter stays silent. The second segment stands for false.
    panel.modeChoice()->button(1)->click();
    ASSERT_EQ(relay.count(), 1);
    EXPECT_FALSE(relay.at(0).at(0).toBool());
    // Switched back in code, the panel shows the port field holding 8443 and a note that mentions
    // that port.
    panel.setUseRelay(false);
    EXPECT_FALSE(panel.serverField()->isVisibleTo(&panel));
    EXPECT_TRUE(panel.portField()->isVisibleTo(&panel));
    EXPECT_TRUE(panel.hostingNote()->text().contains(QStringLiteral("открыть порт 8443; если")));
    EXPECT_EQ(panel.portField()->text(), QStringLiteral("8443"));

    // Empty: the button is off, Return still runs the action; blanks enable it.
    EXPECT_FALSE(panel.joinButton()->isEnabled());
    // Return on the empty field still emits joinRequested even though the button is disabled.
    QTest::keyClick(panel.joinField(), Qt::Key_Return);
    ASSERT_EQ(joins.count(), 1);
    // Two spaces are enough to enable the button. The text is passed on untrimmed, as the second
    // emission shows.
    QTest::keyClicks(panel.joinField(), QStringLiteral("  "));
    EXPECT_TRUE(panel.joinButton()->isEnabled());
    panel.joinButton()->click();
    ASSERT_EQ(joins.count(), 2);
    // The join argument is exactly the two spaces, so no trimming happens in the panel.
    EXPECT_EQ(joins.at(1).at(0).toString(), QStringLiteral("  "));

    // Errors: the warning card shows whatever the call holds, as plain text.
    EXPECT_FALSE(panel.warningCard()->isVisibleTo(&panel));
    // Markup in the error is meant to show literally, which is why the label's format must be
    // Qt::PlainText.
    panel.setError(QStringLiteral("<i>bad</i>"));
    EXPECT_TRUE(panel.warningCard()->isVisibleTo(&panel));
    EXPECT_EQ(panel.warningLabel()->textFormat(), Qt::PlainText);
    // nullopt clears the error and hides the card again.
    panel.setError(std::nullopt);
    EXPECT_FALSE(panel.warningCard()->isVisibleTo(&panel));

    // Host role without a session yet: nothing but the warning card.
    panel.setRole(BroadcastPanel::Role::host, false);
    // With the host role and false as the session flag, the panel hides all three of its views.
    EXPECT_FALSE(panel.idleView()->isVisibleTo(&panel));
    EXPECT_FALSE(panel.hostView()->isVisibleTo(&panel));
    EXPECT_FALSE(panel.joinedView()->isVisibleTo(&panel));
}

// Guest side of BroadcastPanel: the status dot, the waiting card, the roster and upload texts, the
// ended-call wording and the recording line.
TEST(BroadcastPanelView, JoinedViewRosterUploadsAndStatus) {
    BroadcastPanel panel;
    // The guest role shows the joined view and its roster card straight away.
    panel.setRole(BroadcastPanel::Role::guest, false);
    EXPECT_TRUE(panel.joinedView()->isVisibleTo(&panel));
    EXPECT_TRUE(panel.rosterCard()->isVisibleTo(&panel));  // even with an empty roster
    // Each row is session, connected and waiting, then the expected accent dot and waiting card.
    // The dot is accent only when connected. The waiting card shows only for a session that is
    // waiting, as in the third row.
    struct State {
        bool session, connected, waiting;
        bool accent, waitingCard;
    };
    const State states[] = {
        {false, false, false, false, false},
        {true, false, false, false, false},
        {true, false, true, false, true},
        {true, true, false, true, false},
    };
    for (const State& s : states) {
        // The same panel goes through every state in turn, so each row also checks that the
        // previous state was cleared.
        panel.setGuestState(s.session, s.connected, s.waiting);
        EXPECT_EQ(panel.statusDot()->color(), s.accent ? Theme::accent() : Theme::warning());
        EXPECT_EQ(panel.waitingCard()->isVisibleTo(&panel), s.waitingCard);
    }
    ParticipantInfo host = hostEntry();
    ParticipantInfo me = guest("Я", false, false, 0.5);
    // The host row shows its name alone. A guest row adds the receiving text, so 0.5 becomes "Я
    // получаем 50%".
    panel.setRoster({host, me});
    EXPECT_EQ(panel.rosterTexts(), (QStringList{QStringLiteral("Хост"), QStringLiteral("Я получаем 50%")}));
    // Uploads are listed by name whatever order they arrive in: a.mov comes before b.wav. 0.999
    // shows 99% and 1.0 shows the sent word.
    panel.setUploads({{"b.wav", 1.0}, {"a.mov", 0.999}});
    EXPECT_EQ(panel.uploadTexts(), (QStringList{QStringLiteral("a.mov 99%"), QStringLiteral("b.wav отправлено")}));
    EXPECT_TRUE(panel.uploadsCard()->isVisibleTo(&panel));
    // Once the host has ended the call, a file it did not confirm goes in the next call with it;
    // one it confirmed stays sent.
    panel.setHostEnded(true);
    // After the end, the unfinished a.mov (0.999) gets the next-call wording, and the finished
    // b.wav keeps the sent word.
    EXPECT_EQ(panel.uploadTexts(), (QStringList{QStringLiteral("a.mov отправим хосту в следующем эфире"),
                                                QStringLiteral("b.wav отправлено")}));
    // A new list given while the call is still ended follows the same rule: the file at 0 gets the
    // next-call wording, and sorting puts camera.mov first.
    panel.setUploads({{"microphone.wav", 0}, {"camera.mov", 1.0}});
    EXPECT_EQ(panel.uploadTexts(), (QStringList{QStringLiteral("camera.mov отправлено"),
                                                QStringLiteral("microphone.wav отправим хосту в следующем эфире")}));
    // A fixed panel width and adjustSize give the saved picture the panel's real proportions.
    // saveArtefact does nothing unless QEV_TEST_ARTEFACTS is set.
    panel.setFixedWidth(BroadcastPanel::kWidth);
    panel.show();
    panel.adjustSize();
    pumpEvents(std::chrono::milliseconds(30));
    saveArtefact(panel, "call-guest-ended-uploads.png");
    // The uploads are reset before the ended flag is cleared. Clearing the flag then brings the
    // percent text back, so a.mov shows 0%.
    panel.setUploads({{"a.mov", 0}, {"b.wav", 1.0}});
    panel.setHostEnded(false);
    EXPECT_EQ(panel.uploadTexts(), (QStringList{QStringLiteral("a.mov 0%"), QStringLiteral("b.wav отправлено")}));
    // An empty upload list hides the whole uploads card.
    panel.setUploads({});
    EXPECT_FALSE(panel.uploadsCard()->isVisibleTo(&panel));
    // The recording line stays hidden until setRemoteRecording(true) is called.
    EXPECT_FALSE(panel.recordingLine()->isVisibleTo(&panel));
    panel.setRemoteRecording(true);
    EXPECT_TRUE(panel.recordingLine()->isVisibleTo(&panel));
}

// HostView in relay mode and then in direct mode: invite blocks, reach colours, copy and check
// signals, knocks, roster, listening state and status wrapping.
TEST(HostViewView, ReachInvitesKnocksAndParticipants) {
    HostView view;
    QSignalSpy copies(&view, &HostView::copyRequested);
    QSignalSpy checks(&view, &HostView::checkRequested);

    // In relay mode the main invite carries the relay title and no note label. The reach line is
    // accent while the relay status is ok and warning once it is lost.
    view.setRelayMode(true);
    view.setRelayStatus(QStringLiteral("На связи с сервером"), true);
    view.setInvites(QStringLiteral("qev://relay.example/r/ABCDEF"), QStringLiteral("qev://127.0.0.1/ABCDEF"), 8443);
    EXPECT_EQ(view.mainInvite()->title(), CallTexts::kRelayInvite);
    EXPECT_EQ(view.mainInvite()->noteLabel(), nullptr);
    EXPECT_EQ(view.reachLine()->palette().color(QPalette::WindowText), Theme::accent());
    view.setRelayStatus(QStringLiteral("Связь потеряна"), false);
    EXPECT_EQ(view.reachLine()->palette().color(QPalette::WindowText), Theme::warning());
    // Copy emits copyRequested with the main link exactly as it was given to setInvites.
    view.mainInvite()->copyButton()->click();
    ASSERT_EQ(copies.count(), 1);
    EXPECT_EQ(copies.at(0).at(0).toString(), QStringLiteral("qev://relay.example/r/ABCDEF"));
    // setCopied marks both invite blocks with the checkmark icon. It is reset afterwards so the
    // later steps start unmarked.
    view.setCopied(true);
    EXPECT_EQ(view.mainInvite()->copyButton()->iconName(), QStringLiteral("checkmark"));
    EXPECT_EQ(view.localInvite()->copyButton()->iconName(), QStringLiteral("checkmark"));
    view.setCopied(false);

    // Direct mode, step by step as the reach is learnt.
    view.setRelayMode(false);
    // Leaving relay mode retitles the main invite for internet guests.
    EXPECT_EQ(view.mainInvite()->title(), CallTexts::kInternetInvite);
    // One step of the direct-mode reach. reach is what the router and the check have reported so
    // far, link is what setInvites is given, and the remaining fields are the expected note, its
    // colour, the check button's visibility and the mapping line's colour.
    struct Step {
        HostReachText reach;
        QString link;
        QString note;
        QColor noteColor;
        bool check;
        QColor mappingColor;
    };
    const Step steps[] = {
        // Nobody outside is asked: the note says so instead of waiting for an address.
        {{QStringLiteral("Роутер не спрашиваем: проброс порта выключен"), std::nullopt, std::nullopt, false},
         QString(),
         QStringLiteral("Проверка порта выключена"),
         Theme::textSecondary(),
         false,
         Theme::textSecondary()},
        {{QStringLiteral("Просим роутер…"), std::nullopt, std::nullopt},
         QString(),
         QStringLiteral("Определяем адрес…"),
         Theme::textSecondary(),
         false,
         Theme::textSecondary()},
        {{QStringLiteral("Порт открыт ✓"), QStringLiteral("203.0.113.5"), std::nullopt},
         QStringLiteral("qev://203.0.113.5/ABCDEF"),
         QStringLiteral("Проверка порта… (у некоторых роутеров изнутри не проверить)"),
         Theme::textSecondary(),
         true,
         Theme::accent()},
        {{QStringLiteral("Порт открыт ✓"), QStringLiteral("203.0.113.5"), true},
         QStringLiteral("qev://203.0.113.5/ABCDEF"),
         QStringLiteral("Порт 8443 виден из интернета ✓"),
         Theme::textSecondary(),
         true,
         Theme::accent()},
        {{QStringLiteral("Роутер отказал"), QStringLiteral("203.0.113.5"), false},
         QStringLiteral("qev://203.0.113.5/ABCDEF"),
         QStringLiteral("Порт 8443 не отвечает: проверь проброс на роутере"),
         Theme::warning(),
         true,
         Theme::textSecondary()},
    };
    // Reach is set before invites on every step, and the empty link stands for an address that is
    // not known yet.
    for (const Step& s : steps) {
        view.setReach(s.reach);
        view.setInvites(s.link, QStringLiteral("qev://127.0.0.1/ABCDEF"), 8443);
        const std::string what = s.note.toStdString();
        // An empty link shows the kNoLink placeholder and disables copy, so nothing empty can be
        // copied.
        EXPECT_EQ(view.mainInvite()->linkText(), s.link.isEmpty() ? CallTexts::kNoLink : s.link) << what;
        EXPECT_EQ(view.mainInvite()->copyButton()->isEnabled(), !s.link.isEmpty()) << what;
        EXPECT_EQ(view.mainInvite()->noteLabel()->text(), s.note) << what;
        EXPECT_EQ(view.mainInvite()->noteLabel()->palette().color(QPalette::WindowText), s.noteColor) << what;
        EXPECT_EQ(view.mainInvite()->checkButton()->isVisibleTo(&view), s.check) << what;
        // The reach line shows the mapping text from the reach verbatim.
        EXPECT_EQ(view.reachLine()->text(), s.reach.mapping) << what;
        EXPECT_EQ(view.reachLine()->palette().color(QPalette::WindowText), s.mappingColor) << what;
    }
    // After the last step, check emits checkRequested with the bare address from the reach, not
    // the full link.
    view.mainInvite()->checkButton()->click();
    ASSERT_EQ(checks.count(), 1);
    EXPECT_EQ(checks.at(0).at(0).toString(), QStringLiteral("203.0.113.5"));

    // Knocks and participants.
    EXPECT_FALSE(view.knockList()->isVisibleTo(&view));
    // Each waiting entry is an id, a name and an empty third field. The name keeps its markup
    // verbatim.
    QSignalSpy admits(&view, &HostView::admitRequested);
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    // Both ids are created here, so the admit signal can be matched to the second knock.
    view.setWaiting({{a, "<b>x</b>&y", {}}, {b, "Пётр", {}}});
    ASSERT_EQ(view.knockCount(), 2);
    EXPECT_EQ(view.knockName(0), QStringLiteral("<b>x</b>&y"));
    // The button at index 1 admits b, the second entry, not the first.
    view.admitButton(1)->click();
    ASSERT_EQ(admits.count(), 1);
    EXPECT_EQ(admits.at(0).at(0).toUuid(), b);
    // A roster holding only the host shows the no-guests label; adding one guest hides it.
    view.setRoster({hostEntry()});
    EXPECT_TRUE(view.noGuestsLabel()->isVisibleTo(&view));
    view.setRoster({hostEntry(), guest("a")});
    EXPECT_FALSE(view.noGuestsLabel()->isVisibleTo(&view));
    // The view puts its live prefix and a middle dot in front of the given status.
    view.setStatus(QStringLiteral("2 участника"));
    EXPECT_EQ(view.statusLabel()->text(), QStringLiteral("Эфир идёт · 2 участника"));

    // A direct host whose listener does not hold its port is not live and offers no way in; a
    // relay host is reached through the relay all the same, with no local-network link. One
    // whose listener holds the port again is live with both links.
    for (const bool relay : {false, true}) {
        // Each pass sets invites and status before setListening(false), so the not-listening state
        // has to override them and must not be overwritten by them.
        view.setRelayMode(relay);
        view.setInvites(QStringLiteral("qev://203.0.113.5/ABCDEF"), QStringLiteral("qev://127.0.0.1/ABCDEF"), 8443);
        view.setStatus(QStringLiteral("Гостей в эфире: 1"));
        // Direct mode: the status becomes kNotListening, the dot turns warning, and the reach line
        // and the main invite disappear. Relay mode stays live with the record dot and the main
        // invite. The local invite hides in both modes.
        view.setListening(false);
        const QString live = QStringLiteral("Эфир идёт · Гостей в эфире: 1");
        EXPECT_EQ(view.statusLabel()->text(), relay ? live : CallTexts::kNotListening) << relay;
        EXPECT_EQ(view.statusDot()->color(), relay ? Theme::record() : Theme::warning()) << relay;
        EXPECT_EQ(view.reachLine()->isVisibleTo(&view), relay) << relay;
        EXPECT_EQ(view.mainInvite()->isVisibleTo(&view), relay) << relay;
        EXPECT_FALSE(view.localInvite()->isVisibleTo(&view)) << relay;
        // Listening again restores the live status, the record dot and all three rows in both
        // modes.
        view.setListening(true);
        EXPECT_EQ(view.statusLabel()->text(), live) << relay;
        EXPECT_EQ(view.statusDot()->color(), Theme::record()) << relay;
        EXPECT_TRUE(view.reachLine()->isVisibleTo(&view)) << relay;
        EXPECT_TRUE(view.mainInvite()->isVisibleTo(&view)) << relay;
        EXPECT_TRUE(view.localInvite()->isVisibleTo(&view)) << relay;
    }

    // In the panel's width the whole status shows beside the end button, wrapped if need be.
    view.setStatus(QStringLiteral("Ожидаем гостей на порту 65535"));
    view.setFixedWidth(BroadcastPanel::kWidth - 32);
    view.show();
    view.adjustSize();
    pumpEvents(std::chrono::milliseconds(50));
    QLabel* status = view.statusLabel();
    // Word-wrapping the text at the label's width inside a 10,000 px high box gives the height the
    // text needs. The label must be at least that tall, and it must end at or before the end
    // button's left edge.
    const QRect needed =
        status->fontMetrics().boundingRect(QRect(0, 0, status->width(), 10'000), Qt::TextWordWrap, status->text());
    EXPECT_LE(needed.height(), status->height()) << status->width();
    EXPECT_LE(status->geometry().right(), view.endButton()->geometry().left());
}

// setRoster must update the existing ParticipantRow widgets in place rather than rebuild them.
TEST(HostViewView, ParticipantRowsChangeInPlace) {
    HostView view;
    view.setFixedWidth(BroadcastPanel::kWidth - 32);
    view.show();
    ParticipantInfo host = hostEntry();
    ParticipantInfo anna = guest("Анна");
    ParticipantInfo boris = guest("Борис");
    view.setRoster({host, anna, boris});
    ASSERT_EQ(view.participantCount(), 3);
    // The first row pointers are kept so that every later roster can be compared against them.
    const std::vector<ParticipantRow*> rows{view.participant(0), view.participant(1), view.participant(2)};
    QSignalSpy asked(&view, &HostView::moderationRequested);

    // Switches, names and upload progress, many times over: the same rows show each entry.
    for (int n = 0; n < 200; ++n) {
        anna.micMuted = n % 2 == 0;
        anna.cameraOff = n % 3 == 0;
        anna.uploadProgress = n % 4 == 0 ? std::optional<double>(n / 200.0) : std::nullopt;
        boris.name = "Борис " + std::to_string(n);
        view.setRoster({host, anna, boris});
        ASSERT_EQ(view.participantCount(), 3);
        // The same three widgets at the same indices after every update prove the rows are reused.
        for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(view.participant(int(i)), rows[i]) << n;
        ParticipantRow* row = view.participant(1);
        EXPECT_EQ(row->micMark() != nullptr, anna.micMuted) << n;
        EXPECT_EQ(row->cameraMark() != nullptr, anna.cameraOff) << n;
        EXPECT_EQ(row->uploadLabel() != nullptr, anna.uploadProgress.has_value()) << n;
        if (anna.uploadProgress) {
            // A row in the host view uses the host upload wording for its progress.
            EXPECT_EQ(row->uploadLabel()->text(), CallTexts::hostUploadText(*anna.uploadProgress)) << n;
        }
        EXPECT_EQ(view.participant(2)->nameLabel()->text(), QString::fromStdString(boris.name)) << n;
    }
    // The menu follows the entry the row shows now.
    {
        // The menu is built from the entry the row holds now: a muted mic offers ask-unmute.
        anna.micMuted = true;
        view.setRoster({host, anna, boris});
        std::unique_ptr<QMenu> menu(view.participant(1)->makeMenu());
        ASSERT_TRUE(entry(*menu, CallTexts::kAskUnmute));
        entry(*menu, CallTexts::kRemove)->trigger();
        ASSERT_EQ(asked.count(), 1);
        // The second argument is Anna's id, which confirms the reused row reports its current
        // entry.
        EXPECT_EQ(asked.at(0).at(1).toUuid(), anna.id);
    }
    // The host's own switches are never shown.
    EXPECT_EQ(view.participant(0)->micMark(), nullptr);
    EXPECT_EQ(view.participant(0)->cameraMark(), nullptr);

    // Somebody leaves: the rows before keep theirs; somebody comes: one row more.
    view.setRoster({host, boris});
    ASSERT_EQ(view.participantCount(), 2);
    // When Anna leaves, row 1 is reused for Boris: it now holds his entry and has no mic mark.
    EXPECT_EQ(view.participant(0), rows[0]);
    EXPECT_EQ(view.participant(1), rows[1]);
    EXPECT_EQ(view.participant(1)->person(), boris);
    EXPECT_EQ(view.participant(1)->micMark(), nullptr);
    // Adding Anna back puts her in row 1 again, and Boris moves to a third row.
    view.setRoster({host, anna, boris});
    ASSERT_EQ(view.participantCount(), 3);
    EXPECT_EQ(view.participant(1), rows[1]);
    EXPECT_EQ(view.participant(2)->person(), boris);
    EXPECT_FALSE(view.noGuestsLabel()->isVisibleTo(&view));
    // Down to the host alone, one row remains and the no-guests label returns.
    view.setRoster({host});
    EXPECT_EQ(view.participantCount(), 1);
    EXPECT_TRUE(view.noGuestsLabel()->isVisibleTo(&view));
}

// WaitingBanner is a column of knock cards over a stage: sizing when empty, card width and
// spacing, the Return and button signals, and cards kept across updates.
TEST(WaitingBannerView, CardsFollowTheWaitingList) {
    NoAnimations still;
    Sheet stage(QColor(40, 60, 90));
    stage.resize(900, 400);
    // The banner is a child of the stage, which owns it and deletes it.
    auto* banner = new WaitingBanner(&stage);
    stage.show();
    QSignalSpy admits(banner, &WaitingBanner::admitRequested);
    QSignalSpy rejects(banner, &WaitingBanner::rejectRequested);

    // Empty: nothing shown, no room taken.
    banner->setWaiting({});
    // An empty list hides the banner and gives a zero size hint, so it takes no room.
    EXPECT_TRUE(banner->isHidden());
    EXPECT_EQ(banner->sizeHint(), QSize(0, 0));

    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    const std::string longName(300, 'W');
    // One name has markup and one is 300 characters long. The test places the banner by hand at
    // its own size hint.
    banner->setWaiting({{a, "<b>x</b>&y", {}}, {b, longName, {}}});
    banner->setGeometry(QRect(QPoint(0, 14), banner->sizeHint()));
    pumpEvents(std::chrono::milliseconds(30));
    ASSERT_EQ(banner->cardCount(), 2);
    EXPECT_FALSE(banner->isHidden());
    EXPECT_EQ(banner->name(0), QStringLiteral("<b>x</b>&y"));
    QWidget* first = banner->card(0);
    QWidget* second = banner->card(1);
    // Every card keeps kCardWidth, even with the 300-character name.
    for (QWidget* card : {first, second}) EXPECT_EQ(card->width(), WaitingBanner::kCardWidth);
    // The cards stack vertically, each one card height plus an 8 px gap below the previous one.
    EXPECT_EQ(second->mapTo(banner, QPoint()).y() - first->mapTo(banner, QPoint()).y(), first->height() + 8);
    EXPECT_EQ(banner->admitButton(0)->text(), CallTexts::kAdmit);
    EXPECT_EQ(banner->rejectButton(0)->text(), CallTexts::kReject);
    saveArtefact(stage, "call-waiting-banner.png");

    // Return admits (the first in line); the buttons ask for their own guest.
    stage.activateWindow();
    // The window must really be active before a key click sent to it can reach the banner.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&stage));
    // Return admits a, the first in line. The clicks then reject b and admit b, so the admits are
    // a then b and the only reject is b.
    QTest::keyClick(&stage, Qt::Key_Return);
    banner->rejectButton(1)->click();
    banner->admitButton(1)->click();
    ASSERT_EQ(admits.count(), 2);
    EXPECT_EQ(admits.at(0).at(0).toUuid(), a);
    EXPECT_EQ(admits.at(1).at(0).toUuid(), b);
    ASSERT_EQ(rejects.count(), 1);
    EXPECT_EQ(rejects.at(0).at(0).toUuid(), b);
    // Asking removes nothing; the list does. A rename keeps the card.
    EXPECT_EQ(banner->cardCount(), 2);
    // A list keeping only b, renamed, keeps b's old card widget and shows the new name, so cards
    // follow the id.
    banner->setWaiting({{b, "Пётр", {}}});
    ASSERT_EQ(banner->cardCount(), 1);
    EXPECT_EQ(banner->card(0), second);
    EXPECT_EQ(banner->name(0), QStringLiteral("Пётр"));
    // Emptying the list hides the banner again.
    banner->setWaiting({});
    EXPECT_TRUE(banner->isHidden());
}

// Return admits only where it means nothing else: a text field keeps it, and so do menus and
// dialogs. The banner's buttons answer through an open popover.
TEST(WaitingBannerView, ReturnIsScopedAndButtonsWorkThroughAPopover) {
    // Same stage set-up as above, plus a line edit and a plain button, to check where Return goes
    // and whether banner clicks work while a popover is open.
    NoAnimations still;
    Sheet stage(QColor(40, 60, 90));
    stage.resize(900, 400);
    auto* banner = new WaitingBanner(&stage);
    auto* field = new QLineEdit(&stage);
    field->setGeometry(20, 300, 200, 24);
    auto* plain = new QPushButton(QStringLiteral("anchor"), &stage);
    plain->setGeometry(400, 340, 80, 30);
    stage.show();
    QSignalSpy admits(banner, &WaitingBanner::admitRequested);
    QSignalSpy returns(field, &QLineEdit::returnPressed);
    const QUuid a = QUuid::createUuid();
    // A single waiting guest, so any admit must carry id a.
    banner->setWaiting({{a, "Пётр", {}}});
    banner->setGeometry(QRect(QPoint(0, 14), banner->sizeHint()));
    stage.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&stage));

    // Typing in a field: Return is the field's.
    field->setFocus();
    // setFocus may not take effect immediately, so the test waits until the field really has focus
    // before pressing Return.
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
    // The field gets returnPressed and the banner admits nothing.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(returns.count(), 1);
    EXPECT_EQ(admits.count(), 0);
    // Elsewhere in the window, Return admits.
    plain->setFocus();
    // With focus on a plain button, Return sent to the stage admits the guest.
    ASSERT_TRUE(waitUntil([&] { return plain->hasFocus(); }));
    QTest::keyClick(&stage, Qt::Key_Return);
    EXPECT_EQ(admits.count(), 1);

    // With a popover open, "Впустить" closes it and admits with the same click.
    Popover popover(&stage);
    // The popover holds a line edit as its content and opens above the plain button. It must
    // become the application's active popup before the next checks.
    auto* content = new QLineEdit;
    popover.setContent(content);
    popover.openAbove(plain);
    ASSERT_TRUE(waitUntil([&] { return popover.isVisible(); }));
    ASSERT_EQ(QApplication::activePopupWidget(), &popover);
    // Return while the popover has the keyboard is the popover's.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &popover, Qt::Key_Return);
    EXPECT_EQ(admits.count(), 1);
    // While a popup is open the toolkit hands every press to it, wherever it lands.
    QAbstractButton* admit = banner->admitButton(0);
    // The press is built at the admit button's global centre, but mapped into popover coordinates
    // and sent to the popover. The banner must both admit and close the popover, and the admit may
    // arrive only after the event loop runs.
    const QPoint global = admit->mapToGlobal(admit->rect().center());
    QMouseEvent press(QEvent::MouseButtonPress, popover.mapFromGlobal(global), global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&popover, &press);
    EXPECT_TRUE(waitUntil([&] { return admits.count() == 2; }));
    EXPECT_FALSE(popover.isVisible());
}

// CallControls derives its share button's icon, tooltip, enabled state and menu, and its mic and
// camera faces, from a single State.
TEST(CallControlsView, FacesTooltipsAndMenusByCallState) {
    using State = CallControls::State;
    // The second target's name has an ampersand and markup. In the menu it must show with a
    // doubled ampersand and the markup kept literally.
    const std::vector<CallControls::Target> targets{{QStringLiteral("d1"), QStringLiteral("Экран 1")},
                                                    {QStringLiteral("w7"), QStringLiteral("Tom & Jerry — <b>")}};
    // checked is the text of the one entry expected to carry an icon; empty means no entry has
    // one.
    struct Case {
        const char* what;
        State state;
        QString shareIcon;
        QString shareTip;
        bool shareEnabled;
        QStringList entries;  // none: no menu at all
        QString checked;
    };
    const QString sep = QStringLiteral("---");
    const QString tom = QStringLiteral("Tom && Jerry — <b>");
    // As the case labels show, the first State flag marks the host, the fourth allows a guest to
    // share and the fifth means sharing is on; the targets and the selected id follow. A guest
    // without permission is refused even while sharing. Sharing adds stop and a separator above
    // the targets. A selected id that is not listed puts an icon on no entry.
    const Case cases[] = {
        {"guest, sharing refused",
         State{false, false, false, false, false, targets, {}},
         QStringLiteral("rectangle.on.rectangle.slash"),
         CallTexts::kShareRefused,
         false,
         {},
         {}},
        {"guest, refused even while sharing",
         State{false, false, false, false, true, targets, QStringLiteral("d1")},
         QStringLiteral("rectangle.on.rectangle.slash"),
         CallTexts::kShareRefused,
         false,
         {},
         {}},
        {"host never refused",
         State{true, false, false, false, false, targets, {}},
         QStringLiteral("rectangle.on.rectangle"),
         CallTexts::kShareOffer,
         true,
         {QStringLiteral("Экран 1"), tom},
         {}},
        {"guest allowed",
         State{false, false, false, true, false, targets, {}},
         QStringLiteral("rectangle.on.rectangle"),
         CallTexts::kShareOffer,
         true,
         {QStringLiteral("Экран 1"), tom},
         {}},
        {"host sharing a window",
         State{true, false, false, false, true, targets, QStringLiteral("w7")},
         QStringLiteral("rectangle.on.rectangle.slash.fill"),
         CallTexts::kShareRunning,
         true,
         {CallTexts::kStopShare, sep, QStringLiteral("Экран 1"), tom},
         tom},
        {"sharing, selection not listed",
         State{true, false, false, false, true, targets, QStringLiteral("gone")},
         QStringLiteral("rectangle.on.rectangle.slash.fill"),
         CallTexts::kShareRunning,
         true,
         {CallTexts::kStopShare, sep, QStringLiteral("Экран 1"), tom},
         {}},
        {"sharing, no targets",
         State{true, false, false, false, true, {}, {}},
         QStringLiteral("rectangle.on.rectangle.slash.fill"),
         CallTexts::kShareRunning,
         true,
         {CallTexts::kStopShare, sep},
         {}},
    };
    // Each case gets a fresh bar, so no state from an earlier case can leak into the checks.
    for (const Case& c : cases) {
        CallControls bar;
        bar.setState(c.state);
        EXPECT_EQ(bar.shareButton()->iconName(), c.shareIcon) << c.what;
        EXPECT_EQ(bar.shareButton()->toolTip(), c.shareTip) << c.what;
        EXPECT_EQ(bar.shareButton()->isEnabled(), c.shareEnabled) << c.what;
        // makeShareMenu returns null whenever the button is disabled.
        std::unique_ptr<QMenu> menu(bar.makeShareMenu());
        if (!c.shareEnabled) {
            EXPECT_FALSE(menu) << c.what;
            continue;
        }
        ASSERT_TRUE(menu) << c.what;
        EXPECT_EQ(entryTexts(*menu), c.entries) << c.what;
        // Only the entry that matches the selected target has an icon. Stop, the separator and the
        // other targets have none.
        for (QAction* action : menu->actions())
            EXPECT_EQ(!action->icon().isNull(), !c.checked.isEmpty() && action->text() == c.checked) << c.what;
    }

    // Each tooltip names the action a click would take, so an unmuted mic carries the mic-off tip.
    struct Switch {
        bool micMuted, cameraOff;
        QString micIcon, micTip, cameraIcon, cameraTip;
    };
    const Switch switches[] = {
        {false, false, QStringLiteral("mic.fill"), CallTexts::kMicOff, QStringLiteral("video.fill"),
         CallTexts::kCameraOff},
        {true, false, QStringLiteral("mic.slash.fill"), CallTexts::kMicOn, QStringLiteral("video.fill"),
         CallTexts::kCameraOff},
        {false, true, QStringLiteral("mic.fill"), CallTexts::kMicOff, QStringLiteral("video.slash.fill"),
         CallTexts::kCameraOn},
    };
    for (const Switch& s : switches) {
        CallControls bar;
        // The host face with only the switches varied. An off switch is filled with the record
        // colour; otherwise the fill is Theme::white(0.14).
        bar.setState(State{true, s.micMuted, s.cameraOff, false, false, {}, {}});
        EXPECT_EQ(bar.micButton()->iconName(), s.micIcon);
        EXPECT_EQ(bar.micButton()->toolTip(), s.micTip);
        EXPECT_EQ(bar.micButton()->fill(), s.micMuted ? Theme::record() : Theme::white(0.14));
        EXPECT_EQ(bar.cameraButton()->iconName(), s.cameraIcon);
        EXPECT_EQ(bar.cameraButton()->toolTip(), s.cameraTip);
        EXPECT_EQ(bar.cameraButton()->fill(), s.cameraOff ? Theme::record() : Theme::white(0.14));
    }

    // A picture of the bar in its three looks, over a picture-like backdrop.
    Sheet sheet(QColor(40, 60, 90));
    auto* column = new QVBoxLayout(&sheet);
    // Three looks for the picture: host with everything on; host muted, camera off and sharing;
    // and a guest with the camera off. Each bar is fixed at its size hint and centred in the
    // column.
    for (const State& state :
         {State{true, false, false, false, false, {}, {}}, State{true, true, true, false, true, {}, {}},
          State{false, false, true, false, false, {}, {}}}) {
        auto* bar = new CallControls(&sheet);
        bar->setState(state);
        bar->setFixedSize(bar->sizeHint());
        column->addWidget(bar, 0, Qt::AlignHCenter);
    }
    sheet.resize(220, 200);
    sheet.show();
    pumpEvents(std::chrono::milliseconds(30));
    saveArtefact(sheet, "call-controls.png");
}

// setEnding relabels the end button to the end-now wording. A click still emits endRequested, and
// turning ending off restores the kEnd text.
TEST(HostViewView, WhileTheCallWaitsForFilesTheEndButtonEndsWithoutThem) {
    HostView view;
    QSignalSpy ends(&view, &HostView::endRequested);
    EXPECT_EQ(view.endButton()->text(), CallTexts::kEnd);
    view.setEnding(true);
    EXPECT_EQ(view.endButton()->text(), QStringLiteral("Завершить сейчас"));
    view.endButton()->click();
    EXPECT_EQ(ends.count(), 1);
    view.setEnding(false);
    EXPECT_EQ(view.endButton()->text(), QStringLiteral("Завершить"));
}

// A relay with a long name (47 characters here): the guests' link still shows whole in the
// panel's width, on as many lines as it takes, and its copy button copies it whole; the server
// field, once the user is done with it, reads from the address's start.
TEST(HostViewView, ALongRelayAddressNeverCutsTheLinkOrTheField) {
    // The length is asserted so that the 47 characters stated for this address stay true.
    const QString relay = QStringLiteral("relay-eu-central-2.broadcast-studio-network.org");
    ASSERT_EQ(relay.size(), 47);
    // The guests' link is the scheme, the relay host and a room path, giving 68 characters in all.
    const QString link = QStringLiteral("qev://") + relay + QStringLiteral("/r/ABCDEFGHJKLM");
    BroadcastPanel panel;
    panel.setFixedWidth(BroadcastPanel::kWidth);
    // The host role with a session shows the host view inside the panel, at the panel's fixed
    // width.
    panel.setRole(BroadcastPanel::Role::host, true);
    HostView& view = *panel.hostView();
    view.setRelayMode(true);
    view.setRelayStatus(QStringLiteral("На связи с сервером"), true);
    view.setInvites(link, QStringLiteral("qev://192.168.1.20/ABCDEFGHJKLM"), 8443);
    panel.show();
    panel.adjustSize();
    pumpEvents(std::chrono::milliseconds(50));
    saveArtefact(panel, "call-host-long-relay.png");

    InviteBlock* block = view.mainInvite();
    // The link text is whole, not elided, and copy emits the whole link.
    EXPECT_EQ(block->linkText(), link);
    QSignalSpy copies(&view, &HostView::copyRequested);
    block->copyButton()->click();
    ASSERT_EQ(copies.count(), 1);
    EXPECT_EQ(copies.at(0).at(0).toString(), link);
    // Laid out in its font and width, broken anywhere: every line of it has room.
    QWidget* shown = block->linkView();
    // The link is laid out in the view's own font and content width with WrapAnywhere, which
    // counts the fewest lines it can fit on. At least two lines shows that wrapping really
    // happens. The view's height must hold that many line spacings, and the view must lie inside
    // the block.
    QTextLayout layout(link, shown->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    // Each createLine takes as much of the remaining text as fits the width it is given, and stops
    // once the text is used up.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(shown->contentsRect().width());
        ++lines;
    }
    layout.endLayout();
    EXPECT_GE(lines, 2);
    EXPECT_GE(shown->contentsRect().height(), lines * QFontMetrics(shown->font()).lineSpacing());
    EXPECT_TRUE(block->rect().contains(shown->geometry())) << shown->geometry().height();

    // The server field: typed to its end, then left.
    panel.setRole(BroadcastPanel::Role::none, false);
    panel.setUseRelay(true);
    panel.setRelayAddress(QString(), QStringLiteral("relay.example"));
    pumpEvents(std::chrono::milliseconds(20));
    QLineEdit* server = panel.serverField();
    server->setFocus();
    // After typing, the cursor sits at the end, at 47.
    QTest::keyClicks(server, relay);
    EXPECT_EQ(server->text(), relay);
    EXPECT_EQ(server->cursorPosition(), relay.size());
    // A focus-out sent straight to the field makes it move its cursor to 0, so the start of the
    // address is what shows.
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(server, &out);
    EXPECT_EQ(server->cursorPosition(), 0);
    saveArtefact(panel, "call-idle-long-relay.png");
}
