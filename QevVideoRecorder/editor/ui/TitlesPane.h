/*
 * Declares the two title-tab widgets: TitlesPane keeps one TitlePaneCard per title clip, and each
 * card edits its clip through the EditSession that both hold by reference, so the session must
 * outlive them. The getters hand out the inner controls while Qt's parent chain keeps ownership.
 */
#pragma once

#include "ui/kit/Bindings.h"

#include <QUuid>
#include <QWidget>

#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace qev {

class AccentButton;
class ColorWell;
class EditSession;
class HighlightCard;
class LabeledSlider;
class LabeledSwitch;
class SegmentedText;
class SymbolButton;
class TextButton;
class ToolButton;

// One clip's card in the "Титры" tab, highlighted while the playhead is inside the clip.
class TitlePaneCard : public QWidget {
    Q_OBJECT
public:
    TitlePaneCard(EditSession& session, const QUuid& id, QWidget* parent = nullptr);
    // The pane compares these ids with the sorted titles to decide between refreshing and
    // rebuilding.
    const QUuid& clipID() const { return id_; }
    // Rereads the clip by id and sets every control. It does nothing once the clip is gone.
    void refresh();
    bool isActive() const;

    TextButton* timeButton() const { return time_; }
    QLineEdit* textField() const { return text_; }
    LabeledSwitch* behindSwitch() const { return behind_; }
    QComboBox* animationMenu() const { return animation_; }
    ColorWell* colorWell() const { return color_; }
    SymbolButton* trashButton() const { return trash_; }
    QComboBox* fontMenu() const { return font_; }
    SegmentedText* weight() const { return weight_; }
    LabeledSwitch* uppercase() const { return uppercase_; }
    LabeledSlider* durationSlider() const { return duration_; }
    LabeledSlider* sizeSlider() const { return size_; }
    LabeledSlider* opacitySlider() const { return opacity_; }

private:
    // Held by reference; every read and edit goes through it.
    EditSession& session_;
    // The card's only link to its clip; the clip itself is looked up anew on each use.
    QUuid id_;
    // Holds the connections made with request and follow in the constructor.
    Bindings links_;
    HighlightCard* card_ = nullptr;
    TextButton* time_ = nullptr;
    QLineEdit* text_ = nullptr;
    LabeledSwitch* behind_ = nullptr;
    QComboBox* animation_ = nullptr;
    ColorWell* color_ = nullptr;
    SymbolButton* trash_ = nullptr;
    QComboBox* font_ = nullptr;
    SegmentedText* weight_ = nullptr;
    LabeledSwitch* uppercase_ = nullptr;
    LabeledSlider* duration_ = nullptr;
    LabeledSlider* size_ = nullptr;
    LabeledSlider* opacity_ = nullptr;
};

// The "Титры" tab: a title at the playhead or from the selected words, and a card per title
// clip sorted by start.
class TitlesPane : public QWidget {
    Q_OBJECT
public:
    explicit TitlesPane(EditSession& session, QWidget* parent = nullptr);

    AccentButton* addAtPlayheadButton() const { return addAt_; }
    ToolButton* fromSelectionButton() const { return fromSelection_; }
    QLabel* emptyText() const { return empty_; }
    // Same order as the titles sorted by start.
    const std::vector<TitlePaneCard*>& cards() const { return cards_; }

private:
    void showProject();
    // Relabels the add button with the playhead time and refreshes every card's highlight.
    void showClock();

    EditSession& session_;
    Bindings links_;
    QScrollArea* scroll_ = nullptr;
    AccentButton* addAt_ = nullptr;
    ToolButton* fromSelection_ = nullptr;
    QLabel* empty_ = nullptr;
    QVBoxLayout* cardsColumn_ = nullptr;
    // Deleted with deleteLater when the title list changes; the cards themselves live in
    // cardsColumn_.
    std::vector<TitlePaneCard*> cards_;
};

}  // namespace qev
