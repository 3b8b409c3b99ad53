#pragma once

#include "editor/core/TitleClip.h"
#include "ui/kit/Bindings.h"

#include <QUuid>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace qev {

class CardFrame;
class ElidedLabel;
class ColorWell;
class EditSession;
class LabeledSlider;
class LabeledSwitch;
class SegmentedText;
class SymbolButton;
class ToolButton;

// Changes one title clip of the session's project, found by its id when the change is made, and
// assigns the project; a clip that is gone by then is left alone and nothing else changes.
void editTitle(EditSession& session, const QUuid& id, const std::function<void(TitleClip&)>& change);
// The clip with this id, none when the project has none.
const TitleClip* findTitle(const EditSession& session, const QUuid& id);

// One clip's card in the tools panel's titles section.
class TitleSectionCard : public QWidget {
    Q_OBJECT
public:
    TitleSectionCard(EditSession& session, const QUuid& id, QWidget* parent = nullptr);
    const QUuid& clipID() const { return id_; }
    void refresh();

    QLineEdit* textField() const { return text_; }
    SymbolButton* playButton() const { return play_; }
    SymbolButton* trashButton() const { return trash_; }
    ElidedLabel* timesLabel() const { return times_; }
    LabeledSwitch* behindSwitch() const { return behind_; }
    LabeledSlider* durationSlider() const { return duration_; }
    LabeledSlider* sizeSlider() const { return size_; }
    LabeledSlider* xSlider() const { return x_; }
    LabeledSlider* ySlider() const { return y_; }
    SegmentedText* animation() const { return animation_; }
    ColorWell* colorWell() const { return color_; }

private:
    EditSession& session_;
    QUuid id_;
    Bindings links_;
    QLineEdit* text_ = nullptr;
    SymbolButton* play_ = nullptr;
    SymbolButton* trash_ = nullptr;
    ElidedLabel* times_ = nullptr;
    LabeledSwitch* behind_ = nullptr;
    LabeledSlider* duration_ = nullptr;
    LabeledSlider* size_ = nullptr;
    LabeledSlider* x_ = nullptr;
    LabeledSlider* y_ = nullptr;
    SegmentedText* animation_ = nullptr;
    ColorWell* color_ = nullptr;
};

// The tools panel's "Титры за человеком": a title from the selected words, and a card for every
// title clip in the project's own order.
class TitlesSection : public QWidget {
    Q_OBJECT
public:
    explicit TitlesSection(EditSession& session, QWidget* parent = nullptr);
    ToolButton* fromSelectionButton() const { return fromSelection_; }
    const std::vector<TitleSectionCard*>& cards() const { return cards_; }

private:
    void showProject();

    EditSession& session_;
    Bindings links_;
    ToolButton* fromSelection_ = nullptr;
    QVBoxLayout* cardsColumn_ = nullptr;
    std::vector<TitleSectionCard*> cards_;
};

}  // namespace qev
