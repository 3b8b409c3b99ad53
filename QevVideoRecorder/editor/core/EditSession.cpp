// The edit session: opening a recording, the project change rule, autosave and undo.
#include "EditSession.h"
#include "ProjectFile.h"

#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/WallClockText.h"
#include "settings/NetLog.h"

#include <QPointer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <tuple>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>
#include <system_error>

namespace qev {

namespace {

// The preview shows these fields; a change of any of them needs a new preview.
bool previewFieldsDiffer(const EditProject& a, const EditProject& b) {
    return a.cuts != b.cuts || a.captionsEnabled != b.captionsEnabled || a.captions != b.captions ||
           a.titles != b.titles || a.exportAspect != b.exportAspect || a.autoReframe != b.autoReframe ||
           a.words != b.words || a.duration != b.duration || a.emphasized != b.emphasized ||
           a.captionBreaks != b.captionBreaks || a.captionJoins != b.captionJoins ||
           a.captionLineBreaks != b.captionLineBreaks;
}

// What the user is told of a link at project.json that did not open: before the first edit, and
// once the link was kept aside at `keptAt`.
std::string refusedLinkText(const EditProject::Place& place, const std::string& asideName,
                            const std::optional<std::filesystem::path>& keptAt = std::nullopt) {
    // The file a link names is opened without following further links.
    const std::string why = place.error == ENOENT ? "но такого файла нет"
                            : place.error == ELOOP ? "но это тоже ссылка, а цепочка ссылок не открывается"
                            : place.error == EINVAL ? "но это не обычный файл"
                                                    : "но этот файл не читается";
    const std::string refused =
        "Ссылка project.json указывает на «" + place.file.lexically_normal().string() + "», " + why + ". ";
    if (keptAt) return refused + "Ссылка сохранена как «" + keptAt->string() + "», а правки идут в новый проект.";
    return refused + "При первой правке ссылка будет сохранена рядом как «" + asideName +
           "», а правки пойдут в новый проект.";
}

// Why a write of the project failed, as the user is told it after a colon; empty when it is not
// known.
std::string saveFailureReason(int error) {
    switch (error) {
    case 0: return {};
    case EROFS: return "диск открыт только для чтения";
    case EACCES:
    case EPERM: return "нет прав на запись в эту папку";
    case ENOSPC:
    case EDQUOT: return "на диске не осталось места";
    case ENOENT:
    case ENOTDIR: return "этой папки больше нет";
    case ENODEV: return "диск с этой папкой отключён";
    case EIO:
    case ENXIO:
    case ENOMEDIUM:
    case ESTALE:
    case ENOTCONN: return "диск недоступен: возможно, он отключён или неисправен";
    case EISDIR: return "на месте файла проекта стоит папка";
    case EFBIG: return "файл проекта стал слишком большим для этого диска";
    case EWOULDBLOCK: return "его файлы долго заняты другим окном";
    default: return std::generic_category().message(error);
    }
}

// Said after what is told of a journal that could not be kept aside.
constexpr const char* stuckJournalNote = " Проект открыт без его правок и не сохраняется, пока журнал лежит там.";

// Why a journal could not be read, as the user is told.
std::string unreadJournalReason(int error) {
    switch (error) {
    case EACCES:
    case EPERM: return "нет доступа к нему";
    case ELOOP: return "это ссылка";
    case EINVAL: return "это не обычный файл";
    case EFBIG: return "он длиннее, чем бывает журнал";
    default: return std::generic_category().message(error);
    }
}

// Why a file of `folder` (held as `in`, when given) could not be renamed, as the user is told.
std::string renameRefusal(int error, const std::filesystem::path& folder, const project_journal::Folder* in = nullptr) {
    const std::string named = "«" + folder.lexically_normal().string() + "»";
    struct stat info {};
    switch (error) {
    case EACCES: return "нет прав на запись в папку " + named;
    case EPERM:
        // A folder with the sticky bit lets no one but their owner rename the files in it.
        if ((in ? ::fstat(in->fd(), &info) : ::stat(folder.c_str(), &info)) == 0 && (info.st_mode & S_ISVTX))
            return "в общей папке " + named + " чужой файл переименовать нельзя";
        return "система не разрешает переименовать его";
    case EROFS: return "диск только для чтения";
    default: return std::generic_category().message(error);
    }
}

}  // namespace

std::string EditSession::saveFailureText(const std::filesystem::path& in, int error) {
    const std::string reason = saveFailureReason(error);
    return "Не удалось сохранить проект в папке «" + in.string() + "»" + (reason.empty() ? "" : ": " + reason);
}

std::string EditSession::copyRefusal(int error) {
    const std::filesystem::path root = unsavedCopy("x").parent_path().parent_path();
    // Something else than a folder where the copies go (a file the user made, a link to one).
    struct stat there {};
    if (::stat(root.c_str(), &there) == 0 && !S_ISDIR(there.st_mode)) return "на месте этой папки стоит файл";
    if (error == EEXIST) {
        return "все " + std::to_string(maxUnsavedCopies) +
               " имён для копий этого проекта там уже заняты, удалите или перенесите ненужные копии";
    }
    return saveFailureReason(error);
}

EditSession::JournalAside EditSession::keepJournalAside(const std::filesystem::path& file, bool link, int unread,
                                                        bool again) {
    const std::filesystem::path journal = project_journal::journalOf(file);
    const project_journal::KeptAside aside = project_journal::keepAside(file);
    if (aside.error == ENOENT) return {true, {}};
    if (aside.error == 0) {
        // Named as the user finds it: beside project.json, or beside the file a link there names.
        if (!link) {
            return {true, "Журнал правок " + journal.filename().string() + " не читается. Он сохранён рядом как «" +
                              aside.name + "», а проект открыт без его правок."};
        }
        return {true, "Журнал правок " + journal.filename().string() + " не читается. Он сохранён в папке «" +
                          journal.parent_path().lexically_normal().string() + "» как «" + aside.name +
                          "», а проект открыт без его правок."};
    }
    if (!again) {
        NetLog::write("editor: " + journal.filename().string() + " in " + file.parent_path().filename().string() +
                      " could not be kept aside: " + std::generic_category().message(aside.error));
    }
    return {false, "Журнал правок «" + journal.lexically_normal().string() +
                       "» не читается: " + unreadJournalReason(unread) +
                       ". Отложить его не удалось: " + renameRefusal(aside.error, journal.parent_path()) + "."};
}

EditSession::JournalAside EditSession::keepJournalAside(const project_journal::Folder& in, const std::string& fileName,
                                                        bool link, std::uint64_t limit, bool again) {
    const std::string name = fileName + ".journal";
    // As it is now: its owner may have removed it, or made it readable, since it was read.
    const int unread = project_journal::unreadable(in, name, limit);
    if (unread == ENOENT) return {true, {}};
    const project_journal::KeptAside aside = project_journal::keepAside(in, fileName);
    if (aside.error == ENOENT) return {true, {}};
    // Named where the folder is now, as the user finds it.
    const std::filesystem::path where = in.whereNow().lexically_normal();
    const std::string unreadNow = unread != 0 ? "не читается" : "не читался, когда проект открывался";
    if (aside.error == 0) {
        // Beside project.json, or beside the file a link there names.
        if (!link) {
            return {true, "Журнал правок " + name + " " + unreadNow + ". Он сохранён рядом как «" + aside.name +
                              "», а проект открыт без его правок."};
        }
        return {true, "Журнал правок " + name + " " + unreadNow + ". Он сохранён в папке «" + where.string() +
                          "» как «" + aside.name + "», а проект открыт без его правок."};
    }
    if (!again) {
        NetLog::write("editor: " + name + " in " + where.filename().string() +
                      " could not be kept aside: " + std::generic_category().message(aside.error));
    }
    return {false, "Журнал правок «" + (where / name).string() + "» " + unreadNow +
                       (unread != 0 ? ": " + unreadJournalReason(unread) : "") +
                       ". Отложить его не удалось: " + renameRefusal(aside.error, where, &in) + "."};
}

void EditClock::setCurrentTime(double time) {
    emit willChange();
    currentTime_ = time;
    emit currentTimeChanged();
}

void EditClock::setPlaying(bool playing) {
    emit willChange();
    isPlaying_ = playing;
    emit isPlayingChanged();
}

namespace {

// Whether two projects show the same text: everything but the engine, the language, the fillers,
// the recognition's date and the export settings.
bool sameText(const EditProject& a, const EditProject& b) {
    return a.duration == b.duration && a.pauseThreshold == b.pauseThreshold && a.captionsEnabled == b.captionsEnabled &&
           a.captions == b.captions && a.cuts == b.cuts && a.titles == b.titles && a.emphasized == b.emphasized &&
           a.captionBreaks == b.captionBreaks && a.captionJoins == b.captionJoins &&
           a.captionLineBreaks == b.captionLineBreaks && a.words == b.words;
}

}  // namespace

EditSession::EditSession(std::filesystem::path recordingsRoot, std::shared_ptr<EditScheduler> scheduler,
                         DurationLoader durationLoader, std::shared_ptr<PreviewPlayer> player)
    : recordingsRoot_(std::move(recordingsRoot)),
      scheduler_(std::move(scheduler)),
      durationLoader_(std::move(durationLoader)),
      player_(std::move(player)),
      saver_(scheduler_, autosaveDelay, autosaveCeiling,
             {.prepare = [this](const std::filesystem::path& folder) { return keepUnreadableAside(folder); },
              .snapshot = [this](EditProject& into) { return copyForSaving(into); },
              .done = [this](const ProjectSaver::Outcome& outcome) { saveDone(outcome); }}) {
    if (player_) player_->observeTime(0.04, [this](double editedTime) { tick(editedTime); });
    recordings_ = RecordingItem::scan(recordingsRoot_);
}

EditSession::~EditSession() {
    // The jobs' results are of no use now; their workers must not outlive the session. The last
    // edits are on disk before waiting for them: a window killed meanwhile loses nothing.
    transcribeWorker_.request_stop();
    exportWorker_.request_stop();
    stopLookingAtCopies();
    for (auto& [opening, loader] : loaders_) loader.request_stop();
    saveBeforeClosing();
    saver_.wait();
    if (transcribeWorker_.joinable()) transcribeWorker_.join();
    if (exportWorker_.joinable()) exportWorker_.join();
    // A project still being read is of no use now either; what it would have received goes
    // to its file. Each loader was told to stop above and ends within its next step.
    loaders_.clear();
    flushAwaitingTranscript();
    if (previewTask_) scheduler_->cancel(*previewTask_);
    if (player_) player_->observeTime(0, {});
}

std::uint64_t EditSession::copyForSaving(EditProject& into) {
    // The window's thread waits for this lock to change the project: it is held for a slice of
    // the words at a time. A first copy of a long project allocates every word and would hold
    // it for a third of a second; even comparing words already copied takes milliseconds.
    constexpr std::size_t slice = 16384;
    std::size_t count = 0;
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(projectMutex_);
        count = project_.words.size();
    }
    into.words.reserve(count);
    // Passes over the words until one sees no change of the project from its first slice to its
    // last; after a few, the last pass is made under the lock at once.
    for (int pass = 0;; ++pass) {
        const bool atOnce = pass >= 3;
        std::unique_lock lock(projectMutex_);
        revision = projectChanges_;
        bool changed = false;
        for (std::size_t from = 0;; from += slice) {
            if (!atOnce && from > 0) {
                lock.unlock();
                lock.lock();
            }
            const auto& words = project_.words;
            if (projectChanges_ != revision) changed = true;
            if (from >= words.size()) break;
            const std::size_t to = std::min(words.size(), from + slice);
            for (std::size_t i = from; i < to; ++i) {
                if (i < into.words.size()) {
                    if (into.words[i] != words[i]) into.words[i] = words[i];
                } else {
                    into.words.push_back(words[i]);
                }
            }
        }
        if (changed) continue;
        // Unchanged since the first slice: the words are the project's, and the rest is taken
        // now, at the same moment.
        const auto& words = project_.words;
        if (into.words.size() > words.size())
            into.words.erase(into.words.begin() + std::ptrdiff_t(words.size()), into.words.end());
        into.assignAllButWords(project_);
        return revision;
    }
}

void EditSession::setRecordings(std::vector<RecordingItem> items) {
    emit willChange();
    recordings_ = std::move(items);
    emit recordingsChanged();
}

void EditSession::setProject(EditProject project) {
    // The project in place while the stored one loads is replaced when that arrives: an edit
    // taken now would be lost without a word.
    if (loadingProject_) return;
    emit willChange();
    EditProject previous;
    changeProject([&](EditProject& now) {
        previous = std::move(now);
        now = std::move(project);
    });
    if (!sameText(previous, project_)) ++textVersion_;
    emit projectChanged();
    changeRule(previewFieldsDiffer(previous, project_));
}

void EditSession::setErrorMessage(std::optional<std::string> message) {
    emit willChange();
    errorMessage_ = std::move(message);
    emit errorMessageChanged();
}

void EditSession::setSelection(std::optional<WordRange> selection) {
    emit willChange();
    selection_ = selection;
    emit selectionChanged();
}

void EditSession::open(const RecordingItem& item) {
    auto editable = item.editableFile();
    if (!editable) {
        setErrorMessage("В этой папке нет видео.");
        return;
    }
    // What was said of the project opened before (its notes, its saves) is not true of this
    // opening; what a transcription or an export said of its recording stays.
    if (errorMessage_ && errorMessage_ != jobMessage_) setErrorMessage(std::nullopt);
    // The open recording's last changes go to its own folder before another one opens; what
    // cannot go there is kept where the user is told, as its project is about to be replaced.
    if (saveBeforeClosing()) saver_.drop();
    flushAwaitingTranscript();
    stopLookingAtCopies();

    emit willChange();
    current_ = item;
    keptCopy_.reset();
    elsewhere_.reset();
    emit currentChanged();
    setSelection(std::nullopt);
    undoStack_.clear();
    redoStack_.clear();
    emit willChange();
    sourceURL_ = item.folder / *editable;
    emit sourceURLChanged();

    const std::uint64_t opening = ++openings_;
    // A project still being read for an earlier opening would only be thrown away.
    for (auto& [earlier, loader] : loaders_) loader.request_stop();
    unreadable_.reset();
    stuckJournal_.reset();
    std::error_code ec;
    // (A link is followed here only to tell the length; the loader opens it without waiting.)
    const std::uintmax_t size = std::filesystem::file_size(item.folder / "project.json", ec);
    // A folder a crash left something to put right in is opened the same way: its media are read
    // only once that is done.
    std::function<void(const std::filesystem::path&, std::stop_token)> repair;
    if (repair_.pending && repair_.repair && repair_.pending(item.folder)) repair = repair_.repair;
    // A transcription's words still being written into it: read once they are there.
    std::vector<std::shared_ptr<ClosedWords>> words = closedWordsFor(item.folder);
    if (!repair && words.empty() && (ec || size <= backgroundLoadBytes)) {
        setLoadingProject(false);
        EditProject::Place place;
        auto stored = EditProject::loadStored(item.folder, {}, &place);
        // A file this small is copied at once.
        std::optional<EditProject> durable;
        if (stored) durable = stored->project;
        projectLoaded(item.folder, *editable, place, std::move(stored), std::move(durable));
        return;
    }
    // A large file would hold the window for seconds: it is read on a thread of its own while
    // the window shows that it is loading. Until it is in place the project is a new one that
    // is never saved, so nothing can be written over the stored file.
    setLoadingProject(true);
    EditProject placeholder;
    placeholder.sourceFile = *editable;
    emit willChange();
    changeProject([&](EditProject& now) { now = std::move(placeholder); });
    ++textVersion_;
    emit projectChanged();
    QPointer<EditSession> self(this);
    loaders_.emplace(opening, std::jthread([self, folder = item.folder, editable = *editable, opening, repair,
                                            words = std::move(words)](std::stop_token stop) {
                         for (const auto& written : words) written->wait(stop);
                         if (repair) repair(folder, stop);
                         EditProject::Place place;
                         auto loaded = EditProject::loadStored(folder, stop, &place);
                         // The saver's own copy of what the file holds is made here, off the
                         // window's thread: a long project's first copy takes a third of a second.
                         std::optional<EditProject> durable;
                         if (loaded) durable = loaded->project;
                         onMain([self, folder, editable, opening, place = std::move(place), loaded = std::move(loaded),
                                 durable = std::move(durable)]() mutable {
                             if (self)
                                 self->loaderDone(opening, folder, editable, place, std::move(loaded),
                                                  std::move(durable));
                         });
                     }));
}

void EditSession::loaderDone(std::uint64_t opening, const std::filesystem::path& folder, const std::string& editable,
                             const EditProject::Place& place, std::optional<EditProject::Stored> loaded,
                             std::optional<EditProject> durable) {
    // The thread has posted this as its last act: joining it waits for its return only.
    if (auto loader = loaders_.find(opening); loader != loaders_.end()) {
        loader->second.join();
        loaders_.erase(loader);
    }
    if (openings_ != opening) return;
    setLoadingProject(false);
    projectLoaded(folder, editable, place, std::move(loaded), std::move(durable));
    if (awaitingTranscript_ && awaitingTranscript_->folder == folder) {
        AwaitingTranscript awaiting = std::move(*awaitingTranscript_);
        awaitingTranscript_.reset();
        takeTranscript(awaiting.folder, std::move(awaiting.words), std::move(awaiting.in));
    }
}

void EditSession::setLoadingProject(bool loading) {
    if (loadingProject_ == loading) return;
    emit willChange();
    loadingProject_ = loading;
    emit loadingProjectChanged();
}

void EditSession::projectLoaded(const std::filesystem::path& folder, const std::string& editable,
                                const EditProject::Place& place, std::optional<EditProject::Stored> loaded,
                                std::optional<EditProject> durable) {
    // What the read found at the file's and the journal's names: a save finding anything else
    // there writes nothing over it.
    ProjectSaver::OnDisk seen;
    if (loaded) {
        seen.file = project_journal::seenAs(project_journal::Base{loaded->fileSize, loaded->fileHash,
                                                                  loaded->fileDevice, loaded->fileInode,
                                                                  loaded->fileModified, loaded->fileChanged});
        if (loaded->journalKnown) {
            seen.journal = loaded->journalPresent
                               ? project_journal::seenAs(project_journal::Base{
                                     loaded->journalSize, loaded->journalHash, loaded->journalDevice,
                                     loaded->journalInode, loaded->journalModified, loaded->journalChanged})
                               : project_journal::seenNothing();
        }
    } else if (!place.link && place.error == ENOENT) {
        seen.file = project_journal::seenNothing();
    }
    // Its edit steps are journaled from what the file holds, after those of a journal laid over
    // it whole; a project whose journal ends in a step that could not be read is written whole at
    // its first change, and one that did not load at its first write. A project read through a
    // link is written where the link pointed then; one that did not load goes to a new
    // project.json.
    std::optional<ProjectSaver::Durable> held;
    if (loaded && durable) {
        held =
            ProjectSaver::Durable{folder,
                                  project_journal::Base{loaded->fileSize, loaded->fileHash, loaded->fileDevice,
                                                        loaded->fileInode, loaded->fileModified, loaded->fileChanged},
                                  std::move(*durable), std::nullopt, false};
        if (loaded->journaled && loaded->journalWhole) held->journal = seen.journal;
        held->wholeFirst = loaded->journaled && !loaded->journalWhole;
    }
    // Written through the folder it was read from, held open since: wherever that folder goes
    // meanwhile, and whatever comes to stand at its path.
    if (loaded) {
        saver_.seed(folder, place.fileFolder, place.file.filename().string(), std::move(held), std::move(seen));
    } else {
        saver_.seed(folder, place.folder, "project.json", std::nullopt, std::move(seen));
    }
    if (!loaded && (place.link || place.error != ENOENT)) {
        // The file holds the user's transcript and edits: it is kept aside, never written over.
        const std::string aside = project_journal::asideName(folder, "project.json");
        unreadable_ = UnreadableFile{folder, aside, place.link, {}, {}};
        if (place.link && place.error != 0) {
            unreadable_->shown = refusedLinkText(place, aside);
            unreadable_->kept = refusedLinkText(place, aside, folder / aside);
            setErrorMessage(unreadable_->shown);
        } else {
            setErrorMessage("Файл project.json не читается. Он будет сохранён рядом как «" + aside +
                            "», а правки пойдут в новый проект.");
        }
    }
    // A journal kept aside while the project was not open is said now, once: noted in its folder
    // (read there only when this user left it: the text is shown as the program's own), or here.
    if (auto note = journalNotes_.extract(folder)) setErrorMessage(std::move(note.mapped()));
    struct stat noted {};
    if (place.folder && ::fstatat(place.folder->fd(), journalNoteName, &noted, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(noted.st_mode) && noted.st_uid == ::geteuid()) {
        const project_journal::FileText note = project_journal::readFileAt(place.folder->fd(), journalNoteName, 65536);
        if (note.error == 0 && !note.text.empty()) setErrorMessage(note.text);
        if (::unlinkat(place.folder->fd(), journalNoteName, 0) == 0) project_journal::syncFolder(*place.folder);
    }
    if (loaded && loaded->journalUnread != 0) {
        // Loading only read: the journal is kept aside here, where the user is told, in the
        // folder the file was read from and the saves go to.
        const std::string name = place.file.filename().string();
        const std::uint64_t limit = project_journal::longest(loaded->fileSize);
        JournalAside aside = place.fileFolder ? keepJournalAside(*place.fileFolder, name, place.link, limit)
                                              : keepJournalAside(place.file, place.link, loaded->journalUnread);
        if (!aside.kept) {
            aside.told += stuckJournalNote;
            stuckJournal_ =
                StuckJournal{folder, place.file, place.link, loaded->journalUnread, aside.told, name, limit};
        }
        if (!aside.told.empty()) setErrorMessage(std::move(aside.told));
    }
    EditProject project = loaded ? std::move(loaded->project) : EditProject{};
    project.sourceFile = editable;
    openingChange_ = true;
    setProject(std::move(project));
    openingChange_ = false;
    // Edits that an earlier opening could keep only in a copy (it was diverted, or could not
    // write, and ended before they landed here).
    lookAtCopies(folder);

    if (!durationLoader_) {
        rebuildPlayer(true);
        return;
    }
    QPointer<EditSession> self(this);
    durationLoader_(*sourceURL_, [self, folder](std::optional<double> seconds) {
        if (self) self->durationLoaded(folder, seconds);
    });
}

void EditSession::durationLoaded(const std::filesystem::path& folder, std::optional<double> seconds) {
    // A length that arrives after another recording was opened belongs to no open project.
    if (!current_ || current_->folder != folder) return;
    if (seconds && *seconds > 0 && std::abs(*seconds - project_.duration) > 0.01) {
        EditProject withDuration = project_;
        withDuration.duration = *seconds;
        openingChange_ = true;
        setProject(std::move(withDuration));
        openingChange_ = false;
    }
    rebuildPlayer(true);
}

void EditSession::changeRule(bool previewChanged) {
    scheduleSave();
    if (previewChanged) rebuildPlayer(false);
}

void EditSession::scheduleSave() {
    // Nothing is saved while the stored project is still being read.
    if (!current_ || loadingProject_) {
        saver_.drop();
        return;
    }
    if (unreadable_ && unreadable_->untilEdit) {
        if (openingChange_) {
            saver_.drop();
            return;
        }
        unreadable_->untilEdit = false;
    }
    if (stuckJournal_ && stuckJournal_->untilEdit) {
        if (openingChange_) {
            saver_.drop();
            return;
        }
        stuckJournal_->untilEdit = false;
    }
    if (!saver_.owed()) unsavedSince_ = wallClockText("%H:%M:%S", WallClockZone::local);
    saver_.changed(current_->folder, projectChanges_);
}

std::optional<std::string> EditSession::saveBeforeClosing() {
    flushPendingSave();
    const auto owed = saver_.owed();
    if (!owed) {
        // Its edit steps go into the file itself, in the background.
        if (current_) saver_.fold(current_->folder);
        return std::nullopt;
    }
    return keepUnsavedElsewhere(*owed);
}

std::optional<std::string> EditSession::close() {
    // As before another recording opens: what cannot go to its folder is kept where the user is
    // told, and nothing more is tried there.
    std::optional<std::string> unsaved = saveBeforeClosing();
    if (unsaved) saver_.drop();
    flushAwaitingTranscript();
    stopLookingAtCopies();
    // A project still being read is of no use now, and holds its folder while it is read: each
    // reading ends within its next step, and is waited for.
    ++openings_;
    for (auto& [opening, loader] : loaders_) loader.request_stop();
    loaders_.clear();
    if (previewTask_) {
        scheduler_->cancel(*previewTask_);
        previewTask_.reset();
    }
    if (player_) player_->clearItem();
    saver_.release();
    if (clock_.isPlaying()) clock_.setPlaying(false);
    if (!current_ && !sourceURL_) return unsaved;

    emit willChange();
    current_.reset();
    emit currentChanged();
    emit willChange();
    sourceURL_.reset();
    emit sourceURLChanged();
    setSelection(std::nullopt);
    setCurrentWordIndex(std::nullopt);
    undoStack_.clear();
    redoStack_.clear();
    unreadable_.reset();
    stuckJournal_.reset();
    setLoadingProject(false);
    // No recording is open: the change rule saves nothing and builds no preview.
    setProject(EditProject{});
    return unsaved;
}

std::filesystem::path EditSession::unsavedCopy(const std::filesystem::path& folder) {
    return Paths::applicationSupport() / "Unsaved projects" / folder.filename() / "project.json";
}

void EditSession::tellOfJob(std::string text) {
    jobMessage_ = text;
    setErrorMessage(std::move(text));
}

void EditSession::lookAtCopies(const std::filesystem::path& folder) {
    const std::uint64_t opening = openings_;
    copiesLookOpening_ = opening;
    lookingAtCopies_ = true;
    QPointer<EditSession> self(this);
    std::function<void(const std::filesystem::path&)> held = copiesLookHook_;
    // What the window made of the look: the marks to write once the user was shown the note.
    struct Answer {
        std::mutex mutex;
        std::condition_variable_any given;
        std::optional<std::vector<std::pair<std::filesystem::path, std::string>>> stamps;  // under mutex
    };
    auto answer = std::make_shared<Answer>();
    // An earlier look was stopped when its opening ended; joining it waits at most for its
    // current copy, or for the marks it writes, so the next look finds them.
    copiesLook_ = std::jthread([self, folder, opening, held, answer](std::stop_token stop) {
        if (held) held(folder);
        CopiesFound found = findUnsavedCopies(folder, stop);
        if (stop.stop_requested()) return;
        onMain([self, folder, opening, found = std::move(found), answer]() mutable {
            auto stamps = self ? self->copiesLooked(folder, opening, std::move(found)) : decltype(found.stamps){};
            std::lock_guard lock(answer->mutex);
            answer->stamps = std::move(stamps);
            answer->given.notify_all();
        });
        // Marked told only once shown: a look whose opening ended first marks nothing.
        std::unique_lock lock(answer->mutex);
        if (!answer->given.wait(lock, stop, [&] { return answer->stamps.has_value(); })) return;
        const auto stamps = std::move(*answer->stamps);
        lock.unlock();
        if (stamps.empty()) return;
        stampCopies(stamps);
        // The look is over once its marks are there: another opening now finds them.
        onMain([self, opening] {
            if (self && self->copiesLookOpening_ == opening) self->lookingAtCopies_ = false;
        });
    });
}

void EditSession::stopLookingAtCopies() {
    // What it found would be told to nobody: it marks nothing, and the next opening of that
    // recording looks again.
    copiesLook_.request_stop();
    copiesLookOpening_ = 0;
    lookingAtCopies_ = false;
}

std::vector<std::pair<std::filesystem::path, std::string>> EditSession::copiesLooked(
    const std::filesystem::path& folder, std::uint64_t opening, CopiesFound found) {
    if (copiesLookOpening_ != opening) return {};
    if (openings_ != opening || !current_ || current_->folder != folder || found.stamps.empty()) {
        lookingAtCopies_ = false;
        return {};
    }
    // The copy this opening claimed since it opened holds its own edits, which it told of when it
    // kept them there; it is the next opening's to tell, so it is not marked either.
    if (keptCopy_ && keptCopy_->first == folder) {
        const std::filesystem::path own = keptCopy_->second.parent_path();
        std::erase_if(found.told, [&](const std::filesystem::path& copy) { return copy.parent_path() == own; });
        std::erase_if(found.stamps, [&](const auto& stamp) { return stamp.first.parent_path() == own; });
    }
    if (!found.told.empty()) {
        std::string note = "Правки этого проекта, которых нет в его папке, сохранены в ";
        for (std::size_t i = 0; i < found.told.size(); ++i) {
            note += (i ? ", «" : "«") + found.told[i].string() + "»";
            NetLog::write("editor: edits of " + folder.filename().string() + " that its project.json lacks are in " +
                          found.told[i].string());
        }
        note += ".";
        // After what this opening said already (a file it could not read, a journal note).
        const auto& shown = errorMessage_;
        setErrorMessage(shown && shown != jobMessage_ ? *shown + " " + note : note);
    }
    // Shown now: each copy looked at is marked as told, by the look's thread (a mark is a synced
    // write), and the look is over once they are.
    if (found.stamps.empty()) lookingAtCopies_ = false;
    return std::move(found.stamps);
}

namespace {

// What a copy's folder says of the recording it holds the project of: none when it says nothing
// (a copy kept before copies were marked).
struct CopyOf {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string path;
};
std::optional<CopyOf> copyOf(const std::filesystem::path& copyFolder) {
    const project_journal::FileText text =
        project_journal::readFile(copyFolder / EditSession::unsavedCopyOf, std::uint64_t(64) << 10);
    if (text.error != 0) return std::nullopt;
    const std::size_t line = text.text.find('\n');
    if (line == std::string::npos) return std::nullopt;
    CopyOf of;
    const char* at = text.text.data();
    const char* const end = at + line;
    const auto device = std::from_chars(at, end, of.device);
    if (device.ec != std::errc() || device.ptr == end || *device.ptr != ' ') return std::nullopt;
    const auto inode = std::from_chars(device.ptr + 1, end, of.inode);
    if (inode.ec != std::errc() || inode.ptr != end) return std::nullopt;
    of.path = text.text.substr(line + 1);
    return of;
}

std::string markOf(const std::filesystem::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) info = {};
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(folder, ec).lexically_normal();
    return std::to_string(std::uint64_t(info.st_dev)) + " " + std::to_string(std::uint64_t(info.st_ino)) + "\n" +
           (ec ? folder.string() : path.string());
}

}  // namespace

EditSession::CopiesFound EditSession::findUnsavedCopies(const std::filesystem::path& folder, std::stop_token stop) {
    const std::filesystem::path root = unsavedCopy(folder).parent_path().parent_path();
    const std::string name = folder.filename().string();
    // "<name>" and "<name> (N)", as claimUnsavedCopy() names them.
    const auto namedAfter = [&](const std::string& entry) {
        if (entry == name) return true;
        if (entry.size() < name.size() + 4 || entry.compare(0, name.size() + 2, name + " (") != 0 ||
            entry.back() != ')')
            return false;
        const std::string_view n = std::string_view(entry).substr(name.size() + 2, entry.size() - name.size() - 3);
        return std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // This recording as a copy's mark names it: the very folder, wherever it was moved since, or
    // whatever folder stands at its path (the same recording put back from a backup).
    struct stat here {};
    const bool found = ::stat(folder.c_str(), &here) == 0;
    std::error_code pathError;
    const std::filesystem::path path = std::filesystem::absolute(folder, pathError).lexically_normal();
    const auto ofThis = [&](const CopyOf& of) {
        return (found && of.device == std::uint64_t(here.st_dev) && of.inode == std::uint64_t(here.st_ino)) ||
               (!pathError && of.path == path.string());
    };
    std::error_code ec;
    std::optional<std::optional<EditProject>> opened;  // read once a copy is to be looked at
    CopiesFound result;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (stop.stop_requested()) return {};
        const std::string entry = it->path().filename().string();
        if (!namedAfter(entry)) continue;
        if (const auto of = copyOf(it->path()); of && !ofThis(*of)) continue;
        const std::filesystem::path copy = it->path() / "project.json";
        struct stat info {};
        if (::lstat(copy.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // Looked at once for what the copy holds: a copy its opening wrote again since is looked
        // at again.
        const std::int64_t modified = std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        const std::string stamp =
            std::to_string(info.st_ino) + " " + std::to_string(info.st_size) + " " + std::to_string(modified) + "\n";
        const std::filesystem::path told = it->path() / "project.json.told";
        const project_journal::FileText was = project_journal::readFile(told, 4096);
        if (was.error == 0 && was.text == stamp) continue;
        const project_journal::FileText text =
            project_journal::readFile(copy, std::numeric_limits<std::uint64_t>::max(), stop);
        if (text.error != 0) continue;
        const std::optional<EditProject> kept = EditProject::decodeText(text.text, stop);
        if (stop.stop_requested()) return {};
        if (!opened) {
            // A long project takes seconds to read: the next opening does not wait for it.
            auto stored = EditProject::loadStored(folder, stop);
            opened = stored ? std::optional<EditProject>(std::move(stored->project)) : std::nullopt;
        }
        if (stop.stop_requested()) return {};
        result.stamps.emplace_back(told, stamp);
        // Nothing in it that the project does not hold.
        if (!kept || (*opened && *kept == **opened)) continue;
        result.told.push_back(copy);
    }
    std::sort(result.told.begin(), result.told.end());
    return result;
}

void EditSession::stampCopies(const std::vector<std::pair<std::filesystem::path, std::string>>& stamps) {
    for (const auto& [told, stamp] : stamps) {
        if (project_journal::writeWhole(told, stamp).written) continue;
        // A folder in the stamp's place would have the copy told at every opening: it is kept
        // aside, and the stamp written.
        struct stat there {};
        if (::lstat(told.c_str(), &there) != 0 || !S_ISDIR(there.st_mode)) continue;
        const std::string aside = project_journal::asideName(told.parent_path(), told.filename().string());
        if (::rename(told.c_str(), (told.parent_path() / aside).c_str()) == 0) project_journal::writeWhole(told, stamp);
    }
}

std::optional<std::filesystem::path> EditSession::claimUnsavedCopy(const std::filesystem::path& folder, int& error) {
    const std::filesystem::path root = unsavedCopy(folder).parent_path().parent_path();
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    // Bounded: past it nothing is kept rather than another's copy written over, and the user is
    // told so.
    for (int n = 1; n <= maxUnsavedCopies; ++n) {
        const std::filesystem::path copy =
            root / (n == 1 ? folder.filename().string() : folder.filename().string() + " (" + std::to_string(n) + ")");
        // Made here, or by another opening first: the one whose mkdir made it owns it. Marked
        // at once with the recording it is of (a copy left unmarked is judged by its name).
        if (::mkdir(copy.c_str(), 0777) == 0) {
            project_journal::writeWhole(copy / unsavedCopyOf, markOf(folder));
            return copy / "project.json";
        }
        if (errno != EEXIST) {
            error = errno;
            return std::nullopt;
        }
    }
    error = EEXIST;
    return std::nullopt;
}

std::string EditSession::keepUnsavedElsewhere(const std::filesystem::path& folder) {
    const std::string folderName = folder.filename().string();
    int claimError = 0;
    if (!keptCopy_ || keptCopy_->first != folder) {
        if (auto claimed = claimUnsavedCopy(folder, claimError)) keptCopy_.emplace(folder, *claimed);
    }
    const bool claimed = keptCopy_ && keptCopy_->first == folder;
    const std::filesystem::path copy = claimed ? keptCopy_->second : unsavedCopy(folder);
    std::error_code ec;
    // The copy's own folder, made again should the user have removed it meanwhile.
    if (claimed) std::filesystem::create_directories(copy.parent_path(), ec);
    // Only the open project is owed: another one's changes were settled before it was replaced.
    const bool kept = claimed && current_ && current_->folder == folder && project_.save(copy.parent_path());
    // Named as the last failed write of it found it: the folder written to, and why not.
    const bool known = saveFailure_ && saveFailure_->folder == folder;
    const int error = known ? saveFailure_->error : 0;
    // Named where its writes go, as that folder is now: the folder held since the project was
    // read (a linked project's own folder), wherever it was moved.
    const auto in = saver_.held(folder);
    const std::filesystem::path where = in ? in->whereNow() : known ? saveFailure_->writtenIn : folder;
    std::string text = saveFailureText(where, error) + (error != 0 ? ". Правки с " : ": правки с ") + unsavedSince_;
    if (kept) {
        text += " сохранены в «" + copy.string() + "».";
        NetLog::write("editor: the unsaved project of " + folderName + " was kept in " + copy.string());
    } else if (!claimed && claimError != 0) {
        text += " не сохранены: сохранить их в «" + copy.parent_path().parent_path().string() +
                "» не удалось: " + copyRefusal(claimError) + ".";
    } else {
        text += " не сохранены.";
        NetLog::write("editor: the unsaved project of " + folderName + " could not be kept anywhere");
    }
    saveFailure_ = SaveFailure{folder, text, where, error};
    setErrorMessage(text);
    return text;
}

void EditSession::flushPendingSave() { saver_.flush(); }

void EditSession::waitForSaves() {
    saver_.wait();
    saver_.waitForClosed();
}

void EditSession::saveDone(const ProjectSaver::Outcome& outcome) {
    lastSaveThread_ = outcome.thread;
    if (outcome.changedElsewhere) {
        // Another editor saved the project since this one read or wrote it: this window's edits
        // go to a copy of its own, never over theirs.
        if (!elsewhere_ || elsewhere_->first != outcome.folder) {
            NetLog::write("editor: " + outcome.fileName + " in " + outcome.writtenIn.string() +
                          " was changed elsewhere; it is not written over");
            elsewhere_.emplace(outcome.folder, outcome.writtenIn);
        }
        int error = 0;
        if (!keptCopy_ || keptCopy_->first != outcome.folder) {
            if (auto claimed = claimUnsavedCopy(outcome.folder, error)) keptCopy_.emplace(outcome.folder, *claimed);
        }
        if (!keptCopy_ || keptCopy_->first != outcome.folder) {
            // No copy of its own: nothing is written, and the write is tried again (a copy is
            // claimed anew) until one lands.
            const std::string text = "Проект в папке «" + elsewhere_->second.string() +
                                     "» изменён в другом месте, а правки этого окна не удалось сохранить в «" +
                                     unsavedCopy(outcome.folder).parent_path().parent_path().string() +
                                     "»: " + copyRefusal(error) + ".";
            if (errorMessage_ == text) return;
            NetLog::write("editor: could not keep the project of " + outcome.folder.filename().string() +
                          " in a copy of its own: " + std::generic_category().message(error));
            saveFailure_ = SaveFailure{outcome.folder, text, unsavedCopy(outcome.folder).parent_path(), error};
            setErrorMessage(text);
            return;
        }
        saver_.divert(outcome.folder, keptCopy_->second.parent_path());
        return;
    }
    if (outcome.diverted) {
        const std::filesystem::path shown = elsewhere_ ? elsewhere_->second : outcome.folder;
        const std::filesystem::path copy = outcome.writtenIn / outcome.fileName;
        const std::string reason = saveFailureReason(outcome.error);
        const std::string text =
            outcome.written ? "Проект в папке «" + shown.string() +
                                  "» изменён в другом месте: правки этого окна сохранены в «" + copy.string() + "»."
                            : "Проект в папке «" + shown.string() +
                                  "» изменён в другом месте, а правки этого окна не удалось сохранить в «" +
                                  copy.string() + "»" + (reason.empty() ? "" : ": " + reason) + ".";
        if (errorMessage_ == text) return;
        if (outcome.written) {
            NetLog::write("editor: the unsaved project of " + outcome.folder.filename().string() + " was kept in " +
                          copy.string());
            saveFailure_.reset();
        } else {
            NetLog::write("editor: could not keep the project of " + outcome.folder.filename().string() + " in " +
                          copy.string() +
                          (outcome.error != 0 ? ": " + std::generic_category().message(outcome.error) : ""));
            saveFailure_ = SaveFailure{outcome.folder, text, outcome.writtenIn, outcome.error};
        }
        setErrorMessage(text);
        return;
    }
    if (!outcome.written) {
        // Named by the folder written to (a linked project's own folder) and why it took no
        // write. Told once for a run of failed tries for one reason; the saver tries again until
        // one lands.
        const std::string text = saveFailureText(outcome.writtenIn, outcome.error) + ".";
        if (saveFailure_ && saveFailure_->folder == outcome.folder && saveFailure_->text == text &&
            errorMessage_ == text)
            return;
        NetLog::write("editor: could not save " + outcome.fileName + " in " + outcome.writtenIn.string() +
                      (outcome.error != 0 ? ": " + std::generic_category().message(outcome.error) : ""));
        saveFailure_ = SaveFailure{outcome.folder, text, outcome.writtenIn, outcome.error};
        setErrorMessage(saveFailure_->text);
        return;
    }
    // The failure shown is over once a write of its folder lands and nothing more is owed.
    if (saveFailure_ && saveFailure_->folder == outcome.folder && !saver_.owed()) {
        if (errorMessage_ == saveFailure_->text) setErrorMessage(std::nullopt);
        saveFailure_.reset();
    }
    if (outcome.retaken) {
        // The disk the folder lay on was put back, and the edits owed to it are there now.
        NetLog::write("editor: " + outcome.writtenIn.string() +
                      " is back on its disk; the project is saved there again");
        setErrorMessage("Диск с папкой «" + outcome.writtenIn.string() +
                        "» снова подключён: правки сохранены в этой папке.");
    }
    if (!current_ || current_->folder != outcome.folder) return;
    savedRevision_ = std::max(savedRevision_, outcome.revision);
    emit projectSaved();
}

bool EditSession::keepUnreadableAside(const std::filesystem::path& folder) {
    if (stuckJournal_ && stuckJournal_->folder == folder) {
        // Tried again before each write, in the folder the write goes to (wherever it was moved:
        // its old path may name nothing, or another folder): its owner may have removed it, or
        // made it readable or movable since.
        const auto in = saver_.held(folder);
        JournalAside aside =
            in ? keepJournalAside(*in, stuckJournal_->name, stuckJournal_->link, stuckJournal_->limit, true)
               : keepJournalAside(stuckJournal_->file, stuckJournal_->link, stuckJournal_->unread, true);
        if (!aside.kept) {
            // The saver tries again: told once while it keeps failing, and anew as what is true
            // of it changes.
            stuckJournal_->text = aside.told + stuckJournalNote;
            if (errorMessage_ != stuckJournal_->text) setErrorMessage(stuckJournal_->text);
            return false;
        }
        const std::string shown = std::move(stuckJournal_->text);
        stuckJournal_.reset();
        if (!aside.told.empty()) {
            setErrorMessage(std::move(aside.told));
        } else if (errorMessage_ == shown) {
            // Gone from the folder: nothing holds the saves any more.
            setErrorMessage(std::nullopt);
        }
    }
    if (!unreadable_ || unreadable_->folder != folder) return true;
    const std::string folderName = folder.filename().string();
    // In the folder the project was opened in (a link that names nothing is there all the same).
    const int error = saver_.keepAside(folder, "project.json", unreadable_->asideName);
    if (error != 0) {
        const std::string text =
            "Не удалось отложить нечитаемый project.json в папке «" + folderName + "»; проект не сохранён.";
        // The saver tries again: told once while it keeps failing.
        if (errorMessage_ == text) return false;
        NetLog::write("editor: could not keep the unreadable project.json of " + folderName +
                      " aside: " + std::generic_category().message(error));
        setErrorMessage(text);
        return false;
    }
    // What the user was told would happen has happened: now they are told where it was kept.
    if (!unreadable_->kept.empty() && errorMessage_ == unreadable_->shown) setErrorMessage(unreadable_->kept);
    unreadable_.reset();
    return true;
}

void EditSession::pushUndo() {
    if (loadingProject_) return;
    pushStep(project_.cuts);
}

void EditSession::pushStep(UndoStep step) {
    undoStack_.push_back(std::move(step));
    redoStack_.clear();
    trimHistory();
    // There is a step to take back again.
    clearNotice();
}

void EditSession::trimHistory() {
    auto words = [](const UndoStep& step) {
        const auto* change = std::get_if<CaptionTextChange>(&step);
        return change ? change->removed.size() + change->inserted.size() : 0;
    };
    std::size_t held = 0;
    for (const auto& step : undoStack_) held += words(step);
    for (const auto& step : redoStack_) held += words(step);
    std::size_t drop = 0;
    while (undoStack_.size() - drop > 1 && (undoStack_.size() - drop > undoLimit || held > undoWordLimit)) {
        held -= words(undoStack_[drop]);
        ++drop;
    }
    undoStack_.erase(undoStack_.begin(), undoStack_.begin() + long(drop));
}

void EditSession::undo() { step(undoStack_, redoStack_, false); }

void EditSession::redo() { step(redoStack_, undoStack_, true); }

void EditSession::step(std::vector<UndoStep>& from, std::vector<UndoStep>& to, bool forward) {
    if (from.empty() || loadingProject_) return;
    UndoStep taken = std::move(from.back());
    from.pop_back();
    if (auto* cuts = std::get_if<std::vector<Cut>>(&taken)) {
        to.push_back(project_.cuts);
        setCuts(std::move(*cuts));
    } else if (applyCaptionChange(std::get<CaptionTextChange>(taken), forward)) {
        to.push_back(std::move(taken));
    } else {
        // A caption change whose words were changed since in another way no longer fits. Taking
        // an older step instead would leave the project in a state it never was in: this
        // direction ends here. The other one keeps its steps: nothing changed, so they still
        // lead on from the project as it is.
        from.clear();
        NetLog::write(forward ? "editor: redo history ended, its next caption change no longer fits the words"
                              : "editor: undo history ended, its last caption change no longer fits the words");
        setErrorMessage(std::string(forward ? redoEndedNotice : undoEndedNotice));
        return;
    }
    // The step was taken, so the direction it was taken from is open again.
    clearNotice();
}

void EditSession::clearNotice() {
    for (const std::string_view notice : {undoEndedNotice, redoEndedNotice, allCutNotice, noWordsNotice})
        if (errorMessage_ == notice) setErrorMessage(std::nullopt);
}

void EditSession::endHistory(std::string_view why) {
    if (undoStack_.empty() && redoStack_.empty()) return;
    undoStack_.clear();
    redoStack_.clear();
    NetLog::write("editor: undo history ended, " + std::string(why));
}

void EditSession::resetCuts() {
    pushUndo();
    setCuts({});
}

void EditSession::setCuts(std::vector<Cut> cuts) {
    // As setProject with only the cuts changed, in place: a copy of a long project cost more
    // of the window's thread than the rest of the cut.
    if (loadingProject_) return;
    const bool changed = cuts != project_.cuts;
    emit willChange();
    std::vector<Cut> before;
    changeProject([&](EditProject& now) {
        before = std::move(now.cuts);
        now.cuts = std::move(cuts);
    });
    if (changed) {
        ++textVersion_;
        noteChangedCuts(before);
    }
    emit projectChanged();
    changeRule(changed);
}

void EditSession::noteChangedCuts(const std::vector<Cut>& before) {
    // A word is cut when a cut holds its midpoint, so a word changes only where a cut is on one
    // list and not on the other: within the span of those cuts. Every other word, and the
    // words' order and count, stay as they were.
    const auto byBounds = [](const Cut& a, const Cut& b) {
        return std::tie(a.start, a.end) < std::tie(b.start, b.end);
    };
    const auto bounded = [](const std::vector<Cut>& list) {
        std::vector<Cut> kept;
        kept.reserve(list.size());
        // A cut with an undefined bound holds no time.
        for (const Cut& cut : list)
            if (!std::isnan(cut.start) && !std::isnan(cut.end)) kept.push_back(cut);
        return kept;
    };
    std::vector<Cut> was = bounded(before), now = bounded(project_.cuts);
    std::sort(was.begin(), was.end(), byBounds);
    std::sort(now.begin(), now.end(), byBounds);
    std::vector<Cut> differing;
    std::set_symmetric_difference(was.begin(), was.end(), now.begin(), now.end(), std::back_inserter(differing),
                                  byBounds);
    const auto& words = project_.words;
    std::size_t from = words.size(), to = 0;
    // No time at all when no cut differs.
    double lo = 0, hi = -1;
    if (!differing.empty()) {
        lo = differing.front().start;
        hi = differing.front().end;
        for (const Cut& cut : differing) {
            lo = std::min(lo, cut.start);
            hi = std::max(hi, cut.end);
        }
        const auto inside = [&](const Word& word) {
            const double mid = word.midpoint();
            return lo <= mid && mid <= hi;
        };
        const auto first = std::find_if(words.begin(), words.end(), inside);
        if (first != words.end()) {
            from = std::size_t(first - words.begin());
            to = words.size() - std::size_t(std::find_if(words.rbegin(), words.rend(), inside) - words.rbegin());
        }
    }
    if (from >= to) from = to = 0;
    changedWords_ = ChangedWords{textVersion_, from, to, to};
    // A cut with an undefined bound is no time span a view could compare: views read it all.
    const auto undefined = [](const Cut& cut) { return std::isnan(cut.start) || std::isnan(cut.end); };
    if (std::any_of(before.begin(), before.end(), undefined) ||
        std::any_of(project_.cuts.begin(), project_.cuts.end(), undefined))
        lastCutChange_ = CutChange{};
    else
        lastCutChange_ = CutChange{textVersion_, from, to, lo, hi};
}

}  // namespace qev
