#pragma once

#include "CaptionGroup.h"
#include "EditJobs.h"
#include "EditProject.h"
#include "EditScheduler.h"
#include "PreviewPlayer.h"
#include "ProjectSaver.h"
#include "RecordingItem.h"

#include <QObject>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace qev {

// A closed range of word indexes, lower <= upper.
struct WordRange {
    int lower = 0;
    int upper = 0;
    bool operator==(const WordRange&) const = default;
};

// A caption text change as the undo history keeps it: the stretch of the project's words it
// replaced (`removed` before and `inserted` after) and the word marks it took off and set, in the
// order emphasized, captionBreaks, captionJoins, captionLineBreaks. Undoing it puts back exactly
// the words and marks that were there. The stretch is found by the words around it, which the
// change leaves as they are: other changes of the words since (a screen retyped, a word's text)
// move it or make it no longer fit, and an index alone would then put words in the wrong place.
struct CaptionTextChange {
    struct Marks {
        WordIDSet taken;
        WordIDSet added;
        bool operator==(const Marks&) const = default;
    };
    std::size_t at = 0;           // where the stretch was last: looked at first
    std::optional<QUuid> before;  // the word just before it; none: it starts the words
    std::optional<QUuid> after;   // the word just after it; none: it ends the words
    std::vector<Word> removed;
    std::vector<Word> inserted;
    std::array<Marks, 4> marks;
    bool operator==(const CaptionTextChange&) const = default;
};

// A stretch of the caption text the user changed, in UTF-16 code units as a text view counts
// them: `removed` units of the shown text became the `added` units at `position` of the edited
// text (a position in the edited text).
struct CaptionTextRange {
    int position = 0;
    int removed = 0;
    int added = 0;
    bool operator==(const CaptionTextRange&) const = default;
};

// One step of the undo history: the cut list as it was before a cut command, or a caption text
// change.
using UndoStep = std::variant<std::vector<Cut>, CaptionTextChange>;

// The playhead in source seconds and whether the preview plays; views that follow the
// playhead observe this object alone.
class EditClock final : public QObject {
    Q_OBJECT
public:
    double currentTime() const { return currentTime_; }
    bool isPlaying() const { return isPlaying_; }
    void setCurrentTime(double time);
    void setPlaying(bool playing);
signals:
    void willChange();
    void currentTimeChanged();
    void isPlayingChanged();

private:
    double currentTime_ = 0;
    bool isPlaying_ = false;
};

// The editor's one controller: lists the recordings, opens one with its project, saves the
// project shortly after every change, keeps the undo history of cuts and caption text changes,
// and carries out the
// edit commands. Everything here runs on the main thread. Published fields signal after every
// assignment (willChange() before). Edits are plain method calls, so tests run them headless.
class EditSession final : public QObject {
    Q_OBJECT

public:
    using Clock = EditClock;

    // Loads a movie's length and calls `done` on the main thread with the seconds, or with none
    // when it cannot be read; at once or later. The media layer provides it.
    using DurationLoader =
        std::function<void(const std::filesystem::path& movie, std::function<void(std::optional<double>)> done)>;

    static constexpr double autosaveDelay = 0.4;
    // A steady pace of changes never leaves the 0.4 s pause: the project is saved at the latest
    // this long after the first change not yet handed to the writer.
    static constexpr double autosaveCeiling = 1.0;
    static constexpr std::size_t undoLimit = 50;
    // The words the caption text changes in the undo and redo history may hold together; the
    // oldest steps go first (the newest one always stays).
    static constexpr std::size_t undoWordLimit = 2'000'000;
    // Shown as errorMessage() when a step of the history no longer fits the words: that direction
    // of the history ends there. Each goes once a step is taken again.
    static constexpr std::string_view undoEndedNotice =
        "Дальше отменить нельзя: эти слова субтитров с тех пор изменены иначе.";
    static constexpr std::string_view redoEndedNotice =
        "Дальше повторить нельзя: эти слова субтитров с тех пор изменены иначе.";
    // Shown when a caption text could not be taken, having no words to go onto. Each goes, like
    // those above, once a step is taken.
    static constexpr std::string_view allCutNotice =
        "Все слова вырезаны: текст субтитров не из чего составить. Верните слова, чтобы править его.";
    static constexpr std::string_view noWordsNotice =
        "Слов ещё нет: текст субтитров появится, когда речь будет распознана.";

    static constexpr double rebuildDelay = 0.3;
    // A project file larger than this is read off the main thread (a two-hour transcript is
    // about 4 MB; reading 100 MB takes seconds), and isLoadingProject() tells the window.
    static constexpr std::uintmax_t backgroundLoadBytes = 8u << 20;
    // The autosaves are encoded and written on a thread of the session's own, from a copy of the
    // project taken there (see ProjectSaver). The thread that wrote the last one.
    std::thread::id lastSaveThread() const { return lastSaveThread_; }
    // The count of the project's changes so far, and the count the open recording's file holds.
    std::uint64_t revision() const { return projectChanges_; }
    std::uint64_t savedRevision() const { return savedRevision_; }
    // The longest this thread has waited to change the project while the save thread copied it.
    std::chrono::steady_clock::duration longestSaverWait() const { return longestSaverWait_; }

    explicit EditSession(std::filesystem::path recordingsRoot,
                         std::shared_ptr<EditScheduler> scheduler = std::make_shared<QtEditScheduler>(),
                         DurationLoader durationLoader = {}, std::shared_ptr<PreviewPlayer> player = nullptr);
    // Stops a running transcription or export and waits for it (a stopped export leaves no
    // file) and for a project being read, then writes a pending autosave (quitting never loses
    // the last 0.4 s of edits) and a transcription still waiting for its project.
    ~EditSession() override;

    // --- state -----------------------------------------------------------------------------
    const std::filesystem::path& recordingsRoot() const { return recordingsRoot_; }
    const std::vector<RecordingItem>& recordings() const { return recordings_; }
    void setRecordings(std::vector<RecordingItem> items);
    const std::optional<RecordingItem>& current() const { return current_; }
    const EditProject& project() const { return project_; }
    // Every assignment runs the change rule: autosave, and a preview rebuild request when a
    // field the preview shows changed. Refused while the project is loading.
    void setProject(EditProject project);
    const std::optional<std::filesystem::path>& sourceURL() const { return sourceURL_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::optional<std::string> message);
    const std::optional<WordRange>& selection() const { return selection_; }
    void setSelection(std::optional<WordRange> selection);
    Clock& clock() { return clock_; }
    const Clock& clock() const { return clock_; }
    // Newest last; undone steps move to the redo history, which any new step empties.
    const std::vector<UndoStep>& undoStack() const { return undoStack_; }
    const std::vector<UndoStep>& redoStack() const { return redoStack_; }
    // The word under the playhead.
    const std::optional<int>& currentWordIndex() const { return currentWordIndex_; }
    // Whether the preview is drawn by the render engine, and its picture's width over height.
    bool previewRendering() const { return previewRendering_; }
    double previewAspect() const { return previewAspect_; }
    bool rebuilding() const { return rebuilding_; }
    // True while the open recording's project file is being read off the main thread: the
    // project is then a new one that takes no edits (they would be lost when the stored one
    // arrives), and nothing is saved until the stored one is in place. A transcription of the
    // recording that ends meanwhile is laid into the stored project once it is in place.
    bool isLoadingProject() const { return loadingProject_; }

    // --- playback ----------------------------------------------------------------------------
    void seek(double sourceTime);
    void seekToWord(int index);
    void togglePlay();
    // Replaces the player's item with the current project's preview: at once, or 0.3 s after
    // the last request.
    void rebuildPlayer(bool immediately);
    // The player's periodic report (every 0.04 s of playback) of its edited time.
    void tick(double editedTime);
    // The word whose start is the last at or before `t`, while t is within 0.3 s of its end.
    std::optional<int> wordIndex(double t) const;

    // --- opening, saving, undo ---------------------------------------------------------------
    void open(const RecordingItem& item);
    // Writes a pending autosave now (before another recording opens, when the editor window
    // closes, when the program quits).
    void flushPendingSave();
    // A write is still to be handed over: a change's, or a failed one's next try.
    bool hasPendingSave() const { return saver_.hasPending(); }
    // Whether a change of the open project is not on disk yet (its write failed or is to come).
    bool hasUnsavedChanges() const { return saver_.owed().has_value(); }
    // Before the editor closes: writes what is owed now. When that cannot be written either, a
    // copy of the project goes to unsavedCopy() of its folder and the returned text (also the
    // error shown) tells the user what is unsaved and where it is; the session still tries the
    // folder again later.
    std::optional<std::string> saveBeforeClosing();
    // The editor closes: the open recording's owed changes are written as saveBeforeClosing()
    // does (what cannot be written goes to unsavedCopy(), and the returned text says so), then
    // every file and folder of it is let go, the player's too, and no recording is open. A
    // transcription or an export still running keeps the files it reads and writes until it
    // ends. waitForSaves() returns once the saver has let go as well (a journal is folded into
    // the file first).
    std::optional<std::string> close();
    // Where a project that could not be written to `folder` is kept for the user:
    // "<application support>/Unsaved projects/<folder's name>/project.json".
    static std::filesystem::path unsavedCopy(const std::filesystem::path& folder);
    // Claims the first of unsavedCopy(folder), then "<folder's name> (2)/project.json", "(3)" ...
    // whose folder nobody made yet, by making that folder: a copy kept earlier, or claimed at the
    // same moment by another opening (another process, another machine on the same home folder),
    // holds edits that are nowhere else, so a copy never takes its place. None when no folder
    // could be made (`error` says why).
    // The copy's folder is marked with the recording it holds the project of (unsavedCopyOf), so
    // that it is told only at that recording's openings, whatever names other recordings have.
    static std::optional<std::filesystem::path> claimUnsavedCopy(const std::filesystem::path& folder, int& error);
    // The most copies of one recording's project claimUnsavedCopy() names; past it, none (EEXIST).
    static constexpr int maxUnsavedCopies = 1000;
    // Beside a copy: the recording it holds the project of ("<device> <inode>\n<path>").
    static constexpr const char* unsavedCopyOf = "project.json.recording";
    // Whether the copies in Unsaved projects of the open recording are still being looked at (off
    // the window's thread); what is to be said of them is added to errorMessage() once they were,
    // and the look is over once the copies told are marked so.
    bool isLookingAtCopies() const { return lookingAtCopies_; }
    // Whether a transcription's words are still being written into a closed project (off the
    // window's thread); where they went is told once they were.
    bool isWritingWords() const { return !closedWords_.empty(); }
    // Called on the look's thread before it looks at the copies of `folder` (tests hold a look there).
    void setCopiesLookHook(std::function<void(const std::filesystem::path& folder)> hook) {
        copiesLookHook_ = std::move(hook);
    }
    // The size from which project.json takes its saves as steps in a journal beside it
    // (ProjectSaver::kJournalFrom unless set).
    void setJournalFrom(std::uint64_t bytes) { saver_.setJournalFrom(bytes); }
    // How long a write waits for another opening's write of the project (ProjectSaver).
    void setLockPatience(std::chrono::milliseconds patience) { saver_.setLockPatience(patience); }
    void setBetweenLookAndWrite(std::function<void(const std::filesystem::path& folder)> hook) {
        saver_.setBetweenLookAndWrite(std::move(hook));
    }
    // Whether an autosave handed to the writer has not reported back yet.
    bool isSaving() const { return saver_.isWriting(); }
    // Waits until the autosaves handed to the writer, and a transcription's words for a closed
    // project, are on disk and have reported back.
    void waitForSaves();
    // Takes back the newest step: a cut list comes back, a caption text change is reversed word
    // for word. Word changes made otherwise (a screen retyped, a word's text) take no step; a
    // caption step they left no longer fitting the words ends the undo history, and says so
    // (undoEndedNotice): nothing changes, no older step is taken in its place, and what can be
    // redone stays.
    void undo();
    // Does again what the newest undo took back; a caption step that no longer fits ends the
    // redo history alike (redoEndedNotice), and what can be undone stays.
    void redo();
    void resetCuts();

    // --- cutting -----------------------------------------------------------------------------
    bool isWordCut(int index) const;
    void toggleCut(double start, double end, Cut::Reason reason);
    void deleteSelection();
    void restoreSelection();
    void removePauses(double keep);
    void removeFillers();

    // --- transcription and export ----------------------------------------------------------
    // The engines and the exporter the jobs run (the application installs the real ones).
    void setTranscriptionEngines(std::shared_ptr<TranscriptionEngines> engines) { engines_ = std::move(engines); }
    void setMovieExporter(std::shared_ptr<MovieExporter> exporter) { exporter_ = std::move(exporter); }
    void setFileRevealer(FileRevealer revealer) { revealer_ = std::move(revealer); }
    void setFolderRepair(FolderRepair repair) { repair_ = std::move(repair); }

    bool isTranscribing() const { return isTranscribing_; }
    double transcribeProgress() const { return transcribeProgress_; }
    const std::string& transcribeStatus() const { return transcribeStatus_; }
    bool isExporting() const { return isExporting_; }
    double exportProgress() const { return exportProgress_; }
    const std::optional<std::filesystem::path>& lastExport() const { return lastExport_; }
    ExportPreset exportPreset() const { return exportPreset_; }
    void setExportPreset(ExportPreset preset);

    // Transcribes the open recording's "microphone.wav" (else its movie) with the project's
    // engine and language; the words go to the recording the run was started for, even when
    // another one is open by then. Does nothing while a transcription runs.
    void transcribe();
    // Writes the edited movie into the recording's "export" folder. Does nothing while an
    // export runs.
    void exportMovie();
    // Shows the last exported movie in the file manager.
    void revealExport();
    // "<folder name>_монтаж_HH-mm.mov" in the folder's "export" sub-folder, for local time `hhmm`.
    static std::filesystem::path exportDestination(const std::filesystem::path& folder, const std::string& hhmm);

    // --- captions and titles -----------------------------------------------------------------
    std::vector<CaptionGroup> captionGroups() const;
    // The same screens, built once per textVersion() and shared: the views ask on every change.
    // After a caption text change or a change of the cuts only the screens around the words it
    // touched are made again, in place when no view holds the screens from before (views that
    // follow the playhead ask each time).
    std::shared_ptr<const std::vector<CaptionGroup>> sharedCaptionGroups() const;
    // A change of the cuts alone and what it may have changed: the text version it made, the
    // words [from, to) and the span of time [lo, hi] outside which no word or pause was cut or
    // restored. Views that read the version before need read only those again.
    struct CutChange {
        std::uint64_t version = 0;
        std::size_t from = 0;
        std::size_t to = 0;
        double lo = 0;
        double hi = -1;
    };
    const CutChange& lastCutChange() const { return lastCutChange_; }
    // How many screens the last making of the screens made.
    std::size_t screensMade() const { return screensMade_; }
    // The screens of the text version made again in place of those of the version before: at
    // `version` the screens [first, oldEnd) of the version before became [first, newEnd). The
    // screens of the text version are made first. `version` is 0 when every screen was made
    // afresh: a view showing the version before then shows all of them again, else only those.
    struct ScreenChange {
        std::uint64_t version = 0;
        ScreenStretch stretch;
    };
    ScreenChange screenChange() const;
    // Changes whenever something the transcript and the caption views show changes (words,
    // cuts, length, pause threshold, titles, caption settings and marks); not for the engine,
    // the language, the fillers or the export settings, so the views skip those cheaply.
    std::uint64_t textVersion() const { return textVersion_; }
    std::string captionText() const;
    // One screen as its line of the caption text.
    std::string captionLine(const CaptionGroup& group) const;
    // Maps an edited caption text back onto the words. Lines equal at the start and at the end of
    // the shown text and the edited one are left as they are; only the words of the lines between
    // are aligned with the text there. One step of the undo history. False when the text holds
    // words and the project has none to take them (every word is cut, or there are none yet):
    // nothing changes, and errorMessage() says why (allCutNotice, noWordsNotice).
    bool applyCaptionText(std::string_view text);
    // The same, told where the text was changed: `changed`, sorted by position and apart, are the
    // stretches of captionText() that became stretches of `text`. A word of the lines between
    // that no change reached keeps its identity and times; only the words the changes reached are
    // aligned with the text they became (a whole-text comparison cannot tell which of two equal
    // words went). Stretches that do not lead from captionText() to `text` are not used.
    bool applyCaptionText(std::string_view text, std::span<const CaptionTextRange> changed);
    std::optional<CaptionGroup> currentGroup() const;
    void setEmphasis(const QUuid& id, bool on);
    void setBreak(const QUuid& id, bool on);
    void setJoin(const QUuid& id, bool on);
    bool hasBreak(int index) const;
    bool hasJoin(int index) const;
    void toggleEmphasis();
    void toggleCaptionBreak();
    void setWordText(int index, std::string_view text);
    void replaceText(const CaptionGroup& group, std::string_view text);
    void mergeWithNext(const CaptionGroup& group);
    void addTitle(double at);
    void addTitleFromSelection();
    void removeTitle(const TitleClip& clip);
    void moveTitle(const QUuid& id, NormPoint to);
    void resizeTitle(const QUuid& id, double fontSize);

signals:
    void willChange();
    void recordingsChanged();
    void currentChanged();
    void projectChanged();
    void sourceURLChanged();
    void errorMessageChanged();
    void selectionChanged();
    void currentWordIndexChanged();
    void previewRenderingChanged();
    void previewAspectChanged();
    void loadingProjectChanged();
    void transcriptionChanged();  // isTranscribing, transcribeProgress, transcribeStatus
    void exportChanged();         // isExporting, exportProgress, lastExport, exportPreset
    // The preview must be rebuilt from the project: at once (a recording was opened) or after
    // the preview's own debounce (a field the preview shows changed).
    void previewRebuildRequested(bool immediately);
    // An autosave of the open recording is on disk (savedRevision() says which change it holds).
    void projectSaved();

private:
    // A project.json that did not load, to be kept aside under this name before anything is
    // written over it.
    struct UnreadableFile {
        std::filesystem::path folder;
        std::string asideName;
        // A link that did not open (what it names may come back: a disk not mounted yet) stays
        // in place until the user's first edit; the opening's own changes write nothing.
        bool untilEdit = false;
        // What the user was told of it on opening, and what they are told once it is kept
        // aside (nothing new: the text shown stays).
        std::string shown;
        std::string kept;
    };

    // A journal beside the opened project file that could neither be read nor kept aside: its
    // steps continue that file as it is, so nothing is written over the file while it lies there.
    struct StuckJournal {
        std::filesystem::path folder;
        std::filesystem::path file;  // the project file it continues
        bool link = false;           // read through a link at project.json
        int unread = 0;              // why it could not be read
        std::string text;            // what the user was told
        // The file's name in the folder held for its project, where it is looked at before each
        // write, and the longest journal of that file that is read.
        std::string name;
        std::uint64_t limit = 0;
        // The opening's own changes write nothing (they would only be held).
        bool untilEdit = true;
    };

    // After every change of the project: it is saved soon, and the preview is built again when
    // what it shows changed.
    void changeRule(bool previewChanged);
    void scheduleSave();
    // The end of an autosave's write.
    void saveDone(const ProjectSaver::Outcome& outcome);
    // On the save thread: copies the project into `into` and returns the count of changes it
    // holds, holding projectMutex_ only a few milliseconds at a time.
    std::uint64_t copyForSaving(EditProject& into);
    // Keeps an unreadable file of `folder` (project.json, or a journal beside it) aside before the
    // first write over it; false (with the error shown) when it cannot be.
    bool keepUnreadableAside(const std::filesystem::path& folder);
    // "Не удалось сохранить проект в папке «…»" for a write into the folder `in`, with why it
    // failed (an errno value) when it is known; no full stop.
    static std::string saveFailureText(const std::filesystem::path& in, int error);
    // Why no copy of its own could be claimed in Unsaved projects (claimUnsavedCopy()'s `error`),
    // as the user is told it after a colon.
    static std::string copyRefusal(int error);
    // The journal of project file `file` (read through a link at project.json when `link`), which
    // could not be read for `unread`, kept aside. `kept`: it lies aside now, or is gone; `told`:
    // what the user is told of it (where it went, or where it lies and why it is still there),
    // empty when it is gone.
    // A failure is logged unless `again` (a try repeated while it keeps failing).
    struct JournalAside {
        bool kept = false;
        std::string told;
    };
    static JournalAside keepJournalAside(const std::filesystem::path& file, bool link, int unread, bool again = false);
    // The same for the journal of project file `fileName` in `in`, the folder held since the
    // project was read, wherever it is now: looked at there as it is now (`limit` as for
    // project_journal::unreadable()), and gone only once it is gone from that folder.
    static JournalAside keepJournalAside(const project_journal::Folder& in, const std::string& fileName, bool link,
                                         std::uint64_t limit, bool again = false);
    // The copies in Unsaved projects of `folder` (those marked as its own, and unmarked ones named
    // after it) that hold a project other than the one its folder holds now (`told`, sorted), and
    // the stamp of what each copy looked at holds (`stamps`: the stamp file and its text), to be
    // written once the user was told (stampCopies()), so that each is told once. The folder's
    // project is read only when a copy is to be looked at. Writes nothing; off the window's thread.
    struct CopiesFound {
        std::vector<std::filesystem::path> told;
        std::vector<std::pair<std::filesystem::path, std::string>> stamps;
    };
    static CopiesFound findUnsavedCopies(const std::filesystem::path& folder, std::stop_token stop = {});
    static void stampCopies(const std::vector<std::pair<std::filesystem::path, std::string>>& stamps);
    // Looks at the copies of the project opened from `folder` on a thread of its own, and tells
    // what there is to tell once it is done, while that opening is still the open one.
    void lookAtCopies(const std::filesystem::path& folder);
    // What the look of opening `opening` found: told while it is the open one; returns the marks
    // to write now that it was (none when it was not).
    std::vector<std::pair<std::filesystem::path, std::string>> copiesLooked(const std::filesystem::path& folder,
                                                                            std::uint64_t opening, CopiesFound found);
    // The open recording is let go: its look ends, telling and marking nothing.
    void stopLookingAtCopies();
    // The owed changes of the open project could not be written to its folder: they go to
    // unsavedCopy() of it, and the user is told. Returns what they are told.
    std::string keepUnsavedElsewhere(const std::filesystem::path& folder);
    // Every change of project_ goes through here: the save thread may be copying it.
    template <typename Change>
    void changeProject(Change&& change) {
        const auto asked = std::chrono::steady_clock::now();
        std::lock_guard lock(projectMutex_);
        longestSaverWait_ = std::max(longestSaverWait_, std::chrono::steady_clock::now() - asked);
        ++projectChanges_;
        change(project_);
    }
    void pushUndo();
    void pushStep(UndoStep step);
    // Takes the last step of `from` back (undo) or forwards (redo) and keeps it in `to`.
    void step(std::vector<UndoStep>& from, std::vector<UndoStep>& to, bool forward);
    // Applies a caption text change forwards or backwards; false, changing nothing, when the
    // words it starts from are not there between its neighbours. Notes where it found them.
    bool applyCaptionChange(CaptionTextChange& change, bool forward);
    // Where the words a caption change starts from lie between its neighbours, if they do and the
    // marks it changes are as it found them.
    std::optional<std::size_t> placeOf(const CaptionTextChange& change, bool forward) const;
    // Empties the undo and redo history, saying why in the log.
    void endHistory(std::string_view why);
    // Takes a notice of the history or of a caption text not taken off errorMessage(), leaving
    // any other message.
    void clearNotice();
    // Keeps the history within its step and word limits.
    void trimHistory();
    // Notes which words a caption change applied forwards or backwards touched, so the screens
    // are made again only around them.
    void noteChangedWords(const CaptionTextChange& change, bool forward);
    // Notes which words a change of the cuts from `before` to the project's may have cut or
    // restored, for the same purpose.
    void noteChangedCuts(const std::vector<Cut>& before);
    void addCut(const Cut& cut);
    // The cuts with the span [lo, hi] taken out of them.
    std::vector<Cut> cutsWithout(double lo, double hi) const;
    bool validSelection() const;
    void setCuts(std::vector<Cut> cuts);
    void setCurrentWordIndex(std::optional<int> index);
    void durationLoaded(const std::filesystem::path& folder, std::optional<double> seconds);
    void setLoadingProject(bool loading);
    // Puts the project read from `folder` (none: it did not load) in place and goes on opening.
    // `durable` is the saver's copy of what the file holds.
    void projectLoaded(const std::filesystem::path& folder, const std::string& editable,
                       const EditProject::Place& place, std::optional<EditProject::Stored> loaded,
                       std::optional<EditProject> durable);
    // The loader thread of opening `opening` delivered: it is joined, and its project put in
    // place when no other opening came since.
    void loaderDone(std::uint64_t opening, const std::filesystem::path& folder, const std::string& editable,
                    const EditProject::Place& place, std::optional<EditProject::Stored> loaded,
                    std::optional<EditProject> durable);
    // A transcription's words for the recording in `folder` (`in`: that folder, held open since
    // the run started; none when it could not be opened): into the open project, held until it
    // is in place while it loads, else into the folder's project file.
    void takeTranscript(const std::filesystem::path& folder, std::vector<Word> words,
                        std::shared_ptr<const project_journal::Folder> in);
    // Writes a transcription held for a project that never came into place to its file.
    void flushAwaitingTranscript();
    // Into the project file of `in` wherever that folder is now, else into an unsaved copy; the
    // user is told where the words went when it is not where they were started. Off the window's
    // thread (writeClosedWords() on the saver's thread for closed projects).
    void transcriptToFile(const std::filesystem::path& folder, std::vector<Word> words,
                          std::shared_ptr<const project_journal::Folder> in);
    // A transcription's words being written into the closed project of `folder` (`in`: that
    // folder, held since the run started). Shared with the threads that wait for them.
    struct ClosedWords {
        std::filesystem::path folder;
        std::shared_ptr<const project_journal::Folder> in;
        std::mutex mutex;
        std::condition_variable_any ended;
        bool done = false;  // under mutex
        // Until they are written and the user was told where; false when stopped first.
        bool wait(std::stop_token stop);
    };
    // What the window is told once they were written: where the words went, when that is not
    // where they were started; a kept-aside journal's note that its folder could not keep.
    struct ClosedWordsOutcome {
        std::optional<std::string> told;
        std::optional<std::string> journalNote;
    };
    static ClosedWordsOutcome writeClosedWords(const ProjectSaver& saver, const std::filesystem::path& folder,
                                               const std::vector<Word>& words,
                                               const std::shared_ptr<const project_journal::Folder>& in);
    void closedWordsWritten(const std::shared_ptr<ClosedWords>& written, const ClosedWordsOutcome& outcome);
    // The words still being written into the project of `folder` (that very folder, or the one at
    // its path).
    std::vector<std::shared_ptr<ClosedWords>> closedWordsFor(const std::filesystem::path& folder) const;
    void transcriptionDone(const std::filesystem::path& folder, std::shared_ptr<const project_journal::Folder> in,
                           EditProject::Engine engine, TranscriptionOutcome outcome);
    void setTranscription(bool running, double progress, std::string status);
    // Shows what a transcription or an export says of its own recording: an opening of another
    // one leaves it, unlike what is said of the project opened before.
    void tellOfJob(std::string text);
    void setExport(bool running, double progress);

    std::filesystem::path recordingsRoot_;
    std::shared_ptr<EditScheduler> scheduler_;
    DurationLoader durationLoader_;
    std::shared_ptr<PreviewPlayer> player_;

    std::vector<RecordingItem> recordings_;
    std::optional<RecordingItem> current_;
    // Changed only through changeProject() (the save thread may be reading it).
    EditProject project_;
    std::optional<std::filesystem::path> sourceURL_;
    std::optional<std::string> errorMessage_;
    std::optional<WordRange> selection_;
    Clock clock_;
    std::vector<UndoStep> undoStack_;
    std::vector<UndoStep> redoStack_;
    std::optional<UnreadableFile> unreadable_;
    std::optional<StuckJournal> stuckJournal_;
    // What the user is told of a journal kept aside while its project was not open (a
    // transcription wrote the file), by folder: said when that project opens next. Kept in the
    // recording's folder as journalNoteName (it outlives a restart and moves with the folder);
    // here only when it could not be written there.
    std::map<std::filesystem::path, std::string> journalNotes_;
    static constexpr const char* journalNoteName = "project.json.journal-note";
    // The change under way is the opening's own (the project read, the recording's length), not
    // the user's.
    bool openingChange_ = false;
    std::optional<int> currentWordIndex_;
    bool previewRendering_ = false;
    double previewAspect_ = 16.0 / 9.0;
    bool rebuilding_ = false;
    bool loadingProject_ = false;
    // Counts openings, so that a project read off the main thread is put in place only when
    // no other opening came after the one it was read for.
    std::uint64_t openings_ = 0;
    std::optional<EditScheduler::Token> previewTask_;
    std::uint64_t textVersion_ = 0;
    mutable std::shared_ptr<std::vector<CaptionGroup>> groups_;
    mutable std::vector<std::size_t> groupFirstWords_;  // per screen, its first word's index
    mutable std::uint64_t groupsVersion_ = 0;
    mutable std::size_t screensMade_ = 0;
    mutable ScreenChange screenChange_;
    // The words [from, oldTo) that became [from, newTo) at text version `version`: a caption
    // change or a change of the cuts, after which the screens of the version before are brought
    // up to date around them.
    struct ChangedWords {
        std::uint64_t version = 0;
        std::size_t from = 0;
        std::size_t oldTo = 0;
        std::size_t newTo = 0;
    };
    std::optional<ChangedWords> changedWords_;
    CutChange lastCutChange_;
    // A transcription that ended while its recording's project was loading.
    struct AwaitingTranscript {
        std::filesystem::path folder;
        std::vector<Word> words;
        std::shared_ptr<const project_journal::Folder> in;
    };
    std::optional<AwaitingTranscript> awaitingTranscript_;
    std::vector<std::shared_ptr<ClosedWords>> closedWords_;

    std::shared_ptr<TranscriptionEngines> engines_;
    std::shared_ptr<MovieExporter> exporter_;
    FileRevealer revealer_;
    FolderRepair repair_;
    bool isTranscribing_ = false;
    double transcribeProgress_ = 0;
    std::string transcribeStatus_;
    bool isExporting_ = false;
    double exportProgress_ = 0;
    std::optional<std::filesystem::path> lastExport_;
    ExportPreset exportPreset_ = ExportPreset::hevcMax;
    // The jobs' workers; declared last, so they are stopped and joined before anything the
    // session owns goes (the destructor does it first of all).
    std::jthread transcribeWorker_;
    std::jthread exportWorker_;
    // The threads reading large project files, by opening; each is joined when it delivers.
    std::map<std::uint64_t, std::jthread> loaders_;
    // The thread looking at the open project's copies (lookAtCopies()), and for which opening.
    std::jthread copiesLook_;
    std::uint64_t copiesLookOpening_ = 0;
    bool lookingAtCopies_ = false;
    std::function<void(const std::filesystem::path&)> copiesLookHook_;
    // The save thread copies project_ while this thread may read it too; this thread changes it
    // only under projectMutex_, counting the changes.
    std::mutex projectMutex_;
    std::uint64_t projectChanges_ = 0;  // under projectMutex_
    std::uint64_t savedRevision_ = 0;
    std::chrono::steady_clock::duration longestSaverWait_{};
    std::thread::id lastSaveThread_;
    // The error shown for a failed write of a folder, taken back when a write of it lands.
    struct SaveFailure {
        std::filesystem::path folder;
        std::string text;
        // The folder the write went to, and why it failed (an errno value; 0: not known).
        std::filesystem::path writtenIn;
        int error = 0;
    };
    std::optional<SaveFailure> saveFailure_;
    // The folder whose unsaved copy this opening kept, and where: later copies of the same
    // opening replace it, as they hold all its edits.
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> keptCopy_;
    // The folder of the open project changed elsewhere since it was read, and the folder its
    // saves went to as the user is told it: its saves go to keptCopy_ from then on.
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> elsewhere_;
    // The last text a transcription or an export showed (tellOfJob()).
    std::optional<std::string> jobMessage_;
    // Local wall-clock time ("10:05:03") of the oldest change not yet on disk.
    std::string unsavedSince_;
    // Last: its writer, which copies project_, ends before anything else goes.
    ProjectSaver saver_;
};

}  // namespace qev
