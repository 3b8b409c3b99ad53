#pragma once

#include "TemplateGrid.h"

#include "ui/kit/ColorWell.h"
#include "ui/kit/LabeledSwitch.h"
#include "ui/kit/SegmentedText.h"
#include "settings/SceneKind.h"
#include "ui/kit/Collapsible.h"
#include "ui/kit/CornerGrid.h"
#include "ui/kit/Dropdown.h"
#include "ui/kit/FilePickerRow.h"
#include "ui/kit/LabeledSlider.h"
#include "ui/kit/PanelSection.h"
#include "ui/kit/SegmentedIcons.h"
#include "ui/kit/SettingToggle.h"

#include <QAbstractButton>
#include <QScrollArea>

#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace qev {

class WrappedLabel;

// A preset's swatch in the background's gradient grid: the diagonal gradient and its title,
// outlined in the accent colour while chosen.
class GradientSwatch : public QAbstractButton {
public:
    GradientSwatch(QString id, const QString& title, const QColor& from, const QColor& to, QWidget* parent = nullptr);
    const QString& id() const { return id_; }
    void setSelected(bool on);
    bool isSelected() const { return selected_; }
    QSize sizeHint() const override { return {80, 58}; }
    QSize minimumSizeHint() const override { return {20, 58}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString id_;
    QColor from_, to_;
    bool selected_ = false;
};

// One of the avatar's shape choices: a small filled shape and its name.
class ShapeButton : public QAbstractButton {
public:
    ShapeButton(int shape, const QString& title, QWidget* parent = nullptr);
    void setSelected(bool on);
    bool isSelected() const { return selected_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int shape_;
    bool selected_ = false;
};

// The programme's percent formats. The call tiles show value x 100 through printf's "%.0f%%"
// (round half to even on the exact binary value), the other sliders the kit's rounding.
QString formatTilePercent(double value);
// "%.1f×": the plate's scale.
QString formatScale(double value);
// Points with the fraction dropped: "36 pt" for 36.7.
QString formatPoints(double value);

// The main window's right-hand column: the scene templates and the settings of everything the
// programme draws, each section shown only for the scene kinds in which it has an effect.
// The panel knows no studio: it shows what it is given and its controls report the user's
// edits (ScenesBinding ties both). Main thread.
class ScenesPanel : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int kWidth = 300;

    // The call tiles ("Участники").
    struct Participants {
        PanelSection* section;
        SegmentedText* style;   // grid, spotlight, row
        SegmentedText* aspect;  // wide, portrait, square
        QWidget* sideRow;       // callStage only, with the strip slider
        SegmentedText* side;    // right, left, bottom, top
        LabeledSlider* strip;
        LabeledSlider* gap;
        LabeledSlider* corner;
        LabeledSwitch* names;
    };
    // "Фон сцены".
    struct Background {
        PanelSection* section;
        SegmentedIcons* kind;  // values: the kind's index
        QWidget* gradients;
        std::vector<GradientSwatch*> swatches;
        QWidget* colorRow;
        ColorWell* color;
        FilePickerRow* picture;
    };
    // "Слой экрана".
    struct ScreenLayerControls {
        PanelSection* section;
        SettingToggle* fullscreen;
        QWidget* card;
        CornerGrid* corner;
        LabeledSlider* size;
        LabeledSwitch* rounded;
    };
    // "Аватар", in its collapsible container.
    struct Avatar {
        Collapsible* container;
        CornerGrid* corner;
        std::vector<ShapeButton*> shapes;  // circle, rounded, rect
        LabeledSlider* size;
    };
    // "Плашка с именем".
    struct Plate {
        SettingToggle* enabled;
        Collapsible* details;
        QLineEdit* name;
        QLineEdit* subtitle;
        CornerGrid* corner;
        LabeledSlider* scale;
        Dropdown* font;
        SegmentedText* weight;  // regular, semibold, bold
        LabeledSlider* fontSize;
        ColorWell* textColor;
        LabeledSwitch* bar;
        ColorWell* accent;
        ColorWell* background;
        LabeledSlider* opacity;
        LabeledSlider* corners;
    };
    // "Логотип".
    struct Logo {
        SettingToggle* enabled;
        Collapsible* details;
        FilePickerRow* picture;
        QLabel* warning;
        CornerGrid* corner;
        LabeledSlider* size;
        LabeledSlider* opacity;
    };

    // The picture rows list these libraries (the scene backgrounds and the logos).
    ScenesPanel(FilePickerRow::Library backgrounds, FilePickerRow::Library logos, QWidget* parent = nullptr);

    // Shows the sections of this scene kind (and the call tiles' stage rows for callStage).
    void setScene(SceneKind scene);
    SceneKind scene() const { return scene_; }
    // The screen source line: the chosen screen's title, none when no screen is chosen.
    void setScreenSource(const std::optional<QString>& title);
    QString screenSourceText() const;
    // Shows the background controls of this kind (plain, gradient, color, image).
    void setBackgroundKind(int kind);
    void setSelectedGradient(const QString& id);
    void setFullscreenScreen(bool fullscreen);
    void setAvatarShape(int shape);
    void setPlateEnabled(bool on);
    void setLogoEnabled(bool on);
    void setLogoPath(const std::optional<QString>& path);

    // The teleprompter's settings section goes between the logo and the programme video.
    // The panel takes ownership; a second call replaces the first section.
    void setTeleprompterSection(QWidget* section);
    QWidget* teleprompterSection() const { return teleprompter_; }

    TemplateGrid* templates() const { return templates_; }
    QWidget* sourceLine() const { return sourceLine_; }
    const Participants& participants() const { return participants_; }
    const Background& background() const { return background_; }
    const ScreenLayerControls& screenLayer() const { return screen_; }
    const Avatar& avatar() const { return avatar_; }
    PanelSection* plateSection() const { return plateSection_; }
    const Plate& plate() const { return plate_; }
    PanelSection* logoSection() const { return logoSection_; }
    const Logo& logo() const { return logo_; }
    PanelSection* programSection() const { return programSection_; }
    Dropdown* programQuality() const { return programQuality_; }
    // The column's items from the top, as laid out (hidden ones included).
    QWidget* column() const { return column_; }

signals:
    void gradientChosen(const QString& id);
    void avatarShapeChosen(int shape);

private:
    // Opens or closes `box`: over 0.25 s, ease-in-out, when the user's own action (a switch of
    // the section, a template card) caused it, else at once.
    void setCollapsibleOpen(Collapsible* box, bool open, bool& userMotion);
    // Marks that the next change follows the user's action; the mark lapses once the events
    // of that action are handled.
    void markUserMotion(bool& flag);

    QWidget* buildParticipants();
    QWidget* buildBackground(FilePickerRow::Library library);
    QWidget* buildScreenLayer();
    QWidget* buildAvatar();
    QWidget* buildPlate();
    QWidget* buildLogo(FilePickerRow::Library library);
    QWidget* buildProgram();

    SceneKind scene_ = SceneKind::camera;
    bool sceneMotion_ = false, plateMotion_ = false, logoMotion_ = false;
    QWidget* column_;
    QVBoxLayout* stack_;
    TemplateGrid* templates_;
    QWidget* sourceLine_;
    WrappedLabel* sourceText_;
    Participants participants_{};
    Background background_{};
    ScreenLayerControls screen_{};
    Avatar avatar_{};
    PanelSection* plateSection_ = nullptr;
    Plate plate_{};
    PanelSection* logoSection_ = nullptr;
    Logo logo_{};
    QWidget* teleprompterSlot_;
    QWidget* teleprompter_ = nullptr;
    PanelSection* programSection_ = nullptr;
    Dropdown* programQuality_ = nullptr;
};

}  // namespace qev
