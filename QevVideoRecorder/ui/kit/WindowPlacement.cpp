#include "WindowPlacement.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <optional>

namespace qev {

namespace {

// The frame the window manager put around `window`, or nothing while it has none.
std::optional<QMargins> frameOf(const QWidget& window) {
    const QRect frame = window.frameGeometry(), client = window.geometry();
    if (!window.isVisible() || frame == client) return std::nullopt;
    return QMargins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                    frame.bottom() - client.bottom());
}

// The frame a window about to be shown will likely get: that of another shown window (the
// window manager decorates its normal windows alike), else none.
QMargins likelyFrame(const QWidget& window) {
    if (auto own = frameOf(window)) return *own;
    for (QWidget* other : QApplication::topLevelWidgets()) {
        if (other == &window || other->windowType() != Qt::Window) continue;
        if (auto frame = frameOf(*other)) return *frame;
    }
    return {};
}

void fit(QWidget& window, QScreen* screen, const QMargins& frame) {
    if (!screen) screen = window.screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QSize minimum = window.minimumSize().expandedTo(window.minimumSizeHint());
    const QRect client = fittedWithin(window.size(), minimum, frame, screen->availableGeometry());
    window.resize(client.size());
    // A window's position is that of its frame.
    window.move(client.topLeft() - QPoint(frame.left(), frame.top()));
}

// Fits its window again, once, when the window manager has framed it.
class FitOnceFramed final : public QObject {
public:
    static inline const QString name = QStringLiteral("qev-fit-once-framed");

    FitOnceFramed(QWidget& window, QScreen* screen, const QMargins& assumed)
        : QObject(&window), window_(window), screen_(screen), assumed_(assumed) {
        setObjectName(name);
        window.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != &window_) return false;
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::WindowActivate:
        case QEvent::Expose: break;
        default: return false;
        }
        const auto frame = frameOf(window_);
        if (!frame) return false;
        window_.removeEventFilter(this);
        if (*frame != assumed_) fit(window_, screen_ ? screen_.data() : nullptr, *frame);
        deleteLater();
        return false;
    }

private:
    QWidget& window_;
    QPointer<QScreen> screen_;
    QMargins assumed_;
};

}  // namespace

QPoint placedWithin(QSize size, const QRect& area) {
    return {area.left() + std::max(0, (area.width() - size.width()) / 2),
            area.top() + std::max(0, (area.height() - size.height()) / 2)};
}

QRect fittedWithin(QSize wanted, QSize minimum, const QMargins& frame, const QRect& area) {
    const int aroundWidth = frame.left() + frame.right(), aroundHeight = frame.top() + frame.bottom();
    const QSize size(std::max(minimum.width(), std::min(wanted.width(), area.width() - aroundWidth)),
                     std::max(minimum.height(), std::min(wanted.height(), area.height() - aroundHeight)));
    const QPoint framed = placedWithin(size + QSize(aroundWidth, aroundHeight), area);
    return {framed + QPoint(frame.left(), frame.top()), size};
}

void placeOnScreen(QWidget& window, QScreen* screen) {
    const bool framed = frameOf(window).has_value();
    const QMargins frame = likelyFrame(window);
    fit(window, screen, frame);
    // Replaced by a later placement, so that at most one waits on a window.
    for (QObject* earlier : window.findChildren<QObject*>(FitOnceFramed::name, Qt::FindDirectChildrenOnly))
        delete earlier;
    if (!framed) new FitOnceFramed(window, screen, frame);
}

}  // namespace qev
