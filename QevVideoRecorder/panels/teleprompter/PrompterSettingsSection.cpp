/*
 * Builds the teleprompter's section in the side panel: a switch that shows or hides it, and
 * collapsible details holding the auto-start toggle, the script editor in a dark well, and five
 * sliders. Each control is bound to the Prompter through Bindings, so edits are written into the
 * settings and changes made elsewhere flow back. The details open and close with the switch and
 * are animated only when the switch itself was flipped.
 */
#include "PrompterSettingsSection.h"

#include "studio/Teleprompter.h"
#include "ui/kit/CardFrame.h"
#include "ui/kit/Collapsible.h"
#include "ui/kit/LabeledSlider.h"
#include "ui/kit/PanelSection.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/SettingToggle.h"
#include "ui/kit/Theme.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>

#include <cmath>

namespace qev {

namespace {

// The script's dark rounded well inside its card.
class ScriptWell : public QWidget {
public:
    explicit ScriptWell(QWidget* editor) {
        auto* layout = new QVBoxLayout(this);
        // The 6 px margins on each side are the room allowed for in the well's fixed height below.
        layout->setContentsMargins(6, 6, 6, 6);
        layout->addWidget(editor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Only the rounded fill is drawn; the transparent editor shows it through.
        painter.fillPath(continuousRoundedRect(QRectF(rect()), 8), Theme::black(0.35));
    }
};

// One of the five sliders, kept in step with a field of the settings.
template <class Field>
void bindSlider(Bindings& links, Prompter& prompter, LabeledSlider* slider, Field field) {
    // The getter and setter reach the field through a pointer to member, and settingsChanged
    // pushes the stored value back into the slider. Field must point to a member that accepts a
    // double.
    links.twoWay(
        &prompter, [field](Prompter& p) { return p.settings().*field; },
        [field](Prompter& p, double v) { p.updateSettings([&](PrompterSettings& s) { s.*field = v; }); },
        &Prompter::settingsChanged, slider, &LabeledSlider::setValue, &LabeledSlider::valueChanged);
}

}  // namespace

PrompterScriptEditor::PrompterScriptEditor(QWidget* parent) : QPlainTextEdit(parent) {
    setFrameShape(QFrame::NoFrame);
    setFont(uiFont(13));
    // Tab moves focus instead of inserting a tab into the script.
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No background of its own: the well behind it shows.
    setAutoFillBackground(false);
    // QPlainTextEdit paints its text on the viewport, so the viewport's own fill must be off as
    // well.
    viewport()->setAutoFillBackground(false);
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Qt::transparent);
    colours.setColor(QPalette::Text, Theme::textPrimary());
    setPalette(colours);
    document()->setDocumentMargin(0);
}

bool PrompterScriptEditor::event(QEvent* event) {
    // The window's shortcuts are offered every key first; the editor claims any key that types
    // a character (Space included) and leaves Ctrl and Meta combinations to the window.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool command = key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
        const QString text = key->text();
        // Space has the printable text " " and is claimed here. Ctrl+T carries a command modifier
        // and goes to the window. Escape has no printable text and also passes on.
        if (!command && !text.isEmpty() && text.at(0).isPrint()) {
            event->accept();
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

// The value is truncated rather than rounded, so 42.7 shows as "42".
QString PrompterSettingsSection::speedText(double value) { return QString::number(std::trunc(value), 'f', 0); }

QString PrompterSettingsSection::fontSizeText(double value) {
    // For example, 34.9 shows as "34 px".
    return QString::number(std::trunc(value), 'f', 0) + QStringLiteral(" px");
}

PrompterSettingsSection::PrompterSettingsSection(Prompter& prompter, QWidget* parent)
    : QWidget(parent), prompter_(prompter) {
    const PrompterSettings& s = prompter.settings();
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    show_ = new SettingToggle(QStringLiteral("Показывать над видео"), QStringLiteral("Ctrl+T · пробел — пуск/пауза"),
                              prompter.visible());
    column->addWidget(show_);

    auto* details = new QWidget;
    auto* stack = new QVBoxLayout(details);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);
    autoStart_ = new SettingToggle(QStringLiteral("Запускать с записью"),
                                   QStringLiteral("С начала текста при старте, пауза вместе с записью"), s.autoStart);
    stack->addWidget(autoStart_);

    auto* scriptCard = new CardFrame;
    auto* scriptColumn = new QVBoxLayout(scriptCard);
    scriptColumn->setContentsMargins(12, 12, 12, 12);
    scriptColumn->setSpacing(6);
    scriptColumn->addWidget(plainLabel(QStringLiteral("Текст"), uiFont(12, QFont::Medium), Theme::textPrimary()));
    script_ = new PrompterScriptEditor;
    // The editor is filled from the stored script before the bindings are made.
    script_->setPlainText(QString::fromStdString(s.text));
    auto* well = new ScriptWell(script_);
    // 140 px for the editor plus the well's 6 px margins above and below.
    well->setFixedHeight(140 + 12);
    scriptColumn->addWidget(well);
    stack->addWidget(scriptCard);

    auto* sliderCard = new CardFrame;
    auto* sliders = new QVBoxLayout(sliderCard);
    sliders->setContentsMargins(12, 12, 12, 12);
    sliders->setSpacing(10);
    // The sliders' ranges are speed 5–200, font 18–80, background 0.2–1, width 0.1–1 and height
    // 0.1–0.9. The last two match the limits the resize grip applies.
    speed_ = new LabeledSlider(QStringLiteral("Скорость"), s.speed, 5, 200, speedText);
    fontSize_ = new LabeledSlider(QStringLiteral("Шрифт"), s.fontSize, 18, 80, fontSizeText);
    opacity_ = new LabeledSlider(QStringLiteral("Фон"), s.opacity, 0.2, 1.0);
    width_ = new LabeledSlider(QStringLiteral("Ширина"), s.width, 0.1, 1.0);
    height_ = new LabeledSlider(QStringLiteral("Высота"), s.height, 0.1, 0.9);
    for (LabeledSlider* slider : {speed_, fontSize_, opacity_, width_, height_}) sliders->addWidget(slider);
    stack->addWidget(sliderCard);

    // The details start open only when the prompter is already shown.
    details_ = new Collapsible(prompter.visible(), details);
    column->addWidget(details_);
    section_ = new PanelSection(QStringLiteral("Суфлёр"), content, this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(section_);

    // Flipped by hand, the switch's knob and the settings under it move together over a
    // quarter second; shown or hidden from elsewhere (Ctrl+T, the panel's close button) they
    // follow at once.
    show_->toggle()->setClickAnimation(kShowAnimation, QEasingCurve::InOutQuad);
    links_.follow(&prompter_, &Prompter::visibleChanged, [this] {
        show_->setOn(prompter_.visible());
        // fromSwitch_ is true only inside the switch's handler below, so a change from any other
        // source gets a duration of 0.
        details_->setOpen(prompter_.visible(), fromSwitch_ ? kShowAnimation : 0);
    });
    links_.request(show_, &SettingToggle::toggled, [this](bool on) {
        // The flag is set only around setVisible, so the visibleChanged handler above sees it when
        // it runs within that call.
        fromSwitch_ = true;
        prompter_.setVisible(on);
        // Turning the switch off also stops the scrolling.
        if (!on) prompter_.setRunning(false);
        fromSwitch_ = false;
        // The switch is set back to the prompter's actual visibility after the change.
        show_->setOn(prompter_.visible());
    });
    links_.twoWay(
        &prompter_, [](Prompter& p) { return p.settings().autoStart; },
        [](Prompter& p, bool on) { p.updateSettings([on](PrompterSettings& s) { s.autoStart = on; }); },
        &Prompter::settingsChanged, autoStart_, &SettingToggle::setOn, &SettingToggle::toggled);
    // The editor keeps its cursor: the script is put back only when it differs from what is typed.
    links_.follow(&prompter_, &Prompter::settingsChanged, [this] {
        const QString text = QString::fromStdString(prompter_.settings().text);
        // An unchanged script is not set again, so the cursor and selection are kept while typing.
        if (script_->toPlainText() == text) return;
        // Blocking the editor's signals stops setPlainText from echoing back as a textChanged
        // edit.
        const QSignalBlocker quiet(script_);
        script_->setPlainText(text);
    });
    links_.request(script_, &QPlainTextEdit::textChanged, [this] {
        const std::string text = script_->toPlainText().toStdString();
        // Only a real difference is written, so an unchanged script causes no settings update.
        if (text != prompter_.settings().text) prompter_.updateSettings([&](PrompterSettings& p) { p.text = text; });
    });
    // The five sliders are bound in the same order in which they were added to the card.
    bindSlider(links_, prompter_, speed_, &PrompterSettings::speed);
    bindSlider(links_, prompter_, fontSize_, &PrompterSettings::fontSize);
    bindSlider(links_, prompter_, opacity_, &PrompterSettings::opacity);
    bindSlider(links_, prompter_, width_, &PrompterSettings::width);
    bindSlider(links_, prompter_, height_, &PrompterSettings::height);
}

}  // namespace qev
