#pragma once

#include "editor/core/Cut.h"
#include "editor/core/EditJson.h"
#include "ui/kit/Bindings.h"

#include <QString>
#include <QWidget>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QScrollArea;
class QShortcut;

namespace qev {

class AccentButton;
class CaptionsSection;
class Dropdown;
class EditSession;
class ErrorCard;
class LabeledSlider;
class LabeledSwitch;
class SegmentedText;
class SymbolButton;
class TitlesSection;
class ToolButton;

// The filler field's text read as a list: split at commas, each piece trimmed of spaces and
// tabs (line breaks stay), empty pieces dropped; case and duplicates kept.
std::vector<std::string> parseFillers(const QString& text);
QString joinFillers(const std::vector<std::string>& fillers);
// "Вырезано: вручную M · пауз P · паразитов F".
QString cutsSummaryText(const std::vector<Cut>& cuts);
// "Экспорт… P%", the percentage truncated.
QString exportProgressText(double progress);
// "Распознано N слов · <short local time>".
QString recognitionSummaryText(std::size_t words, Date at);

// The editor's right-hand column: recognition, the selected words, automatic cuts, captions,
// titles behind the person and export. Every control reads and writes the edit session; the
// only state of its own is the filler field's text, which always belongs to the open recording.
class EditToolsPanel : public QWidget {
    Q_OBJECT
public:
    explicit EditToolsPanel(EditSession& session, QWidget* parent = nullptr);

    const QString& fillersText() const { return fillersText_; }

    SegmentedText* engineChoice() const { return engine_; }
    AccentButton* recognizeButton() const { return recognize_; }
    QProgressBar* transcribeProgressBar() const { return transcribeBar_; }
    QLabel* transcribeStatusLabel() const { return transcribeStatus_; }
    ErrorCard* speechErrorCard() const { return speechError_; }
    QLabel* summaryLabel() const { return summary_; }
    QLabel* engineNote() const { return engineNote_; }
    ToolButton* cutButton() const { return cut_; }
    ToolButton* restoreButton() const { return restore_; }
    ToolButton* emphasisButton() const { return emphasis_; }
    ToolButton* breakButton() const { return break_; }
    LabeledSlider* pauseSlider() const { return pause_; }
    ToolButton* removePausesButton() const { return removePauses_; }
    QPlainTextEdit* fillersField() const { return fillers_; }
    ToolButton* removeFillersButton() const { return removeFillers_; }
    ToolButton* undoButton() const { return undo_; }
    ToolButton* resetButton() const { return reset_; }
    QLabel* cutsSummary() const { return cutsSummary_; }
    SegmentedText* formatChoice() const { return format_; }
    LabeledSwitch* reframeSwitch() const { return reframe_; }
    Dropdown* presetDropdown() const { return preset_; }
    AccentButton* exportButton() const { return export_; }
    QProgressBar* exportProgressBar() const { return exportBar_; }
    SymbolButton* revealButton() const { return reveal_; }
    QLabel* exportNote() const { return exportNote_; }
    ErrorCard* panelErrorCard() const { return panelError_; }
    CaptionsSection* captionsSection() const { return captions_; }
    TitlesSection* titlesSection() const { return titles_; }
    QScrollArea* scrollArea() const { return scroll_; }

private:
    QWidget* speechSection();
    QWidget* selectionSection();
    QWidget* autoEditSection();
    QWidget* exportSection();
    void showProject();
    void showTranscription();
    void showExport();
    void showError();
    void showSelection();
    void refillFillers();
    void fillersEdited();

    EditSession& session_;
    Bindings links_;
    QString fillersText_;
    // The recording whose fillers the field shows.
    std::optional<std::filesystem::path> fillersFor_;
    bool fillersFilled_ = false;

    QScrollArea* scroll_ = nullptr;
    SegmentedText* engine_ = nullptr;
    AccentButton* recognize_ = nullptr;
    QProgressBar* transcribeBar_ = nullptr;
    QLabel* transcribeStatus_ = nullptr;
    ErrorCard* speechError_ = nullptr;
    QLabel* summary_ = nullptr;
    QLabel* engineNote_ = nullptr;
    ToolButton* cut_ = nullptr;
    ToolButton* restore_ = nullptr;
    ToolButton* emphasis_ = nullptr;
    ToolButton* break_ = nullptr;
    LabeledSlider* pause_ = nullptr;
    ToolButton* removePauses_ = nullptr;
    QPlainTextEdit* fillers_ = nullptr;
    ToolButton* removeFillers_ = nullptr;
    ToolButton* undo_ = nullptr;
    ToolButton* reset_ = nullptr;
    QLabel* cutsSummary_ = nullptr;
    SegmentedText* format_ = nullptr;
    LabeledSwitch* reframe_ = nullptr;
    Dropdown* preset_ = nullptr;
    AccentButton* export_ = nullptr;
    QProgressBar* exportBar_ = nullptr;
    SymbolButton* reveal_ = nullptr;
    QLabel* exportNote_ = nullptr;
    ErrorCard* panelError_ = nullptr;
    CaptionsSection* captions_ = nullptr;
    TitlesSection* titles_ = nullptr;
};

}  // namespace qev
