/*
 * Builds the "Титры" tab: a TitlesPane with a button that adds a title at the playhead, a button
 * that makes one from the selected words, and one TitlePaneCard per title clip, sorted by start. A
 * card keeps only its clip's id. A control edit goes through editTitle, which copies the session's
 * project, changes the matching clip and assigns the project back. refresh looks the clip up again
 * with findTitle and pushes its values into the controls. The pane follows projectChanged to
 * rebuild or refresh its cards, and the clock's currentTimeChanged to relabel the add button and
 * move the playhead highlight between cards.
 */
#include "TitlesPane.h"
#include "ui/kit/ValueFormat.h"

#include "CaptionsSection.h"
#include "EditorControls.h"
#include "FormatClock.h"
#include "TitlesSection.h"
#include "editor/core/EditSession.h"
#include "ui/kit/ColorWell.h"
#include "ui/kit/LabeledSwitch.h"
#include "ui/kit/SegmentedText.h"
#include "settings/PlateFont.h"
#include "ui/kit/LabeledSlider.h"
#include "ui/kit/Theme.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

namespace qev {

namespace {

// Style sheet shared by the card's animation and font menus. %1 to %4 take the theme's elevated
// background (used for both the box and its drop-down list), primary text, border, and the accent
// used for the highlighted item.
QString comboStyle() {
    return QStringLiteral(
               "QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; "
               "padding: 2px 8px; font-size: 12px; } QComboBox QAbstractItemView { background: %1; "
               "color: %2; selection-background-color: %4; }")
        .arg(cssColor(Theme::elevated()), cssColor(Theme::textPrimary()), cssColor(Theme::border()),
             cssColor(Theme::accent()));
}

}  // namespace

// --- TitlePaneCard -------------------------------------------------------------------------

TitlePaneCard::TitlePaneCard(EditSession& session, const QUuid& id, QWidget* parent)
    : QWidget(parent), session_(session), id_(id) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    card_ = new HighlightCard(10);
    outer->addWidget(card_);
    auto* column = new QVBoxLayout(card_);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);

    auto* line1 = new QHBoxLayout;
    line1->setSpacing(10);
    // The start-time button has a fixed width and tabular digits, so the first row does not shift
    // as the time text changes.
    time_ = new TextButton(uiFont(11, QFont::Medium), Theme::textSecondary());
    time_->setFixedWidth(56);
    time_->setTabularDigits(true);
    line1->addWidget(time_);
    text_ = new QLineEdit;
    text_->setPlaceholderText(QStringLiteral("Текст титра"));
    text_->setFrame(false);
    text_->setFont(uiFont(15, QFont::Bold));
    text_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: %1; border: none; }")
                             .arg(cssColor(Theme::textPrimary())));
    line1->addWidget(text_, 1);
    behind_ = smallSwitch(QStringLiteral("За человеком"));
    line1->addWidget(behind_);
    animation_ = new QComboBox;
    // The menu's row index is cast straight to CaptionStyle::Animation when chosen and back again
    // in refresh, so animationTitles must list the titles in enum order.
    animation_->addItems(animationTitles());
    animation_->setStyleSheet(comboStyle());
    line1->addWidget(animation_);
    color_ = new ColorWell;
    line1->addWidget(color_);
    trash_ = new SymbolButton(QStringLiteral("trash"), QString(), uiFont(14), Theme::textSecondary());
    line1->addWidget(trash_);
    column->addLayout(line1);

    auto* line2 = new QHBoxLayout;
    line2->setSpacing(10);
    font_ = new QComboBox;
    // Each item carries the plate's id as its data. The activation handler reads that id back, and
    // refresh finds the item to show with findData on the clip's fontID.
    for (const PlateFont& plate : PlateFont::all())
        font_->addItem(QString::fromStdString(plate.title), QString::fromStdString(plate.id));
    font_->setFixedWidth(160);
    font_->setStyleSheet(comboStyle());
    line2->addWidget(font_);
    // The segment index is cast to LowerThird::Weight in both directions, so weightTitles must
    // follow the enum's order.
    weight_ = new SegmentedText(weightTitles());
    weight_->setFixedWidth(260);
    line2->addWidget(weight_);
    uppercase_ = smallSwitch(QStringLiteral("ЗАГЛАВНЫМИ"));
    line2->addWidget(uppercase_);
    line2->addStretch(1);
    column->addLayout(line2);

    auto* line3 = new QHBoxLayout;
    line3->setSpacing(14);
    duration_ =
        new LabeledSlider(QStringLiteral("Длительность"), 0, 0.5, 15, [](double v) { return printfText("%.1f с", v); });
    size_ = new LabeledSlider(QStringLiteral("Размер"), 0, 0.06, 0.7);
    opacity_ = new LabeledSlider(QStringLiteral("Прозрачность"), 0, 0.2, 1.0);
    for (auto* slider : {duration_, size_, opacity_}) line3->addWidget(slider, 1);
    column->addLayout(line3);

    // Generic forwarder: every handler below builds a one-field change and hands it to editTitle
    // with this card's id. If the clip is gone by then, nothing changes.
    auto edit = [this](auto change) { editTitle(session_, id_, change); };
    // Seeks to the clip's start. The lookup guards against a clip removed after the card was
    // built.
    links_.request(time_, &QAbstractButton::clicked, [this] {
        if (const TitleClip* clip = findTitle(session_, id_)) session_.seek(clip->start);
    });
    // textEdited fires only on the user's typing, not on the setText in refresh, so pushing the
    // project's text into the field does not write it back.
    links_.request(text_, &QLineEdit::textEdited,
                   [edit](const QString& text) { edit([&](TitleClip& c) { c.text = text.toStdString(); }); });
    links_.request(behind_, &LabeledSwitch::toggled,
                   [edit](bool on) { edit([&](TitleClip& c) { c.behindPerson = on; }); });
    // activated fires only on a user's choice, never on setCurrentIndex, so refresh can select an
    // item without producing an edit.
    links_.request(animation_, qOverload<int>(&QComboBox::activated), [edit](int index) {
        edit([&](TitleClip& c) { c.animation = static_cast<CaptionStyle::Animation>(index); });
    });
    links_.request(color_, &ColorWell::colorChosen,
                   [edit](const QColor& colour) { edit([&](TitleClip& c) { c.color = ColorRGB(colour); }); });
    links_.request(trash_, &QAbstractButton::clicked, [this] {
        // Passes a copy because the pointer refers into the project's titles, which removeTitle
        // changes.
        if (const TitleClip* clip = findTitle(session_, id_)) session_.removeTitle(TitleClip(*clip));
    });
    links_.request(font_, qOverload<int>(&QComboBox::activated), [this, edit](int index) {
        // The chosen font is stored by plate id rather than by row, so reordering PlateFont::all()
        // keeps existing clips on their font.
        const std::string id = font_->itemData(index).toString().toStdString();
        edit([&](TitleClip& c) { c.fontID = id; });
    });
    links_.request(weight_, &SegmentedText::selectionChanged, [edit](int index) {
        edit([&](TitleClip& c) { c.weight = static_cast<LowerThird::Weight>(index); });
    });
    links_.request(uppercase_, &LabeledSwitch::toggled,
                   [edit](bool on) { edit([&](TitleClip& c) { c.uppercase = on; }); });
    links_.request(duration_, &LabeledSlider::valueChanged,
                   [edit](double v) { edit([&](TitleClip& c) { c.end = c.start + v; }); });
    links_.request(size_, &LabeledSlider::valueChanged,
                   [edit](double v) { edit([&](TitleClip& c) { c.fontSize = v; }); });
    links_.request(opacity_, &LabeledSlider::valueChanged,
                   [edit](double v) { edit([&](TitleClip& c) { c.opacity = v; }); });
    // Fills the controls from the clip once all links are in place.
    refresh();
}

bool TitlePaneCard::isActive() const { return card_->isActive(); }

// Does nothing when the clip is gone; the pane drops the card on its next projectChanged, when the
// id list no longer matches.
void TitlePaneCard::refresh() {
    const TitleClip* clip = findTitle(session_, id_);
    if (!clip) return;
    const double now = session_.clock().currentTime();
    // Start is inclusive and end exclusive. A clip from 10.0 to 13.0 is active at 10.0 but not at
    // 13.0.
    const bool active = clip->start <= now && now < clip->end;
    card_->setActive(active);
    time_->setText(formatClock(clip->start));
    time_->setColor(active ? Theme::accent() : Theme::textSecondary());
    const QString text = QString::fromStdString(clip->text);
    // setText moves the cursor to the end, so it is skipped while the field already holds the
    // clip's text. This keeps the cursor in place while the user types.
    if (text_->text() != text) text_->setText(text);
    behind_->setOn(clip->behindPerson);
    {
        const QSignalBlocker quiet(animation_);
        animation_->setCurrentIndex(static_cast<int>(clip->animation));
    }
    color_->setColor(clip->color.qColor());
    {
        const QSignalBlocker quiet(font_);
        // findData gives -1 for a fontID that no plate has, which leaves the menu showing no font.
        font_->setCurrentIndex(font_->findData(QString::fromStdString(clip->fontID)));
    }
    weight_->setSelection(static_cast<int>(clip->weight));
    uppercase_->setOn(clip->uppercase);
    // The slider shows the clip's length, which the duration handler turns back into an end time.
    setSlider(duration_, clip->end - clip->start);
    setSlider(size_, clip->fontSize);
    setSlider(opacity_, clip->opacity);
}

// --- TitlesPane ----------------------------------------------------------------------------

TitlesPane::TitlesPane(EditSession& session, QWidget* parent) : QWidget(parent), session_(session) {
    // scrollingContent sets scroll_ and returns the widget that holds the pane's column; the
    // column is handed to scroll_ once it is filled.
    QWidget* content = scrollingContent(*this, Theme::bg(), scroll_);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    // The button starts without text; showClock labels it with the playhead's time.
    addAt_ = new AccentButton(QString(), QStringLiteral("plus"), 32, 8, false);
    header->addWidget(addAt_);
    fromSelection_ = new ToolButton(QStringLiteral("Из выделенных слов"), QStringLiteral("text.cursor"), 32);
    fromSelection_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    header->addWidget(fromSelection_);
    header->addStretch(1);
    column->addLayout(header);
    // Under the buttons, on as many lines as the pane's width takes: beside them it ran past
    // the pane's right edge at the window's default size and widened every card with it.
    column->addWidget(wrappedLabel(QStringLiteral("Текст и положение правятся здесь, двигается и масштабируется прямо "
                                                  "на видео."),
                                   uiFont(11), Theme::textSecondary()));
    // Shown only while the project has no titles; showProject toggles it.
    empty_ = wrappedLabel(QStringLiteral("Титров пока нет. Поставь плеер на нужный момент и нажми «Титр на …», или "
                                         "выдели слово в тексте."),
                          uiFont(12), Theme::textSecondary());
    empty_->setContentsMargins(0, 8, 0, 0);
    column->addWidget(empty_);
    // Cards go into their own layout between the hint and the trailing stretch, so they stack from
    // the top and can be replaced without touching the header.
    cardsColumn_ = new QVBoxLayout;
    cardsColumn_->setSpacing(10);
    column->addLayout(cardsColumn_);
    column->addStretch(1);
    scroll_->setWidget(content);

    // A new title starts at the playhead's current time.
    links_.request(addAt_, &QAbstractButton::clicked, [this] { session_.addTitle(session_.clock().currentTime()); });
    links_.request(fromSelection_, &QAbstractButton::clicked, [this] { session_.addTitleFromSelection(); });
    // The selection button is usable only while some words are selected.
    links_.follow(&session_, &EditSession::selectionChanged,
                  [this] { fromSelection_->setEnabled(session_.selection().has_value()); });
    links_.follow(&session_, &EditSession::projectChanged, [this] { showProject(); });
    links_.follow(&session_.clock(), &EditClock::currentTimeChanged, [this] { showClock(); });
}

void TitlesPane::showClock() {
    // The label's width follows the time text, so the geometry is updated for the header layout to
    // give the button its new size.
    addAt_->setText(QStringLiteral("Титр на ") + formatClock(session_.clock().currentTime()));
    addAt_->updateGeometry();
    addAt_->update();
    // Each card compares its clip's span with the new time to move the active highlight.
    for (TitlePaneCard* card : cards_) card->refresh();
}

// Cards follow the titles in start order. The stable sort keeps two titles with the same start in
// their project order, so their cards do not swap on every change.
void TitlesPane::showProject() {
    std::vector<TitleClip> sorted = session_.project().titles;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TitleClip& a, const TitleClip& b) { return a.start < b.start; });
    empty_->setVisible(sorted.empty());
    // The cards can stay only when there are as many as there are titles and each holds, at its
    // index, the id of the title sorted there.
    bool same = sorted.size() == cards_.size();
    for (std::size_t i = 0; same && i < sorted.size(); ++i) same = cards_[i]->clipID() == sorted[i].id;
    if (!same) {
        for (TitlePaneCard* card : cards_) {
            // Hiding first removes the card from view at once; deleteLater frees it only when
            // control returns to the event loop.
            card->hide();
            card->deleteLater();
        }
        cards_.clear();
        for (const TitleClip& clip : sorted) {
            // Created without a parent: adding it to cardsColumn_ reparents it into the scrolled
            // content. Its constructor already refreshes it, so a rebuild returns without a
            // refresh pass.
            auto* card = new TitlePaneCard(session_, clip.id);
            cardsColumn_->addWidget(card);
            cards_.push_back(card);
        }
        return;
    }
    // Same clips in the same order: the existing cards only reread their values.
    for (TitlePaneCard* card : cards_) card->refresh();
}

}  // namespace qev
