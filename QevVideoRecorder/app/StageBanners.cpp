/*
 * Builds the three banners that lie over the stage picture: the permission banner with its rows,
 * the host request banner, and the muted badge. Each one is painted as dark glass through one
 * shared helper, with an outline or a tint of its own. The permission banner takes a list of items
 * and rebuilds its rows only when the list differs, sliding in just the rows that were not in the
 * previous list. The host request banner keeps one request and derives its icon, text and accept
 * label from it. The muted badge draws its icon and text itself and sizes itself from its font.
 */
#include "StageBanners.h"

#include "ui/kit/IconView.h"
#include "ui/kit/Icons.h"
#include "ui/kit/Theme.h"
#include "ui/kit/WrappedLabel.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QGraphicsEffect>
#include <QPainter>
#include <QPointer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace qev {

namespace {

// The banners lie over a moving picture: a dark glass, then their own outline.
void paintGlass(QPainter& painter, const QPainterPath& shape, const QColor& tint, const QColor& outline) {
    painter.setRenderHint(QPainter::Antialiasing);
    // Every banner first gets a half-opaque black fill so its text reads over any picture. Tint
    // and outline are optional: callers pass a default, invalid QColor to skip either one.
    painter.fillPath(shape, Theme::black(0.5));
    if (tint.isValid()) painter.fillPath(shape, tint);
    if (outline.isValid()) {
        painter.setPen(QPen(outline, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(shape);
    }
}

// The widest a banner's text gets before it wraps.
constexpr int kTextWidth = 360;

// A permission row: its own glass under the icon, text and buttons.
class PermissionRow : public QWidget {
public:
    // Each row is built from one Item; PermissionBanner::rebuild connects its two buttons and
    // places it in the column.
    PermissionRow(const PermissionBanner::Item& item, QWidget* parent) : QWidget(parent) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 8, 12, 8);
        row->setSpacing(10);
        auto* icon = new IconView(item.icon, 14, Theme::warning(), 1.0, this);
        auto* iconFrame = new QWidget(this);
        // A frame of fixed width centres the 14-pixel icon, so the text of every row starts at the
        // same x whichever icon the row shows.
        iconFrame->setFixedWidth(18);
        auto* iconBox = new QHBoxLayout(iconFrame);
        iconBox->setContentsMargins(0, 0, 0, 0);
        iconBox->addWidget(icon, 0, Qt::AlignCenter);
        row->addWidget(iconFrame, 0, Qt::AlignVCenter);
        text = new WrappedLabel(item.text, uiFont(12, QFont::Medium), Qt::white, 2, this);
        // At its natural width up to the wrap width, on as many lines (two at most) as it takes.
        const QFontMetricsF metrics(text->font());
        // The width is the text's own advance, capped at kTextWidth. A text 500 px wide is held to
        // 360, and its height is the number of lines linesForWidth returns times the line spacing,
        // so two lines at a spacing of 16 give 32.
        const int width = int(std::ceil(std::min<qreal>(metrics.horizontalAdvance(item.text), kTextWidth)));
        text->setFixedSize(width, int(std::ceil(text->linesForWidth(width).size() * metrics.lineSpacing())));
        row->addWidget(text, 1, Qt::AlignVCenter);
        settings = new BannerButton(QStringLiteral("Настройки"), false, true, this);
        row->addWidget(settings, 0, Qt::AlignVCenter);
        relaunch = new BannerButton(QStringLiteral("Перезапустить"), true, true, this);
        row->addWidget(relaunch, 0, Qt::AlignVCenter);
    }

    // Left public so the banner can connect these buttons and hand them out through settingsButton
    // and relaunchButton.
    WrappedLabel* text;
    BannerButton* settings;
    BannerButton* relaunch;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The rectangle is inset by half a pixel so the 1-pixel outline falls on pixel centres and
        // is not clipped at the widget's edge.
        paintGlass(painter, continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12), QColor(),
                   Theme::withOpacity(Theme::warning(), 0.5));
    }
};

}  // namespace

// ---------------------------------------------------------------- permission banner

std::vector<PermissionBanner::Item> PermissionBanner::itemsFor(bool cameraDenied, bool micDenied, SceneKind scene,
                                                               bool screenDenied) {
    // The studio's own words for refused access: Linux has no privacy panes to name.
    std::vector<Item> items;
    if (cameraDenied)
        items.push_back({AccessKind::camera, QStringLiteral("Нет доступа к камере — тебя не видно"),
                         QStringLiteral("video.slash.fill")});
    if (micDenied)
        items.push_back({AccessKind::microphone, QStringLiteral("Нет доступа к микрофону — тебя не слышно"),
                         QStringLiteral("mic.slash.fill")});
    if (usesScreen(scene) && screenDenied)
        items.push_back({AccessKind::screen, QStringLiteral("Нет доступа к экрану — захват экрана не работает"),
                         QStringLiteral("rectangle.dashed.badge.record")});
    // Empty when nothing was refused; setItems then hides the whole banner.
    return items;
}

PermissionBanner::PermissionBanner(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // The banner's size comes from its own sizeHint and from the parent that places it, not from
    // the layout's constraint.
    column->setSizeConstraint(QLayout::SetNoConstraint);
    // Only the rows paint; the banner around them stays see-through.
    setAttribute(Qt::WA_TranslucentBackground);
}

void PermissionBanner::setItems(std::vector<Item> items) {
    // An equal list changes nothing, so repeated refreshes from the binding neither rebuild the
    // rows nor replay their animation.
    if (items == items_) return;
    // The old list is kept so rebuild can tell which rows are new.
    const std::vector<Item> before = std::move(items_);
    items_ = std::move(items);
    rebuild(before);
}

void PermissionBanner::rebuild(const std::vector<Item>& before) {
    for (QWidget* row : rows_) {
        row->hide();
        // Hidden at once, deleted later by the event loop rather than inside this call.
        row->deleteLater();
    }
    rows_.clear();
    auto* column = static_cast<QVBoxLayout*>(layout());
    while (QLayoutItem* item = column->takeAt(0)) delete item;
    // Read before the rows are added: when the banner was hidden, its rows appear with it and only
    // the banner itself slides in.
    const bool wasShown = isVisible();
    for (const Item& item : items_) {
        auto* row = new PermissionRow(item, this);
        // A row that is new arrives from the top; the ones that stay just stay.
        const bool isNew = std::find(before.begin(), before.end(), item) == before.end();
        if (isNew && wasShown && Animations::enabled()) {
            row->hide();
            // Queued, so the slide starts after this rebuild returns and the row is already in the
            // layout.
            QMetaObject::invokeMethod(
                row, [row] { setShownAnimated(row, true, Qt::TopEdge); }, Qt::QueuedConnection);
        }
        // The kind is copied into the handler so it stays valid after items_ is replaced.
        const AccessKind kind = item.kind;
        connect(row->settings, &QAbstractButton::clicked, this, [this, kind] { emit settingsRequested(kind); });
        connect(row->relaunch, &QAbstractButton::clicked, this, &PermissionBanner::relaunchRequested);
        column->addWidget(row, 0, Qt::AlignLeft);
        rows_.push_back(row);
    }
    // The banner is shown exactly when there is at least one row.
    setShownAnimated(this, !items_.empty(), Qt::TopEdge);
    updateGeometry();
    // The card places its layers by their size; tell it the size changed.
    if (parentWidget()) parentWidget()->updateGeometry();
}

QAbstractButton* PermissionBanner::settingsButton(int row) const {
    // An index out of range gives nullptr. The cast holds because rows_ only ever receives
    // PermissionRow widgets.
    return row >= 0 && row < int(rows_.size()) ? static_cast<PermissionRow*>(rows_[size_t(row)])->settings : nullptr;
}

QAbstractButton* PermissionBanner::relaunchButton(int row) const {
    return row >= 0 && row < int(rows_.size()) ? static_cast<PermissionRow*>(rows_[size_t(row)])->relaunch : nullptr;
}

QSize PermissionBanner::sizeHint() const {
    if (rows_.empty()) return {0, 0};
    int width = 0, height = 0;
    for (QWidget* row : rows_) {
        const QSize hint = row->sizeHint();
        width = std::max(width, hint.width());
        height += hint.height();
    }
    // Two rows of 300×40 and 250×40 give 300 wide and 40 + 40 + 8 = 88 high; the early return
    // keeps an empty banner from getting −8.
    height += 8 * (int(rows_.size()) - 1);
    return {width, height};
}

// ---------------------------------------------------------------- host request banner

HostRequestBanner::HostRequestBanner(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(12);
    icon_ = new IconView("mic.fill", 16, Theme::accent(), 1.0, this);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    text_ = new WrappedLabel({}, uiFont(13, QFont::Medium), Qt::white, 1, this);
    row->addWidget(text_, 1, Qt::AlignVCenter);
    // The label stays empty until setRequest fills it.
    accept_ = new BannerButton({}, true, false, this);
    row->addWidget(accept_, 0, Qt::AlignVCenter);
    later_ = new BannerButton(QStringLiteral("Позже"), false, false, this);
    row->addWidget(later_, 0, Qt::AlignVCenter);
    // The request is read when the button is clicked, so the one shown at that moment is reported.
    connect(accept_, &QAbstractButton::clicked, this, [this] { emit accepted(request_); });
    connect(later_, &QAbstractButton::clicked, this, &HostRequestBanner::postponed);
    // Fills the icon, text and accept label; the constructor leaves them to this call.
    setRequest(HostRequest::unmute);
}

void HostRequestBanner::setRequest(HostRequest request) {
    request_ = request;
    const bool mic = request == HostRequest::unmute;
    icon_->setIcon(mic ? "mic.fill" : "video.fill");
    static_cast<WrappedLabel*>(text_)->setText(mic ? QStringLiteral("Ведущий просит включить микрофон")
                                                   : QStringLiteral("Ведущий просит включить камеру"));
    accept_->setText(mic ? QStringLiteral("Включить микрофон") : QStringLiteral("Включить камеру"));
    accept_->updateGeometry();
    // The label is never narrower than its whole text on one line. This is worked out again for
    // each request because the two texts differ in length.
    text_->setMinimumWidth(int(std::ceil(QFontMetricsF(text_->font()).horizontalAdvance(text()))));
    updateGeometry();
}

// text_ is always created as a WrappedLabel in the constructor.
QString HostRequestBanner::text() const { return static_cast<WrappedLabel*>(text_)->text(); }

QString HostRequestBanner::iconName() const { return icon_->iconName(); }

void HostRequestBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintGlass(painter, continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14), QColor(),
               Theme::withOpacity(Theme::accent(), 0.5));
}

// ---------------------------------------------------------------- muted badge

MutedBadge::MutedBadge(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFont(uiFont(12, QFont::DemiBold));
}

QString MutedBadge::text() { return QStringLiteral("Твой микрофон выключен — собеседники тебя не слышат"); }

QSize MutedBadge::sizeHint() const {
    const QFontMetricsF metrics(font());
    // Left padding 14, icon, gap 6, text, right padding 14; with an icon side s and a text advance
    // t the width is 34 + s + t. These are the same offsets paintEvent draws at.
    const qreal width = 14 + Icons::sizeForFont(12) + 6 + metrics.horizontalAdvance(text()) + 14;
    return {int(std::ceil(width)), int(std::ceil(8 + metrics.height() + 8))};
}

void MutedBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A capsule in the record colour over the black glass, with no outline.
    paintGlass(painter, capsulePath(rect()), Theme::withOpacity(Theme::record(), 0.85), QColor());
    const QFontMetricsF metrics(font());
    const qreal side = Icons::sizeForFont(12);
    Icons::paint(painter, "mic.slash.fill", QRectF(14, (height() - side) / 2, side, side), Qt::white, 1.3);
    painter.setFont(font());
    painter.setPen(Qt::white);
    // drawText places the baseline at the point, so the ascent is added to the top of a
    // font-height box that is centred vertically.
    painter.drawText(QPointF(14 + side + 6, (height() - metrics.height()) / 2 + metrics.ascent()), text());
}

}  // namespace qev
