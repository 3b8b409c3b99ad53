#pragma once

#include "ui/kit/Bindings.h"

#include <QPlainTextEdit>
#include <QWidget>

namespace qev {

class Collapsible;
class LabeledSlider;
class PanelSection;
class Prompter;
class SettingToggle;

// The script editor. Whatever types a character goes into the script, never to a shortcut of
// the window: Space there is a space, not play/pause, and a letter never reaches the toolbar.
class PrompterScriptEditor : public QPlainTextEdit {
public:
    explicit PrompterScriptEditor(QWidget* parent = nullptr);

protected:
    bool event(QEvent* event) override;
};

// The teleprompter's settings, the "Суфлёр" section of the scenes panel: the show switch and,
// while the teleprompter shows, the auto-start switch, the script and five sliders. Every
// change is written to the prompter at once (and so stored).
class PrompterSettingsSection : public QWidget {
    Q_OBJECT
public:
    explicit PrompterSettingsSection(Prompter& prompter, QWidget* parent = nullptr);

    // The sliders' value texts.
    static QString speedText(double value);
    static QString fontSizeText(double value);
    // How long the show switch's change takes when flipped by hand, in milliseconds.
    static constexpr int kShowAnimation = 250;

    PanelSection* section() const { return section_; }
    SettingToggle* showToggle() const { return show_; }
    Collapsible* details() const { return details_; }
    SettingToggle* autoStartToggle() const { return autoStart_; }
    PrompterScriptEditor* scriptEditor() const { return script_; }
    LabeledSlider* speedSlider() const { return speed_; }
    LabeledSlider* fontSizeSlider() const { return fontSize_; }
    LabeledSlider* opacitySlider() const { return opacity_; }
    LabeledSlider* widthSlider() const { return width_; }
    LabeledSlider* heightSlider() const { return height_; }

private:
    Prompter& prompter_;
    PanelSection* section_;
    SettingToggle* show_;
    Collapsible* details_;
    SettingToggle* autoStart_;
    PrompterScriptEditor* script_;
    LabeledSlider* speed_;
    LabeledSlider* fontSize_;
    LabeledSlider* opacity_;
    LabeledSlider* width_;
    LabeledSlider* height_;
    bool fromSwitch_ = false;  // the visibility change under way came from the show switch
    Bindings links_;
};

// The name the scenes panel hosts it by.
using TeleprompterSection = PrompterSettingsSection;

}  // namespace qev
