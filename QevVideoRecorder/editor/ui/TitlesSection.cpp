/*
 * Provides editTitle and findTitle, the id-based lookup and edit shared by both title UIs, and the
 * tools panel's "Титры за человеком" section. The section keeps a TitleSectionCard per title clip
 * in the project's own order. A card edits the text, length, size, horizontal and vertical
 * position, animation and colour through editTitle, and its refresh reads the clip again by id.
 * The section follows projectChanged: it rebuilds all cards when the id list changes and refreshes
 * them otherwise. It does not follow the clock, so its cards show no playhead highlight.
 */
#include "TitlesSection.h"
#include "ui/kit/ValueFormat.h"

#include "CaptionsSection.h"
#include "EditorControls.h"
#include "FormatClock.h"
#include "editor/core/EditSession.h"
#include "ui/kit/ColorWell.h"
#include "ui/kit/LabeledSwitch.h"
#include "ui/kit/SegmentedText.h"
#include "ui/kit/ElidedLabel.h"
#include "ui/kit/LabeledSlider.h"
#include "ui/kit/PanelSection.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace qev {

// Works on a copy of the whole project and assigns it once, so each change sends a single project
// update. Only the first clip with the id is changed, and an unknown id changes nothing.
void editTitle(EditSession& session, const QUuid& id, const std::function<void(TitleClip&)>& change) {
    EditProject project = session.project();
    for (TitleClip& clip : project.titles) {
        if (clip.id != id) continue;
        change(clip);
        session.setProject(project);
        return;
    }
}

// A linear search for the first clip whose id matches; it returns null when none does.
const TitleClip* findTitle(const EditSession& session, const QUuid& id) {
    for (const TitleClip& clip : session.project().titles)
        if (clip.id == id) return &clip;
    return nullptr;
}

namespace {

// One decimal followed by the seconds sign, as shown beside the duration slider.
QString seconds(double value) { return printfText("%.1f с", value); }

}  // namespace

// --- TitleSectionCard ----------------------------------------------------------------------

TitleSectionCard::TitleSectionCard(EditSession& session, const QUuid& id, QWidget* parent)
    : QWidget(parent), session_(session), id_(id) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QVBoxLayout* column = nullptr;
    // cardColumn returns the card frame and sets column to the layout inside it.
    outer->addWidget(cardColumn(10, 12, &column));

    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    text_ = new QLineEdit;
    text_->setPlaceholderText(QStringLiteral("Текст"));
    text_->setFont(uiFont(12, QFont::DemiBold));
    text_->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; "
                                        "border-radius: 5px; padding: 2px 4px; }")
                             .arg(cssColor(Theme::bg()), cssColor(Theme::textPrimary()), cssColor(Theme::border())));
    line->addWidget(text_, 1);
    play_ = new SymbolButton(QStringLiteral("play.circle"), QString(), uiFont(14), Theme::accent());
    line->addWidget(play_);
    trash_ = new SymbolButton(QStringLiteral("trash"), QString(), uiFont(14), Theme::textSecondary());
    line->addWidget(trash_);
    column->addLayout(line);

    auto* times = new QHBoxLayout;
    times_ = new ElidedLabel(QString(), uiFont(11), Theme::textSecondary());
    // Times that change keep their width; the narrow column is not widened by them: they give
    // way first.
    times_->setTabularDigits(true);
    // A minimum width of 1 lets the layout give this label less than its text needs, so the label
    // elides instead of holding the column open.
    times_->setMinimumWidth(1);
    times->addWidget(times_);
    times->addStretch(1);
    behind_ = smallSwitch(QStringLiteral("За человеком"));
    times->addWidget(behind_);
    column->addLayout(times);

    // The value becomes the clip's length, with end = start + value, as the handler below sets it.
    duration_ = new LabeledSlider(QStringLiteral("Длительность"), 0, 0.5, 10, seconds);
    size_ = new LabeledSlider(QStringLiteral("Размер"), 0, 0.08, 0.6);
    // The horizontal and vertical sliders write position.x and position.y directly.
    x_ = new LabeledSlider(QStringLiteral("По горизонтали"), 0, 0.1, 0.9);
    y_ = new LabeledSlider(QStringLiteral("По вертикали"), 0, 0.1, 0.9);
    for (auto* slider : {duration_, size_, x_, y_}) column->addWidget(slider);

    auto* last = new QHBoxLayout;
    last->setSpacing(8);
    animation_ = new SegmentedText(animationTitles());
    last->addWidget(animation_, 1);
    color_ = new ColorWell;
    last->addWidget(color_);
    column->addLayout(last);

    // Forwards a one-field change to editTitle with this card's id. When the clip is gone, nothing
    // changes.
    auto edit = [this](auto change) { editTitle(session_, id_, change); };
    links_.request(text_, &QLineEdit::textEdited,
                   [edit](const QString& text) { edit([&](TitleClip& c) { c.text = text.toStdString(); }); });
    links_.request(play_, &QAbstractButton::clicked, [this] {
        if (const TitleClip* clip = findTitle(session_, id_)) session_.seek(clip->start);
    });
    links_.request(trash_, &QAbstractButton::clicked, [this] {
        // Passes a copy, since the pointer refers into the project that removeTitle changes.
        if (const TitleClip* clip = findTitle(session_, id_)) session_.removeTitle(TitleClip(*clip));
    });
    links_.request(behind_, &LabeledSwitch::toggled,
                   [edit](bool on) { edit([&](TitleClip& c) { c.behindPerson = on; }); });
    links_.request(duration_, &LabeledSlider::valueChanged,
                   [edit](double v) { edit([&](TitleClip& c) { c.end = c.start + v; }); });
    links_.request(size_, &LabeledSlider::valueChanged,
                   [edit](double v) { edit([&](TitleClip& c) { c.fontSize = v; }); });
    links_.request(x_, &LabeledSlider::valueChanged,
                   [edit](double v) { edit([&](TitleClip& c) { c.position.x = v; }); });
    links_.request(y_, &LabeledSlider::valueChanged,
                   [edit](double v) { edit([&](TitleClip& c) { c.position.y = v; }); });
    // The segment index is cast to CaptionStyle::Animation, so animationTitles must follow the
    // enum's order.
    links_.request(animation_, &SegmentedText::selectionChanged, [edit](int index) {
        edit([&](TitleClip& c) { c.animation = static_cast<CaptionStyle::Animation>(index); });
    });
    links_.request(color_, &ColorWell::colorChosen,
                   [edit](const QColor& colour) { edit([&](TitleClip& c) { c.color = ColorRGB(colour); }); });
    refresh();
}

// Does nothing once the clip is gone. Otherwise it sets each control from the clip as it is now.
void TitleSectionCard::refresh() {
    const TitleClip* clip = findTitle(session_, id_);
    if (!clip) return;
    const QString text = QString::fromStdString(clip->text);
    // Setting the text again would move the cursor to the end, so it is skipped when the field
    // already holds this text.
    if (text_->text() != text) text_->setText(text);
    // Shows the span as "start – end" in clock form; the duration slider below shows the
    // difference.
    times_->setText(formatClock(clip->start) + QStringLiteral(" – ") + formatClock(clip->end));
    behind_->setOn(clip->behindPerson);
    setSlider(duration_, clip->end - clip->start);
    setSlider(size_, clip->fontSize);
    setSlider(x_, clip->position.x);
    setSlider(y_, clip->position.y);
    animation_->setSelection(static_cast<int>(clip->animation));
    color_->setColor(clip->color.qColor());
}

// --- TitlesSection -------------------------------------------------------------------------

TitlesSection::TitlesSection(EditSession& session, QWidget* parent) : QWidget(parent), session_(session) {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    fromSelection_ =
        new ToolButton(QStringLiteral("Титр из выделенных слов"), QStringLiteral("textformat.size.larger"));
    column->addWidget(fromSelection_);
    column->addWidget(wrappedLabel(QStringLiteral("Выдели слово или цифру в тексте и нажми: большое слово появится в "
                                                  "кадре на время, когда оно звучит, позади тебя."),
                                   uiFont(11), Theme::textSecondary()));
    cardsColumn_ = new QVBoxLayout;
    cardsColumn_->setSpacing(10);
    column->addLayout(cardsColumn_);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The body is placed inside a titled, collapsible-looking panel section that fills this
    // widget.
    outer->addWidget(new PanelSection(QStringLiteral("Титры за человеком"), body));

    // Makes a title from the session's current word selection.
    links_.request(fromSelection_, &QAbstractButton::clicked, [this] { session_.addTitleFromSelection(); });
    // The button is usable only while some words are selected.
    links_.follow(&session_, &EditSession::selectionChanged,
                  [this] { fromSelection_->setEnabled(session_.selection().has_value()); });
    links_.follow(&session_, &EditSession::projectChanged, [this] { showProject(); });
}

void TitlesSection::showProject() {
    const auto& titles = session_.project().titles;
    // The cards can stay only when there are as many as there are titles and the ids match index
    // by index.
    bool same = titles.size() == cards_.size();
    for (std::size_t i = 0; same && i < titles.size(); ++i) same = cards_[i]->clipID() == titles[i].id;
    if (!same) {
        // The list itself changed: cards are made afresh in the project's order.
        for (TitleSectionCard* card : cards_) card->deleteLater();
        for (TitleSectionCard* card : cards_) card->hide();
        cards_.clear();
        for (const TitleClip& clip : titles) {
            // Built without a parent; adding it to cardsColumn_ reparents it. The constructor
            // refreshes it, so no refresh pass follows.
            auto* card = new TitleSectionCard(session_, clip.id);
            cardsColumn_->addWidget(card);
            cards_.push_back(card);
        }
        return;
    }
    // Same clips in the same order: the cards reread their values in place.
    for (TitleSectionCard* card : cards_) card->refresh();
}

}  // namespace qev
