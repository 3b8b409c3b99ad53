/*
 * Builds the editor's tools column: speech recognition, selection actions, automatic cuts,
 * captions, titles and export, followed by an error card. Controls either call a session action
 * directly, or copy the session's project, change one field and hand it back through setProject.
 * Five session signals drive the show methods, which redraw their part of the panel from the
 * session's state. The free functions parse and join the filler list and format status texts. The
 * filler field is refilled only when a different recording's project arrives, so the panel's own
 * writes never reset the typing.
 */
#include "EditToolsPanel.h"
#include "ui/kit/ValueFormat.h"

#include "CaptionsSection.h"
#include "EditorControls.h"
#include "TitlesSection.h"
#include "editor/core/EditSession.h"
#include "editor/core/EngineLanguages.h"
#include "ui/kit/LabeledSwitch.h"
#include "ui/kit/SegmentedText.h"
#include "ui/kit/Dropdown.h"
#include "ui/kit/LabeledSlider.h"
#include "ui/kit/PanelSection.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/Theme.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QVBoxLayout>

#include <array>
#include <chrono>
#include <cmath>

namespace qev {

// Splits on commas, skipping empty pieces, and trims only spaces and tabs from each piece. Pieces
// that are blank after trimming are dropped. For example, "uh, , um ,like" gives {"uh", "um",
// "like"}. A newline inside a piece is kept.
std::vector<std::string> parseFillers(const QString& text) {
    std::vector<std::string> out;
    for (const QString& piece : text.split(u',', Qt::SkipEmptyParts)) {
        qsizetype first = 0, last = piece.size();
        auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
        while (first < last && blank(piece[first])) ++first;
        while (last > first && blank(piece[last - 1])) --last;
        if (last > first) out.push_back(piece.mid(first, last - first).toStdString());
    }
    return out;
}

// Joins with ", ". Parsing the result gives the same list back as long as no filler contains a
// comma or starts or ends with a space or tab.
QString joinFillers(const std::vector<std::string>& fillers) {
    QStringList parts;
    for (const auto& filler : fillers) parts << QString::fromStdString(filler);
    return parts.join(QStringLiteral(", "));
}

// Counts the cuts of each of the three reasons. An empty list gives zeros throughout.
QString cutsSummaryText(const std::vector<Cut>& cuts) {
    int manual = 0, pause = 0, filler = 0;
    for (const Cut& cut : cuts) {
        switch (cut.reason) {
        case Cut::Reason::manual: ++manual; break;
        case Cut::Reason::pause: ++pause; break;
        case Cut::Reason::filler: ++filler; break;
        }
    }
    return QStringLiteral("Вырезано: вручную %1 · пауз %2 · паразитов %3").arg(manual).arg(pause).arg(filler);
}

// The progress is a fraction and the percent is truncated: 0.456 shows "45%". A non-finite
// progress shows 0.
QString exportProgressText(double progress) {
    const double percent = progress * 100;
    const long long shown = std::isfinite(percent) ? static_cast<long long>(std::trunc(percent)) : 0;
    return QStringLiteral("Экспорт… %1%").arg(shown);
}

// The time point becomes milliseconds since the epoch and then a local time of day. Only the time
// is shown, in the locale's short format; the date is dropped.
QString recognitionSummaryText(std::size_t words, Date at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    const QTime time = QDateTime::fromMSecsSinceEpoch(ms).time();
    return QStringLiteral("Распознано %1 слов · ").arg(qulonglong(words)) +
           QLocale().toString(time, QLocale::ShortFormat);
}

namespace {

// What the two engines are on this machine: whisper.cpp with the large model, and with the
// small one, or PocketSphinx where it does the fast engine's work (English while the small
// model is not here).
const QString kWhisperNote = QStringLiteral(
    "Whisper large-v3 turbo на этом компьютере. Модель ~550 МБ скачивается один раз, дальше офлайн. "
    "Точнее, но медленнее.");
const QString kFastNote = QStringLiteral(
    "Whisper base на этом компьютере. Модель ~60 МБ скачивается один раз, дальше офлайн. Быстрее, годится как "
    "черновик.");
const QString kEnglishFastNote = QStringLiteral(
    "PocketSphinx с английской моделью на этом компьютере, офлайн, без скачивания. Быстрее, годится как "
    "черновик.");

// The note for the project's engine, with a warning when it does not know the project's language.
QString engineNoteText(const EditProject& project) {
    // The whisper engine always gets its own note. The other engine gets kEnglishFastNote when
    // fastEngineRunsPocketSphinx holds for the project's language, and kFastNote otherwise.
    QString note = project.engine == EditProject::Engine::whisper ? kWhisperNote
                   : fastEngineRunsPocketSphinx(project.language) ? kEnglishFastNote
                                                                  : kFastNote;
    // The warning names the language exactly as the project stores it.
    if (!engineKnowsLanguage(project.engine, project.language))
        note += QStringLiteral(" Язык проекта (%1) этот движок не распознаёт.")
                    .arg(QString::fromStdString(project.language));
    return note;
}

// Same order as the format segments, so segment 2 stands for ExportAspect::vertical.
constexpr std::array<ExportAspect, 4> kAspects{ExportAspect::source, ExportAspect::wide, ExportAspect::vertical,
                                               ExportAspect::square};

// The two widgets get equal stretch, so each takes half the row.
QWidget* pairRow(QWidget* left, QWidget* right) {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(left, 1);
    row->addWidget(right, 1);
    return box;
}

// Grows with its text from two to four lines.
class FillerField : public QPlainTextEdit {
public:
    FillerField() {
        setFont(uiFont(12));
        setPlaceholderText(QStringLiteral("э, ну, короче…"));
        setTabChangesFocus(true);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; "
                                     "border-radius: 6px; padding: 2px; }")
                          .arg(cssColor(Theme::bg()), cssColor(Theme::textPrimary()), cssColor(Theme::border())));
        // Every change of content refits the height, so the field grows and shrinks as the list is
        // typed.
        connect(document(), &QTextDocument::contentsChanged, this, [this] { fitLines(); });
        fitLines();
    }
    // The wrap width is the viewport less both document margins, and never below 40 px.
    void fitLines() {
        const int width = std::max(40, viewport()->width() - 2 * int(document()->documentMargin()));
        const QFontMetrics metrics(font());
        int lines = 0;
        // Each block's wrapped height is measured in a very tall rect and rounded to the nearest
        // whole line. With a 16 px line spacing, a 50 px block counts as (50 + 8) / 16 = 3 lines.
        // An empty block is measured as a space, so it still counts as one line.
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
            const QRect wrapped = metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap,
                                                       block.text().isEmpty() ? QStringLiteral(" ") : block.text());
            lines += std::max(1, (wrapped.height() + metrics.lineSpacing() / 2) / metrics.lineSpacing());
        }
        // The total is held between two and four lines. Beyond four the scroll bar takes over.
        lines = std::clamp(lines, 2, 4);
        setFixedHeight(lines * metrics.lineSpacing() + 2 * int(document()->documentMargin()) + 10);
    }

protected:
    // A new width changes the wrapping, so the height is fitted again.
    void resizeEvent(QResizeEvent* event) override {
        QPlainTextEdit::resizeEvent(event);
        fitLines();
    }
};

}  // namespace

EditToolsPanel::EditToolsPanel(EditSession& session, QWidget* parent) : QWidget(parent), session_(session) {
    QWidget* content = scrollingContent(*this, Theme::panel(), scroll_);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 48, 20, 20);
    column->setSpacing(24);
    // The section builders set emphasis_, break_ and undo_, which the shortcuts below use, so they
    // must run first.
    column->addWidget(speechSection());
    column->addWidget(selectionSection());
    column->addWidget(autoEditSection());
    captions_ = new CaptionsSection(session_);
    column->addWidget(captions_);
    titles_ = new TitlesSection(session_);
    column->addWidget(titles_);
    column->addWidget(exportSection());
    panelError_ = new ErrorCard(12, 10);
    column->addWidget(panelError_);
    column->addStretch(1);
    scroll_->setWidget(content);

    // The panel's keys; each acts only while its button does.
    auto shortcut = [this](QKeySequence keys, ToolButton* button, auto act) {
        auto* key = new QShortcut(keys, this);
        key->setContext(Qt::WindowShortcut);
        connect(key, &QShortcut::activated, this, [button, act] {
            if (button->isEnabled() && button->isVisible()) act();
        });
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_K), emphasis_, [this] { session_.toggleEmphasis(); });
    // Both the main Return key and the keypad Enter toggle the caption break.
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), break_, [this] { session_.toggleCaptionBreak(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), break_, [this] { session_.toggleCaptionBreak(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Z), undo_, [this] { session_.undo(); });
    // Redo is gated on the undo button, since the panel has no redo button of its own.
    shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), undo_, [this] { session_.redo(); });

    // The filler field is refilled before the rest is shown, so it already holds the arriving
    // recording's list.
    links_.follow(&session_, &EditSession::projectChanged, [this] {
        refillFillers();
        showProject();
    });
    links_.follow(&session_, &EditSession::selectionChanged, [this] { showSelection(); });
    links_.follow(&session_, &EditSession::transcriptionChanged, [this] { showTranscription(); });
    links_.follow(&session_, &EditSession::errorMessageChanged, [this] { showError(); });
    links_.follow(&session_, &EditSession::exportChanged, [this] { showExport(); });
}

QWidget* EditToolsPanel::speechSection() {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    engine_ = new SegmentedText({QStringLiteral("Быстро"), QStringLiteral("Точно (Whisper)")});
    column->addWidget(engine_);
    recognize_ = new AccentButton(QStringLiteral("Распознать речь"), QStringLiteral("waveform"), 36, 10, true);
    column->addWidget(recognize_);
    transcribeBar_ = accentProgressBar();
    column->addWidget(transcribeBar_);
    transcribeStatus_ = wrappedLabel(QString(), uiFont(11), Theme::textSecondary());
    column->addWidget(transcribeStatus_);
    speechError_ = new ErrorCard(10, 8);
    column->addWidget(speechError_);
    summary_ = wrappedLabel(QString(), uiFont(11), Theme::accent());
    column->addWidget(summary_);
    engineNote_ = wrappedLabel(QString(), uiFont(11), Theme::textSecondary());
    column->addWidget(engineNote_);

    // Segment 0 selects the apple engine, and any other index selects whisper. This mirrors the
    // selection made in showProject.
    links_.request(engine_, &SegmentedText::selectionChanged, [this](int index) {
        EditProject project = session_.project();
        project.engine = index == 0 ? EditProject::Engine::apple : EditProject::Engine::whisper;
        session_.setProject(project);
    });
    links_.request(recognize_, &QAbstractButton::clicked, [this] { session_.transcribe(); });
    return new PanelSection(QStringLiteral("Речь"), body);
}

QWidget* EditToolsPanel::selectionSection() {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    cut_ = new ToolButton(QStringLiteral("Вырезать"), QStringLiteral("scissors"));
    restore_ = new ToolButton(QStringLiteral("Вернуть"), QStringLiteral("arrow.uturn.backward"));
    emphasis_ = new ToolButton(QStringLiteral("Акцент"), QStringLiteral("star.fill"));
    emphasis_->setToolTip(QStringLiteral("Ctrl+K"));
    break_ = new ToolButton(QStringLiteral("Разрыв после"), QStringLiteral("return"));
    break_->setToolTip(QStringLiteral("Ctrl+Enter"));
    column->addWidget(pairRow(cut_, restore_));
    column->addWidget(pairRow(emphasis_, break_));
    column->addWidget(wrappedLabel(
        QStringLiteral("Клик — выбрать слово и перемотать, протяжка/Shift-клик — несколько. Двойной клик — исправить "
                       "слово. Delete вырезает, Ctrl+K — ключевое слово (жёлтым), Ctrl+↩ — с следующего слова "
                       "новая строка субтитров, Ctrl+Z — отмена."),
        uiFont(11), Theme::textSecondary()));
    links_.request(cut_, &QAbstractButton::clicked, [this] { session_.deleteSelection(); });
    links_.request(restore_, &QAbstractButton::clicked, [this] { session_.restoreSelection(); });
    links_.request(emphasis_, &QAbstractButton::clicked, [this] { session_.toggleEmphasis(); });
    links_.request(break_, &QAbstractButton::clicked, [this] { session_.toggleCaptionBreak(); });
    return new PanelSection(QStringLiteral("Выделение"), body);
}

QWidget* EditToolsPanel::autoEditSection() {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    QVBoxLayout* pauseColumn = nullptr;
    auto* pauseCard = cardColumn(10, 12, &pauseColumn);
    pause_ = new LabeledSlider(QStringLiteral("Пауза длиннее"), session_.project().pauseThreshold, 0.3, 3.0,
                               [](double v) { return printfText("%.1f с", v); });
    pauseColumn->addWidget(pause_);
    removePauses_ = new ToolButton(QStringLiteral("Убрать паузы"), QStringLiteral("timer"));
    pauseColumn->addWidget(removePauses_);
    column->addWidget(pauseCard);

    QVBoxLayout* fillerColumn = nullptr;
    auto* fillerCard = cardColumn(8, 12, &fillerColumn);
    fillerColumn->addWidget(
        plainLabel(QStringLiteral("Слова-паразиты"), uiFont(12, QFont::Medium), Theme::textPrimary()));
    fillers_ = new FillerField;
    fillerColumn->addWidget(fillers_);
    removeFillers_ = new ToolButton(QStringLiteral("Убрать слова-паразиты"), QStringLiteral("text.badge.minus"));
    fillerColumn->addWidget(removeFillers_);
    column->addWidget(fillerCard);

    undo_ = new ToolButton(QStringLiteral("Отменить"), QStringLiteral("arrow.uturn.backward"));
    undo_->setToolTip(QStringLiteral("Ctrl+Z"));
    reset_ = new ToolButton(QStringLiteral("Сбросить всё"), QStringLiteral("trash"));
    column->addWidget(pairRow(undo_, reset_));
    cutsSummary_ = wrappedLabel(QString(), uiFont(11), Theme::textSecondary());
    column->addWidget(cutsSummary_);

    links_.request(pause_, &LabeledSlider::valueChanged, [this](double value) {
        EditProject project = session_.project();
        project.pauseThreshold = value;
        session_.setProject(project);
    });
    links_.request(removePauses_, &QAbstractButton::clicked, [this] { session_.removePauses(0.25); });
    // Every keystroke in the filler field writes the parsed list into the project.
    links_.request(fillers_, &QPlainTextEdit::textChanged, [this] { fillersEdited(); });
    links_.request(removeFillers_, &QAbstractButton::clicked, [this] { session_.removeFillers(); });
    links_.request(undo_, &QAbstractButton::clicked, [this] { session_.undo(); });
    links_.request(reset_, &QAbstractButton::clicked, [this] { session_.resetCuts(); });
    return new PanelSection(QStringLiteral("Автомонтаж"), body);
}

QWidget* EditToolsPanel::exportSection() {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    QVBoxLayout* formatColumn = nullptr;
    auto* formatCard = cardColumn(8, 12, &formatColumn);
    formatColumn->addWidget(plainLabel(QStringLiteral("Формат"), uiFont(12, QFont::Medium), Theme::textPrimary()));
    format_ = new SegmentedText(
        {QStringLiteral("Как исходник"), QStringLiteral("16:9"), QStringLiteral("9:16"), QStringLiteral("1:1")});
    formatColumn->addWidget(format_);
    reframe_ = new LabeledSwitch(QStringLiteral("Держать человека в кадре"));
    formatColumn->addWidget(reframe_);
    column->addWidget(formatCard);

    preset_ = new Dropdown(QStringLiteral("film"));
    preset_->setPlaceholder(QStringLiteral("Нет устройств"));
    preset_->setOptions(
        {{QStringLiteral("hevcMax"), QStringLiteral("HEVC · максимальное качество"), std::nullopt, true, false},
         {QStringLiteral("h264High"), QStringLiteral("H.264 · совместимый"), std::nullopt, true, false}});
    column->addWidget(preset_);

    export_ = new AccentButton(QStringLiteral("Экспортировать"), QStringLiteral("square.and.arrow.up"), 36, 10, true);
    column->addWidget(export_);
    exportBar_ = accentProgressBar();
    column->addWidget(exportBar_);
    reveal_ = new SymbolButton(QStringLiteral("checkmark.circle.fill"), QString(), uiFont(11, QFont::Medium),
                               Theme::accent());
    column->addWidget(reveal_);
    exportNote_ = wrappedLabel(QString(), uiFont(11), Theme::textSecondary());
    column->addWidget(exportNote_);

    links_.request(format_, &SegmentedText::selectionChanged, [this](int index) {
        // An index outside the four aspects is ignored and the project is left unchanged.
        if (index < 0 || index >= int(kAspects.size())) return;
        EditProject project = session_.project();
        project.exportAspect = kAspects[std::size_t(index)];
        session_.setProject(project);
    });
    links_.request(reframe_, &LabeledSwitch::toggled, [this](bool on) {
        EditProject project = session_.project();
        project.autoReframe = on;
        session_.setProject(project);
    });
    links_.request(preset_, &Dropdown::chosen, [this](const QString& id) {
        // Any id other than "h264High" selects hevcMax.
        session_.setExportPreset(id == QLatin1String("h264High") ? ExportPreset::h264High : ExportPreset::hevcMax);
    });
    links_.request(export_, &QAbstractButton::clicked, [this] { session_.exportMovie(); });
    links_.request(reveal_, &QAbstractButton::clicked, [this] { session_.revealExport(); });
    return new PanelSection(QStringLiteral("Экспорт"), body);
}

void EditToolsPanel::refillFillers() {
    // The field always shows the open recording's list: refilled whenever another recording's
    // project arrives, so a keystroke never writes one recording's list into another's project.
    std::optional<std::filesystem::path> folder;
    // With no recording open the folder stays empty. The first call always fills the field,
    // whatever the folder.
    if (session_.current()) folder = session_.current()->folder;
    if (fillersFilled_ && folder == fillersFor_) return;
    fillersFilled_ = true;
    fillersFor_ = folder;
    fillersText_ = joinFillers(session_.project().fillers);
    // Signals are blocked so that setting the text does not reach fillersEdited and get written
    // back as an edit.
    const QSignalBlocker quiet(fillers_);
    fillers_->setPlainText(fillersText_);
}

// The typed text is kept even while no recording is open, but it reaches a project only when one
// is.
void EditToolsPanel::fillersEdited() {
    fillersText_ = fillers_->toPlainText();
    if (!session_.current()) return;
    EditProject project = session_.project();
    project.fillers = parseFillers(fillersText_);
    session_.setProject(project);
}

void EditToolsPanel::showProject() {
    const EditProject& project = session_.project();
    engine_->setSelection(project.engine == EditProject::Engine::apple ? 0 : 1);
    engineNote_->setText(engineNoteText(project));
    recognize_->setText(project.words.empty() ? QStringLiteral("Распознать речь")
                                              : QStringLiteral("Распознать заново"));
    recognize_->update();
    summary_->setVisible(project.transcribedAt.has_value());
    if (project.transcribedAt) summary_->setText(recognitionSummaryText(project.words.size(), *project.transcribedAt));
    {
        // Signals are blocked so that showing the threshold is not sent back as a project change.
        const QSignalBlocker quiet(pause_);
        pause_->setValue(project.pauseThreshold);
    }
    // The automatic cuts need recognised words, and resetting needs at least one cut.
    removePauses_->setEnabled(!project.words.empty());
    removeFillers_->setEnabled(!project.words.empty());
    reset_->setEnabled(!project.cuts.empty());
    cutsSummary_->setText(cutsSummaryText(project.cuts));
    // The segment matching the export aspect is selected. An aspect not in kAspects leaves the
    // selection as it was.
    for (std::size_t i = 0; i < kAspects.size(); ++i) {
        if (kAspects[i] == project.exportAspect) format_->setSelection(int(i));
    }
    // Reframing is offered only when the export changes the aspect, i.e. not for the source
    // format.
    reframe_->setVisible(project.exportAspect != ExportAspect::source);
    reframe_->setOn(project.autoReframe);
    exportNote_->setText(QStringLiteral("Файл сохраняется в папку записи → export. Источник: ") +
                         QString::fromStdString(project.sourceFile) + QStringLiteral("."));
    // Export state depends on the project's duration, so it is shown again with every project
    // change.
    showExport();
}

void EditToolsPanel::showTranscription() {
    const bool running = session_.isTranscribing();
    // A run checks the speech model first: which engine serves the language may be known now.
    engineNote_->setText(engineNoteText(session_.project()));
    // The engine choice and the start button are locked while a run is going; the progress bar and
    // status text show only during a run.
    engine_->setEnabled(!running);
    recognize_->setEnabled(!running);
    transcribeBar_->setVisible(running);
    transcribeStatus_->setVisible(running);
    showProgress(transcribeBar_, session_.transcribeProgress());
    transcribeStatus_->setText(QString::fromStdString(session_.transcribeStatus()));
    // Error visibility depends on whether a run is going, so errors are shown again whenever the
    // transcription state changes.
    showError();
}

void EditToolsPanel::showError() {
    const auto& message = session_.errorMessage();
    const QString text = message ? QString::fromStdString(*message) : QString();
    speechError_->setMessage(text);
    panelError_->setMessage(text);
    // The speech card hides its message while a run is going. The panel card shows any message.
    speechError_->setVisible(message.has_value() && !session_.isTranscribing());
    panelError_->setVisible(message.has_value());
}

void EditToolsPanel::showExport() {
    const bool running = session_.isExporting();
    export_->setText(running ? exportProgressText(session_.exportProgress()) : QStringLiteral("Экспортировать"));
    // Export is possible only when no export is running and the project's duration is not zero.
    // While one runs, the button's text shows its progress.
    export_->setEnabled(!running && session_.project().duration != 0);
    export_->update();
    exportBar_->setVisible(running);
    showProgress(exportBar_, session_.exportProgress());
    const auto& last = session_.lastExport();
    // The reveal button appears after an export and shows only the exported file's name.
    reveal_->setVisible(last.has_value());
    if (last) {
        reveal_->setText(QString::fromStdString(last->filename().string()));
        reveal_->updateGeometry();
    }
    preset_->setSelection(session_.exportPreset() == ExportPreset::h264High ? QStringLiteral("h264High")
                                                                            : QStringLiteral("hevcMax"));
}

void EditToolsPanel::showSelection() {
    const bool selected = session_.selection().has_value();
    // All four selection buttons need a selection, and through the shortcut gate so do Ctrl+K and
    // Ctrl+Enter.
    for (ToolButton* button : {cut_, restore_, emphasis_, break_}) button->setEnabled(selected);
}

}  // namespace qev
