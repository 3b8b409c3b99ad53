#include "StageView.h"

#include "Icons.h"

#include <QBoxLayout>
#include <QChildEvent>
#include <QEasingCurve>
#include <QFontMetricsF>
#include <QPainter>
#include <QScreen>
#include <QTextLayout>
#include <QVariantAnimation>

#include <cmath>

namespace qev {

QString sceneLabel(SceneKind scene) {
    switch (scene) {
    case SceneKind::camera: return QStringLiteral("Камера");
    case SceneKind::screen: return QStringLiteral("Экран");
    case SceneKind::pip: return QStringLiteral("Экран + аватар");
    case SceneKind::split: return QStringLiteral("Рядом");
    case SceneKind::grid: return QStringLiteral("Участники");
    case SceneKind::callStage: return QStringLiteral("Экран + участники");
    }
    return {};
}

QString sizeLabel(const QSizeF& size) {
    auto whole = [](double v) -> long long {
        if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
        return static_cast<long long>(std::trunc(v));
    };
    return QString::number(whole(size.width())) + QStringLiteral(" × ") + QString::number(whole(size.height()));
}

// ---------------------------------------------------------------- labels

ElidedLabel::ElidedLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
    : QWidget(parent), text_(text), color_(color) {
    setFont(font);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetricsF metrics(font());
    return {int(std::ceil(metrics.horizontalAdvance(text_))), int(std::ceil(metrics.height()))};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, sizeHint().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(color_);
    painter.setFont(font());
    const QFontMetricsF metrics(font());
    painter.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(text_, Qt::ElideRight, width()));
}

WrappedLabel::WrappedLabel(const QString& text, const QFont& font, const QColor& color, int maxLines, QWidget* parent)
    : QWidget(parent), text_(text), color_(color), maxLines_(std::max(1, maxLines)) {
    setFont(font);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void WrappedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

QStringList WrappedLabel::linesForWidth(qreal width) const {
    QStringList lines;
    if (text_.isEmpty() || width <= 0) return lines;
    // Line breaks in outside text would otherwise break the two-line promise.
    QString flat = text_;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font());
    layout.beginLayout();
    int consumed = 0;
    while (lines.size() < maxLines_) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        lines << flat.mid(line.textStart(), line.textLength()).trimmed();
        consumed = line.textStart() + line.textLength();
    }
    layout.endLayout();
    if (consumed < flat.size() && !lines.isEmpty()) {
        const QString rest = flat.mid(flat.size() - (flat.size() - consumed));
        const QFontMetricsF metrics(font());
        lines.back() = metrics.elidedText(lines.back() + QLatin1Char(' ') + rest.trimmed(), Qt::ElideRight, width);
    }
    return lines;
}

QSize WrappedLabel::sizeHint() const {
    const QFontMetricsF metrics(font());
    return {int(std::ceil(metrics.horizontalAdvance(text_))), int(std::ceil(metrics.lineSpacing() * maxLines_))};
}

QSize WrappedLabel::minimumSizeHint() const { return {0, int(std::ceil(QFontMetricsF(font()).height()))}; }

void WrappedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(color_);
    painter.setFont(font());
    const QFontMetricsF metrics(font());
    const QStringList lines = linesForWidth(width());
    const qreal block = metrics.lineSpacing() * lines.size();
    qreal y = (height() - block) / 2 + metrics.ascent();
    for (const QString& line : lines) {
        painter.drawText(QPointF(0, y), line);
        y += metrics.lineSpacing();
    }
}

// ---------------------------------------------------------------- error banner

namespace {

// A borderless button that shows only an icon.
class IconButton : public QAbstractButton {
public:
    IconButton(const QString& icon, int fontSize, qreal weight, const QColor& color, QWidget* parent)
        : QAbstractButton(parent), icon_(icon), fontSize_(fontSize), weight_(weight), color_(color) {
        const int side = int(Icons::sizeForFont(fontSize)) + 8;
        setFixedSize(side, side);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const qreal side = Icons::sizeForFont(fontSize_);
        Icons::paint(painter, icon_, QRectF((width() - side) / 2, (height() - side) / 2, side, side), color_, weight_);
    }

private:
    QString icon_;
    int fontSize_;
    qreal weight_;
    QColor color_;
};

}  // namespace

ErrorBanner::ErrorBanner(QWidget* parent) : CardFrame(parent) {
    setFixedHeight(40);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(10);
    row->addWidget(new IconView("exclamationmark.triangle.fill", 13, Theme::warning(), 1.0, this), 0, Qt::AlignVCenter);
    text_ = new WrappedLabel({}, uiFont(12), Theme::textPrimary(), 2, this);
    row->addWidget(text_, 1);
    dismiss_ = new IconButton("xmark", 11, 1.4, Theme::textSecondary(), this);
    row->addWidget(dismiss_, 0, Qt::AlignVCenter);
    connect(dismiss_, &QAbstractButton::clicked, this, &ErrorBanner::dismissed);
}

void ErrorBanner::setMessage(const QString& message) { text_->setText(message); }

QString ErrorBanner::message() const { return text_->text(); }

// ---------------------------------------------------------------- pause button

PauseButton::PauseButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(34, 34);
    setFocusPolicy(Qt::NoFocus);
    setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    setToolTip(QStringLiteral("Пауза (⌘P)"));
}

void PauseButton::setPaused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    setToolTip(paused ? QStringLiteral("Продолжить (⌘P)") : QStringLiteral("Пауза (⌘P)"));
    update();
}

bool PauseButton::hitButton(const QPoint& pos) const {
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    return std::hypot(d.x(), d.y()) <= width() / 2.0;
}

void PauseButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addEllipse(circle);
    fillAndStroke(painter, path, Theme::white(paused_ ? 0.14 : 0.06), paused_ ? Theme::warning() : Theme::white(0.1));
    const qreal side = Icons::sizeForFont(13);
    Icons::paint(painter, paused_ ? "play.fill" : "pause.fill",
                 QRectF((width() - side) / 2, (height() - side) / 2, side, side),
                 paused_ ? Theme::warning() : Theme::textPrimary(), 1.3);
}

// ---------------------------------------------------------------- popover

Popover::Popover(QWidget* parent) : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
}

void Popover::setContent(QWidget* content) {
    if (content_) content_->deleteLater();
    content_ = content;
    if (content_) layout()->addWidget(content_);
}

void Popover::openAbove(QWidget* anchor) {
    adjustSize();
    QSize size = sizeHint().expandedTo(QSize(320, 160));
    resize(size);
    const QPoint top = anchor->mapToGlobal(QPoint(anchor->width() / 2, 0));
    QPoint origin(top.x() - size.width() / 2, top.y() - size.height() - 6);
    if (QScreen* screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        origin.setX(std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() - size.width())));
        origin.setY(std::max(origin.y(), area.top()));
    }
    move(origin);
    show();
}

void Popover::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit closed();
}

void Popover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintCard(painter, rect());
}

// ---------------------------------------------------------------- toolbar

namespace {

// The invisible button that owns the bare Space shortcut while the teleprompter shows.
class HiddenButton : public QAbstractButton {
public:
    explicit HiddenButton(QWidget* parent) : QAbstractButton(parent) {
        setFixedSize(0, 0);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {}
};

}  // namespace

StageToolbar::StageToolbar(QWidget* parent) : QWidget(parent) {
    // The row lives on an inner widget that never gets less than its minimum width: in a
    // narrow window the title gives up its width first, then the row runs past the right
    // edge and is cut there, instead of squeezing buttons or widening the window.
    row_ = new QWidget(this);
    auto* row = new QHBoxLayout(row_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);

    auto* titleBlock = new QWidget(row_);
    auto* lines = new QVBoxLayout(titleBlock);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(1);
    title_ = new ElidedLabel(QStringLiteral("Qev Recorder"), uiFont(15, QFont::DemiBold), Theme::textPrimary());
    detail_ = new ElidedLabel({}, uiFont(11), Theme::textSecondary());
    lines->addWidget(title_);
    lines->addWidget(detail_);
    // The title gives up width before any other item.
    titleBlock->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    titleBlock->setMinimumWidth(0);
    row->addWidget(titleBlock, 0, Qt::AlignVCenter);
    row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));

    profilesSlot_ = new QHBoxLayout;
    profilesSlot_->setContentsMargins(0, 0, 0, 0);
    row->addLayout(profilesSlot_);

    record_ = new RecordControl(row_);
    row->addWidget(record_, 0, Qt::AlignVCenter);
    connect(record_, &RecordControl::startRecordingRequested, this, &StageToolbar::startRecordingRequested);
    connect(record_, &RecordControl::stopRecordingRequested, this, &StageToolbar::stopRecordingRequested);

    pause_ = new PauseButton(row_);
    pause_->setVisible(false);
    row->addWidget(pause_, 0, Qt::AlignVCenter);
    connect(pause_, &QAbstractButton::clicked, this, &StageToolbar::pauseToggleRequested);

    prompter_ = new ToolbarButton(QStringLiteral("Суфлёр"), "text.alignleft", true, false, row_);
    prompter_->setToolTip(QStringLiteral("Текст над видео (⌘T); пробел — пуск/пауза"));
    prompter_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    row->addWidget(prompter_, 0, Qt::AlignVCenter);
    connect(prompter_, &QAbstractButton::clicked, this, &StageToolbar::prompterToggleRequested);

    space_ = new HiddenButton(row_);
    space_->setShortcut(QKeySequence(Qt::Key_Space));
    space_->setVisible(false);
    row->addWidget(space_);
    connect(space_, &QAbstractButton::clicked, this, &StageToolbar::prompterRunToggleRequested);

    call_ = new ToolbarButton(QStringLiteral("Трансляция"), "dot.radiowaves.left.and.right", true, false, row_);
    call_->setToolTip(QStringLiteral("Собрать гостей у себя или подключиться к чужому эфиру"));
    row->addWidget(call_, 0, Qt::AlignVCenter);
    popover_ = new Popover(this);
    connect(call_, &QAbstractButton::clicked, this, [this] { setBroadcastShown(!broadcastShown_); });
    connect(popover_, &Popover::closed, this, [this] { broadcastShown_ = false; });

    mini_ = new ToolbarButton(QStringLiteral("Мини-окно"), "pip", true, false, row_);
    mini_->setToolTip(
        QStringLiteral("Плавающее превью в углу экрана, когда ты в другом приложении (⌘M). В запись не попадает."));
    mini_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    row->addWidget(mini_, 0, Qt::AlignVCenter);
    connect(mini_, &QAbstractButton::clicked, this, &StageToolbar::miniPreviewToggleRequested);

    editor_ = new ToolbarButton(QStringLiteral("Монтаж"), "scissors", true, false, row_);
    editor_->setToolTip(QStringLiteral("Правка по тексту, автоочистка, экспорт (⌘E)"));
    editor_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    row->addWidget(editor_, 0, Qt::AlignVCenter);
    connect(editor_, &QAbstractButton::clicked, this, &StageToolbar::editorRequested);

    recordings_ = new ToolbarButton(QStringLiteral("Записи"), "folder", true, false, row_);
    row->addWidget(recordings_, 0, Qt::AlignVCenter);
    connect(recordings_, &QAbstractButton::clicked, this, &StageToolbar::revealRecordingsRequested);

    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    updateDetail();
}

QSize StageToolbar::sizeHint() const { return row_->sizeHint(); }

QSize StageToolbar::minimumSizeHint() const { return {0, row_->sizeHint().height()}; }

void StageToolbar::resizeEvent(QResizeEvent*) { placeRow(); }

bool StageToolbar::event(QEvent* event) {
    // The row is not in a layout of ours, so a change of its items' sizes (the record
    // pill's text grows when recording starts) arrives here as a layout request.
    if (event->type() == QEvent::LayoutRequest) {
        placeRow();
        updateGeometry();
    }
    return QWidget::event(event);
}

void StageToolbar::placeRow() {
    row_->setGeometry(0, 0, std::max(width(), row_->minimumSizeHint().width()), height());
}

void StageToolbar::updateDetail() { detail_->setText(sceneLabel(scene_) + QStringLiteral(" · ") + sizeLabel(programSize_)); }

void StageToolbar::setScene(SceneKind scene) {
    scene_ = scene;
    updateDetail();
}

void StageToolbar::setProgramSize(const QSizeF& size) {
    programSize_ = size;
    updateDetail();
}

void StageToolbar::setRecordingState(bool isRecording, bool isPaused) {
    record_->setRecordingState(isRecording, isPaused);
    pause_->setPaused(isPaused);
    pause_->setVisible(isRecording);
}

void StageToolbar::setElapsed(double seconds) { record_->setElapsed(seconds); }

void StageToolbar::setPrompterVisible(bool visible) {
    prompter_->setActive(visible);
    space_->setVisible(visible);
}

void StageToolbar::setCallRole(CallRole role) {
    call_->setTitle(role == CallRole::guest ? QStringLiteral("В эфире") : QStringLiteral("Трансляция"));
    call_->setActive(role != CallRole::none);
}

void StageToolbar::setMiniPreviewEnabled(bool enabled) { mini_->setActive(enabled); }

void StageToolbar::setProfilesMenu(QWidget* menu) {
    if (profilesMenu_) profilesMenu_->deleteLater();
    profilesMenu_ = menu;
    if (menu) profilesSlot_->addWidget(menu, 0, Qt::AlignVCenter);
}

void StageToolbar::setBroadcastPanel(QWidget* panel) { popover_->setContent(panel); }

void StageToolbar::setBroadcastShown(bool shown) {
    broadcastShown_ = shown;
    if (shown && !popover_->isVisible())
        popover_->openAbove(call_);
    else if (!shown && popover_->isVisible())
        popover_->hide();
}

// ---------------------------------------------------------------- preview card

namespace {

constexpr qreal kCardRadius = 18;

// The card's outline, laid over everything in the card; it lets clicks through.
class CardOutline : public QWidget {
public:
    explicit CardOutline(PreviewCard* card) : QWidget(card), card_(card) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal w = card_->outlineWidth();
        painter.setPen(QPen(card_->outlineColor(), w, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(w / 2, w / 2, -w / 2, -w / 2), kCardRadius - w / 2));
    }

private:
    PreviewCard* card_;
};

QColor mix(const QColor& a, const QColor& b, qreal t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

}  // namespace

PreviewCard::PreviewCard(DisplayLayerRef programme, QWidget* parent) : QWidget(parent) {
    picture_ = new ProgramPreview(std::move(programme), this);
    picture_->setCornerRadius(kCardRadius);
    outline_ = new CardOutline(this);
    outlineAnimation_ = new QVariantAnimation(this);
    outlineAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(outlineAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        outlinePhase_ = v.toReal();
        outline_->update();
    });
}

void PreviewCard::setRecording(bool recording) {
    if (recording == recording_) return;
    recording_ = recording;
    outlineAnimation_->stop();
    const qreal target = recording ? 1.0 : 0.0;
    if (!Animations::enabled() || !isVisible()) {
        outlinePhase_ = target;
        outline_->update();
        return;
    }
    outlineAnimation_->setDuration(200);
    outlineAnimation_->setStartValue(outlinePhase_);
    outlineAnimation_->setEndValue(target);
    outlineAnimation_->start();
}

QColor PreviewCard::outlineColor() const {
    QColor red = Theme::record();
    red.setAlphaF(0.85f);
    return mix(Theme::white(0.1), red, outlinePhase_);
}

qreal PreviewCard::outlineWidth() const { return 1.0 + outlinePhase_; }

void PreviewCard::addLayer(QWidget* layer, Qt::Alignment alignment, const QMargins& margins) {
    layer->setParent(this);
    layers_.push_back({layer, alignment, margins});
    layer->show();
    outline_->raise();
    placeLayers();
}

void PreviewCard::childEvent(QChildEvent* event) {
    QWidget::childEvent(event);
    if (event->removed()) {
        std::erase_if(layers_, [&](const Layer& l) { return l.widget == event->child(); });
    }
}

void PreviewCard::resizeEvent(QResizeEvent*) {
    picture_->setGeometry(rect());
    outline_->setGeometry(rect());
    placeLayers();
}

void PreviewCard::placeLayers() {
    for (const Layer& layer : layers_) {
        const QRect area = rect().marginsRemoved(layer.margins);
        QSize size = layer.widget->sizeHint().boundedTo(area.size()).expandedTo(QSize(0, 0));
        const Qt::Alignment a = layer.alignment;
        if (!(a & Qt::AlignHorizontal_Mask)) size.setWidth(area.width());
        if (!(a & Qt::AlignVertical_Mask)) size.setHeight(area.height());
        int x = area.left() + (area.width() - size.width()) / 2;
        if (a & Qt::AlignLeft) x = area.left();
        if (a & Qt::AlignRight) x = area.right() + 1 - size.width();
        int y = area.top() + (area.height() - size.height()) / 2;
        if (a & Qt::AlignTop) y = area.top();
        if (a & Qt::AlignBottom) y = area.bottom() + 1 - size.height();
        layer.widget->setGeometry(QRect(QPoint(x, y), size));
    }
}

// ---------------------------------------------------------------- preview area

namespace {

constexpr qreal kShadowBlur = 30;     // the shadow's radius
constexpr qreal kShadowOffset = 12;   // downwards
constexpr qreal kShadowOpacity = 0.55;

// Three box blurs in a row come close to a Gaussian; run on one 8-bit channel.
void boxBlur(QImage& image, int radius) {
    if (radius <= 0) return;
    const int w = image.width(), h = image.height();
    std::vector<int> line(size_t(std::max(w, h)));
    auto pass = [&](bool horizontal) {
        const int n = horizontal ? w : h, count = horizontal ? h : w;
        for (int k = 0; k < count; ++k) {
            auto at = [&](int i) -> uchar& {
                return horizontal ? image.scanLine(k)[i] : image.scanLine(i)[k];
            };
            for (int i = 0; i < n; ++i) line[size_t(i)] = at(i);
            int sum = 0;
            const int window = 2 * radius + 1;
            for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < n) ? line[size_t(i)] : 0;
            for (int i = 0; i < n; ++i) {
                at(i) = uchar(sum / window);
                const int out = i - radius, in = i + radius + 1;
                if (out >= 0) sum -= line[size_t(out)];
                if (in < n) sum += line[size_t(in)];
            }
        }
    };
    for (int i = 0; i < 3; ++i) {
        pass(true);
        pass(false);
    }
}

}  // namespace

PreviewArea::PreviewArea(DisplayLayerRef programme, QWidget* parent) : QWidget(parent) {
    card_ = new PreviewCard(std::move(programme), this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(0, 0);
}

QRectF PreviewArea::cardRect(const QSizeF& program, const QSizeF& area) {
    const double aspect = std::max(program.width() / std::max(program.height(), 1.0), 0.2);
    const double a = area.width(), b = area.height();
    if (!(a > 0) || !(b > 0) || !std::isfinite(aspect)) return {};
    const double w = aspect * b < a ? aspect * b : a;
    const double h = w / aspect;
    // Centred below a 12 px inset, but sized from the whole height.
    const double top = 12 + (b - 12) / 2 - h / 2;
    return QRectF((a - w) / 2, top, w, h);
}

void PreviewArea::setProgramSize(const QSizeF& size) {
    if (size == program_) return;
    program_ = size;
    card_->setGeometry(cardRect(program_, size).toRect());
    resizeEvent(nullptr);
}

void PreviewArea::resizeEvent(QResizeEvent*) {
    card_->setGeometry(cardRect(program_, QSizeF(size())).toAlignedRect());
    update();
}

void PreviewArea::paintEvent(QPaintEvent*) {
    const QRect card = card_->geometry();
    if (card.isEmpty()) return;
    // The shadow is drawn at half size and cached per card size: it only changes on resize.
    const int pad = int(kShadowBlur * 1.5);
    if (shadowFor_ != card.size()) {
        const qreal scale = 0.5;
        const QSize sizeAtScale((card.width() + 2 * pad) * scale, (card.height() + 2 * pad) * scale);
        QImage alpha(sizeAtScale, QImage::Format_Alpha8);
        alpha.fill(0);
        {
            QPainter p(&alpha);
            p.setRenderHint(QPainter::Antialiasing);
            p.scale(scale, scale);
            p.fillPath(continuousRoundedRect(QRectF(pad, pad, card.width(), card.height()), kCardRadius),
                       Theme::black(kShadowOpacity));
        }
        boxBlur(alpha, int(std::lround(kShadowBlur / 2 * scale * 0.58)));
        shadow_ = alpha;
        shadowFor_ = card.size();
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF target(card.left() - pad, card.top() - pad + kShadowOffset, card.width() + 2 * pad,
                        card.height() + 2 * pad);
    // Alpha8 draws in the pen colour: black.
    painter.setPen(Qt::black);
    painter.drawImage(target, shadow_);
}

// ---------------------------------------------------------------- stage view

namespace {

QWidget* padded(QWidget* inner, const QMargins& margins, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(margins);
    layout->setSpacing(0);
    layout->addWidget(inner);
    return box;
}

}  // namespace

StageView::StageView(DisplayLayerRef programme, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    banner_ = new ErrorBanner;
    bannerRow_ = padded(banner_, QMargins(24, 14, 24, 0), this);
    bannerRow_->setVisible(false);
    column->addWidget(bannerRow_);
    connect(banner_, &ErrorBanner::dismissed, this, [this] {
        setErrorMessage({});
        emit errorDismissed();
    });

    preview_ = new PreviewArea(std::move(programme));
    column->addWidget(padded(preview_, QMargins(24, 2, 24, 14), this), 1);

    toolbar_ = new StageToolbar;
    column->addWidget(padded(toolbar_, QMargins(24, 0, 24, 12), this));

    trackStrip_ = new QWidget;
    trackStrip_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    trackStrip_->setFixedHeight(0);
    column->addWidget(padded(trackStrip_, QMargins(24, 0, 24, 18), this));

    setMinimumWidth(560);
}

void StageView::setErrorMessage(const QString& message) {
    banner_->setMessage(message);
    bannerRow_->setVisible(!message.isEmpty());
}

void StageView::setProgramSize(const QSizeF& size) {
    preview_->setProgramSize(size);
    toolbar_->setProgramSize(size);
}

}  // namespace qev
