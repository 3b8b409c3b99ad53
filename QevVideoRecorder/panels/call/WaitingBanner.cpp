#include "WaitingBanner.h"

#include "CallTexts.h"
#include "CallWidgets.h"

#include "ui/kit/BannerButton.h"
#include "ui/kit/ElidedLabel.h"
#include "ui/kit/IconView.h"
#include "ui/kit/Reveal.h"
#include "ui/kit/Theme.h"

#include "ui/kit/Popover.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QLabel>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPointer>
#include <QShortcut>
#include <QTimer>

#include <algorithm>

namespace qev {

namespace {

// Room around the cards for their shadow (blur 14, 6 down), so the banner's edge never cuts it.
constexpr int kSide = 14;
constexpr int kBelow = 20;

// One knock: dark glass with a warning outline.
class KnockCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPainterPath shape = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14);
        // No translucent material behind a widget here: a darker glass stands in for it.
        painter.fillPath(shape, Theme::black(0.45));
        painter.fillPath(shape, Theme::black(0.2));
        painter.setPen(QPen(Theme::withOpacity(Theme::warning(), 0.5), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(shape);
    }
};

}  // namespace

WaitingBanner::WaitingBanner(QWidget* parent) : QWidget(parent) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(kSide, 0, kSide, kBelow);
    column_->setSpacing(8);
    // Return admits the first guest in line (with several cards, every "Впустить" carries
    // the key; the one that knocked first goes first). Only where Return means nothing else:
    // never while a text field has the keyboard (the key is the field's, and left enabled the
    // shortcut would take it), nor from a dialog or a menu.
    auto* enter = new QShortcut(QKeySequence(Qt::Key_Return), this);
    enter->setContext(Qt::WindowShortcut);
    enter->setEnabled(!takesText(QApplication::focusWidget()));
    connect(qApp, &QApplication::focusChanged, enter,
            [enter](QWidget*, QWidget* now) { enter->setEnabled(!takesText(now)); });
    connect(enter, &QShortcut::activated, this, [this] {
        if (QApplication::activePopupWidget() || QApplication::activeModalWidget()) return;
        if (takesText(QApplication::focusWidget())) return;
        if (!cards_.empty() && isVisible()) emit admitRequested(cards_.front().id);
    });
    hide();
}

bool WaitingBanner::takesText(const QWidget* widget) {
    if (!widget) return false;
    if (qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
        qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget))
        return true;
    if (const auto* combo = qobject_cast<const QComboBox*>(widget)) return combo->isEditable();
    return widget->testAttribute(Qt::WA_InputMethodEnabled);
}

WaitingBanner::Card WaitingBanner::makeCard(const HostSession::WaitingGuest& guest) {
    Card made;
    made.id = guest.id;
    made.holder = new QWidget(this);
    auto* holderBox = new QVBoxLayout(made.holder);
    holderBox->setContentsMargins(0, 0, 0, 0);
    made.card = new KnockCard(made.holder);
    made.card->setFixedWidth(kCardWidth);
    holderBox->addWidget(made.card);
    auto* shadow = new QGraphicsDropShadowEffect(made.card);
    shadow->setColor(Theme::black(0.35));
    shadow->setBlurRadius(14);
    shadow->setOffset(0, 6);
    made.card->setGraphicsEffect(shadow);

    auto* row = new QHBoxLayout(made.card);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(12);
    row->addWidget(new IconView(QStringLiteral("person.crop.circle.badge.clock"), 18, Theme::warning(), 1.0, made.card),
                   0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    made.name =
        CallWidgets::line(QString::fromStdString(guest.name), uiFont(13, QFont::DemiBold), Qt::white, made.card);
    lines->addWidget(made.name);
    // On a narrow font the second line may be cut like the name, never wrapped.
    lines->addWidget(CallWidgets::line(CallTexts::kWantsIn, uiFont(11), Theme::white(0.7), made.card));
    row->addLayout(lines, 1);
    row->addSpacing(8);
    made.admit = new BannerButton(CallTexts::kAdmit, true, false, made.card);
    made.reject = new BannerButton(CallTexts::kReject, false, false, made.card);
    row->addWidget(made.admit, 0, Qt::AlignVCenter);
    row->addWidget(made.reject, 0, Qt::AlignVCenter);
    const QUuid id = guest.id;
    connect(made.admit, &QAbstractButton::clicked, this, [this, id] { emit admitRequested(id); });
    connect(made.reject, &QAbstractButton::clicked, this, [this, id] { emit rejectRequested(id); });
    // A click on them while the call panel's popover is open acts as well as closing it.
    Popover::passClicks(made.admit);
    Popover::passClicks(made.reject);
    return made;
}

void WaitingBanner::setWaiting(const std::vector<HostSession::WaitingGuest>& waiting) {
    // Cards go that left the list, slide away toward the top.
    for (auto it = cards_.begin(); it != cards_.end();) {
        const bool stays = std::any_of(waiting.begin(), waiting.end(),
                                       [&](const HostSession::WaitingGuest& g) { return g.id == it->id; });
        if (stays) {
            ++it;
            continue;
        }
        QPointer<QWidget> holder(it->holder);
        column_->removeWidget(holder);
        if (Animations::enabled() && isVisible()) {
            setShownAnimated(holder, false, Qt::TopEdge);
            QTimer::singleShot(Animations::duration(400), this, [holder] { delete holder.data(); });
        } else {
            delete holder.data();
        }
        it = cards_.erase(it);
    }
    // Cards stay or come, in the list's order; a renamed guest keeps its card.
    std::vector<Card> ordered;
    for (const HostSession::WaitingGuest& guest : waiting) {
        auto found = std::find_if(cards_.begin(), cards_.end(), [&](const Card& c) { return c.id == guest.id; });
        if (found != cards_.end()) {
            found->name->setText(QString::fromStdString(guest.name));
            ordered.push_back(*found);
            continue;
        }
        Card made = makeCard(guest);
        ordered.push_back(made);
        if (Animations::enabled() && isVisible()) {
            made.holder->hide();
            QPointer<QWidget> holder(made.holder);
            QTimer::singleShot(0, this, [holder] {
                if (holder) setShownAnimated(holder, true, Qt::TopEdge);
            });
        }
    }
    cards_ = std::move(ordered);
    for (const Card& card : cards_) column_->removeWidget(card.holder);
    for (const Card& card : cards_) column_->addWidget(card.holder, 0, Qt::AlignHCenter);
    relayout();
}

void WaitingBanner::relayout() {
    setShownAnimated(this, !cards_.empty(), Qt::TopEdge);
    updateGeometry();
    if (parentWidget()) parentWidget()->updateGeometry();
}

QSize WaitingBanner::sizeHint() const {
    if (cards_.empty()) return {0, 0};
    int height = 0;
    for (const Card& card : cards_) height += card.card->sizeHint().height();
    height += 8 * (int(cards_.size()) - 1);
    return {kCardWidth + 2 * kSide, height + kBelow};
}

QWidget* WaitingBanner::card(int index) const {
    return index >= 0 && index < cardCount() ? cards_[size_t(index)].card : nullptr;
}

QString WaitingBanner::name(int index) const {
    return index >= 0 && index < cardCount() ? cards_[size_t(index)].name->text() : QString();
}

QAbstractButton* WaitingBanner::admitButton(int index) const {
    return index >= 0 && index < cardCount() ? cards_[size_t(index)].admit : nullptr;
}

QAbstractButton* WaitingBanner::rejectButton(int index) const {
    return index >= 0 && index < cardCount() ? cards_[size_t(index)].reject : nullptr;
}

}  // namespace qev
