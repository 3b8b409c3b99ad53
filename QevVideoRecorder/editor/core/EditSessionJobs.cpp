// The edit session's long jobs: transcription and export. Each runs on a worker thread the
// session owns, stops and joins when it goes away; everything they publish is applied on the
// main thread.
#include "EditSession.h"

#include "platform/MainQueue.h"
#include "platform/WallClockText.h"
#include "settings/NetLog.h"

#include <QDesktopServices>
#include <QPointer>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

namespace qev {

namespace {

const char* const kTranscribing = "Распознаём речь…";
const char* const kInternalFailure = "внутренняя ошибка программы";

// The text of an exception a job's engine threw; the technical text goes to the log.
std::string failureOf(std::exception_ptr thrown, const char* job) {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {}
    NetLog::write(std::string("editor: ") + job + " threw: " + what);
    return kInternalFailure;
}

bool isBlankWord(const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; }

// The run's words laid into `project` as the result of a transcription made now.
EditProject withTranscript(EditProject project, const std::vector<Word>& words) {
    std::vector<Word> kept;
    kept.reserve(words.size());
    for (const Word& w : words)
        if (!isBlankWord(w.text)) kept.push_back(w);
    const bool firstTranscription = !project.transcribedAt.has_value();
    const bool heard = !kept.empty();
    // A run that heard nothing keeps the words an earlier run found: an empty result is far
    // more often a wrong language or a silent track than a recording without speech.
    if (heard) project.words = std::move(kept);
    project.transcribedAt = std::chrono::system_clock::now();
    if (heard && firstTranscription) {
        project.captionsEnabled = true;
        project.captions = CaptionStyle::preset("highlight").value_or(CaptionStyle{});
    }
    return project;
}

// Whether `in` is the folder at `path` now; none when nothing can be found there.
std::optional<bool> sameFolder(const project_journal::Folder& in, const std::filesystem::path& path) {
    struct stat held {};
    struct stat there {};
    if (::stat(path.c_str(), &there) != 0) return std::nullopt;
    return ::fstat(in.fd(), &held) == 0 && held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

// Whether project file `name` of `in` and its journal are still what `stored` was read from.
bool asRead(const EditProject::Stored& stored, const project_journal::Folder& in, const std::string& name) {
    const project_journal::Seen file =
        project_journal::seenAs(project_journal::Base{stored.fileSize, stored.fileHash, stored.fileDevice,
                                                      stored.fileInode, stored.fileModified, stored.fileChanged});
    project_journal::Seen journal;
    if (stored.journalKnown) {
        journal = stored.journalPresent ? project_journal::seenAs(project_journal::Base{
                                              stored.journalSize, stored.journalHash, stored.journalDevice,
                                              stored.journalInode, stored.journalModified, stored.journalChanged})
                                        : project_journal::seenNothing();
    }
    return project_journal::same(file, project_journal::look(in, name)) &&
           project_journal::same(journal, project_journal::look(in, name + ".journal"));
}

}  // namespace

void EditSession::setTranscription(bool running, double progress, std::string status) {
    emit willChange();
    isTranscribing_ = running;
    transcribeProgress_ = progress;
    transcribeStatus_ = std::move(status);
    emit transcriptionChanged();
}

void EditSession::setExport(bool running, double progress) {
    emit willChange();
    isExporting_ = running;
    exportProgress_ = progress;
    emit exportChanged();
}

void EditSession::setExportPreset(ExportPreset preset) {
    emit willChange();
    exportPreset_ = preset;
    emit exportChanged();
}

void EditSession::transcribe() {
    // While the project loads its engine and language are not known yet.
    if (!current_ || isTranscribing_ || !engines_ || loadingProject_) return;
    std::error_code ec;
    std::filesystem::path audio = current_->folder / "microphone.wav";
    if (!std::filesystem::is_regular_file(audio, ec)) {
        if (!sourceURL_) return;
        audio = *sourceURL_;
    }
    setTranscription(true, 0, kTranscribing);
    setErrorMessage(std::nullopt);
    const EditProject::Engine engine = project_.engine;
    const std::string language = project_.language;
    const std::filesystem::path folder = current_->folder;
    // The words go to this very folder, wherever it is by the time they come: it is held until
    // they are written (and not longer: it keeps its disk busy).
    int error = 0;
    std::shared_ptr<const project_journal::Folder> in = project_journal::Folder::open(folder, error);

    QPointer<EditSession> self(this);
    auto progress = [self, engine](double fraction, std::optional<std::string> status) {
        onMain([self, engine, fraction, status = std::move(status)] {
            if (!self || !self->isTranscribing_) return;
            // The system recogniser reports shares, and a text only while it gets ready (its
            // model's download); without one its status is the general one.
            std::string text = status                                 ? *status
                               : engine == EditProject::Engine::apple ? std::string(kTranscribing)
                                                                      : self->transcribeStatus_;
            self->setTranscription(true, fraction, std::move(text));
        });
    };
    // The worker before this one has handed over its result already (the flag is clear).
    if (transcribeWorker_.joinable()) transcribeWorker_.join();
    transcribeWorker_ = std::jthread([engines = engines_, engine, audio, language, progress, self, folder,
                                      in = std::move(in)](std::stop_token stop) mutable {
        TranscriptionOutcome outcome;
        try {
            outcome = engines->transcribe(engine, audio, language, progress, stop);
        } catch (...) {
            outcome = TranscriptionOutcome{};
            outcome.error =
                std::string("Распознавание не удалось: ") + failureOf(std::current_exception(), "transcription");
        }
        // Stopped: the session is going away and takes no result.
        if (stop.stop_requested()) return;
        onMain([self, folder, in = std::move(in), engine, outcome = std::move(outcome)]() mutable {
            if (self) self->transcriptionDone(folder, std::move(in), engine, std::move(outcome));
        });
    });
}

void EditSession::transcriptionDone(const std::filesystem::path& folder,
                                    std::shared_ptr<const project_journal::Folder> in, EditProject::Engine engine,
                                    TranscriptionOutcome outcome) {
    const double progress = transcribeProgress_;
    std::string status = transcribeStatus_;
    if (!outcome.words) {
        tellOfJob(outcome.error);
        setTranscription(false, progress, std::move(status));
        return;
    }
    bool heardNothing = true;
    for (const Word& w : *outcome.words)
        if (!isBlankWord(w.text)) heardNothing = false;

    takeTranscript(folder, std::move(*outcome.words), std::move(in));
    if (heardNothing) {
        std::string message = "Речь не распознана. ";
        // The diagnostic lines are the system recogniser's; the speech model keeps none.
        if (engine == EditProject::Engine::apple) {
            for (size_t i = 0; i < outcome.log.size(); ++i) message += (i ? " · " : "") + outcome.log[i];
        }
        tellOfJob(std::move(message));
    }
    setTranscription(false, progress, std::move(status));
}

void EditSession::takeTranscript(const std::filesystem::path& folder, std::vector<Word> words,
                                 std::shared_ptr<const project_journal::Folder> in) {
    // The open recording is the one the run was made for when it is that very folder; by its
    // path only where the open one's path finds no folder now (moved while open: its saves
    // follow it).
    std::optional<bool> same;
    if (current_ && in) same = sameFolder(*in, current_->folder);
    const bool open = current_ && (same ? *same : current_->folder == folder);
    if (open && loadingProject_) {
        // The project in place now is replaced when the stored one arrives: the words wait
        // for that one.
        awaitingTranscript_ = AwaitingTranscript{current_->folder, std::move(words), std::move(in)};
    } else if (open) {
        // The steps before lead to words that are no longer there: a new history starts.
        endHistory("a new transcription replaced the words");
        setProject(withTranscript(project_, words));
    } else {
        // Another recording is open now: the words belong to the one the run was made for.
        transcriptToFile(folder, std::move(words), std::move(in));
    }
}

void EditSession::flushAwaitingTranscript() {
    if (!awaitingTranscript_) return;
    AwaitingTranscript awaiting = std::move(*awaitingTranscript_);
    awaitingTranscript_.reset();
    // Its project never came into place: the words go to the file it was being read from.
    transcriptToFile(awaiting.folder, std::move(awaiting.words), std::move(awaiting.in));
}

void EditSession::transcriptToFile(const std::filesystem::path& folder, std::vector<Word> words,
                                   std::shared_ptr<const project_journal::Folder> in) {
    // Read, looked at and written off the window's thread: a long project takes seconds, and
    // another opening may hold it for as long. An opening of that recording meanwhile waits for
    // the words off the window's thread too (closedWordsFor()). The words are moved, never
    // copied, on the window's thread, and freed on the writer's: a long talk's take a while.
    auto written = std::make_shared<ClosedWords>();
    written->folder = folder;
    written->in = in;
    closedWords_.push_back(written);
    QPointer<EditSession> self(this);
    saver_.writeClosed(
        [self, folder, words = std::move(words), in = std::move(in), written](const ProjectSaver& saver) {
            ClosedWordsOutcome outcome = writeClosedWords(saver, folder, words, in);
            return std::function<void()>([self, written, outcome = std::move(outcome)] {
                if (self) self->closedWordsWritten(written, outcome);
                // Those waiting to read the project go on once what the user is told of it is here.
                std::lock_guard lock(written->mutex);
                written->done = true;
                written->ended.notify_all();
            });
        });
}

void EditSession::closedWordsWritten(const std::shared_ptr<ClosedWords>& written, const ClosedWordsOutcome& outcome) {
    std::erase(closedWords_, written);
    if (outcome.journalNote) journalNotes_[written->folder] = *outcome.journalNote;
    if (outcome.told) tellOfJob(*outcome.told);
}

std::vector<std::shared_ptr<EditSession::ClosedWords>> EditSession::closedWordsFor(
    const std::filesystem::path& folder) const {
    std::vector<std::shared_ptr<ClosedWords>> found;
    for (const auto& written : closedWords_) {
        if (written->folder == folder || (written->in && sameFolder(*written->in, folder) == true))
            found.push_back(written);
    }
    return found;
}

bool EditSession::ClosedWords::wait(std::stop_token stop) {
    std::unique_lock lock(mutex);
    return ended.wait(lock, stop, [&] { return done; });
}

EditSession::ClosedWordsOutcome EditSession::writeClosedWords(
    const ProjectSaver& saver, const std::filesystem::path& folder, const std::vector<Word>& words,
    const std::shared_ptr<const project_journal::Folder>& in) {
    ClosedWordsOutcome outcome;
    const std::string name = folder.filename().string();
    // Words that cannot go into their project file are long work all the same: they are kept in
    // an unsaved copy, and the user is told where and why.
    auto keepInCopy = [&](const EditProject& project, const std::string& why) {
        int error = 0;
        const std::optional<std::filesystem::path> copy = claimUnsavedCopy(folder, error);
        const bool kept = copy && withTranscript(project, words).save(copy->parent_path());
        NetLog::write("editor: the transcription of " + name +
                      (kept ? " was kept in " + copy->string() : " could not be kept anywhere"));
        const std::string notKept = copy ? "не сохранена"
                                         : "не сохранена: сохранить её в «" +
                                               unsavedCopy(folder).parent_path().parent_path().string() +
                                               "» не удалось: " + copyRefusal(error);
        outcome.told = "Расшифровка записи «" + name + "» " +
                       (kept ? "сохранена в «" + copy->string() + "»" : notKept) + ". " + why;
        return outcome;
    };
    // Into the file it was read from (what a link at project.json names), in the folder the run
    // was started for wherever it is now. Read, then looked at again holding the project's lock
    // until the words are written: an opening's write between the read and this one would be
    // written over.
    EditProject::Place place;
    std::optional<EditProject::Stored> stored;
    std::optional<project_journal::ProjectLock> lock;
    for (int read = 1;; ++read) {
        lock.reset();
        place = {};
        stored = EditProject::loadStored(folder, {}, &place, in);
        if (!stored || !place.fileFolder) break;
        lock.emplace(*place.fileFolder, place.file.filename().string(), saver.lockPatience());
        const std::filesystem::path at = place.fileFolder->whereNow();
        if (lock->busy()) {
            NetLog::write("editor: the project.json of " + name +
                          " stayed busy in another window: its transcription goes elsewhere");
            return keepInCopy(stored->project, saveFailureText(at, EWOULDBLOCK) + ".");
        }
        if (asRead(*stored, *place.fileFolder, place.file.filename().string())) break;
        // Saved by another opening meanwhile, again and again.
        if (read == 3) {
            NetLog::write("editor: the project.json of " + name + " kept changing: its transcription goes elsewhere");
            return keepInCopy(stored->project,
                              "Проект в папке «" + at.string() + "» всё время меняется в другом окне.");
        }
    }
    if (!stored) {
        NetLog::write("editor: the project.json of " + name + " does not load (" +
                      std::generic_category().message(place.error) + "): its transcription goes elsewhere");
        // The file that does not load is the user's: it is not written over.
        const int gone = in ? in->reachable() : 0;
        const std::filesystem::path at = in ? in->whereNow() : folder;
        return keepInCopy(EditProject{}, gone != 0
                                             ? saveFailureText(at, gone) + "."
                                             : "Файл проекта «" + (at / "project.json").string() + "» не читается.");
    }
    saver.betweenLookAndWrite(folder);
    if (stored->journalUnread != 0) {
        // Written over, the file would no longer be the text the journal's steps continue: the
        // journal goes aside first, and the user hears of it when the project opens next.
        JournalAside aside = place.fileFolder ? keepJournalAside(*place.fileFolder, place.file.filename().string(),
                                                                 place.link, project_journal::longest(stored->fileSize))
                                              : keepJournalAside(place.file, place.link, stored->journalUnread);
        if (!aside.kept) return keepInCopy(stored->project, aside.told);
        if (!aside.told.empty()) {
            // Noted in the recording's folder, where it outlives a restart and follows a move.
            project_journal::Written noted;
            if (place.folder) noted = project_journal::writeWhole(*place.folder, journalNoteName, aside.told);
            if (noted.written) {
                ::fchmodat(place.folder->fd(), journalNoteName, 0600, 0);
            } else {
                outcome.journalNote = std::move(aside.told);
            }
        }
    }
    // Through the folder it was read from.
    const auto text = withTranscript(stored->project, words).encodedText();
    project_journal::Written written;
    if (text && place.fileFolder)
        written = project_journal::writeWhole(*place.fileFolder, place.file.filename().string(), *text);
    if (!written.written) {
        const std::filesystem::path at = place.fileFolder ? place.fileFolder->whereNow() : folder;
        NetLog::write("editor: could not save the transcription of " + name + " in " + at.string() +
                      (written.error != 0 ? ": " + std::generic_category().message(written.error) : ""));
        return keepInCopy(stored->project, saveFailureText(at, written.error) + ".");
    }
    // Moved while it ran: the user finds the words where the folder is now.
    if (in && sameFolder(*in, folder) != true) {
        const std::filesystem::path at = in->whereNow();
        NetLog::write("editor: the transcription of " + name + " was saved in its folder, moved to " + at.string());
        outcome.told = "Расшифровка записи «" + name + "» сохранена в её папке, перенесённой в «" + at.string() + "».";
    }
    return outcome;
}

std::filesystem::path EditSession::exportDestination(const std::filesystem::path& folder, const std::string& hhmm) {
    return folder / "export" / (folder.filename().string() + "_монтаж_" + hhmm + ".mov");
}

void EditSession::exportMovie() {
    if (!sourceURL_ || !current_ || isExporting_ || !exporter_ || loadingProject_) return;
    setExport(true, 0);
    setErrorMessage(std::nullopt);
    const auto destination = exportDestination(current_->folder, wallClockText("%H-%M", WallClockZone::local));
    QPointer<EditSession> self(this);
    auto progress = [self](double fraction) {
        onMain([self, fraction] {
            if (self && self->isExporting_) self->setExport(true, fraction);
        });
    };
    if (exportWorker_.joinable()) exportWorker_.join();
    exportWorker_ = std::jthread([exporter = exporter_, source = *sourceURL_, project = project_, destination,
                                  preset = exportPreset_, progress, self](std::stop_token stop) {
        std::optional<std::string> failure;
        try {
            failure = exporter->exportMovie(source, project, destination, preset, progress, stop);
        } catch (...) {
            failure = failureOf(std::current_exception(), "export");
        }
        if (stop.stop_requested()) return;
        onMain([self, failure = std::move(failure), destination] {
            if (!self) return;
            if (failure) {
                self->tellOfJob("Экспорт не удался: " + *failure);
            } else {
                emit self->willChange();
                self->lastExport_ = destination;
            }
            self->setExport(false, self->exportProgress_);
        });
    });
}

void EditSession::revealExport() {
    if (!lastExport_) return;
    if (revealer_) {
        revealer_(*lastExport_);
        return;
    }
    // The folder's own bytes, percent-encoded: a folder named in another encoding (Latin-1 from
    // another system) is no valid text, and a QString would name another folder.
    const std::filesystem::path folder = lastExport_->parent_path();
    const std::string& bytes = folder.native();
    QDesktopServices::openUrl(
        QUrl::fromEncoded("file://" + QByteArray(bytes.data(), qsizetype(bytes.size())).toPercentEncoding("/")));
}

}  // namespace qev
