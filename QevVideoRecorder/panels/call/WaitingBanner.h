#pragma once

#include "call/session/HostSession.h"

#include <QUuid>
#include <QWidget>

#include <vector>

class QAbstractButton;
class QVBoxLayout;

namespace qev {

class ElidedLabel;

// The host's notice of guests knocking in the waiting room, laid over the top of the
// picture: one card per waiting guest, in the order they knocked, each with "Впустить" (also
// Return) and "Отклонить". With nobody waiting it shows nothing and takes no room. A card
// goes only when its guest leaves the list; the buttons just ask.
class WaitingBanner : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCardWidth = 380;

    explicit WaitingBanner(QWidget* parent = nullptr);

    void setWaiting(const std::vector<HostSession::WaitingGuest>& waiting);
    int cardCount() const { return int(cards_.size()); }
    QWidget* card(int index) const;
    QString name(int index) const;
    QAbstractButton* admitButton(int index) const;
    QAbstractButton* rejectButton(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Whether `widget` takes typed text, so Return is its own.
    static bool takesText(const QWidget* widget);

signals:
    void admitRequested(const QUuid& waitingID);
    void rejectRequested(const QUuid& waitingID);

private:
    struct Card {
        QUuid id;
        QWidget* holder;  // carries the slide, the card inside carries the shadow
        QWidget* card;
        ElidedLabel* name;
        QAbstractButton* admit;
        QAbstractButton* reject;
    };
    Card makeCard(const HostSession::WaitingGuest& guest);
    void relayout();

    QVBoxLayout* column_;
    std::vector<Card> cards_;
};

}  // namespace qev
