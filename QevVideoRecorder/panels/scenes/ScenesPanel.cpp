/*
 * Builds the scenes column: a scroll area holding the template grid, a source line and one section
 * for each look (participants, background, screen layer, avatar, plate, logo, an optional
 * teleprompter slot, programme quality), plus two small button types for gradient and avatar-shape
 * choices. The panel only shows values and emits choices; setters such as setScene,
 * setBackgroundKind or setPlateEnabled are called from outside with studio values and decide which
 * sections and cards are visible. Collapsible parts open and close through setCollapsibleOpen,
 * which animates only when a user press set the matching motion flag in the same event-loop turn.
 * Widgets are created without parents and end up owned through the layouts they are added to.
 */
#include "ScenesPanel.h"

#include "settings/AvatarStyle.h"
#include "settings/PlateFont.h"
#include "settings/SceneBackground.h"
#include "ui/kit/CardFrame.h"
#include "ui/kit/IconView.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/Theme.h"
#include "ui/kit/ValueFormat.h"
#include "ui/kit/WrappedLabel.h"

#include <QBoxLayout>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QTimer>
#include <QScrollBar>

#include <cmath>
#include <cstdio>

namespace qev {

namespace {

// A card (the raised surface of the panels) holding a vertical stack.
CardFrame* cardWith(QVBoxLayout*& stack, int spacing) {
    // stack is an out parameter: it receives the card's layout so the caller can fill it.
    auto* card = new CardFrame;
    stack = new QVBoxLayout(card);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(spacing);
    return card;
}

QWidget* plainColumn(QVBoxLayout*& stack, int spacing) {
    // Like cardWith but without the card or margins, used as the content of the sections.
    auto* column = new QWidget;
    stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(spacing);
    return column;
}

QLabel* rowTitle(const QString& text) { return plainLabel(text, uiFont(12, QFont::Medium), Theme::textPrimary()); }

QLabel* note(const QString& text, const QColor& color) {
    // Notes wrap, so long hints fit the fixed column width.
    QLabel* label = plainLabel(text, uiFont(11), color);
    label->setWordWrap(true);
    return label;
}

// A title, room, and a colour well: the colour rows of the cards.
QWidget* colorRow(const QString& title, ColorWell*& well) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(rowTitle(title));
    layout->addStretch(1);
    well = new ColorWell;
    layout->addWidget(well);
    return row;
}

// A single-line field whose placeholder serves as its only label.
QLineEdit* textField(const QString& placeholder) {
    auto* field = new QLineEdit;
    field->setPlaceholderText(placeholder);
    field->setFont(uiFont(13));
    field->setMinimumHeight(28);
    return field;
}

// Guards the cast in formatPoints: NaN, infinities and magnitudes from 9.2e18 up give 0 instead of
// an out-of-range conversion to long long; 40.9 gives 40.
double truncated(double value) {
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return 0;
    return std::trunc(value);
}

}  // namespace

// A fraction shown as a whole percent, rounded by %.0f: 0.22 gives "22%", 0.012 gives "1%".
QString formatTilePercent(double value) { return printfText("%.0f%%", value * 100); }

// One decimal and a multiplication sign: 1.0 gives "1.0×", 2.45 gives "2.5×" or "2.4×" as printf
// rounds it.
QString formatScale(double value) { return printfText("%.1f", value) + QChar(0x00D7); }

// Truncates rather than rounds, so 40.9 shows as "40 pt".
QString formatPoints(double value) {
    return QString::number(static_cast<long long>(truncated(value))) + QStringLiteral(" pt");
}

// id_ is what the panel emits as gradientChosen on click; the title is drawn under the swatch.
GradientSwatch::GradientSwatch(QString id, const QString& title, const QColor& from, const QColor& to, QWidget* parent)
    : QAbstractButton(parent), id_(std::move(id)), from_(from), to_(to) {
    setText(title);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // 58 px: a 40 px swatch starting at y 1, then a label area from y 44 down.
    setFixedHeight(58);
}

void GradientSwatch::setSelected(bool on) {
    if (on == selected_) return;
    selected_ = on;
    update();
}

void GradientSwatch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 1 px inset keeps the border stroke, 2 px when selected, inside the widget.
    const QRectF swatch(1, 1, width() - 2, 40);
    QLinearGradient fill(swatch.topLeft(), swatch.bottomRight());
    fill.setColorAt(0, from_);
    fill.setColorAt(1, to_);
    const QPainterPath shape = continuousRoundedRect(swatch, 8);
    painter.fillPath(shape, fill);
    painter.setPen(selected_ ? QPen(Theme::accent(), 2) : QPen(Theme::border(), 1));
    painter.drawPath(shape);
    painter.setFont(uiFont(10, QFont::Medium));
    painter.setPen(selected_ ? Theme::textPrimary() : Theme::textSecondary());
    // The title is elided to the widget's width, so long preset names end in an ellipsis rather
    // than overflowing.
    painter.drawText(QRectF(0, 44, width(), height() - 44), Qt::AlignHCenter | Qt::AlignTop,
                     painter.fontMetrics().elidedText(text(), Qt::ElideRight, width()));
}

// shape_ is the int value of AvatarStyle::Shape, which buildAvatar gives as the button's index 0
// to 2.
ShapeButton::ShapeButton(int shape, const QString& title, QWidget* parent) : QAbstractButton(parent), shape_(shape) {
    setText(title);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void ShapeButton::setSelected(bool on) {
    if (on == selected_) return;
    selected_ = on;
    update();
}

QSize ShapeButton::sizeHint() const {
    // A 14 px icon, an 8 px gap, the text's width in the font paintEvent uses and 2 px slack; 18
    // px tall. The text is drawn from x 22, which is 14 plus 8.
    return {14 + 8 + QFontMetrics(uiFont(12, QFont::Medium)).horizontalAdvance(text()) + 2, 18};
}

void ShapeButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF icon(0, (height() - 14) / 2.0, 14, 14);
    QPainterPath path;
    // A value outside the three shapes leaves the path empty, so only the text is drawn.
    switch (AvatarStyle::Shape(shape_)) {
    case AvatarStyle::Shape::circle: path.addEllipse(icon); break;
    case AvatarStyle::Shape::rounded: path = continuousRoundedRect(icon, 4); break;
    case AvatarStyle::Shape::rect: path.addRect(icon); break;
    }
    painter.fillPath(path, selected_ ? Theme::accent() : Theme::white(0.25));
    painter.setFont(uiFont(12, QFont::Medium));
    painter.setPen(selected_ ? Theme::textPrimary() : Theme::textSecondary());
    painter.drawText(QRectF(22, 0, width() - 22, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

ScenesPanel::ScenesPanel(FilePickerRow::Library backgrounds, FilePickerRow::Library logos, QWidget* parent)
    : QScrollArea(parent) {
    setFixedWidth(kWidth);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Scrolls by wheel and touchpad; the bar itself stays out of sight, as in the other columns.
    verticalScrollBar()->setStyleSheet(QStringLiteral("QScrollBar:vertical { width: 0px; }"));
    setWidgetResizable(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::panel());
    setPalette(palette);
    setAutoFillBackground(true);

    // The column gets the same panel colour and fills its background, so the sections sit on the
    // panel colour rather than the scroll area's viewport.
    column_ = new QWidget;
    column_->setPalette(palette);
    column_->setAutoFillBackground(true);
    stack_ = new QVBoxLayout(column_);
    stack_->setContentsMargins(20, 48, 20, 20);
    stack_->setSpacing(24);

    templates_ = new TemplateGrid;
    stack_->addWidget(new PanelSection(QStringLiteral("Сцены"), templates_));
    stack_->addWidget(
        note(QStringLiteral("Аватар, плашку и логотип можно перетаскивать прямо на превью, размер — за уголок."),
             Theme::textSecondary()));

    // Icon plus label naming the screen source; setScene shows it only for scenes that use a
    // screen.
    sourceLine_ = new QWidget;
    auto* line = new QHBoxLayout(sourceLine_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    line->addWidget(new IconView(QStringLiteral("macwindow"), 11, Theme::accent()), 0, Qt::AlignVCenter);
    sourceText_ = new WrappedLabel(QString(), uiFont(11), Theme::textSecondary(), 2);
    line->addWidget(sourceText_, 1);
    stack_->addWidget(sourceLine_);

    stack_->addWidget(buildParticipants());
    stack_->addWidget(buildBackground(std::move(backgrounds)));
    stack_->addWidget(buildScreenLayer());
    stack_->addWidget(buildAvatar());
    stack_->addWidget(buildPlate());
    stack_->addWidget(buildLogo(std::move(logos)));
    // An empty, hidden slot kept between the logo and programme sections, so
    // setTeleprompterSection can place a section there later.
    teleprompterSlot_ = new QWidget;
    auto* slot = new QVBoxLayout(teleprompterSlot_);
    slot->setContentsMargins(0, 0, 0, 0);
    teleprompterSlot_->hide();
    stack_->addWidget(teleprompterSlot_);
    stack_->addWidget(buildProgram());
    stack_->addStretch(1);

    // Switches and cards the user presses animate what they open; the studio's own changes
    // (a profile, a restart) show at once.
    connect(templates_, &TemplateGrid::templateChosen, this, [this] { markUserMotion(sceneMotion_); });
    connect(plate_.enabled, &SettingToggle::toggled, this, [this] { markUserMotion(plateMotion_); });
    connect(logo_.enabled, &SettingToggle::toggled, this, [this] { markUserMotion(logoMotion_); });

    setWidget(column_);
    // Start from no source and the camera scene, so visibility is set before any studio value
    // arrives.
    setScreenSource(std::nullopt);
    setScene(SceneKind::camera);
}

QWidget* ScenesPanel::buildParticipants() {
    Participants& p = participants_;
    QVBoxLayout* items = nullptr;
    QWidget* content = plainColumn(items, 10);
    // The segment order is the index the binding stores into CallLayout::style; aspect and side
    // below follow the same rule.
    p.style = new SegmentedText({QStringLiteral("Сетка"), QStringLiteral("Спикер"), QStringLiteral("В ряд")});
    items->addWidget(p.style);

    QVBoxLayout* rows = nullptr;
    CardFrame* card = cardWith(rows, 10);
    auto* aspectRow = new QHBoxLayout;
    aspectRow->addWidget(rowTitle(QStringLiteral("Плитки")));
    aspectRow->addStretch(1);
    p.aspect = new SegmentedText({QStringLiteral("16:9"), QStringLiteral("9:16"), QStringLiteral("1:1")});
    p.aspect->setFixedWidth(170);
    aspectRow->addWidget(p.aspect);
    rows->addLayout(aspectRow);

    QVBoxLayout* stageRows = nullptr;
    // The side row is shown only for the callStage scene (setScene).
    p.sideRow = plainColumn(stageRows, 10);
    // The four sides need the card's whole width to show their names, so the title sits
    // above them rather than beside.
    stageRows->addWidget(rowTitle(QStringLiteral("Участники")));
    p.side = new SegmentedText(
        {QStringLiteral("Справа"), QStringLiteral("Слева"), QStringLiteral("Снизу"), QStringLiteral("Сверху")});
    stageRows->addWidget(p.side);
    // formatTilePercent shows the fractions these sliders carry, such as 0.22, as "22%".
    p.strip = new LabeledSlider(QStringLiteral("Полоса участников"), 0.22, 0.1, 0.5, formatTilePercent);
    stageRows->addWidget(p.strip);
    rows->addWidget(p.sideRow);

    p.gap = new LabeledSlider(QStringLiteral("Зазор"), 0.012, 0, 0.04, formatTilePercent);
    rows->addWidget(p.gap);
    p.corner = new LabeledSlider(QStringLiteral("Скругление"), 0.012, 0, 0.04, formatTilePercent);
    rows->addWidget(p.corner);
    p.names = new LabeledSwitch(QStringLiteral("Подписи имён"), true);
    rows->addWidget(p.names);
    items->addWidget(card);

    items->addWidget(
        note(QStringLiteral("Кто где — перетаскивай плитки прямо на превью (тяни одну на другую). «В ряд» с плитками "
                            "9:16 — три участника во всю ширину. В «Спикере» первый крупно, остальные полоской."),
             Theme::textSecondary()));
    p.section = new PanelSection(QStringLiteral("Участники"), content);
    return p.section;
}

QWidget* ScenesPanel::buildBackground(FilePickerRow::Library library) {
    Background& b = background_;
    QVBoxLayout* items = nullptr;
    QWidget* content = plainColumn(items, 10);
    // The icon ids 0 to 3 are what selectionChanged reports and what setBackgroundKind compares
    // with SceneBackground::Kind.
    b.kind = new SegmentedIcons({{0, QStringLiteral("rectangle"), QStringLiteral("Тёмный")},
                                 {1, QStringLiteral("circle.lefthalf.filled"), QStringLiteral("Градиент")},
                                 {2, QStringLiteral("paintpalette"), QStringLiteral("Цвет")},
                                 {3, QStringLiteral("photo"), QStringLiteral("Картинка")}},
                                0);
    items->addWidget(b.kind);

    b.gradients = new QWidget;
    auto* grid = new QGridLayout(b.gradients);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(8);
    const std::vector<GradientPreset>& presets = GradientPreset::all();
    for (size_t i = 0; i < presets.size(); ++i) {
        const GradientPreset& preset = presets[i];
        auto* swatch = new GradientSwatch(QString::fromStdString(preset.id), QString::fromStdString(preset.title),
                                          preset.from.qColor(), preset.to.qColor());
        // Three presets per row: preset i goes to row i / 3 and column i % 3, so the fifth (i = 4)
        // lands in row 1, column 1.
        grid->addWidget(swatch, int(i / 3), int(i % 3));
        b.swatches.push_back(swatch);
        // The swatch is the sender and only emits while it exists, so capturing its pointer is
        // enough.
        connect(swatch, &QAbstractButton::clicked, this, [this, swatch] { emit gradientChosen(swatch->id()); });
    }
    // Equal stretch keeps three equal columns even when the last row is short.
    for (int c = 0; c < 3; ++c) grid->setColumnStretch(c, 1);
    items->addWidget(b.gradients);

    auto* colorCard = new CardFrame;
    auto* colorLayout = new QHBoxLayout(colorCard);
    colorLayout->setContentsMargins(12, 0, 12, 0);
    colorLayout->addWidget(rowTitle(QStringLiteral("Цвет")));
    colorLayout->addStretch(1);
    b.color = new ColorWell;
    colorLayout->addWidget(b.color);
    colorCard->setFixedHeight(40);
    // Kept so setBackgroundKind can show the colour card only for the colour kind.
    b.colorRow = colorCard;
    items->addWidget(colorCard);

    b.picture = new FilePickerRow(QStringLiteral("Картинка фона"), std::move(library));
    items->addWidget(b.picture);
    b.section = new PanelSection(QStringLiteral("Фон сцены"), content);
    return b.section;
}

QWidget* ScenesPanel::buildScreenLayer() {
    ScreenLayerControls& s = screen_;
    QVBoxLayout* items = nullptr;
    QWidget* content = plainColumn(items, 10);
    s.fullscreen = new SettingToggle(QStringLiteral("На весь кадр"),
                                     QStringLiteral("Выключи, чтобы уменьшить и перетащить"), true);
    items->addWidget(s.fullscreen);
    QVBoxLayout* rows = nullptr;
    // setFullscreenScreen hides this card while the layer fills the frame.
    s.card = cardWith(rows, 10);
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    s.corner = new CornerGrid(CornerGrid::Corner::topLeft);
    top->addWidget(s.corner, 0, Qt::AlignVCenter);
    s.size = new LabeledSlider(QStringLiteral("Размер"), 0.62, 0.2, 1.0);
    top->addWidget(s.size, 1);
    rows->addLayout(top);
    s.rounded = new LabeledSwitch(QStringLiteral("Скруглённые углы"), true);
    rows->addWidget(s.rounded);
    items->addWidget(s.card);
    s.section = new PanelSection(QStringLiteral("Слой экрана"), content);
    return s.section;
}

QWidget* ScenesPanel::buildAvatar() {
    Avatar& a = avatar_;
    QVBoxLayout* rows = nullptr;
    CardFrame* card = cardWith(rows, 14);
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    // Each overlay's grid starts at its own corner; the binding then shows the studio's actual
    // one.
    a.corner = new CornerGrid(CornerGrid::Corner::bottomRight);
    top->addWidget(a.corner, 0, Qt::AlignVCenter);
    auto* shapes = new QVBoxLayout;
    shapes->setSpacing(6);
    const QString titles[] = {QStringLiteral("Круг"), QStringLiteral("Скруглённый"), QStringLiteral("Прямоугольник")};
    for (int i = 0; i < 3; ++i) {
        auto* button = new ShapeButton(i, titles[i]);
        shapes->addWidget(button);
        a.shapes.push_back(button);
        // The emitted index equals the button's shape value, which is also its position in
        // a.shapes.
        connect(button, &QAbstractButton::clicked, this, [this, i] { emit avatarShapeChosen(i); });
    }
    top->addLayout(shapes, 1);
    rows->addLayout(top);
    a.size = new LabeledSlider(QStringLiteral("Размер"), 0.26, 0.08, 0.8);
    rows->addWidget(a.size);
    // The whole avatar section collapses, starting closed; setScene opens it only for scenes that
    // use the avatar.
    a.container = new Collapsible(false, new PanelSection(QStringLiteral("Аватар"), card));
    return a.container;
}

QWidget* ScenesPanel::buildPlate() {
    Plate& p = plate_;
    QVBoxLayout* items = nullptr;
    QWidget* content = plainColumn(items, 10);
    p.enabled = new SettingToggle(QStringLiteral("Показывать плашку"), std::nullopt, false);
    items->addWidget(p.enabled);

    QVBoxLayout* details = nullptr;
    QWidget* detailColumn = plainColumn(details, 10);
    QVBoxLayout* first = nullptr;
    CardFrame* cardOne = cardWith(first, 10);
    p.name = textField(QStringLiteral("Имя"));
    first->addWidget(p.name);
    p.subtitle = textField(QStringLiteral("Должность, канал, город…"));
    first->addWidget(p.subtitle);
    auto* placeRow = new QHBoxLayout;
    placeRow->setSpacing(12);
    p.corner = new CornerGrid(CornerGrid::Corner::bottomLeft);
    placeRow->addWidget(p.corner, 0, Qt::AlignVCenter);
    p.scale = new LabeledSlider(QStringLiteral("Масштаб"), 1.0, 0.4, 2.5, formatScale);
    placeRow->addWidget(p.scale, 1);
    first->addLayout(placeRow);
    details->addWidget(cardOne);

    p.font = new Dropdown(QStringLiteral("textformat"));
    std::vector<DropdownOption> fonts;
    // Each option's id is what Dropdown::chosen hands back and the binding stores as the plate's
    // fontID.
    for (const PlateFont& font : PlateFont::all())
        fonts.push_back({QString::fromStdString(font.id), QString::fromStdString(font.title), std::nullopt});
    p.font->setOptions(std::move(fonts));
    details->addWidget(p.font);

    QVBoxLayout* second = nullptr;
    CardFrame* cardTwo = cardWith(second, 10);
    p.weight = new SegmentedText({QStringLiteral("Обычный"), QStringLiteral("Полужир."), QStringLiteral("Жирный")}, 1);
    second->addWidget(p.weight);
    p.fontSize = new LabeledSlider(QStringLiteral("Размер шрифта"), 40, 20, 90, formatPoints);
    second->addWidget(p.fontSize);
    second->addWidget(colorRow(QStringLiteral("Цвет текста"), p.textColor));
    // A 1 px line filled with the border colour through its palette separates the text settings
    // from the bar and backing settings.
    auto* divider = new QFrame;
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    QPalette dividerPalette = divider->palette();
    dividerPalette.setColor(QPalette::Window, Theme::border());
    divider->setPalette(dividerPalette);
    second->addWidget(divider);
    auto* barRow = new QHBoxLayout;
    p.bar = new LabeledSwitch(QStringLiteral("Полоска"), true);
    barRow->addWidget(p.bar, 1);
    // The accent well sits beside the bar switch; the binding enables it only while the bar is on.
    p.accent = new ColorWell;
    barRow->addWidget(p.accent);
    second->addLayout(barRow);
    second->addWidget(colorRow(QStringLiteral("Цвет подложки"), p.background));
    p.opacity = new LabeledSlider(QStringLiteral("Непрозрачность подложки"), 0.6, 0, 1);
    second->addWidget(p.opacity);
    p.corners = new LabeledSlider(QStringLiteral("Скругление"), 16, 0, 60, formatPoints);
    second->addWidget(p.corners);
    details->addWidget(cardTwo);

    // Starts closed; setPlateEnabled opens it when the plate is on.
    p.details = new Collapsible(false, detailColumn);
    items->addWidget(p.details);
    plateSection_ = new PanelSection(QStringLiteral("Плашка с именем"), content);
    return plateSection_;
}

QWidget* ScenesPanel::buildLogo(FilePickerRow::Library library) {
    Logo& l = logo_;
    QVBoxLayout* items = nullptr;
    QWidget* content = plainColumn(items, 10);
    l.enabled = new SettingToggle(QStringLiteral("Показывать логотип"), std::nullopt, false);
    items->addWidget(l.enabled);

    QVBoxLayout* details = nullptr;
    QWidget* detailColumn = plainColumn(details, 10);
    l.picture = new FilePickerRow(QStringLiteral("PNG с прозрачностью"), std::move(library));
    details->addWidget(l.picture);
    // Shown until a path is set (setLogoPath hides it).
    l.warning = note(QStringLiteral("Выбери файл, тогда логотип появится на превью."), Theme::warning());
    details->addWidget(l.warning);
    QVBoxLayout* rows = nullptr;
    CardFrame* card = cardWith(rows, 12);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    l.corner = new CornerGrid(CornerGrid::Corner::topRight);
    row->addWidget(l.corner, 0, Qt::AlignTop);
    auto* sliders = new QVBoxLayout;
    sliders->setSpacing(8);
    l.size = new LabeledSlider(QStringLiteral("Размер"), 0.12, 0.03, 0.6);
    sliders->addWidget(l.size);
    l.opacity = new LabeledSlider(QStringLiteral("Прозрачность"), 0.85, 0.1, 1.0);
    sliders->addWidget(l.opacity);
    row->addLayout(sliders, 1);
    rows->addLayout(row);
    details->addWidget(card);
    l.details = new Collapsible(false, detailColumn);
    items->addWidget(l.details);
    logoSection_ = new PanelSection(QStringLiteral("Логотип"), content);
    return logoSection_;
}

QWidget* ScenesPanel::buildProgram() {
    QVBoxLayout* items = nullptr;
    QWidget* content = plainColumn(items, 10);
    programQuality_ = new Dropdown(QStringLiteral("rectangle.on.rectangle"));
    // These ids, fullHD and native, are the ones the binding reads and writes for programme
    // quality.
    programQuality_->setOptions({{QStringLiteral("fullHD"), QStringLiteral("1920 × 1080"), std::nullopt},
                                 {QStringLiteral("native"), QStringLiteral("Как экран"), std::nullopt}});
    items->addWidget(programQuality_);
    items->addWidget(note(QStringLiteral("program.mov — то, что видно в превью. Отдельные дорожки при этом всегда "
                                         "пишутся в исходном качестве."),
                          Theme::textSecondary()));
    programSection_ = new PanelSection(QStringLiteral("Сводное видео"), content);
    return programSection_;
}

void ScenesPanel::markUserMotion(bool& flag) {
    // The flag stays true for the rest of the current event-loop turn; the zero timer clears it,
    // so studio changes that come later, such as applying a profile, appear without animation. The
    // timer's context is this, so the reset is dropped if the panel is gone.
    flag = true;
    QTimer::singleShot(0, this, [&flag] { flag = false; });
}

// Opens or closes a collapsible box, animating its maximum height when a user press asked for
// motion. Opening from closed: from 0, the box opens, to is its size-hint height, and the cap runs
// from 0 to that height before being lifted. Closing: the cap runs from the current height to 0,
// then the box closes.
void ScenesPanel::setCollapsibleOpen(Collapsible* box, bool open, bool& userMotion) {
    // Where the box is heading: an animation under way has already been told.
    auto* running = box->findChild<QPropertyAnimation*>(QString(), Qt::FindDirectChildrenOnly);
    // A running animation keeps its target in the opening property; without one, the box's own
    // state is where it is heading.
    const bool heading = running ? running->property("opening").toBool() : box->isOpen();
    if (open == heading) return;
    const bool animate = userMotion && Animations::enabled();
    // The flag is consumed, so a single press animates at most one change.
    userMotion = false;
    if (running) {
        running->stop();
        // Detached before deletion so findChild no longer finds it on the next call.
        running->setParent(nullptr);
        running->deleteLater();
    }
    if (!animate) {
        box->setOpen(open);
        return;
    }
    const int from = box->isOpen() ? box->height() : 0;
    // Opened before measuring so sizeHint counts the contents; the cap set just after keeps the
    // box from jumping to full height before the animation starts.
    box->setOpen(true);
    const int to = open ? box->sizeHint().height() : 0;
    box->setMaximumHeight(from);
    auto* motion = new QPropertyAnimation(box, "maximumHeight", box);
    motion->setProperty("opening", open);
    motion->setDuration(Animations::duration(250));
    motion->setEasingCurve(QEasingCurve::InOutCubic);
    motion->setStartValue(from);
    motion->setEndValue(to);
    // On finish the animation removes itself and the box takes its final state; an opened box
    // loses its cap so its contents can grow later.
    connect(motion, &QPropertyAnimation::finished, box, [box, open, motion] {
        motion->setParent(nullptr);
        motion->deleteLater();
        box->setOpen(open);
        if (open) box->setMaximumHeight(QWIDGETSIZE_MAX);
    });
    motion->start();
}

void ScenesPanel::setScene(SceneKind scene) {
    scene_ = scene;
    // The source line and screen-layer section need a screen; split uses one but has no separate
    // screen layer; the background shows whenever a screen or participants appear.
    sourceLine_->setVisible(usesScreen(scene));
    participants_.section->setVisible(usesParticipants(scene));
    participants_.sideRow->setVisible(scene == SceneKind::callStage);
    background_.section->setVisible(usesScreen(scene) || usesParticipants(scene));
    screen_.section->setVisible(usesScreen(scene) && scene != SceneKind::split);
    // Uses sceneMotion_, so only a template the user picked animates the avatar section.
    setCollapsibleOpen(avatar_.container, usesAvatar(scene), sceneMotion_);
}

void ScenesPanel::setScreenSource(const std::optional<QString>& title) {
    // A missing title shows as a "not chosen" wording in the same line.
    sourceText_->setText(QStringLiteral("Источник: ") + (title ? *title : QStringLiteral("не выбран")) +
                         QStringLiteral(" · меняется во вкладке «Экран»"));
}

QString ScenesPanel::screenSourceText() const { return sourceText_->text(); }

void ScenesPanel::setBackgroundKind(int kind) {
    // The dark kind shows none of the three extra rows: gradients, colour and picture each appear
    // only for their own kind.
    background_.kind->setSelection(kind);
    background_.gradients->setVisible(kind == int(SceneBackground::Kind::gradient));
    background_.colorRow->setVisible(kind == int(SceneBackground::Kind::color));
    background_.picture->setVisible(kind == int(SceneBackground::Kind::image));
}

void ScenesPanel::setSelectedGradient(const QString& id) {
    // An id no swatch has leaves none selected.
    for (GradientSwatch* swatch : background_.swatches) swatch->setSelected(swatch->id() == id);
}

void ScenesPanel::setFullscreenScreen(bool fullscreen) {
    // Hiding the card while full-frame leaves corner and size controls only for the reduced layer.
    screen_.fullscreen->setOn(fullscreen);
    screen_.card->setVisible(!fullscreen);
}

void ScenesPanel::setAvatarShape(int shape) {
    // A shape index outside the buttons leaves none selected.
    for (size_t i = 0; i < avatar_.shapes.size(); ++i) avatar_.shapes[i]->setSelected(int(i) == shape);
}

void ScenesPanel::setPlateEnabled(bool on) {
    // The switch shows the value, and the details open or close, animated only right after a user
    // toggle.
    plate_.enabled->setOn(on);
    setCollapsibleOpen(plate_.details, on, plateMotion_);
}

void ScenesPanel::setLogoEnabled(bool on) {
    logo_.enabled->setOn(on);
    setCollapsibleOpen(logo_.details, on, logoMotion_);
}

void ScenesPanel::setLogoPath(const std::optional<QString>& path) {
    // The warning note is shown exactly while no path is set.
    logo_.picture->setPath(path);
    logo_.warning->setVisible(!path);
}

void ScenesPanel::setTeleprompterSection(QWidget* section) {
    // Any previous section is deleted later, then the new one goes into the slot's layout; passing
    // null leaves the slot hidden.
    if (teleprompter_) teleprompter_->deleteLater();
    teleprompter_ = section;
    if (section) teleprompterSlot_->layout()->addWidget(section);
    teleprompterSlot_->setVisible(section != nullptr);
}

}  // namespace qev
