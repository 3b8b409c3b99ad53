/*
 * Builds the host's panel for a running call. It has a header with a state dot, a status and an
 * end button, then a name field and a reach line. Below those come a main invitation block (relay
 * or internet) and a local-network one, a knock list for guests in the waiting room, two switches,
 * and a card of participant rows. Setters store what they are given in members and then call
 * showStatus or showReach, which work out the dot, texts, colours and visibility again from
 * relay_, listening_, live(), reach_ and the relay status. Clicks leave as signals. InviteBlock
 * shows one link in monospaced type, shrinks the type to fit, and copies the stored URL.
 */
#include "HostView.h"

#include "CallTexts.h"
#include "ParticipantRow.h"

#include "ui/kit/LabeledSwitch.h"

#include "ui/kit/BannerButton.h"
#include "ui/kit/ElidedLabel.h"
#include "ui/kit/IconView.h"
#include "ui/kit/Theme.h"

#include <QBoxLayout>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTextEdit>

#include <algorithm>
#include <cmath>

namespace qev {

namespace {

// Sized in pixels so that fittedFont can step it down.
QFont monospaced(int size, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(size);
    font.setWeight(weight);
    return font;
}

// The knock list's frame: a faint warning tint with a warning outline.
class KnockFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Same half-pixel inset as the buttons, with a 10 px corner: warning colour at 8% for the
        // fill and 35% for the outline.
        fillAndStroke(painter, continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10),
                      Theme::withOpacity(Theme::warning(), 0.08), Theme::withOpacity(Theme::warning(), 0.35));
    }
};

// The link's type: 12 medium monospaced, set smaller down to 9 for a link that would not fit
// on its line whole (a relay's long name with the room code).
constexpr int kLinkPixelSize = 12;
constexpr int kSmallestLinkPixelSize = 9;

// The invitation link as text to read and select: one that does not fit on its line even at
// the smallest type goes on over as many lines as it takes, broken anywhere (a link has no
// words), so no part of it, the room code least of all, is ever cut off. A selection copies
// the link without the breaks.
class LinkText : public QTextEdit {
public:
    // Horizontal size policy Ignored keeps a long link from widening the panel. The height is
    // Fixed and set by fitHeight. The transparent base lets the card show through.
    explicit LinkText(QWidget* parent) : QTextEdit(parent) {
        setReadOnly(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setLineWrapMode(QTextEdit::WidgetWidth);
        setWordWrapMode(QTextOption::WrapAnywhere);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        document()->setDocumentMargin(0);
        viewport()->setAutoFillBackground(false);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Base, Qt::transparent);
        palette.setColor(QPalette::Text, Theme::textPrimary());
        setPalette(palette);
    }
    void setLink(const QString& text) {
        setPlainText(text);
        fitHeight();
    }
    void setLinkFont(const QFont& font) {
        setFont(font);
        document()->setDefaultFont(font);
        fitHeight();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QTextEdit::resizeEvent(event);
        fitHeight();
    }

private:
    // Lays the text out at the viewport's width and fixes the widget to the resulting height, at
    // least 1 px, so a link wrapped over two lines gets two lines of height.
    void fitHeight() {
        document()->setTextWidth(viewport()->width());
        const int height = std::max(1, int(std::ceil(document()->size().height())));
        // Setting only on a change matters: setFixedHeight causes another resize, and that resize
        // calls this again; the equal height then stops the loop.
        if (height != this->height() || minimumHeight() != height) setFixedHeight(height);
    }
};

// A switch of the host view: its title small and quiet, the switch at the smallest size.
LabeledSwitch* quietSwitch(const QString& title, QWidget* parent) {
    auto* toggle = new LabeledSwitch(title, false, parent);
    toggle->setTitleLook(uiFont(11), Theme::textSecondary());
    toggle->setSwitchSize(QSize(24, 14));
    return toggle;
}

}  // namespace

// ---------------------------------------------------------------- invitation block

InviteBlock::InviteBlock(const QString& title, bool withNote, QWidget* parent) : CardFrame(parent) {
    // The link starts as the placeholder with copy disabled until setLink gives a real URL. Only
    // blocks made withNote get the note line and its hidden check button.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);
    title_ = CallWidgets::text(title, 11, Theme::textSecondary(), QFont::Normal, this);
    column->addWidget(title_);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* link = new LinkText(this);
    link->setLinkFont(monospaced(kLinkPixelSize, QFont::Medium));
    link->setLink(CallTexts::kNoLink);
    link_ = link;
    row->addWidget(link_, 1, Qt::AlignVCenter);
    copy_ = new IconButton(QStringLiteral("doc.on.doc"), 12, Theme::accent(), this);
    copy_->setEnabled(false);
    row->addWidget(copy_, 0, Qt::AlignVCenter);
    column->addLayout(row);
    // Copies url_, not the shown text, so the placeholder is never copied.
    connect(copy_, &QAbstractButton::clicked, this, [this] {
        if (!url_.isEmpty()) emit copyRequested(url_);
    });
    if (withNote) {
        auto* noteRow = new QHBoxLayout;
        noteRow->setSpacing(6);
        note_ = CallWidgets::note(QString(), 10, Theme::textSecondary(), this);
        noteRow->addWidget(note_, 1);
        check_ = new PlainTextButton(CallTexts::kCheck, uiFont(10), Theme::accent(), this);
        noteRow->addWidget(check_, 0, Qt::AlignVCenter);
        check_->hide();
        column->addLayout(noteRow);
        connect(check_, &QAbstractButton::clicked, this, &InviteBlock::checkRequested);
    }
}

// An empty link shows the placeholder, clears the tooltip and disables copy. The type is refitted
// because the text's width changed.
void InviteBlock::setLink(const QString& link) {
    url_ = link;
    static_cast<LinkText*>(link_)->setLink(link.isEmpty() ? CallTexts::kNoLink : link);
    link_->setToolTip(link);
    copy_->setEnabled(!link.isEmpty());
    fitLink();
}

void InviteBlock::resizeEvent(QResizeEvent* event) {
    CardFrame::resizeEvent(event);
    fitLink();
}

void InviteBlock::fitLink() {
    // The link row's room: the block less its padding, the row's spacing and the copy button.
    const QMargins padding = layout()->contentsMargins();
    // The 8 is the row's spacing. Example: width 300, margins 10 and 10, copy button 20 wide gives
    // a room of 262.
    const int room = width() - padding.left() - padding.right() - 8 - copy_->sizeHint().width();
    // Always starts again from 12 px, so a link that was shrunk grows back when the block widens.
    // It measures the shown text, the placeholder included.
    const QFont font =
        CallWidgets::fittedFont(monospaced(kLinkPixelSize, QFont::Medium), linkText(), room, kSmallestLinkPixelSize);
    // Applied only on a change, because setLinkFont refits the height.
    if (font != link_->font()) static_cast<LinkText*>(link_)->setLinkFont(font);
}

void InviteBlock::setCopied(bool copied) {
    copy_->setIcon(copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"));
}

// Does nothing on a block made without a note, such as the local one.
void InviteBlock::setNote(const QString& note, const QColor& color, bool offerCheck) {
    if (!note_) return;
    note_->setText(note);
    QPalette palette = note_->palette();
    palette.setColor(QPalette::WindowText, color);
    note_->setPalette(palette);
    check_->setVisible(offerCheck);
}

QString InviteBlock::title() const { return title_->text(); }
QString InviteBlock::linkText() const { return link_->toPlainText(); }
QWidget* InviteBlock::linkView() const { return link_; }

// ---------------------------------------------------------------- host view

HostView::HostView(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    dot_ = new Dot(Theme::record(), this);
    header->addWidget(dot_, 0, Qt::AlignVCenter);
    status_ = CallWidgets::text(CallTexts::liveStatus(QString()), 12, Theme::textPrimary(), QFont::Medium, this);
    // Wrapped rather than cut off by the end button: the whole status is worth reading.
    status_->setWordWrap(true);
    // Horizontal size policy Ignored makes a long status wrap instead of widening the header.
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    header->addWidget(status_, 1);
    end_ = new BorderedButton(CallTexts::kEnd, false, this);
    header->addWidget(end_, 0, Qt::AlignVCenter);
    column->addLayout(header);
    connect(end_, &QAbstractButton::clicked, this, &HostView::endRequested);

    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    nameRow->addWidget(CallWidgets::text(CallTexts::kMyName, 11, Theme::textSecondary(), QFont::Normal, this));
    name_ = CallWidgets::field(QString(), this);
    nameRow->addWidget(name_, 1);
    column->addLayout(nameRow);
    connect(name_, &QLineEdit::textEdited, this, &HostView::displayNameEdited);

    reachLine_ = CallWidgets::note(QString(), 11, Theme::textSecondary(), this);
    column->addWidget(reachLine_);
    mainSlot_ = new QVBoxLayout;
    mainSlot_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(mainSlot_);
    local_ = new InviteBlock(CallTexts::kLocalInvite, false, this);
    column->addWidget(local_);
    connect(local_, &InviteBlock::copyRequested, this, &HostView::copyRequested);
    // main_ has no block yet, so this first call always builds one, in relay mode.
    setRelayMode(true);

    knock_ = new KnockFrame(this);
    knockColumn_ = new QVBoxLayout(knock_);
    knockColumn_->setContentsMargins(10, 10, 10, 10);
    knockColumn_->setSpacing(6);
    knockColumn_->addWidget(CallWidgets::caps(CallTexts::kKnocking, 10, 1, Theme::warning(), knock_));
    // Hidden until setWaiting gets a guest.
    knock_->hide();
    column->addWidget(knock_);

    waitingRoom_ = quietSwitch(CallTexts::kWaitingRoom, this);
    column->addWidget(waitingRoom_);
    connect(waitingRoom_, &LabeledSwitch::toggled, this, &HostView::waitingRoomToggled);
    allowShare_ = quietSwitch(CallTexts::kAllowShare, this);
    column->addWidget(allowShare_);
    connect(allowShare_, &LabeledSwitch::toggled, this, &HostView::allowGuestShareToggled);

    QVBoxLayout* people = nullptr;
    column->addWidget(CallWidgets::card(10, 4, &people, this));
    people->addWidget(CallWidgets::caps(CallTexts::kParticipants, 10, 1, Theme::textSecondary()));
    participants_ = new QVBoxLayout;
    participants_->setContentsMargins(0, 0, 0, 0);
    participants_->setSpacing(4);
    people->addLayout(participants_);
    noGuests_ = CallWidgets::text(CallTexts::kNoGuests, 11, Theme::textSecondary());
    people->addWidget(noGuests_);

    column->addWidget(CallWidgets::note(CallTexts::kHostNote, 11, Theme::textSecondary(), this));
}

// The two texts differ in width, so the size hint is recomputed.
void HostView::setEnding(bool ending) {
    end_->setText(ending ? CallTexts::kEndNow : CallTexts::kEnd);
    end_->updateGeometry();
    end_->update();
}

void HostView::setStatus(const QString& status) {
    statusText_ = status;
    showStatus();
}

void HostView::setListening(bool listening) {
    if (listening == listening_) return;
    listening_ = listening;
    showStatus();
    showReach();
}

// When not live, the header shows kNotListening with a warning dot, but statusText_ is kept so the
// status returns once live again.
void HostView::showStatus() {
    dot_->setColor(live() ? Theme::record() : Theme::warning());
    status_->setText(live() ? CallTexts::liveStatus(statusText_) : CallTexts::kNotListening);
}

void HostView::setDisplayName(const QString& name) { CallWidgets::showText(name_, name); }

// Later calls rebuild only when the mode changes. The old block is deleted with its link, so the
// new one shows the placeholder until setInvites runs again. Only the direct block gets a note and
// check button, and its check sends the public address only when one is known.
void HostView::setRelayMode(bool relay) {
    if (main_ && relay == relay_) return;
    relay_ = relay;
    showStatus();
    delete main_;
    main_ = new InviteBlock(relay ? CallTexts::kRelayInvite : CallTexts::kInternetInvite, !relay, this);
    mainSlot_->addWidget(main_);
    connect(main_, &InviteBlock::copyRequested, this, &HostView::copyRequested);
    connect(main_, &InviteBlock::checkRequested, this, [this] {
        if (reach_.publicAddress) emit checkRequested(*reach_.publicAddress);
    });
    showReach();
}

void HostView::setRelayStatus(const QString& status, bool connected) {
    relayStatus_ = status;
    relayConnected_ = connected;
    showReach();
}

void HostView::setReach(const HostReachText& reach) {
    reach_ = reach;
    showReach();
}

// Relay mode shows the relay's status, accent when connected and warning otherwise. Direct mode
// shows the mapping text, accent only when it contains a check mark, and fills the main block's
// note.
void HostView::showReach() {
    QPalette palette = reachLine_->palette();
    if (relay_) {
        reachLine_->setText(relayStatus_);
        palette.setColor(QPalette::WindowText, relayConnected_ ? Theme::accent() : Theme::warning());
    } else {
        reachLine_->setText(reach_.mapping);
        palette.setColor(QPalette::WindowText,
                         reach_.mapping.contains(QStringLiteral("✓")) ? Theme::accent() : Theme::textSecondary());
        const bool address = reach_.publicAddress.has_value();
        // With checking off, the note is fixed and no check is offered. Otherwise the warning
        // colour is used only when reachability is known false, not when it is still unknown, and
        // the check button is offered once a public address exists.
        if (!reach_.checking)
            main_->setNote(CallTexts::kReachCheckOff, Theme::textSecondary(), false);
        else
            main_->setNote(CallTexts::reachabilityNote(reach_.reachable, address, port_),
                           reach_.reachable == false ? Theme::warning() : Theme::textSecondary(), address);
    }
    reachLine_->setPalette(palette);
    // A mapping not begun yet has nothing to say and takes no room; a direct host not
    // listening asks nobody outside and has no link to give.
    reachLine_->setVisible(live() && !reachLine_->text().isEmpty());
    // The main block follows live(), the local block follows listening_ only.
    main_->setVisible(live());
    local_->setVisible(listening_);
}

// The port is stored before showReach so the note is built with it.
void HostView::setInvites(const QString& main, const QString& local, qint64 port) {
    port_ = port;
    main_->setLink(main);
    local_->setLink(local);
    showReach();
}

void HostView::setCopied(bool copied) {
    main_->setCopied(copied);
    local_->setCopied(copied);
}

// The whole knock list is rebuilt on any change. It is skipped only when both the list and the row
// count match.
void HostView::setWaiting(const std::vector<HostSession::WaitingGuest>& waiting) {
    if (waiting == waiting_ && int(knockRows_.size()) == int(waiting.size())) return;
    waiting_ = waiting;
    for (QWidget* row : knockRows_) delete row;
    knockRows_.clear();
    for (const HostSession::WaitingGuest& guest : waiting) {
        auto* row = new QWidget(knock_);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        line->addWidget(new IconView(QStringLiteral("person.crop.circle.badge.clock"), 12, Theme::warning(), 1.0, row),
                        0, Qt::AlignVCenter);
        line->addWidget(
            CallWidgets::line(QString::fromStdString(guest.name), uiFont(12, QFont::Medium), Theme::textPrimary(), row),
            1);
        auto* admit = new BannerButton(CallTexts::kAdmit, true, true, row);
        admit->setObjectName(QStringLiteral("admit"));
        line->addWidget(admit, 0, Qt::AlignVCenter);
        auto* reject = new BorderedButton(CallTexts::kReject, true, row);
        reject->setObjectName(QStringLiteral("reject"));
        line->addWidget(reject, 0, Qt::AlignVCenter);
        // Each button captures the guest's id rather than its row index.
        const QUuid id = guest.id;
        connect(admit, &QAbstractButton::clicked, this, [this, id] { emit admitRequested(id); });
        connect(reject, &QAbstractButton::clicked, this, [this, id] { emit rejectRequested(id); });
        knockColumn_->addWidget(row);
        knockRows_.push_back(row);
    }
    knock_->setVisible(!waiting.empty());
}

// Row bounds are checked, then the button is found by the object name given in setWaiting.
QAbstractButton* HostView::admitButton(int row) const {
    if (row < 0 || row >= knockCount()) return nullptr;
    return knockRows_[size_t(row)]->findChild<QAbstractButton*>(QStringLiteral("admit"));
}

QAbstractButton* HostView::rejectButton(int row) const {
    if (row < 0 || row >= knockCount()) return nullptr;
    return knockRows_[size_t(row)]->findChild<QAbstractButton*>(QStringLiteral("reject"));
}

QString HostView::knockName(int row) const {
    if (row < 0 || row >= knockCount()) return {};
    // Returns the label's full text, not the cut one on screen.
    auto* label = CallWidgets::descendant<ElidedLabel>(knockRows_[size_t(row)]);
    return label ? label->text() : QString();
}

void HostView::setWaitingRoom(bool on) { waitingRoom_->setOn(on); }

void HostView::setAllowGuestShare(bool on) { allowShare_->setOn(on); }

// Example: rows for 2 people and a roster of 3 updates rows 0 and 1 in place and adds row 2. A
// roster of 1 updates row 0 and deletes rows from the back.
void HostView::setRoster(const std::vector<ParticipantInfo>& roster) {
    if (roster == roster_ && rows_.size() == roster.size()) return;
    roster_ = roster;
    // The rows there are show the new entries in their places; only a change in the number of
    // people (or of who hosts) makes or deletes a row, so switches, names and upload progress
    // coming many times a second cost no widgets.
    for (size_t i = 0; i < roster.size(); ++i) {
        if (i < rows_.size() && rows_[i]->person().isHost == roster[i].isHost) {
            rows_[i]->setPerson(roster[i]);
            continue;
        }
        auto* row = new ParticipantRow(roster[i], this);
        connect(row, &ParticipantRow::moderationRequested, this, &HostView::moderationRequested);
        if (i < rows_.size()) {
            // A row whose host flag changed is replaced in the same place in the layout.
            participants_->replaceWidget(rows_[i], row);
            delete rows_[i];
            rows_[i] = row;
        } else {
            participants_->addWidget(row);
            rows_.push_back(row);
        }
    }
    while (rows_.size() > roster.size()) {
        delete rows_.back();
        rows_.pop_back();
    }
    // One entry or none means no guests, only the host at most.
    noGuests_->setVisible(roster.size() <= 1);
}

// Returns null for an index outside the rows.
ParticipantRow* HostView::participant(int row) const {
    return row >= 0 && row < participantCount() ? rows_[size_t(row)] : nullptr;
}

}  // namespace qev
