/*
 * Builds the caption controls of the tools panel and keeps them in step with the session's
 * project. Every control edits the same way: it copies the project, changes one caption field and
 * hands the copy back through setProject. Each control also registers a refresh closure in shows_,
 * and showProject runs all of them whenever the session reports a project change. Preset tiles
 * mark themselves by comparing their id with the style's presetID, and the formatters below
 * produce the value texts shown beside the sliders.
 */
#include "CaptionsSection.h"
#include "ui/kit/ValueFormat.h"

#include "EditorControls.h"
#include "editor/core/EditSession.h"
#include "ui/kit/ColorWell.h"
#include "ui/kit/LabeledSwitch.h"
#include "ui/kit/SegmentedText.h"
#include "settings/PlateFont.h"
#include "ui/kit/Dropdown.h"
#include "ui/kit/LabeledSlider.h"
#include "ui/kit/PanelSection.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/SettingToggle.h"
#include "ui/kit/Theme.h"

#include <QFontMetricsF>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <cmath>

namespace qev {

// Non-finite values, and values whose magnitude reaches 9.2e18 (just under the range of long
// long), show a dash, so the cast never gets a value it cannot hold. Anything else is truncated
// toward zero: 63.9 gives "63 px" and -2.5 gives "-2 px".
QString formatPixels(double value) {
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return QStringLiteral("—");
    return QString::number(static_cast<long long>(std::trunc(value))) + QStringLiteral(" px");
}

// The value is a fraction, so it is scaled by 100 and always carries a sign: 0.25 gives "+25%",
// -0.3 gives "-30%" and 0 gives "+0%".
QString formatSignedPercent(double value) { return printfText("%+.0f%%", value * 100); }

// Two decimals and a times sign, so 1.5 shows as "1.50×".
QString formatKeywordScale(double value) { return printfText("%.2f×", value); }

QStringList weightTitles() { return {QStringLiteral("Обычный"), QStringLiteral("Полужир."), QStringLiteral("Жирный")}; }

// Each title's position is the enumeration value that the segmented choice writes back, so this
// order must match the enumeration's.
QStringList animationTitles() {
    return {QStringLiteral("Нет"),  QStringLiteral("Pop"),        QStringLiteral("Снизу"),
            QStringLiteral("Fade"), QStringLiteral("3D-поворот"), QStringLiteral("Из глубины")};
}

// --- PresetTile ----------------------------------------------------------------------------

PresetTile::PresetTile(QString id, const QString& title, QWidget* parent)
    : QAbstractButton(parent), id_(std::move(id)) {
    setText(title);
    setFixedHeight(30);
    setMinimumWidth(10);
    // The tile expands in width, and with the grid's equal column stretch three tiles share a row
    // evenly.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

// The tile repaints only when its state actually changes.
void PresetTile::setMarked(bool marked) {
    if (marked_ == marked) return;
    marked_ = marked;
    update();
}

// The hint matches the fixed height. The 10 px minimum width lets a narrow column squeeze the
// tiles, and the title is then elided.
QSize PresetTile::sizeHint() const { return {60, 30}; }

void PresetTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Insetting by half a pixel puts the 1 px stroke on pixel centres inside the widget's rect,
    // with an 8 px corner radius.
    const QPainterPath shape = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8);
    // A marked tile gets an 18 % accent fill and an accent outline. An unmarked tile gets the
    // elevated fill and the plain border.
    fillAndStroke(painter, shape, marked_ ? Theme::withOpacity(Theme::accent(), 0.18) : Theme::elevated(),
                  marked_ ? Theme::accent() : Theme::border());
    const QFont font = uiFont(11, QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(marked_ ? Theme::textPrimary() : Theme::textSecondary());
    // The title is elided to the width less 3 px on each side, so it never touches the outline.
    painter.drawText(rect(), Qt::AlignCenter, QFontMetricsF(font).elidedText(text(), Qt::ElideRight, width() - 6));
}

// --- CaptionsSection -----------------------------------------------------------------------

namespace {

// The width of a text in a card of the 300 px tools column (20 px margins, 12 px card padding).
constexpr int kCardTextWidth = 300 - 2 * 20 - 2 * 12;

// Turns an enumeration value into its segment index. This relies on the enumerators counting 0, 1,
// 2… in the order of their titles.
template <class Enum>
int indexOf(Enum value) {
    return static_cast<int>(value);
}

}  // namespace

// Nothing in the constructor calls showProject. Apart from the sliders, which start at the
// project's current values, the controls show the project's values from the first projectChanged
// on.
CaptionsSection::CaptionsSection(EditSession& session, QWidget* parent) : QWidget(parent), session_(session) {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    // The toggle starts off. Its subtitle, enabled state and on state come from showProject.
    toggle_ = new SettingToggle(QStringLiteral("Субтитры"), QStringLiteral("Сначала распознай речь"), false);
    column->addWidget(toggle_);
    // Switching changes only captionsEnabled in a copy of the project, which then replaces the
    // session's project.
    links_.request(toggle_, &SettingToggle::toggled, [this](bool on) {
        EditProject project = session_.project();
        project.captionsEnabled = on;
        session_.setProject(project);
    });

    items_ = new QWidget;
    auto* items = new QVBoxLayout(items_);
    items->setContentsMargins(0, 0, 0, 0);
    items->setSpacing(10);
    column->addWidget(items_);

    // The preset grid.
    auto* grid = new QWidget;
    auto* gridLayout = new QGridLayout(grid);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    gridLayout->setHorizontalSpacing(6);
    gridLayout->setVerticalSpacing(6);
    int at = 0;
    // Tiles fill the grid three to a row, in preset order. For example, the fifth preset (at 4)
    // lands in row 1, column 1.
    for (const CaptionPreset& preset : CaptionStyle::presets()) {
        auto* tile = new PresetTile(QString::fromStdString(preset.id), QString::fromStdString(preset.title));
        gridLayout->addWidget(tile, at / 3, at % 3);
        ++at;
        tiles_.push_back(tile);
        // The preset id is captured by value. An id that CaptionStyle::preset does not resolve
        // leaves the project untouched. A resolved one replaces the whole caption style, not just
        // one field.
        links_.request(tile, &QAbstractButton::clicked, [this, id = preset.id] {
            auto style = CaptionStyle::preset(id);
            if (!style) return;
            EditProject project = session_.project();
            project.captions = *style;
            session_.setProject(project);
        });
    }
    for (int c = 0; c < 3; ++c) gridLayout->setColumnStretch(c, 1);
    items->addWidget(grid);
    // A tile is marked exactly when its id equals the project's captions.presetID, compared as
    // std::string.
    shows_.push_back([this] {
        for (PresetTile* tile : tiles_)
            tile->setMarked(tile->presetID().toStdString() == session_.project().captions.presetID);
    });

    // A segmented choice over one enumeration field.
    auto choice = [this](QVBoxLayout* into, const QString& title, QStringList labels, auto field) {
        auto* picker = new SegmentedText(labels);
        if (title.isEmpty())
            into->addWidget(picker);
        else
            into->addWidget(segmentedRow(title, picker));
        using Enum = std::decay_t<decltype(CaptionStyle{}.*field)>;
        links_.request(picker, &SegmentedText::selectionChanged, [this, field](int index) {
            // The segment index is cast straight to the enumeration. The inner lambda captures by
            // reference, which holds because edit runs it before returning.
            edit([&](CaptionStyle& s) { s.*field = static_cast<Enum>(index); });
        });
        // The refresh selects the segment whose index is the project's current enumeration value.
        shows_.push_back([this, picker, field] { picker->setSelection(indexOf(session_.project().captions.*field)); });
        return picker;
    };
    auto colour = [this](QVBoxLayout* into, const QString& title, ColorRGB CaptionStyle::*field) {
        auto* well = new ColorWell;
        into->addWidget(colorRow(title, well));
        links_.request(well, &ColorWell::colorChosen,
                       [this, field](const QColor& c) { edit([&](CaptionStyle& s) { s.*field = ColorRGB(c); }); });
        shows_.push_back([this, well, field] { well->setColor((session_.project().captions.*field).qColor()); });
        return well;
    };
    auto toggle = [this](QVBoxLayout* into, const QString& title, bool CaptionStyle::*field) {
        auto* control = new LabeledSwitch(title);
        into->addWidget(control);
        links_.request(control, &LabeledSwitch::toggled,
                       [this, field](bool on) { edit([&](CaptionStyle& s) { s.*field = on; }); });
        shows_.push_back([this, control, field] { control->setOn(session_.project().captions.*field); });
        return control;
    };

    // cardColumn fills card with the new card's layout. Each later call repoints it, so the
    // controls that follow always go into the most recently added card.
    QVBoxLayout* card = nullptr;
    items->addWidget(cardColumn(10, 12, &card));
    grouping_ = choice(card, QStringLiteral("Группировка"),
                       {QStringLiteral("По слову"), QStringLiteral("По 3 слова"), QStringLiteral("Фразами")},
                       &CaptionStyle::grouping);
    emphasis_ = choice(card, QStringLiteral("Акцент"),
                       {QStringLiteral("Нет"), QStringLiteral("Текущее слово"), QStringLiteral("Ключевое слово")},
                       &CaptionStyle::emphasis);
    animation_ = choice(card, QStringLiteral("Анимация"), animationTitles(), &CaptionStyle::animation);

    font_ = new Dropdown(QStringLiteral("textformat"));
    std::vector<DropdownOption> fonts;
    // One option per plate font, with its id as the key and its title as the text. The id chosen
    // is stored in fontID as it is.
    for (const PlateFont& plate : PlateFont::all())
        fonts.push_back(
            {QString::fromStdString(plate.id), QString::fromStdString(plate.title), std::nullopt, true, false});
    font_->setOptions(std::move(fonts));
    items->addWidget(font_);
    links_.request(font_, &Dropdown::chosen,
                   [this](const QString& id) { edit([&](CaptionStyle& s) { s.fontID = id.toStdString(); }); });
    shows_.push_back([this] { font_->setSelection(QString::fromStdString(session_.project().captions.fontID)); });

    items->addWidget(cardColumn(10, 12, &card));
    weight_ = choice(card, QString(), weightTitles(), &CaptionStyle::weight);
    // Font size runs from 28 to 140 and is shown in whole pixels.
    card->addWidget(addSlider(QStringLiteral("Размер"), &CaptionStyle::fontSize, 28, 140, formatPixels));
    uppercase_ = toggle(card, QStringLiteral("ЗАГЛАВНЫМИ"), &CaptionStyle::uppercase);
    textColor_ = colour(card, QStringLiteral("Цвет текста"), &CaptionStyle::textColor);

    items->addWidget(cardColumn(10, 12, &card));
    card->addWidget(plainLabel(QStringLiteral("Ключевое слово"), uiFont(12, QFont::DemiBold), Theme::textPrimary()));
    highlightColor_ = colour(card, QStringLiteral("Цвет"), &CaptionStyle::highlightColor);
    // The keyword scale runs from 1 to 2 times the text size, e.g. 1.25 shows as "1.25×".
    card->addWidget(
        addSlider(QStringLiteral("Размер относительно текста"), &CaptionStyle::keywordScale, 1, 2, formatKeywordScale));
    keywordWeight_ = choice(card, QString(), weightTitles(), &CaptionStyle::keywordWeight);
    keywordUppercase_ = toggle(card, QStringLiteral("Ключевое ЗАГЛАВНЫМИ"), &CaptionStyle::keywordUppercase);
    // The note's minimum height is its wrapped height at kCardTextWidth, 300 − 40 − 24 = 236 px.
    QLabel* note = wrappedLabel(
        QStringLiteral("Слова, отмеченные тобой (Ctrl+K или ★), выделяются всегда. «Акцент: Ключевое слово» "
                       "добавляет автоматический выбор (цифры, длинные слова), «Нет» — только твои отметки, "
                       "«Караоке» подсвечивает текущее слово."),
        uiFont(11), Theme::textSecondary());
    // The card sits in a fixed column; a wrapped text there must ask for its whole height.
    note->setMinimumHeight(note->heightForWidth(kCardTextWidth));
    card->addWidget(note);

    items->addWidget(cardColumn(10, 12, &card));
    // Outline, shadow and box opacity are fractions from 0 to 1, shown as percentages.
    card->addWidget(addSlider(QStringLiteral("Обводка"), &CaptionStyle::strokeWidth, 0, 1, formatPercent));
    card->addWidget(addSlider(QStringLiteral("Тень"), &CaptionStyle::shadow, 0, 1, formatPercent));
    card->addWidget(addSlider(QStringLiteral("Подложка"), &CaptionStyle::boxOpacity, 0, 1, formatPercent));
    boxColor_ = colour(card, QStringLiteral("Цвет подложки"), &CaptionStyle::boxColor);
    // Position runs from 0.1 to 0.95 and line width from 0.4 to 0.95, both shown as percentages.
    card->addWidget(addSlider(QStringLiteral("Положение"), &CaptionStyle::position, 0.1, 0.95, formatPercent));
    card->addWidget(addSlider(QStringLiteral("Ширина строки"), &CaptionStyle::maxWidth, 0.4, 0.95, formatPercent));
    // The spacing sliders may go negative, hence the signed format: line spacing -0.3 shows as
    // "-30%", and letter spacing 0.3 as "+30%".
    card->addWidget(
        addSlider(QStringLiteral("Межстрочный"), &CaptionStyle::lineSpacing, -0.3, 0.8, formatSignedPercent));
    card->addWidget(
        addSlider(QStringLiteral("Межбуквенный"), &CaptionStyle::letterSpacing, -0.1, 0.3, formatSignedPercent));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new PanelSection(QStringLiteral("Субтитры"), body));

    // Every later project change, whatever its source, runs all the refreshes again.
    links_.follow(&session_, &EditSession::projectChanged, [this] { showProject(); });
}

// The slider opens at the project's current value. It is appended to sliders_, so the vector's
// order is the order of the addSlider calls.
LabeledSlider* CaptionsSection::addSlider(const QString& title, double CaptionStyle::*field, double minimum,
                                          double maximum, std::function<QString(double)> format) {
    auto* slider = new LabeledSlider(title, session_.project().captions.*field, minimum, maximum, std::move(format));
    sliders_.push_back(slider);
    links_.request(slider, &LabeledSlider::valueChanged,
                   [this, field](double value) { edit([&](CaptionStyle& s) { s.*field = value; }); });
    // During the refresh the slider's signals are blocked, so setting it from the project is not
    // sent back as an edit.
    shows_.push_back([this, slider, field] {
        const QSignalBlocker quiet(slider);
        slider->setValue(session_.project().captions.*field);
    });
    return slider;
}

// Returns the first slider with any child label whose text equals the title exactly, or nullptr
// when none matches.
LabeledSlider* CaptionsSection::slider(const QString& title) const {
    for (LabeledSlider* s : sliders_) {
        for (QLabel* label : s->findChildren<QLabel*>())
            if (label->text() == title) return s;
    }
    return nullptr;
}

// Each call makes exactly one setProject with a copy in which only the caption style was changed.
void CaptionsSection::edit(const std::function<void(CaptionStyle&)>& change) {
    EditProject project = session_.project();
    change(project.captions);
    session_.setProject(project);
}

// Captions can be switched only once the project has words. The style items are hidden while
// captions are off, and every control is then refreshed in the order it was built.
void CaptionsSection::showProject() {
    const EditProject& project = session_.project();
    const bool hasWords = !project.words.empty();
    toggle_->setSubtitle(hasWords ? QStringLiteral("Из распознанного текста, видны в плеере")
                                  : QStringLiteral("Сначала распознай речь"));
    // Only the switch itself is disabled without words; its on state still mirrors
    // captionsEnabled.
    toggle_->toggle()->setEnabled(hasWords);
    toggle_->setOn(project.captionsEnabled);
    items_->setVisible(project.captionsEnabled);
    for (const auto& refresh : shows_) refresh();
}

}  // namespace qev
