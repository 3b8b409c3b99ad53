// The tools column on a real edit session; transcription runs a fake engine.
#include "EditorUiTestSupport.h"
#include "editor/ui/CaptionsSection.h"
#include "editor/core/EngineLanguages.h"
#include "editor/ui/EditToolsPanel.h"
#include "editor/ui/EditorControls.h"
#include "editor/ui/TitlesSection.h"
#include "ui/kit/ColorWell.h"
#include "ui/kit/LabeledSwitch.h"
#include "ui/kit/SegmentedText.h"
#include "ui/kit/Dropdown.h"
#include "ui/kit/LabeledSlider.h"
#include "ui/kit/SettingToggle.h"
#include "ui/kit/Theme.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>
#include <atomic>

#include <gtest/gtest.h>

namespace qev {
namespace {

using test::EditorSessionTest;
using test::makeRecording;

// --- texts ---------------------------------------------------------------------------------

TEST(EditToolsTexts, FillerListsCutsSummaryAndProgress) {
    // Each row pairs raw filler-field text with the list parseFillers must return. The rows show
    // that empty pieces between commas are dropped and spaces and tabs around a piece are trimmed.
    // Case and repeats are kept, so "Ну, ну, ну" gives three items. A piece with inner spaces
    // stays one phrase, and a newline inside a piece is not trimmed away.
    const struct {
        const char* text;
        std::vector<std::string> list;
    } fillers[] = {
        {"", {}},
        {"э, ну, короче", {"э", "ну", "короче"}},
        {"э,, ну ,\tкороче\t,", {"э", "ну", "короче"}},
        {"  ,  , ", {}},
        {"Ну, ну, ну", {"Ну", "ну", "ну"}},
        {"как бы, то есть", {"как бы", "то есть"}},
        {"э\n, ну", {"э\n", "ну"}},
    };
    // The raw text is streamed after a failure so the failing row can be told apart from the
    // others.
    for (const auto& c : fillers) EXPECT_EQ(parseFillers(QString::fromUtf8(c.text)), c.list) << c.text;
    // joinFillers goes the other way and separates items with a comma and one space, which is the
    // form the field later shows for a stored list.
    EXPECT_EQ(joinFillers({"э", "ну", "как бы"}), QStringLiteral("э, ну, как бы"));

    // With no cuts, all three counters still appear, each as 0.
    EXPECT_EQ(cutsSummaryText({}), QStringLiteral("Вырезано: вручную 0 · пауз 0 · паразитов 0"));
    // Cuts are counted by reason, not by length: the two pause cuts give "пауз 2" whatever their
    // spans.
    EXPECT_EQ(cutsSummaryText({Cut(0, 1, Cut::Reason::manual), Cut(2, 3, Cut::Reason::pause),
                               Cut(4, 5, Cut::Reason::pause), Cut(6, 7, Cut::Reason::filler)}),
              QStringLiteral("Вырезано: вручную 1 · пауз 2 · паразитов 1"));

    // Progress is a share from 0 to 1, and the percentage is truncated rather than rounded. So
    // 0.999 reads 99%, 0.5 reads 50%, and only exactly 1 reads 100%.
    const struct {
        double progress;
        const char* shown;
    } exports[] = {{0, "Экспорт… 0%"}, {0.999, "Экспорт… 99%"}, {0.5, "Экспорт… 50%"}, {1, "Экспорт… 100%"}};
    for (const auto& c : exports) EXPECT_EQ(exportProgressText(c.progress), QString::fromUtf8(c.shown));

    // Each row names its formatter by function pointer, so one loop checks all three kinds of
    // value text.
    const struct {
        QString (*format)(double);
        double value;
        const char* shown;
    } values[] = {
        {formatPixels, 64.7, "64 px"},       {formatPixels, 140, "140 px"},       {formatSignedPercent, 0.1, "+10%"},
        {formatSignedPercent, -0.05, "-5%"}, {formatSignedPercent, 0, "+0%"},     {formatSignedPercent, -0.1, "-10%"},
        {formatSignedPercent, 0.8, "+80%"},  {formatKeywordScale, 1.25, "1.25×"}, {formatKeywordScale, 2, "2.00×"}};
    // formatPixels drops the fraction (64.7 gives "64 px"). formatSignedPercent always carries a
    // sign, so 0 gives "+0%" and -0.05 gives "-5%". formatKeywordScale always shows two decimals,
    // so 2 gives "2.00×".
    for (const auto& c : values) EXPECT_EQ(c.format(c.value), QString::fromUtf8(c.shown)) << c.value;
}

// --- tools panel ---------------------------------------------------------------------------

TEST_F(EditorSessionTest, PanelControlsWriteTheProject) {
    open(recording("r", test::knownProject()));
    EditToolsPanel panel(*session);
    panel.resize(300, 1400);
    panel.show();

    // The rows run in order, and each builds on the state the previous rows left. "format as the
    // source" also checks that autoReframe is still off from the switch click two rows earlier.
    // "undo" expects the pause cut made in the row just before it to be gone. Button 0 of the
    // engine choice maps to the first engine value and button 1 to the whisper value. The pause
    // slider's signal is emitted directly, so the slider's own steps are bypassed.
    const struct {
        const char* name;
        std::function<void()> act;
        std::function<bool(const EditProject&)> changed;
    } cases[] = {
        {"engine: fast", [&] { panel.engineChoice()->button(0)->click(); },
         [](const EditProject& p) { return p.engine == EditProject::Engine::apple; }},
        {"engine: accurate", [&] { panel.engineChoice()->button(1)->click(); },
         [](const EditProject& p) { return p.engine == EditProject::Engine::whisper; }},
        {"pause threshold", [&] { emit panel.pauseSlider()->valueChanged(1.0); },
         [](const EditProject& p) { return p.pauseThreshold == 1.0; }},
        {"format 9:16", [&] { panel.formatChoice()->button(2)->click(); },
         [](const EditProject& p) { return p.exportAspect == ExportAspect::vertical; }},
        {"keep the person off", [&] { panel.reframeSwitch()->toggle()->click(); },
         [](const EditProject& p) { return !p.autoReframe; }},
        {"format 1:1", [&] { panel.formatChoice()->button(3)->click(); },
         [](const EditProject& p) { return p.exportAspect == ExportAspect::square; }},
        {"format as the source", [&] { panel.formatChoice()->button(0)->click(); },
         [](const EditProject& p) { return p.exportAspect == ExportAspect::source && !p.autoReframe; }},
        {"remove pauses", [&] { panel.removePausesButton()->click(); },
         [](const EditProject& p) {
             // The 1.2 s silence after "для": 1.30 + 0.125 ... 2.50 - 0.125.
             return p.cuts.size() == 1 && p.cuts[0].reason == Cut::Reason::pause &&
                    std::abs(p.cuts[0].start - 1.425) < 1e-9 && std::abs(p.cuts[0].end - 2.375) < 1e-9;
         }},
        {"undo", [&] { panel.undoButton()->click(); }, [](const EditProject& p) { return p.cuts.empty(); }},
    };
    for (const auto& c : cases) {
        c.act();
        // The check reads session->project(), not the widgets, so each row proves that the control
        // wrote through the session.
        EXPECT_TRUE(c.changed(session->project())) << c.name;
    }
    // The keep-person switch shows only for a shape other than the source's.
    EXPECT_FALSE(panel.reframeSwitch()->isVisibleTo(&panel));
    // The last row left the source shape, where the switch is hidden. Button 1 picks another
    // shape, so the switch shows again.
    panel.formatChoice()->button(1)->click();
    EXPECT_TRUE(panel.reframeSwitch()->isVisibleTo(&panel));
    // The switch stays off because the earlier click set autoReframe to false and nothing has
    // turned it back on.
    EXPECT_FALSE(panel.reframeSwitch()->isOn());

    // The preset dropdown writes the session's preset; any id but h264High is HEVC.
    emit panel.presetDropdown()->chosen(QStringLiteral("h264High"));
    EXPECT_EQ(session->exportPreset(), ExportPreset::h264High);
    // The dropdown's shown title follows the preset the session now holds.
    EXPECT_EQ(panel.presetDropdown()->shownTitle(), QStringLiteral("H.264 · совместимый"));
    emit panel.presetDropdown()->chosen(QStringLiteral("other"));
    EXPECT_EQ(session->exportPreset(), ExportPreset::hevcMax);

    // Engine note and recognise label follow the project: what each engine is on this machine,
    // and, before anything is started, when it does not know the project's language.
    const QString whisperNote = QStringLiteral(
        "Whisper large-v3 turbo на этом компьютере. Модель ~550 МБ скачивается один раз, дальше офлайн. "
        "Точнее, но медленнее.");
    const QString fastNote = QStringLiteral(
        "Whisper base на этом компьютере. Модель ~60 МБ скачивается один раз, дальше офлайн. Быстрее, годится как "
        "черновик.");
    // The engine rows ended on button 1, so the project's engine is the accurate one and its note
    // is shown.
    EXPECT_EQ(panel.engineNote()->text(), whisperNote);
    EXPECT_EQ(panel.engineChoice()->button(0)->text(), QStringLiteral("Быстро"));
    // Choosing the fast engine swaps the note at once, with no recognition run.
    panel.engineChoice()->button(0)->click();
    EXPECT_EQ(panel.engineNote()->text(), fastNote);
    // This override lets the accurate engine accept any locale and the fast engine only "en-US".
    // So the project's "ru-RU" is refused by the fast engine alone.
    setEngineLanguageSupport([](EditProject::Engine engine, const std::string& locale) {
        return engine == EditProject::Engine::whisper || locale == "en-US";
    });
    // For an engine that knows the language, nothing is appended to the note.
    panel.engineChoice()->button(1)->click();
    EXPECT_EQ(panel.engineNote()->text(), whisperNote);
    panel.engineChoice()->button(0)->click();
    // The warning is appended after the engine's own note and quotes the project's locale in
    // brackets.
    EXPECT_EQ(panel.engineNote()->text(),
              fastNote + QStringLiteral(" Язык проекта (ru-RU) этот движок не распознаёт."));
    // An empty function clears the language override before the next step.
    setEngineLanguageSupport({});
    // Where PocketSphinx does the fast engine's work (English while the small model is not
    // here), the note names it; the accurate engine's note stays.
    setFastEngineFallback([](const std::string& locale) { return locale == "en-US"; });
    const QString englishNote = QStringLiteral(
        "PocketSphinx с английской моделью на этом компьютере, офлайн, без скачивания. Быстрее, годится как "
        "черновик.");
    // The language is changed by editing a copy of the project and setting it back, and the note
    // updates from that project change alone.
    EditProject english = session->project();
    english.language = "en-US";
    session->setProject(english);
    EXPECT_EQ(panel.engineNote()->text(), englishNote);
    // The fallback only affects the fast engine, so switching to the accurate engine and back
    // flips between the two notes.
    panel.engineChoice()->button(1)->click();
    EXPECT_EQ(panel.engineNote()->text(), whisperNote);
    panel.engineChoice()->button(0)->click();
    EXPECT_EQ(panel.engineNote()->text(), englishNote);
    // With the fallback cleared and the language back at "ru-RU", the plain fast note returns. The
    // language override was already cleared, so no warning is added.
    setFastEngineFallback({});
    english.language = "ru-RU";
    session->setProject(english);
    EXPECT_EQ(panel.engineNote()->text(), fastNote);
    // The known project already has words, so the button offers to recognise again rather than for
    // the first time.
    EXPECT_EQ(panel.recognizeButton()->text(), QStringLiteral("Распознать заново"));
    EXPECT_EQ(panel.exportNote()->text(),
              QStringLiteral("Файл сохраняется в папку записи → export. Источник: program.mov."));
    // Everything went into the saved project.
    EXPECT_EQ(stored(session->current()->folder).exportAspect, ExportAspect::wide);
}

TEST_F(EditorSessionTest, SelectionButtonsAndTheirKeysActOnlyWithASelection) {
    open(recording("r", test::knownProject()));
    // The panel's keys act in the whole window it stands in.
    QWidget view;
    // The panel and a sibling widget share one window, and the keys are sent to the sibling. This
    // proves the shortcuts are not tied to the panel having focus.
    auto* panel = new EditToolsPanel(*session, &view);
    auto* elsewhere = new QWidget(&view);
    view.resize(600, 900);
    panel->resize(300, 900);
    elsewhere->setGeometry(300, 0, 300, 900);
    view.show();
    // The window must be exposed and active, because window-wide shortcuts only fire in the active
    // window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QApplication::setActiveWindow(&view);

    // No selection has been set yet, so all four selection buttons start disabled with their
    // titles in the secondary text colour.
    for (ToolButton* button :
         {panel->cutButton(), panel->restoreButton(), panel->emphasisButton(), panel->breakButton()}) {
        EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
        EXPECT_EQ(button->titleColor(), Theme::textSecondary());
    }
    // Without a selection, Ctrl+K marks nothing.
    QTest::keyClick(elsewhere, Qt::Key_K, Qt::ControlModifier);
    EXPECT_TRUE(session->project().emphasized.empty());

    // The selection used below, WordRange{1, 2}, covers words 1 and 2. Emphasis is expected on the
    // first selected word and a caption break after the last.
    const auto& words = session->project().words;
    const struct {
        const char* name;
        std::function<void()> act;
        std::function<bool(const EditProject&)> changed;
    } cases[] = {
        {"Ctrl+K marks", [&] { QTest::keyClick(elsewhere, Qt::Key_K, Qt::ControlModifier); },
         [&](const EditProject& p) { return p.emphasized.contains(words[1].id); }},
        {"Акцент unmarks", [&] { panel->emphasisButton()->click(); },
         [&](const EditProject& p) { return p.emphasized.empty(); }},
        {"Ctrl+Return breaks", [&] { QTest::keyClick(elsewhere, Qt::Key_Return, Qt::ControlModifier); },
         [&](const EditProject& p) { return p.captionBreaks.contains(words[2].id); }},
        {"Разрыв после unbreaks", [&] { panel->breakButton()->click(); },
         [&](const EditProject& p) { return p.captionBreaks.empty(); }},
        {"Вырезать", [&] { panel->cutButton()->click(); },
         [&](const EditProject& p) {
             // 0.6 s and 1.0 s lie inside the selected words of the known project, so one manual
             // cut must cover both.
             return p.cuts.size() == 1 && p.cuts[0].reason == Cut::Reason::manual && p.isCut(0.6) && p.isCut(1.0);
         }},
        {"Вернуть", [&] { panel->restoreButton()->click(); }, [&](const EditProject& p) { return !p.isCut(0.6); }},
        {"Сбросить всё after a cut",
         [&] {
             // The cut comes first so the reset has something to clear. This also gives the Ctrl+Z
             // steps below a snapshot with one cut to return to.
             panel->cutButton()->click();
             panel->resetButton()->click();
         },
         [&](const EditProject& p) { return p.cuts.empty(); }},
        {"Ctrl+Z brings the cut back", [&] { QTest::keyClick(elsewhere, Qt::Key_Z, Qt::ControlModifier); },
         [&](const EditProject& p) { return p.cuts.size() == 1 && p.isCut(0.6); }},
        {"Ctrl+Shift+Z resets again",
         [&] { QTest::keyClick(elsewhere, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); },
         [&](const EditProject& p) { return p.cuts.empty(); }},
        {"Ctrl+Z once more", [&] { QTest::keyClick(elsewhere, Qt::Key_Z, Qt::ControlModifier); },
         [&](const EditProject& p) { return p.cuts.size() == 1 && p.isCut(0.6); }},
    };
    // Each case starts by setting the same selection again, so every action sees words 1–2
    // whatever the previous one left.
    for (const auto& c : cases) {
        session->setSelection(WordRange{1, 2});
        // With a selection, the selection buttons are enabled.
        EXPECT_TRUE(panel->cutButton()->isEnabled());
        c.act();
        EXPECT_TRUE(c.changed(session->project())) << c.name;
    }
    // The last Ctrl+Z restored one manual cut, so reset has work to do and is enabled. The summary
    // counts that single cut.
    EXPECT_TRUE(panel->resetButton()->isEnabled());
    EXPECT_EQ(panel->cutsSummary()->text(), QStringLiteral("Вырезано: вручную 1 · пауз 0 · паразитов 0"));
    // Undo with no snapshot left changes nothing.
    while (!session->undoStack().empty()) session->undo();
    // The cuts are recorded after the undo stack is drained, so the extra Ctrl+Z below must leave
    // them exactly equal.
    const auto cuts = session->project().cuts;
    QTest::keyClick(elsewhere, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(session->project().cuts, cuts);
}

TEST_F(EditorSessionTest, FillerFieldBelongsToTheOpenRecording) {
    EditProject a = test::knownProject();
    // "одно за" is a two-word phrase, showing that a filler entry may span several words.
    a.fillers = {"для", "одно за"};
    EditProject b = test::knownProject();
    b.fillers = {"ну"};
    const auto folderA = recording("a", a), folderB = recording("b", b);
    // The panel is built before any recording is open, so it must pick up each opened project's
    // list as the session changes.
    EditToolsPanel panel(*session);
    panel.show();
    open(folderA);
    // The stored list is shown joined with comma and space.
    EXPECT_EQ(panel.fillersField()->toPlainText(), QStringLiteral("для, одно за"));

    // Typing writes the parsed list; "Убрать слова-паразиты" cuts the word and the phrase.
    panel.fillersField()->moveCursor(QTextCursor::End);
    // The field becomes "для, одно за,, идут ". Parsing drops the empty piece and the trailing
    // space, which leaves three items.
    panel.fillersField()->insertPlainText(QStringLiteral(",, идут "));
    // The project updates on each edit of the field, with no separate apply step.
    EXPECT_EQ(session->project().fillers, (std::vector<std::string>{"для", "одно за", "идут"}));
    panel.removeFillersButton()->click();
    const auto fillerCuts = session->project().cuts.size();
    // Only a lower bound on the cut count is checked. The summary below is then compared with
    // whatever count resulted.
    EXPECT_GE(fillerCuts, 2u);
    for (const Cut& cut : session->project().cuts) EXPECT_EQ(cut.reason, Cut::Reason::filler);
    // Each time lies inside one matched filler. 4.9 s, the word after the phrase, must stay uncut.
    EXPECT_TRUE(session->project().isCut(1.2));   // для
    EXPECT_TRUE(session->project().isCut(4.0));   // идут
    EXPECT_TRUE(session->project().isCut(4.5));   // одно за
    EXPECT_FALSE(session->project().isCut(4.9));  // другим
    EXPECT_EQ(panel.cutsSummary()->text(),
              QStringLiteral("Вырезано: вручную 0 · пауз 0 · паразитов %1").arg(fillerCuts));

    // Another recording opens: the field shows its list, and typing there leaves the first alone.
    open(folderB);
    // Opening B replaces both the field's text and fillersText with B's list.
    EXPECT_EQ(panel.fillersField()->toPlainText(), QStringLiteral("ну"));
    EXPECT_EQ(panel.fillersText(), QStringLiteral("ну"));
    panel.fillersField()->moveCursor(QTextCursor::End);
    panel.fillersField()->insertPlainText(QStringLiteral(", э"));
    // The edit is saved in B's folder, and A keeps the three items written while it was open.
    EXPECT_EQ(stored(folderB).fillers, (std::vector<std::string>{"ну", "э"}));
    EXPECT_EQ(stored(folderA).fillers, (std::vector<std::string>{"для", "одно за", "идут"}));
    // Emptied, the list is empty.
    panel.fillersField()->clear();
    EXPECT_TRUE(session->project().fillers.empty());
    EXPECT_EQ(panel.fillersField()->toPlainText(), QString());
}

TEST_F(EditorSessionTest, AutoCutButtonsWaitForWordsAndRecognitionShowsItsRun) {
    // A default project with only a duration has no words, which is the state the auto-cut buttons
    // wait on.
    EditProject empty;
    empty.duration = 6;
    open(recording("r", empty));
    // The fake engine answers with the known words. The shared pointer is kept so the test can ask
    // later which engines were called.
    auto engines = std::make_shared<test::FakeEngines>(test::knownWords());
    session->setTranscriptionEngines(engines);
    EditToolsPanel panel(*session);
    panel.resize(300, 1400);
    panel.show();
    EXPECT_EQ(panel.recognizeButton()->text(), QStringLiteral("Распознать речь"));
    // Without words, removing pauses, removing fillers and reset are all disabled, and the
    // captions switch cannot be turned on.
    EXPECT_FALSE(panel.removePausesButton()->isEnabled());
    EXPECT_FALSE(panel.removeFillersButton()->isEnabled());
    EXPECT_FALSE(panel.resetButton()->isEnabled());
    EXPECT_TRUE(panel.undoButton()->isEnabled());
    EXPECT_FALSE(panel.summaryLabel()->isVisibleTo(&panel));
    EXPECT_FALSE(panel.transcribeProgressBar()->isVisibleTo(&panel));
    EXPECT_FALSE(panel.captionsSection()->enableToggle()->toggle()->isEnabled());

    // An old error shows twice; starting a recognition clears both cards.
    session->setErrorMessage("Экспорт не удался: диск полон");
    EXPECT_TRUE(panel.speechErrorCard()->isVisibleTo(&panel));
    EXPECT_TRUE(panel.panelErrorCard()->isVisibleTo(&panel));
    EXPECT_EQ(panel.panelErrorCard()->message(), QStringLiteral("Экспорт не удался: диск полон"));

    panel.engineChoice()->button(1)->click();
    panel.recognizeButton()->click();
    // While the run lasts, the recognise button and engine choice are locked and the progress bar
    // shows. Starting the run hid the old error.
    EXPECT_TRUE(session->isTranscribing());
    EXPECT_FALSE(panel.recognizeButton()->isEnabled());
    EXPECT_FALSE(panel.engineChoice()->isEnabled());
    EXPECT_TRUE(panel.transcribeProgressBar()->isVisibleTo(&panel));
    EXPECT_FALSE(panel.panelErrorCard()->isVisibleTo(&panel));
    // The progress rows show the published share and status while it runs.
    bool sawHalf = false;
    // The handler is connected after the click but still sees the halfway update, since the run
    // finishes asynchronously. A progress of 0.5 must show as 500 on the bar, so the bar counts in
    // thousandths. "половина" is the status the run publishes at that point.
    QObject::connect(session.get(), &EditSession::transcriptionChanged, &panel, [&] {
        if (session->isTranscribing() && session->transcribeProgress() == 0.5)
            sawHalf = panel.transcribeProgressBar()->value() == 500 &&
                      panel.transcribeStatusLabel()->text() == QStringLiteral("половина");
    });
    // ASSERT stops the test if the run never ends, so the later checks never read a half-finished
    // session.
    ASSERT_TRUE(test::waitUntil([&] { return !session->isTranscribing(); }));
    EXPECT_TRUE(sawHalf);
    EXPECT_EQ(engines->engines(), std::vector<EditProject::Engine>{EditProject::Engine::whisper});
    // The known words number 11, and the summary starts with that count.
    EXPECT_EQ(session->project().words.size(), 11u);
    EXPECT_EQ(panel.recognizeButton()->text(), QStringLiteral("Распознать заново"));
    EXPECT_TRUE(panel.recognizeButton()->isEnabled());
    EXPECT_TRUE(panel.removePausesButton()->isEnabled());
    EXPECT_TRUE(panel.summaryLabel()->isVisibleTo(&panel));
    EXPECT_TRUE(panel.summaryLabel()->text().startsWith(QStringLiteral("Распознано 11 слов · ")));
    EXPECT_FALSE(panel.transcribeProgressBar()->isVisibleTo(&panel));
    // A successful run also clears the speech error card that showed the old error.
    EXPECT_FALSE(panel.speechErrorCard()->isVisibleTo(&panel));
    EXPECT_TRUE(panel.captionsSection()->enableToggle()->toggle()->isEnabled());
    EXPECT_EQ(panel.captionsSection()->enableToggle()->subtitle(),
              QStringLiteral("Из распознанного текста, видны в плеере"));

    // A run that hears nothing keeps the words it had and says so beside the summary.
    session->setTranscriptionEngines(std::make_shared<test::FakeEngines>());
    panel.recognizeButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return !session->isTranscribing(); }));
    // The summary stays visible because the earlier 11 words are kept. The failure goes to the
    // speech card instead.
    EXPECT_TRUE(panel.summaryLabel()->isVisibleTo(&panel));
    EXPECT_TRUE(panel.speechErrorCard()->isVisibleTo(&panel));
    EXPECT_TRUE(panel.speechErrorCard()->message().startsWith(QStringLiteral("Речь не распознана.")));
    // A screenshot of the final panel is written out for inspection.
    test::saveArtefact(panel, "editor-tools-panel.png");
}

// An exporter that reports a share and then fails, as one that meets a full disk does.
class FailingExporter final : public MovieExporter {
public:
    // Reporting 0.999 tests the truncated label "Экспорт… 99%". Returning a string marks the
    // export as failed, and the session shows that string after its "Экспорт не удался: " prefix.
    std::optional<std::string> exportMovie(const std::filesystem::path&, const EditProject&,
                                           const std::filesystem::path&, ExportPreset,
                                           const std::function<void(double)>& progress, std::stop_token) override {
        progress(0.999);
        return std::string("нет места на диске");
    }
};

// An engine whose run checks the speech model first (making the answer known) and then fails,
// so the project does not change.
class ModelCheckingEngines final : public TranscriptionEngines {
public:
    // Only a reference to the flag is held, so the flag must outlive the engines. The test uses a
    // static for that.
    explicit ModelCheckingEngines(std::atomic<bool>& modelMissing) : modelMissing_(modelMissing) {}
    TranscriptionOutcome transcribe(EditProject::Engine, const std::filesystem::path&, const std::string&,
                                    const Progress&, std::stop_token) override {
        // Setting the flag during the run plays the part of a model check that finds the model
        // missing. That flips the fallback predicate to true.
        modelMissing_ = true;
        // An outcome carrying only an error and no words leaves the project unchanged.
        TranscriptionOutcome outcome;
        outcome.error = "сбой";
        return outcome;
    }

private:
    std::atomic<bool>& modelMissing_;
};

// The window names the engine from what is known; when a run's check of the model makes more
// known, the note follows at the run's end even though the project did not change.
TEST_F(EditorSessionTest, TheEngineNoteFollowsWhatARunLearnsOfTheModel) {
    EditProject english;
    english.duration = 6;
    english.language = "en-US";
    open(recording("r", english));
    // The flag is static so the capture-free fallback lambda can read it. It is reset on each run
    // because a static keeps its value between runs.
    static std::atomic<bool> modelMissing{false};
    modelMissing = false;
    setFastEngineFallback([](const std::string& locale) { return locale == "en-US" && modelMissing.load(); });
    session->setTranscriptionEngines(std::make_shared<ModelCheckingEngines>(modelMissing));
    EditToolsPanel panel(*session);
    panel.resize(300, 1400);
    panel.show();
    panel.engineChoice()->button(0)->click();
    // Before the run the flag is false, so the fast engine shows its own note rather than the
    // fallback's.
    EXPECT_TRUE(panel.engineNote()->text().startsWith(QStringLiteral("Whisper base")));
    const EditProject before = session->project();
    panel.recognizeButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return !session->isTranscribing(); }));
    // The failed run left the project equal to the copy taken before it, yet the note is still
    // refreshed when the run ends.
    EXPECT_EQ(session->project(), before);
    EXPECT_TRUE(panel.engineNote()->text().startsWith(QStringLiteral("PocketSphinx")))
        << panel.engineNote()->text().toStdString();
    setFastEngineFallback({});
}

TEST_F(EditorSessionTest, ExportWaitsForALengthAndShowsItsProgress) {
    // The argument 0 gives a project with no length, and with no length export stays disabled.
    EditProject zero = test::knownProject(0);
    open(recording("r", zero));
    EditToolsPanel panel(*session);
    panel.show();
    EXPECT_FALSE(panel.exportButton()->isEnabled());
    EXPECT_EQ(panel.exportButton()->text(), QStringLiteral("Экспортировать"));
    // No file has been exported, so the reveal button is hidden.
    EXPECT_FALSE(panel.revealButton()->isVisibleTo(&panel));
    EditProject project = session->project();
    project.duration = 6;
    // Setting a duration of 6 through the session is enough to enable export.
    session->setProject(project);
    EXPECT_TRUE(panel.exportButton()->isEnabled());

    // A failed export: the share shown while it ran, then the failure in both cards and no
    // file to reveal.
    session->setMovieExporter(std::make_shared<FailingExporter>());
    // The button text is collected on every export change, so the short-lived progress label is
    // caught even though the run ends before the wait returns.
    QStringList labels;
    QObject::connect(session.get(), &EditSession::exportChanged, &panel,
                     [&] { labels << panel.exportButton()->text(); });
    panel.exportButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return !session->isExporting(); }));
    EXPECT_TRUE(labels.contains(QStringLiteral("Экспорт… 99%"))) << labels.join(u'|').toStdString();
    // The exporter's message appears after the session's prefix and is shown in both cards.
    EXPECT_EQ(panel.panelErrorCard()->message(), QStringLiteral("Экспорт не удался: нет места на диске"));
    EXPECT_TRUE(panel.panelErrorCard()->isVisibleTo(&panel));
    EXPECT_TRUE(panel.speechErrorCard()->isVisibleTo(&panel));
    EXPECT_FALSE(panel.revealButton()->isVisibleTo(&panel));
    // After the failure there is nothing to reveal, and the button can start a new export.
    EXPECT_TRUE(panel.exportButton()->isEnabled());
}

// --- caption style section -------------------------------------------------------------------

TEST_F(EditorSessionTest, CaptionStyleControlsWriteTheirFieldOnly) {
    // Captions are saved as on while the project has no words, which is the restored state checked
    // first.
    EditProject noWords;
    noWords.captionsEnabled = true;
    open(recording("r", noWords));
    CaptionsSection section(*session);
    section.resize(260, 1600);
    section.show();
    // Captions restored on without words: the items show, the switch cannot turn them off.
    EXPECT_TRUE(section.styleItems()->isVisibleTo(&section));
    EXPECT_FALSE(section.enableToggle()->toggle()->isEnabled());
    EXPECT_EQ(section.enableToggle()->subtitle(), QStringLiteral("Сначала распознай речь"));

    EditProject words = test::knownProject();
    // The known project turns captions off, so the style items hide. The click turns them back on.
    session->setProject(words);
    EXPECT_FALSE(section.styleItems()->isVisibleTo(&section));
    section.enableToggle()->toggle()->click();
    EXPECT_TRUE(session->project().captionsEnabled);
    EXPECT_TRUE(section.styleItems()->isVisibleTo(&section));

    // "По слову": the preset's whole style, its tile marked.
    ASSERT_EQ(section.presetTiles().size(), 5u);
    const QStringList titles{QStringLiteral("Классика"), QStringLiteral("Караоке"), QStringLiteral("По слову"),
                             QStringLiteral("Хайлайт"), QStringLiteral("Минимал")};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(section.presetTiles()[i]->text(), titles[int(i)]);
    section.presetTiles()[2]->click();
    // The whole style must equal the "word" preset, not just its grouping.
    EXPECT_EQ(session->project().captions, *CaptionStyle::preset("word"));
    EXPECT_EQ(session->project().captions.grouping, CaptionStyle::Grouping::word);
    EXPECT_TRUE(section.presetTiles()[2]->isMarked());
    EXPECT_FALSE(section.presetTiles()[0]->isMarked());

    const struct {
        const char* name;
        std::function<void()> act;
        std::function<void(CaptionStyle&)> expected;
    } cases[] = {
        {"Размер", [&] { emit section.slider(QStringLiteral("Размер"))->valueChanged(90); },
         [](CaptionStyle& s) { s.fontSize = 90; }},
        {"Группировка", [&] { section.grouping()->button(2)->click(); },
         [](CaptionStyle& s) { s.grouping = CaptionStyle::Grouping::phrase; }},
        {"Акцент", [&] { section.emphasis()->button(2)->click(); },
         [](CaptionStyle& s) { s.emphasis = CaptionStyle::Emphasis::keyword; }},
        {"Анимация", [&] { section.animation()->button(4)->click(); },
         [](CaptionStyle& s) { s.animation = CaptionStyle::Animation::flip; }},
        {"font", [&] { emit section.fontDropdown()->chosen(QStringLiteral("serif")); },
         [](CaptionStyle& s) { s.fontID = "serif"; }},
        {"weight", [&] { section.weight()->button(0)->click(); },
         [](CaptionStyle& s) { s.weight = LowerThird::Weight::regular; }},
        {"ЗАГЛАВНЫМИ", [&] { section.uppercase()->toggle()->click(); },
         [](CaptionStyle& s) { s.uppercase = !s.uppercase; }},
        {"Цвет текста, alpha dropped", [&] { emit section.textColor()->colorChosen(QColor(255, 0, 0, 100)); },
         [](CaptionStyle& s) { s.textColor = ColorRGB(1, 0, 0); }},
        {"Цвет", [&] { emit section.highlightColor()->colorChosen(QColor(0, 255, 0)); },
         [](CaptionStyle& s) { s.highlightColor = ColorRGB(0, 1, 0); }},
        {"keyword scale", [&] { emit section.slider(QStringLiteral("Размер относительно текста"))->valueChanged(1.5); },
         [](CaptionStyle& s) { s.keywordScale = 1.5; }},
        {"keyword weight", [&] { section.keywordWeight()->button(1)->click(); },
         [](CaptionStyle& s) { s.keywordWeight = LowerThird::Weight::semibold; }},
        {"Ключевое ЗАГЛАВНЫМИ", [&] { section.keywordUppercase()->toggle()->click(); },
         [](CaptionStyle& s) { s.keywordUppercase = !s.keywordUppercase; }},
        {"Обводка", [&] { emit section.slider(QStringLiteral("Обводка"))->valueChanged(0.4); },
         [](CaptionStyle& s) { s.strokeWidth = 0.4; }},
        {"Тень", [&] { emit section.slider(QStringLiteral("Тень"))->valueChanged(0.2); },
         [](CaptionStyle& s) { s.shadow = 0.2; }},
        {"Подложка", [&] { emit section.slider(QStringLiteral("Подложка"))->valueChanged(0.1); },
         [](CaptionStyle& s) { s.boxOpacity = 0.1; }},
        {"Цвет подложки", [&] { emit section.boxColor()->colorChosen(QColor(0, 0, 255)); },
         [](CaptionStyle& s) { s.boxColor = ColorRGB(0, 0, 1); }},
        {"Положение", [&] { emit section.slider(QStringLiteral("Положение"))->valueChanged(0.5); },
         [](CaptionStyle& s) { s.position = 0.5; }},
        {"Ширина строки", [&] { emit section.slider(QStringLiteral("Ширина строки"))->valueChanged(0.6); },
         [](CaptionStyle& s) { s.maxWidth = 0.6; }},
        {"Межстрочный", [&] { emit section.slider(QStringLiteral("Межстрочный"))->valueChanged(0.8); },
         [](CaptionStyle& s) { s.lineSpacing = 0.8; }},
        {"Межбуквенный", [&] { emit section.slider(QStringLiteral("Межбуквенный"))->valueChanged(-0.1); },
         [](CaptionStyle& s) { s.letterSpacing = -0.1; }},
    };
    for (const auto& c : cases) {
        // The expected style is copied before acting, so the cases compound. The text colour row
        // shows that QColor(255, 0, 0, 100) becomes ColorRGB(1, 0, 0): channels are scaled by 255
        // and the alpha is dropped.
        CaptionStyle expected = session->project().captions;
        c.expected(expected);
        c.act();
        EXPECT_EQ(session->project().captions, expected) << c.name;
    }
    // Changed by hand, the preset chosen last stays marked; the texts read as the table says.
    EXPECT_TRUE(section.presetTiles()[2]->isMarked());
    // The value texts come from the same formatters as the first test: 90 gives "90 px", 0.8 gives
    // "+80%" and -0.1 gives "-10%".
    EXPECT_EQ(section.slider(QStringLiteral("Размер"))->valueText(), QStringLiteral("90 px"));
    EXPECT_EQ(section.slider(QStringLiteral("Межстрочный"))->valueText(), QStringLiteral("+80%"));
    EXPECT_EQ(section.slider(QStringLiteral("Межбуквенный"))->valueText(), QStringLiteral("-10%"));
    // The well shows the chosen colour without its alpha, as the project holds it.
    EXPECT_EQ(section.textColor()->color(), QColor(255, 0, 0));
    // A font id outside the list: the placeholder, no row marked.
    EditProject odd = session->project();
    odd.captions.fontID = "nope";
    session->setProject(odd);
    // An unknown font id shows the dropdown's placeholder title.
    EXPECT_EQ(section.fontDropdown()->shownTitle(), QStringLiteral("Нет устройств"));
    // A position dragged below the range on the player reads as it is.
    odd.captions.position = 0.08;
    session->setProject(odd);
    // 0.08 reads "8%", even though it lies below the slider's range.
    EXPECT_EQ(section.slider(QStringLiteral("Положение"))->valueText(), QStringLiteral("8%"));
    // Switching off hides the items and keeps the style.
    section.enableToggle()->toggle()->click();
    EXPECT_FALSE(session->project().captionsEnabled);
    EXPECT_EQ(session->project().captions, odd.captions);
    EXPECT_FALSE(section.styleItems()->isVisibleTo(&section));
}

}  // namespace
}  // namespace qev
