#pragma once

#include "editor/core/CaptionStyle.h"
#include "ui/kit/Bindings.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <vector>

namespace qev {

class ColorWell;
class Dropdown;
class EditSession;
class LabeledSlider;
class LabeledSwitch;
class SegmentedText;
class SettingToggle;

// Value texts of the caption sliders.
QString formatPixels(double value);         // "64 px", the fraction dropped
QString formatSignedPercent(double value);  // "%+.0f%%" of value × 100
QString formatKeywordScale(double value);   // "%.2f×"

// One tile of the caption preset grid; marked when the project's style came from its preset.
class PresetTile : public QAbstractButton {
    Q_OBJECT
public:
    PresetTile(QString id, const QString& title, QWidget* parent = nullptr);
    const QString& presetID() const { return id_; }
    void setMarked(bool marked);
    bool isMarked() const { return marked_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString id_;
    bool marked_ = false;
};

// The tools panel's "Субтитры" section: captions on and off, and every field of their style,
// written straight into the session's project.
class CaptionsSection : public QWidget {
    Q_OBJECT
public:
    explicit CaptionsSection(EditSession& session, QWidget* parent = nullptr);

    SettingToggle* enableToggle() const { return toggle_; }
    QWidget* styleItems() const { return items_; }
    const std::vector<PresetTile*>& presetTiles() const { return tiles_; }
    SegmentedText* grouping() const { return grouping_; }
    SegmentedText* emphasis() const { return emphasis_; }
    SegmentedText* animation() const { return animation_; }
    Dropdown* fontDropdown() const { return font_; }
    SegmentedText* weight() const { return weight_; }
    LabeledSwitch* uppercase() const { return uppercase_; }
    ColorWell* textColor() const { return textColor_; }
    ColorWell* highlightColor() const { return highlightColor_; }
    SegmentedText* keywordWeight() const { return keywordWeight_; }
    LabeledSwitch* keywordUppercase() const { return keywordUppercase_; }
    ColorWell* boxColor() const { return boxColor_; }
    // The sliders in panel order: size, keyword scale, outline, shadow, box, position, line
    // width, line spacing, letter spacing.
    const std::vector<LabeledSlider*>& sliders() const { return sliders_; }
    LabeledSlider* slider(const QString& title) const;

private:
    void edit(const std::function<void(CaptionStyle&)>& change);
    void showProject();
    LabeledSlider* addSlider(const QString& title, double CaptionStyle::*field, double minimum, double maximum,
                             std::function<QString(double)> format);

    EditSession& session_;
    Bindings links_;
    SettingToggle* toggle_ = nullptr;
    QWidget* items_ = nullptr;
    std::vector<PresetTile*> tiles_;
    SegmentedText* grouping_ = nullptr;
    SegmentedText* emphasis_ = nullptr;
    SegmentedText* animation_ = nullptr;
    Dropdown* font_ = nullptr;
    SegmentedText* weight_ = nullptr;
    LabeledSwitch* uppercase_ = nullptr;
    ColorWell* textColor_ = nullptr;
    ColorWell* highlightColor_ = nullptr;
    SegmentedText* keywordWeight_ = nullptr;
    LabeledSwitch* keywordUppercase_ = nullptr;
    ColorWell* boxColor_ = nullptr;
    std::vector<LabeledSlider*> sliders_;
    std::vector<std::function<void()>> shows_;  // each control's refresh from the project
};

// The three weights' segment titles, in the enumeration's order.
QStringList weightTitles();
// The six animations' titles, in the enumeration's order.
QStringList animationTitles();

}  // namespace qev
