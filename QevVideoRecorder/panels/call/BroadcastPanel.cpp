/*
 * Builds the call panel: an idle form for hosting or joining, a guest view and a host view,
 * stacked in one slot with at most one visible, plus a warning card below. User input leaves only
 * as signals, while outside code pushes state back in through the setters. Several setters keep
 * copies of their inputs (relay_, portValue_, hostEnded_, remoteRecording_, roster_, uploads_)
 * that other setters combine, so showMode and showUploads redraw from those copies rather than
 * from arguments. Roster and upload rows are rebuilt wholesale, and rosterTexts and uploadTexts
 * read the shown text back out of those widgets.
 */
#include "BroadcastPanel.h"

#include "CallTexts.h"

#include "ui/kit/LabeledSwitch.h"
#include "ui/kit/SegmentedText.h"

#include "ui/kit/AccentIconButton.h"
#include "ui/kit/ElidedLabel.h"
#include "ui/kit/IconView.h"
#include "ui/kit/Icons.h"
#include "ui/kit/ProminentButton.h"
#include "ui/kit/Theme.h"

#include <QBoxLayout>
#include <QFontDatabase>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QStyle>
#include <QTimer>

#include <cmath>
#include <utility>

namespace qev {

namespace {

QFont fixedPitchFont(int size) {
    // This is the system's fixed-pitch font at an exact pixel size.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(size);
    return font;
}

// A small spinning indicator, turning while shown.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent) {
        setFixedSize(16, 16);
        timer_.setInterval(80);
        connect(&timer_, &QTimer::timeout, this, [this] {
            // 30 degrees every 80 ms makes a full turn in 12 ticks, about a second.
            angle_ = (angle_ + 30) % 360;
            update();
        });
    }

protected:
    void showEvent(QShowEvent*) override {
        // With animations off the timer never starts and the arc stays still.
        if (Animations::enabled()) timer_.start();
    }
    void hideEvent(QHideEvent*) override { timer_.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::textSecondary(), 2, Qt::SolidLine, Qt::RoundCap));
        // Qt arc angles are in sixteenths of a degree; a growing negative start turns the
        // 270-degree arc clockwise.
        painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), -angle_ * 16, 270 * 16);
    }

private:
    QTimer timer_;
    int angle_ = 0;
};

// A field in 12 monospaced type, set smaller (down to 9) while its text, or with none its
// placeholder, would not show whole: a relay's long host name beside the start button.
class FittedField : public QLineEdit {
public:
    explicit FittedField(QWidget* parent = nullptr) : QLineEdit(parent) {
        setFont(fixedPitchFont(kLargest));
        connect(this, &QLineEdit::textChanged, this, [this] { fit(); });
    }
    void fit() {
        // An empty field is fitted to its placeholder so the default address also shows whole.
        const QString shown = text().isEmpty() ? placeholderText() : text();
        // The frame, and Qt's own margin of 2 on each side of the text.
        const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
        const QMargins margins = textMargins();
        // For example, a width of 200, a frame of 1 and no text margins leave 200 − 2 − 4 = 194
        // px.
        const int room = width() - 2 * frame - 4 - margins.left() - margins.right();
        const QFont font = CallWidgets::fittedFont(fixedPitchFont(kLargest), shown, room, kSmallest);
        // The font is set only when the fitted font differs, so repeated resizes and edits that
        // fit the same way leave it alone.
        if (font != this->font()) setFont(font);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLineEdit::resizeEvent(event);
        fit();
    }
    // An address too long for the field even in the smallest type reads from its start once
    // the user is done with it, as one shown from the settings does, not from where typing
    // ended.
    void focusOutEvent(QFocusEvent* event) override {
        QLineEdit::focusOutEvent(event);
        // A popup focus change, such as opening the context menu, keeps the cursor where it is.
        if (event->reason() != Qt::PopupFocusReason) setCursorPosition(0);
    }

private:
    static constexpr int kLargest = 12;
    static constexpr int kSmallest = 9;
};

// A labelled field: the caption above a text field.
QWidget* labelledField(const QString& caption, QLineEdit** field, QWidget* parent) {
    // The new field is handed back through the out-pointer, so the caller's member is set before
    // the box is returned.
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(CallWidgets::text(caption, 11, Theme::textSecondary(), QFont::Normal, box));
    *field = CallWidgets::field(QString(), box);
    column->addWidget(*field);
    return box;
}

}  // namespace

BroadcastPanel::BroadcastPanel(QWidget* parent) : QWidget(parent) {
    // The view builders run before setRole, which shows and hides idle_, joined_ and hostView_ and
    // needs all three to exist.
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);
    // All three views sit in this one layout; only their visibility decides which one shows.
    roleSlot_ = new QVBoxLayout;
    roleSlot_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(roleSlot_);
    idle_ = makeIdle();
    joined_ = makeJoined();
    hostView_ = new HostView(this);
    roleSlot_->addWidget(idle_);
    roleSlot_->addWidget(joined_);
    roleSlot_->addWidget(hostView_);

    QVBoxLayout* warningColumn = nullptr;
    warning_ = CallWidgets::card(10, 0, &warningColumn, this);
    auto* warningRow = new QHBoxLayout;
    warningRow->setSpacing(8);
    warningRow->addWidget(
        new IconView(QStringLiteral("exclamationmark.triangle.fill"), 11, Theme::warning(), 1.0, warning_), 0,
        Qt::AlignTop);
    warningText_ = CallWidgets::note(QString(), 11, Theme::textPrimary(), warning_);
    warningRow->addWidget(warningText_, 1);
    warningColumn->addLayout(warningRow);
    column->addWidget(warning_);
    warning_->hide();
    // The panel starts with no role, which shows the idle form.
    setRole(Role::none, false);
}

QWidget* BroadcastPanel::makeIdle() {
    auto* view = new QWidget(this);
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(CallWidgets::caps(CallTexts::kTitle, 11, 1.1, Theme::textSecondary(), view));
    column->addWidget(labelledField(CallTexts::kNameField, &name_, view));
    // Every keystroke in the idle name field goes out at once; the guest name field below waits
    // for typing to settle instead.
    connect(name_, &QLineEdit::textEdited, this, &BroadcastPanel::displayNameEdited);

    QVBoxLayout* hosting = nullptr;
    column->addWidget(CallWidgets::card(12, 8, &hosting, view));
    hosting->addWidget(CallWidgets::text(CallTexts::kHostCard, 13, Theme::textPrimary(), QFont::DemiBold));
    mode_ = new SegmentedText({CallTexts::kViaRelay, CallTexts::kDirect}, 0);
    hosting->addWidget(mode_);
    // Segment 0 is the relay, matching the order of the labels passed in.
    connect(mode_, &SegmentedText::selectionChanged, this, [this](int index) { emit useRelayEdited(index == 0); });
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    hostingRow_ = row;
    serverCaption_ = CallWidgets::text(CallTexts::kServer, 12, Theme::textSecondary());
    row->addWidget(serverCaption_);
    server_ = new FittedField;
    row->addWidget(server_, 1);
    connect(server_, &QLineEdit::textEdited, this, &BroadcastPanel::relayAddressEdited);
    portCaption_ = CallWidgets::text(CallTexts::kPort, 12, Theme::textSecondary());
    row->addWidget(portCaption_);
    port_ = CallWidgets::field(CallTexts::kPortPlaceholder);
    port_->setFixedWidth(80);
    port_->setValidator(new QIntValidator(0, 65535, port_));
    row->addWidget(port_);
    connect(port_, &QLineEdit::textEdited, this, [this](const QString& text) {
        bool ok = false;
        const qint64 value = text.toLongLong(&ok);
        // Text that does not parse, such as an empty field, emits nothing, so clearing the field
        // does not send a port.
        if (ok) emit portEdited(value);
    });
    row->addStretch(1);
    // "Начать эфир" with the broadcast icon, 32 px high.
    start_ = new AccentIconButton(CallTexts::kStart, QStringLiteral("dot.radiowaves.left.and.right"),
                                  Icons::kMediumWeight, 32, view);
    start_->setCursor(Qt::PointingHandCursor);
    row->addWidget(start_);
    connect(start_, &QAbstractButton::clicked, this, &BroadcastPanel::startRequested);
    hosting->addLayout(row);
    waitingRoom_ = new LabeledSwitch(CallTexts::kWaitingRoomIdle, true);
    waitingRoom_->setTitleLook(uiFont(12), Theme::textPrimary());
    waitingRoom_->setSwitchSize(QSize(28, 16));
    hosting->addWidget(waitingRoom_);
    connect(waitingRoom_, &LabeledSwitch::toggled, this, &BroadcastPanel::waitingRoomEdited);
    hostingNote_ = CallWidgets::note(QString(), 11, Theme::textSecondary());
    hosting->addWidget(hostingNote_);

    QVBoxLayout* joining = nullptr;
    column->addWidget(CallWidgets::card(12, 8, &joining, view));
    joining->addWidget(CallWidgets::text(CallTexts::kJoinCard, 13, Theme::textPrimary(), QFont::DemiBold));
    auto* joinRow = new QHBoxLayout;
    joinRow->setSpacing(8);
    joinLink_ = CallWidgets::field(CallTexts::kJoinPlaceholder);
    joinRow->addWidget(joinLink_, 1);
    join_ = new ProminentButton(CallTexts::kJoin);
    // Join stays disabled until the link field holds text, as the textChanged handler below keeps
    // it.
    join_->setEnabled(false);
    joinRow->addWidget(join_);
    joining->addLayout(joinRow);
    connect(joinLink_, &QLineEdit::textChanged, this,
            [this](const QString& text) { join_->setEnabled(!text.isEmpty()); });
    connect(joinLink_, &QLineEdit::returnPressed, this, [this] { emit joinRequested(joinLink_->text()); });
    connect(join_, &QAbstractButton::clicked, this, [this] { emit joinRequested(joinLink_->text()); });
    // Runs once now so the hosting row shows the default mode before any setUseRelay call.
    showMode();
    return view;
}

QWidget* BroadcastPanel::makeJoined() {
    auto* view = new QWidget(this);
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    statusDot_ = new Dot(Theme::warning(), view);
    statusRow->addWidget(statusDot_, 0, Qt::AlignVCenter);
    status_ = CallWidgets::text(QString(), 12, Theme::textPrimary(), QFont::Medium, view);
    // Wrapped rather than cut off by the leave button, as the host's status is: a retry's
    // countdown is worth reading whole.
    status_->setWordWrap(true);
    // The ignored horizontal policy lets the label go narrower than its text, so it wraps instead
    // of widening the fixed-width panel.
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    statusRow->addWidget(status_, 1);
    leave_ = new BorderedButton(CallTexts::kLeave, false, view);
    statusRow->addWidget(leave_);
    connect(leave_, &QAbstractButton::clicked, this, &BroadcastPanel::leaveRequested);
    column->addLayout(statusRow);

    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    nameRow->addWidget(CallWidgets::text(CallTexts::kMyName, 11, Theme::textSecondary(), QFont::Normal, view));
    guestName_ = CallWidgets::field(QString(), view);
    nameRow->addWidget(guestName_, 1);
    // Each edit restarts this single-shot timer, so the name goes out kNameSettleMs after typing
    // stops, or earlier on editingFinished.
    guestNameSettle_ = new QTimer(this);
    guestNameSettle_->setSingleShot(true);
    guestNameSettle_->setInterval(kNameSettleMs);
    connect(guestName_, &QLineEdit::textEdited, this, [this] {
        guestNameEdited_ = true;
        guestNameSettle_->start();
    });
    connect(guestNameSettle_, &QTimer::timeout, this, &BroadcastPanel::sendGuestName);
    connect(guestName_, &QLineEdit::editingFinished, this, &BroadcastPanel::sendGuestName);
    column->addLayout(nameRow);

    QVBoxLayout* waiting = nullptr;
    waitingCard_ = CallWidgets::card(10, 0, &waiting, view);
    auto* waitingRow = new QHBoxLayout;
    waitingRow->setSpacing(8);
    waitingRow->addWidget(new Spinner(waitingCard_), 0, Qt::AlignVCenter);
    waitingRow->addWidget(CallWidgets::note(CallTexts::kGuestWaiting, 11, Theme::textPrimary(), waitingCard_), 1);
    waiting->addLayout(waitingRow);
    column->addWidget(waitingCard_);
    waitingCard_->hide();

    rosterCard_ = CallWidgets::card(10, 4, &rosterColumn_, view);
    column->addWidget(rosterCard_);

    recording_ = new QWidget(view);
    auto* recordingRow = new QHBoxLayout(recording_);
    recordingRow->setContentsMargins(0, 0, 0, 0);
    recordingRow->setSpacing(6);
    recordingRow->addWidget(new IconView(QStringLiteral("record.circle"), 11, Theme::record(), 1.0, recording_), 0,
                            Qt::AlignVCenter);
    recordingRow->addWidget(CallWidgets::note(CallTexts::kHostRecording, 11, Theme::record(), recording_), 1);
    column->addWidget(recording_);
    recording_->hide();

    uploadsCard_ = CallWidgets::card(10, 4, &uploadsColumn_, view);
    column->addWidget(uploadsCard_);
    uploadsCard_->hide();

    column->addWidget(CallWidgets::note(CallTexts::kGuestNote, 11, Theme::textSecondary(), view));
    return view;
}

void BroadcastPanel::sendGuestName() {
    guestNameSettle_->stop();
    // exchange clears the flag and returns its old value, so a name is sent once per burst of
    // edits, even when the timer and editingFinished both fire. Text set through setDisplayName
    // never raises the flag.
    if (!std::exchange(guestNameEdited_, false)) return;
    emit displayNameEdited(guestName_->text());
}

void BroadcastPanel::setRole(Role role, bool hostReady) {
    role_ = role;
    hostReady_ = hostReady;
    idle_->setVisible(role == Role::none);
    joined_->setVisible(role == Role::guest);
    // A host whose hostReady is false sees none of the three views.
    hostView_->setVisible(role == Role::host && hostReady);
}

void BroadcastPanel::setDisplayName(const QString& name) {
    CallWidgets::showText(name_, name);
    // The idle and guest name fields always show the same name.
    CallWidgets::showText(guestName_, name);
    hostView_->setDisplayName(name);
}

void BroadcastPanel::setUseRelay(bool relay) {
    relay_ = relay;
    mode_->setSelection(relay ? 0 : 1);
    showMode();
}

void BroadcastPanel::setRelayAddress(const QString& address, const QString& defaultAddress) {
    server_->setPlaceholderText(defaultAddress);
    CallWidgets::showText(server_, address);
    // Changing the placeholder does not emit textChanged, so the field is refitted here by hand;
    // server_ was created as a FittedField.
    static_cast<FittedField*>(server_)->fit();
}

void BroadcastPanel::setPort(qint64 port) {
    portValue_ = port;
    // A field being typed in keeps what it holds while it reads as the same number.
    bool ok = false;
    // For example, a field holding 080 while the port is 80 is left as typed; an empty or
    // different field is rewritten.
    if (port_->text().toLongLong(&ok) != port || !ok) port_->setText(QString::number(port));
    showMode();
}

void BroadcastPanel::showMode() {
    serverCaption_->setVisible(relay_);
    server_->setVisible(relay_);
    portCaption_->setVisible(!relay_);
    port_->setVisible(!relay_);
    // The flexible space after the port field; in relay mode the server field takes it all.
    hostingRow_->setStretch(hostingRow_->indexOf(port_) + 1, relay_ ? 0 : 1);
    // The direct note depends on portValue_, which is why setPort calls showMode.
    hostingNote_->setText(relay_ ? CallTexts::kRelayNote : CallTexts::directNote(portValue_));
}

void BroadcastPanel::setWaitingRoom(bool on) { waitingRoom_->setOn(on); }

void BroadcastPanel::setError(const std::optional<QString>& error) {
    warningText_->setText(error.value_or(QString()));
    // A present but empty error still shows the card; only nullopt hides it.
    warning_->setVisible(error.has_value());
}

void BroadcastPanel::setGuestState(bool hasSession, bool connected, bool waitingForHost) {
    // Once the host has ended the call, the dot stays at the warning colour whatever the session
    // reports.
    statusDot_->setColor(hasSession && connected && !hostEnded_ ? Theme::accent() : Theme::warning());
    waitingCard_->setVisible(hasSession && waitingForHost && !hostEnded_);
}

void BroadcastPanel::setHostEnded(bool ended) {
    // Upload rows are rebuilt only when the ended state changes, because their text depends on
    // hostEnded_.
    const bool changed = ended != hostEnded_;
    hostEnded_ = ended;
    if (changed) showUploads();
    leave_->setText(ended ? CallTexts::kClose : CallTexts::kLeave);
    rosterCard_->setVisible(!ended);
    // The recording line needs both the remote flag and a live call; setRemoteRecording applies
    // the same rule.
    recording_->setVisible(!ended && remoteRecording_);
    if (ended) {
        statusDot_->setColor(Theme::warning());
        waitingCard_->hide();
    }
}

void BroadcastPanel::setStatus(const QString& status) { status_->setText(status); }

void BroadcastPanel::setRoster(const std::vector<ParticipantInfo>& roster) {
    // The row-count check forces a rebuild whenever the column does not hold one row per
    // participant, even if the roster is unchanged.
    if (roster == roster_ && rosterColumn_->count() == int(roster.size())) return;
    roster_ = roster;
    CallWidgets::clear(rosterColumn_);
    for (const ParticipantInfo& person : roster) {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        line->addWidget(new IconView(person.isHost ? QStringLiteral("star.fill") : QStringLiteral("person.fill"), 10,
                                     person.isHost ? Theme::warning() : Theme::accent(), 1.0, row),
                        0, Qt::AlignVCenter);
        line->addWidget(CallWidgets::line(QString::fromStdString(person.name), uiFont(12), Theme::textPrimary(), row),
                        1);
        if (person.uploadProgress)
            line->addWidget(CallWidgets::text(CallTexts::receivingText(*person.uploadProgress), 10,
                                              Theme::textSecondary(), QFont::Normal, row));
        rosterColumn_->addWidget(row);
    }
    // The host view receives the roster only when it has changed.
    hostView_->setRoster(roster);
}

void BroadcastPanel::setUploads(const std::map<std::string, double>& uploads) {
    // The early return needs rows already shown, so an empty map always reaches showUploads and
    // keeps the card hidden.
    if (uploads == uploads_ && uploadsColumn_->count() > 0) return;
    uploads_ = uploads;
    showUploads();
}

void BroadcastPanel::showUploads() {
    CallWidgets::clear(uploadsColumn_);
    // A std::map is already in ascending order of its keys.
    for (const auto& [file, fraction] : uploads_) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* name = CallWidgets::line(QString::fromStdString(file), fixedPitchFont(11), Theme::textPrimary());
        row->addWidget(name, 1);
        row->addWidget(CallWidgets::text(CallTexts::guestUploadText(fraction, hostEnded_), 11, Theme::textSecondary()));
        uploadsColumn_->addLayout(row);
        auto* bar = new QProgressBar;
        bar->setRange(0, 1000);
        // Non-finite fractions show as empty; others are clamped and scaled, so 0.4567 becomes 456
        // of 1000.
        bar->setValue(std::isfinite(fraction) ? int(std::clamp(fraction, 0.0, 1.0) * 1000) : 0);
        bar->setTextVisible(false);
        bar->setFixedHeight(4);
        QPalette palette = bar->palette();
        palette.setColor(QPalette::Highlight, Theme::accent());
        bar->setPalette(palette);
        uploadsColumn_->addWidget(bar);
    }
    uploadsCard_->setVisible(!uploads_.empty());
}

void BroadcastPanel::setRemoteRecording(bool on) {
    remoteRecording_ = on;
    recording_->setVisible(on && !hostEnded_);
}

void BroadcastPanel::setCopied(bool copied) {
    copied_ = copied;
    hostView_->setCopied(copied);
}

QStringList BroadcastPanel::rosterTexts() const {
    QStringList texts;
    for (int i = 0; i < rosterColumn_->count(); ++i) {
        // Items that are not widgets yield null and are skipped.
        QWidget* row = rosterColumn_->itemAt(i)->widget();
        if (!row) continue;
        QStringList parts;
        // The elided name comes first, then the text of every QLabel inside the row, in
        // findChildren order.
        if (auto* name = CallWidgets::descendant<ElidedLabel>(row)) parts << name->text();
        for (QLabel* label : row->findChildren<QLabel*>()) parts << label->text();
        texts << parts.join(QLatin1Char(' '));
    }
    return texts;
}

QStringList BroadcastPanel::uploadTexts() const {
    QStringList texts;
    for (int i = 0; i < uploadsColumn_->count(); ++i) {
        // The column alternates row layouts with progress bars; a bar's item has no layout, so the
        // cast yields null and the bar is skipped.
        auto* row = qobject_cast<QHBoxLayout*>(uploadsColumn_->itemAt(i)->layout());
        if (!row || row->count() < 2) continue;
        auto* name = dynamic_cast<ElidedLabel*>(row->itemAt(0)->widget());
        auto* progress = qobject_cast<QLabel*>(row->itemAt(1)->widget());
        // A missing label contributes an empty string, so every row still yields a name, a space
        // and a progress text.
        texts << (name ? name->text() : QString()) + QLatin1Char(' ') + (progress ? progress->text() : QString());
    }
    return texts;
}

}  // namespace qev
