#pragma once

#include "settings/SceneKind.h"
#include "ui/kit/BannerButton.h"
#include "ui/kit/Reveal.h"

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QWidget>

#include <vector>

namespace qev {

class IconView;
class WrappedLabel;

// Which access a permission row is about; its "Настройки" opens the hint for that access.
enum class AccessKind { camera, microphone, screen };

// Rows for each access the system refused, top-left over the card, each with a way to the
// settings and a relaunch. With no rows the banner shows nothing.
class PermissionBanner : public QWidget {
    Q_OBJECT
public:
    struct Item {
        AccessKind kind;
        QString text;
        QString icon;
        bool operator==(const Item&) const = default;
    };
    // The rows for a studio state, in their fixed order: camera, microphone, screen (only
    // in a scene that uses the screen).
    static std::vector<Item> itemsFor(bool cameraDenied, bool micDenied, SceneKind scene, bool screenDenied);

    explicit PermissionBanner(QWidget* parent = nullptr);
    void setItems(std::vector<Item> items);
    const std::vector<Item>& items() const { return items_; }

    // The buttons of row `row`, for tests and the binding.
    QAbstractButton* settingsButton(int row) const;
    QAbstractButton* relaunchButton(int row) const;

    QSize sizeHint() const override;

signals:
    void settingsRequested(qev::AccessKind kind);
    void relaunchRequested();

private:
    void rebuild(const std::vector<Item>& before);

    std::vector<Item> items_;
    std::vector<QWidget*> rows_;
};

// What a call's host asks a guest to switch back on.
enum class HostRequest { unmute, camera };

// The host asks this guest to switch the microphone or the camera back on: accept or later.
// It comes and goes from the top (setShownAnimated with Qt::TopEdge).
class HostRequestBanner : public QWidget {
    Q_OBJECT
public:
    explicit HostRequestBanner(QWidget* parent = nullptr);
    void setRequest(HostRequest request);
    HostRequest request() const { return request_; }
    QString text() const;
    QString iconName() const;
    QAbstractButton* acceptButton() const { return accept_; }
    QAbstractButton* laterButton() const { return later_; }

signals:
    void accepted(qev::HostRequest request);
    void postponed();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    HostRequest request_ = HostRequest::unmute;
    IconView* icon_;
    QWidget* text_;
    BannerButton* accept_;
    BannerButton* later_;
};

// The participant's own microphone is off in a call. It takes no clicks. It comes and goes
// from the bottom (setShownAnimated with Qt::BottomEdge).
class MutedBadge : public QWidget {
public:
    explicit MutedBadge(QWidget* parent = nullptr);
    static QString text();
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace qev
