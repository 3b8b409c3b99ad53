/*
 * A rounded black card that stacks the programme picture, a guest's view of the host, the
 * permission placeholder, the screen hint and a small self view, with outside widgets put in
 * CardLayer slots at fixed edges and an outline above everything. refresh() works out every
 * child's visibility from the permission state, the host picture and the camera and self-view
 * flags, then placeLayers() lays everything out. Resizes, layout requests and the permission
 * banner's show or hide lead back to placeLayers too. restack() sets the stacking order, and
 * setRecording eases the outline's colour and width. PreviewArea sizes the card to the programme's
 * aspect and hosts an optional prompter view.
 */
#include "PreviewCard.h"

#include "StageBanners.h"

#include "ui/kit/IconView.h"
#include "ui/kit/Icons.h"
#include "ui/kit/ProminentButton.h"
#include "ui/kit/RoundIconButton.h"
#include "ui/kit/Theme.h"

#include <QBoxLayout>
#include <QEasingCurve>
#include <QEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>
#include <functional>

namespace qev {

namespace {

QLabel* centredLabel(const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Plain text, so names and messages are never read as rich text; the colour goes through the
    // palette.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

// Runs `fn` after every resize of the watched widget, and with `showHide` also after it is
// shown or hidden.
class ResizeFollower : public QObject {
public:
    ResizeFollower(QObject* parent, std::function<void()> fn, bool showHide = false)
        : QObject(parent), fn_(std::move(fn)), showHide_(showHide) {}
    bool eventFilter(QObject*, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type == QEvent::Resize || (showHide_ && (type == QEvent::Show || type == QEvent::Hide))) fn_();
        // The watched widget still gets every event.
        return false;
    }

private:
    std::function<void()> fn_;
    bool showHide_;
};

// A rounded outline over its parent; clicks pass through.
class RoundedOutline : public QWidget {
public:
    RoundedOutline(QWidget* parent, qreal radius, const QColor& color)
        : QWidget(parent), radius_(radius), color_(color) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(color_, 1));
        painter.setBrush(Qt::NoBrush);
        // Inset by half a pixel, with the radius cut to match, so the 1 px stroke lies inside the
        // widget.
        painter.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_ - 0.5));
    }

private:
    qreal radius_;
    QColor color_;
};

// "Я" with a person icon on a dark capsule: brings the guest's self view back.
class MeButton : public QAbstractButton {
public:
    explicit MeButton(QWidget* parent) : QAbstractButton(parent) {
        setText(QStringLiteral("Я"));
        setFont(uiFont(11, QFont::DemiBold));
        setFocusPolicy(Qt::NoFocus);
    }
    QSize sizeHint() const override {
        // 8 px padding, icon, 4 px gap, text, 8 px padding; always 24 px high.
        const qreal width = 8 + Icons::sizeForFont(11) + 4 + QFontMetricsF(font()).horizontalAdvance(text()) + 8;
        return {int(std::ceil(width)), 24};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(capsulePath(rect()), Theme::black(0.55));
        const qreal side = Icons::sizeForFont(11);
        Icons::paint(painter, "person.crop.rectangle", QRectF(8, (height() - side) / 2, side, side), Qt::white, 1.2);
        painter.setPen(Qt::white);
        painter.setFont(font());
        const QFontMetricsF metrics(font());
        // The text's baseline is set so the line box is centred vertically.
        painter.drawText(QPointF(8 + side + 4, (height() - metrics.height()) / 2 + metrics.ascent()), text());
    }
    // Only presses inside the capsule count, not in its transparent corners.
    bool hitButton(const QPoint& pos) const override { return capsulePath(rect()).contains(QPointF(pos)); }
};

}  // namespace

// ---------------------------------------------------------------- placeholder

PermissionPlaceholder::PermissionPlaceholder(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    // Stretches above and below centre the column vertically.
    column->addStretch(1);
    icon_ = new IconView("video.slash", 44, Theme::textSecondary(), 0.75, this);
    column->addWidget(icon_, 0, Qt::AlignHCenter);
    text_ = centredLabel(uiFont(13), Theme::textSecondary(), this);
    column->addWidget(text_, 0, Qt::AlignHCenter);
    settings_ = new ProminentButton(QStringLiteral("Открыть настройки приватности"), this);
    column->addWidget(settings_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    connect(settings_, &QAbstractButton::clicked, this, &PermissionPlaceholder::openPrivacySettingsRequested);
    // Starts as if access were still being checked.
    setState(PermissionState::checking);
}

void PermissionPlaceholder::setState(PermissionState state, bool noCamera) {
    const bool denied = state == PermissionState::denied;
    icon_->setIcon(denied ? "lock.slash" : "video.slash");
    // Denied comes first, then a missing camera, else the waiting text.
    text_->setText(denied     ? QStringLiteral("Нет доступа к камере и микрофону")
                   : noCamera ? QStringLiteral("Камера не подключена")
                              : QStringLiteral("Запрашиваем доступ к камере…"));
    QPalette palette = text_->palette();
    palette.setColor(QPalette::WindowText, denied ? Theme::textPrimary() : Theme::textSecondary());
    text_->setPalette(palette);
    // The settings button shows only when access is denied.
    settings_->setVisible(denied);
}

QString PermissionPlaceholder::iconName() const { return icon_->iconName(); }

QString PermissionPlaceholder::text() const { return text_->text(); }

// ---------------------------------------------------------------- screen hint

ScreenHint::ScreenHint(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(10);
    column->addWidget(new IconView("macwindow.badge.plus", 36, Theme::textSecondary(), 0.75, this), 0,
                      Qt::AlignHCenter);
    text_ = centredLabel(uiFont(13, QFont::Medium), Theme::textSecondary(), this);
    column->addWidget(text_, 0, Qt::AlignHCenter);
    settings_ = new ProminentButton(QStringLiteral("Открыть настройки приватности"), this);
    column->addWidget(settings_, 0, Qt::AlignHCenter);
    connect(settings_, &QAbstractButton::clicked, this, &ScreenHint::openPrivacySettingsRequested);
    // Starts with the waiting text and without the button.
    setPermissionDenied(false);
}

void ScreenHint::setPermissionDenied(bool denied) {
    text_->setText(denied ? QStringLiteral("Нет разрешения на запись экрана")
                          : QStringLiteral("Запускаем захват экрана…"));
    settings_->setVisible(denied);
    // placeLayers positions the hint by its size hint, so the size is updated here as the text and
    // button change.
    adjustSize();
}

QString ScreenHint::text() const { return text_->text(); }

void ScreenHint::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(continuousRoundedRect(rect(), 14), Theme::black(0.6));
}

// ---------------------------------------------------------------- preview card

namespace {

constexpr qreal kCardRadius = CardShadow::kCornerRadius;

// The card's outline, laid over everything in the card; it lets clicks through.
class CardOutline : public QWidget {
public:
    // The stroke is centred on the card's edge, so its outer half lies outside the card: the
    // outline is the card's sibling, reaching past it by that half, when the card has a
    // parent; a card on its own keeps only the inner half.
    static constexpr int kReach = 1;  // half the widest stroke

    // Parented to the card's parent, so it can reach past the card by kReach; a card without a
    // parent hosts it itself.
    explicit CardOutline(PreviewCard* card) : QWidget(card->parentWidget() ? card->parentWidget() : card), card_(card) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // The outline keeps following the card's moves, resizes, show and hide.
        card->installEventFilter(this);
        follow();
    }

    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize: follow(); break;
        case QEvent::Show: show(); break;
        case QEvent::Hide: hide(); break;
        default: break;
        }
        return false;
    }

    // Keeps the outline over the card and everything in it.
    void putOnTop() {
        // A child of the card only needs raising; as a sibling, the card goes under the outline
        // instead.
        if (parentWidget() == card_)
            raise();
        else
            card_->stackUnder(this);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The width grows from 1 to 2 px with the recording phase.
        const qreal w = card_->outlineWidth();
        painter.setPen(QPen(card_->outlineColor(), w, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(continuousRoundedRect(cardEdge(), kCardRadius));
    }

private:
    QRectF cardEdge() const {
        // As a sibling the outline is kReach larger on each side, so the card's edge lies that far
        // inside.
        const int m = parentWidget() == card_ ? 0 : kReach;
        return QRectF(rect()).adjusted(m, m, -m, -m);
    }
    void follow() {
        if (parentWidget() == card_) {
            setGeometry(card_->rect());
        } else {
            // A card at (100, 50, 640×360) gives the outline (99, 49, 642×362).
            setGeometry(card_->geometry().adjusted(-kReach, -kReach, kReach, kReach));
            // Follows the card's visibility as seen from their shared parent.
            setVisible(card_->isVisibleTo(parentWidget()));
        }
    }

    PreviewCard* card_;
};

QColor mix(const QColor& a, const QColor& b, qreal t) {
    // Linear per channel, alpha included: t = 0 gives a, t = 1 gives b.
    return QColor::fromRgbF(
        float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
        float(a.blueF() + (b.blueF() - a.blueF()) * t), float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

}  // namespace

PreviewCard::PreviewCard(DisplayLayerRef programme, QWidget* parent) : QWidget(parent), programme_(programme) {
    picture_ = new ProgramPreview(programme_, this);
    picture_->setCornerRadius(kCardRadius);
    placeholder_ = new PermissionPlaceholder(this);
    connect(placeholder_, &PermissionPlaceholder::openPrivacySettingsRequested, this,
            &PreviewCard::openCameraPrivacySettingsRequested);
    screenHint_ = new ScreenHint(this);
    connect(screenHint_, &ScreenHint::openPrivacySettingsRequested, this,
            &PreviewCard::openScreenPrivacySettingsRequested);

    // The guest's own programme, small, with its close button.
    selfView_ = new QWidget(this);
    // The self view shows the same programme layer as the main picture.
    selfPicture_ = new ProgramPreview(programme_, selfView_);
    selfPicture_->setCornerRadius(10);
    auto* selfOutline = new RoundedOutline(selfView_, 10, Theme::white(0.25));
    selfClose_ = new RoundIconButton(QStringLiteral("xmark"), 18, 9, 1.5, selfView_);
    // The close button only asks; the card changes through setShowSelfView.
    connect(selfClose_, &QAbstractButton::clicked, this, [this] { emit showSelfViewRequested(false); });
    // Keeps the picture and outline filling the self view, and the close button 5 px from its
    // top-right corner, above both.
    selfView_->installEventFilter(new ResizeFollower(selfView_, [this, selfOutline] {
        selfPicture_->setGeometry(selfView_->rect());
        selfOutline->setGeometry(selfView_->rect());
        selfClose_->move(selfView_->width() - 5 - selfClose_->width(), 5);
        selfClose_->raise();
    }));
    me_ = new MeButton(this);
    me_->setToolTip(QStringLiteral("Показать, как я выгляжу у хоста"));
    connect(me_, &QAbstractButton::clicked, this, [this] { emit showSelfViewRequested(true); });

    outline_ = new CardOutline(this);
    outlineAnimation_ = new QVariantAnimation(this);
    outlineAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    // The animated value is the recording phase that outlineColor and outlineWidth read.
    connect(outlineAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        outlinePhase_ = v.toReal();
        outline_->update();
    });
    restack();
    refresh();
}

void PreviewCard::setPermissionState(PermissionState state) {
    permission_ = state;
    refresh();
}

void PreviewCard::setScreenHint(bool shown, bool permissionDenied) {
    screenHintShown_ = shown;
    screenHint_->setPermissionDenied(permissionDenied);
    refresh();
}

void PreviewCard::setHostPicture(DisplayLayerRef remote) {
    // The same layer keeps its view.
    if (host_ && host_->layer() == remote) return;
    // A view keeps the layer it was made with: another layer gets another view.
    delete host_;
    host_ = nullptr;
    if (remote) {
        host_ = new ProgramPreview(std::move(remote), this);
        host_->setCornerRadius(kCardRadius);
        host_->setGeometry(rect());
        // Under the placeholder, so the placeholder covers the host's picture whenever it shows.
        host_->stackUnder(placeholder_);
    }
    refresh();
}

void PreviewCard::setCameraMissing(bool missing) {
    cameraMissing_ = missing;
    refresh();
}

void PreviewCard::setShowSelfView(bool show) {
    showSelfView_ = show;
    refresh();
}

void PreviewCard::refresh() {
    const bool granted = permission_ == PermissionState::granted;
    const bool guestPicture = granted && host_ != nullptr;
    // With permission, a host picture hides the camera-missing state: a guest sees the host even
    // without a camera.
    const bool noCamera = granted && !guestPicture && cameraMissing_;
    placeholder_->setState(permission_, noCamera);
    // Visible when there is no permission yet or no camera; picture_ shows only with permission, a
    // camera and no host picture.
    placeholder_->setVisible(!granted || noCamera);
    picture_->setVisible(granted && !guestPicture && !noCamera);
    if (host_) host_->setVisible(guestPicture);
    // With a host picture, either the self view or the button that brings it back shows, never
    // both.
    selfView_->setVisible(guestPicture && showSelfView_);
    me_->setVisible(guestPicture && !showSelfView_);
    screenHint_->setVisible(screenHintShown_);
    placeLayers();
}

void PreviewCard::paintEvent(QPaintEvent*) {
    // Layer 1: black under everything, also behind the placeholder.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The black fill lies under every child, so the rounded corners stay dark behind the
    // placeholder.
    painter.fillPath(continuousRoundedRect(rect(), kCardRadius), Qt::black);
}
void PreviewCard::setRecording(bool recording) {
    // Setting the same value again does not restart the animation.
    if (recording == recording_) return;
    recording_ = recording;
    outlineAnimation_->stop();
    const qreal target = recording ? 1.0 : 0.0;
    // With animations off or the card hidden, the outline jumps straight to its end state.
    if (!Animations::enabled() || !isVisible()) {
        outlinePhase_ = target;
        outline_->update();
        return;
    }
    outlineAnimation_->setDuration(200);
    // Starts from the current phase, so a reversal midway carries on smoothly.
    outlineAnimation_->setStartValue(outlinePhase_);
    outlineAnimation_->setEndValue(target);
    outlineAnimation_->start();
}

QColor PreviewCard::outlineColor() const {
    // Faint white at phase 0, the record colour at phase 1.
    return mix(Theme::white(0.1), Theme::withOpacity(Theme::record(), 0.85), outlinePhase_);
}

qreal PreviewCard::outlineWidth() const { return 1.0 + outlinePhase_; }

namespace {

struct LayerPlace {
    // An empty alignment makes the layer fill the card, less its margins.
    Qt::Alignment alignment;  // none: fills the card
    QMargins margins;
};

LayerPlace placeOf(CardLayer layer) {
    switch (layer) {
    case CardLayer::overlayEditor: return {{}, {}};
    case CardLayer::callControls: return {Qt::AlignBottom | Qt::AlignHCenter, {0, 0, 0, 14}};
    case CardLayer::waitingBanner: return {Qt::AlignTop | Qt::AlignHCenter, {0, 14, 0, 0}};
    case CardLayer::permissionBanner: return {Qt::AlignTop | Qt::AlignLeft, {14, 14, 14, 14}};
    // 62 px up from the bottom, clear of the call controls at 14 px.
    case CardLayer::mutedBadge: return {Qt::AlignBottom | Qt::AlignHCenter, {0, 0, 0, 62}};
    case CardLayer::hostRequestBanner: return {Qt::AlignTop | Qt::AlignHCenter, {0, 14, 0, 0}};
    }
    return {};
}

}  // namespace

void PreviewCard::setLayer(CardLayer which, QWidget* widget) {
    // A QPointer, so a slot whose widget was deleted elsewhere reads as empty.
    QPointer<QWidget>& slot = layers_[size_t(which)];
    if (slot == widget) return;
    // The card owns its layers: the previous one is deleted when replaced.
    delete slot.data();
    slot = widget;
    if (widget) {
        // Moving a widget to a new parent hides it; one its owner hid stays hidden.
        const bool hidden = widget->testAttribute(Qt::WA_WState_ExplicitShowHide) && widget->isHidden();
        widget->setParent(this);
        if (which == CardLayer::mutedBadge) widget->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The banners at the top centre make way for the permission banner as it comes and goes.
        if (which == CardLayer::permissionBanner)
            widget->installEventFilter(new ResizeFollower(
                widget, [this] { placeLayers(); }, true));
        widget->setVisible(!hidden);
    }
    // A new layer goes into its place in the stacking order and gets its geometry.
    restack();
    placeLayers();
}

QWidget* PreviewCard::layer(CardLayer which) const { return layers_[size_t(which)]; }

void PreviewCard::restack() {
    // Above the picture (and the guest's own small picture) the screen hint, then the layers
    // in their order, and the outline over everything.
    screenHint_->raise();
    // The layers rise in enum order, so a later CardLayer lies above an earlier one.
    for (const QPointer<QWidget>& widget : layers_)
        if (widget) widget->raise();
    static_cast<CardOutline*>(outline_)->putOnTop();
}

bool PreviewCard::event(QEvent* event) {
    // A layer whose size hint changed (a banner gained a row) asks its parent to lay it out.
    if (event->type() == QEvent::LayoutRequest) placeLayers();
    return QWidget::event(event);
}

void PreviewCard::resizeEvent(QResizeEvent*) {
    picture_->setGeometry(rect());
    if (host_) host_->setGeometry(rect());
    placeholder_->setGeometry(rect());
    placeLayers();
}
void PreviewCard::placeLayers() {
    const QRect r = rect();
    // Centred on the card at its size hint.
    const QSize hint = screenHint_->sizeHint();
    screenHint_->setGeometry(
        QRect(r.center().x() - hint.width() / 2, r.center().y() - hint.height() / 2, hint.width(), hint.height()));
    // The self view is 22 % of the card's width and always 16:9, whatever the host sends.
    const int selfWidth = int(std::lround(r.width() * 0.22));
    const int selfHeight = int(std::lround(r.width() * 0.22 * 9 / 16));
    selfView_->setGeometry(r.right() + 1 - 14 - selfWidth, r.bottom() + 1 - 14 - selfHeight, selfWidth, selfHeight);
    const QSize me = me_->sizeHint();
    // The "Я" button takes the same corner; refresh shows only one of the two.
    me_->setGeometry(r.right() + 1 - 14 - me.width(), r.bottom() + 1 - 14 - me.height(), me.width(), me.height());
    for (int i = 0; i < kLayerCount; ++i) {
        QWidget* widget = layers_[size_t(i)];
        if (!widget) continue;
        const LayerPlace place = placeOf(CardLayer(i));
        const QRect area = rect().marginsRemoved(place.margins);
        // The size hint is held within the widget's minimum and maximum, then within the area; an
        // axis without alignment takes the area's full extent.
        QSize size = widget->sizeHint().expandedTo(widget->minimumSize()).boundedTo(widget->maximumSize());
        size = size.boundedTo(area.size()).expandedTo(QSize(0, 0));
        const Qt::Alignment a = place.alignment;
        if (!(a & Qt::AlignHorizontal_Mask)) size.setWidth(area.width());
        if (!(a & Qt::AlignVertical_Mask)) size.setHeight(area.height());
        // Centred by default; a left, right, top or bottom flag overrides. Call controls with a
        // 300×50 hint on an 800×450 card go to (250, 386).
        int x = area.left() + (area.width() - size.width()) / 2;
        if (a & Qt::AlignLeft) x = area.left();
        if (a & Qt::AlignRight) x = area.right() + 1 - size.width();
        int y = area.top() + (area.height() - size.height()) / 2;
        if (a & Qt::AlignTop) y = area.top();
        if (a & Qt::AlignBottom) y = area.bottom() + 1 - size.height();
        widget->setGeometry(QRect(QPoint(x, y), size));
    }
    // The permission banner holds the top-left corner above the knock cards and the host's
    // request; on a card too narrow for both side by side those start below it instead of
    // hiding under it, so their buttons can still be reached.
    QWidget* permission = layers_[size_t(CardLayer::permissionBanner)];
    // Only a visible banner with some height pushes the others down.
    if (!permission || !permission->isVisibleTo(this) || permission->height() <= 0) return;
    const QRect held = permission->geometry();
    for (CardLayer top : {CardLayer::waitingBanner, CardLayer::hostRequestBanner}) {
        QWidget* widget = layers_[size_t(top)];
        // An overlapping banner moves 8 px below it: a permission banner ending at y = 60 puts it
        // at y = 69.
        if (widget && widget->geometry().intersects(held)) widget->move(widget->x(), held.bottom() + 1 + 8);
    }
}

// ---------------------------------------------------------------- preview area

PreviewArea::PreviewArea(DisplayLayerRef programme, QWidget* parent) : QWidget(parent) {
    card_ = new PreviewCard(std::move(programme), this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(0, 0);
}

QRectF PreviewArea::cardRect(const QSizeF& program, const QSizeF& area) {
    // The aspect is at least 0.2, and a zero height counts as 1.
    const double aspect = std::max(program.width() / std::max(program.height(), 1.0), 0.2);
    const double a = area.width(), b = area.height();
    // An empty area or a non-finite aspect gives an empty card.
    if (!(a > 0) || !(b > 0) || !std::isfinite(aspect)) return {};
    // Height-bound when the full-height width fits, else width-bound. A 1920×1080 programme in
    // 1000×500: w ≈ 888.9, h = 500, x ≈ 55.6, top = 12 + 244 − 250 = 6.
    const double w = aspect * b < a ? aspect * b : a;
    const double h = w / aspect;
    // Centred below a 12 px inset, but sized from the whole height.
    const double top = 12 + (b - 12) / 2 - h / 2;
    return QRectF((a - w) / 2, top, w, h);
}

void PreviewArea::setProgramSize(const QSizeF& size) {
    if (size == program_) return;
    program_ = size;
    placeCard();
}

void PreviewArea::resizeEvent(QResizeEvent*) { placeCard(); }

void PreviewArea::placeCard() {
    // toAlignedRect rounds outward to whole pixels.
    card_->setGeometry(cardRect(program_, QSizeF(this->size())).toAlignedRect());
    // Reports the area's size and the card's height after every placement.
    emit layoutChanged(QSizeF(size()), card_->height());
}

void PreviewArea::setPrompterView(QWidget* view) {
    if (prompter_ == view) return;
    // The previous prompter view is deleted when replaced.
    delete prompter_.data();
    prompter_ = view;
    if (!view) return;
    view->setParent(this);
    view->raise();
    // A new view takes the last visibility that was asked for.
    view->setVisible(prompterVisible_);
    emit layoutChanged(QSizeF(size()), card_->height());
}

void PreviewArea::setPrompterVisible(bool visible) {
    prompterVisible_ = visible;
    // It comes down from the top edge while it fades in, and leaves the same way.
    if (prompter_) setShownAnimated(prompter_, visible, Qt::TopEdge);
}

}  // namespace qev
