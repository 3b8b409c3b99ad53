#pragma once

#include "CaptionStyle.h"
#include "Cut.h"
#include "EditJson.h"
#include "ExportAspect.h"
#include "TitleClip.h"
#include "Word.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qev {

namespace project_journal {
class Folder;
}

// A closed span of source seconds, lower <= upper.
struct SourceRange {
    double lower = 0;
    double upper = 0;

    double length() const { return upper - lower; }
    bool operator==(const SourceRange&) const = default;
};

// A silence between words (or before the first, after the last), in source seconds.
struct Pause {
    double start = 0;
    double end = 0;

    bool operator==(const Pause&) const = default;
};

// Everything the editor keeps about one recording, stored as "project.json" in its folder.
// Every time in it is source time. The model holds no invariant of its own: reversed words or
// cuts, overlapping cuts and marks naming no word are stored and saved as they are.
struct EditProject {
    // Which transcriber fills `words`: the system recogniser or the speech model.
    enum class Engine { apple, whisper };

    // Filler words and two-word phrases cut by filler removal, in order.
    static const std::vector<std::string>& defaultFillers();

    std::int64_t version = 1;  // written as 1, any value read
    std::string sourceFile = "program.mov";
    double duration = 0;
    std::vector<Word> words;  // spoken order
    std::vector<Cut> cuts;    // the order they were added; not sorted
    std::optional<Date> transcribedAt;
    std::string language = "ru-RU";
    Engine engine = Engine::whisper;
    double pauseThreshold = 0.8;
    std::vector<std::string> fillers = defaultFillers();
    bool captionsEnabled = false;
    CaptionStyle captions;
    WordIDSet emphasized;         // the user's keyword of a caption screen
    WordIDSet captionBreaks;      // a caption screen always ends after these words
    WordIDSet captionJoins;       // no new caption screen begins after these words
    WordIDSet captionLineBreaks;  // the caption continues on a new row after these words
    std::vector<TitleClip> titles;
    ExportAspect exportAspect = ExportAspect::source;
    bool autoReframe = true;

    bool operator==(const EditProject&) const = default;
    // Every member but the words takes `other`'s value (the saver copies long word lists apart).
    void assignAllButWords(const EditProject& other);

    // The project stored in `folder`/project.json laid over a new project's members (one level
    // deep), so files of older versions or lacking top-level members still load. None when the
    // file is missing, unreadable, no JSON object, or any member fails the strict decoding.
    // Reads only. A requested `stop` ends the reading between its steps (none then too).
    static std::optional<EditProject> load(const std::filesystem::path& folder, std::stop_token stop = {});
    // What load() gives, with the length and hash of the file text it was read from and whether
    // edit steps journaled beside the file were laid over it (ProjectJournal.h). Reads only. project.json
    // may be a link to the file that holds the project: it is followed once
    // (project_journal::readProject), and `place` says where the project was looked for. With
    // `in`, `folder` held open, it is read there (the file and its journal), wherever that folder
    // is now.
    struct Stored;
    struct Place;
    static std::optional<Stored> loadStored(const std::filesystem::path& folder, std::stop_token stop = {},
                                            Place* place = nullptr,
                                            std::shared_ptr<const project_journal::Folder> in = nullptr);
    static std::optional<Stored> loadStoredOnce(const std::filesystem::path& folder, std::stop_token stop, Place& place,
                                                const std::shared_ptr<const project_journal::Folder>& in = nullptr);
    // Writes `folder`/project.json atomically (pretty-printed, keys sorted), and then removes the
    // edit steps journaled beside it, which it holds. Reports nothing:
    // when encoding or writing fails, an earlier file stays whole. Returns whether it was written,
    // for callers that care.
    bool save(const std::filesystem::path& folder) const;
    // The same into the project file `file` (what a link at project.json names, as loading found it).
    bool saveAt(const std::filesystem::path& file) const;
    // Writes encoded project text as save() does.
    static bool saveText(const std::filesystem::path& folder, std::string_view text);
    // The JSON text save() writes; none when the project cannot be encoded.
    std::optional<std::string> encodedText() const;
    // Decodes a project from file text the way load() does.
    static std::optional<EditProject> decodeText(std::string_view text, std::stop_token stop = {});

    // The timeline. Pure functions of duration, cuts, words and pauseThreshold, recomputed on
    // every call.

    // Source spans that survive the cuts, ascending and disjoint, each longer than 0.01 s.
    std::vector<SourceRange> keptRanges() const;
    // Whether some cut holds t (start inclusive, end exclusive); no tolerance.
    bool isCut(double t) const;
    // Gaps of at least pauseThreshold before, between and after the words.
    std::vector<Pause> pauses() const;
    // Edited time (kept ranges end to end) to source time; past the end: duration.
    double sourceTime(double edited) const;
    // Source time to edited time; none inside a cut or outside every kept range.
    std::optional<double> editedTime(double source) const;
};

struct EditProject::Stored {
    EditProject project;
    // The file text read, and where it lay (ProjectJournal.h, Base).
    std::uint64_t fileSize = 0;
    std::uint64_t fileHash = 0;
    std::uint64_t fileDevice = 0;
    std::uint64_t fileInode = 0;
    std::int64_t fileModified = 0;
    std::int64_t fileChanged = 0;
    bool journaled = false;
    // Why the journal beside the file could not be read (an errno value of
    // project_journal::readFile); 0 when none was refused. It is left where it is: whoever writes
    // the file next keeps it aside first (project_journal::keepAside).
    int journalUnread = 0;
    // What stood at the journal's name as it was read (ProjectJournal.h, Seen): not known when it
    // was refused; else nothing, or the file of `journalSize` bytes that lay where the others say.
    bool journalKnown = false;
    bool journalPresent = false;
    std::uint64_t journalSize = 0;
    std::uint64_t journalDevice = 0;
    std::uint64_t journalInode = 0;
    std::int64_t journalModified = 0;
    std::int64_t journalChanged = 0;
    std::uint64_t journalHash = 0;  // of its text, when it was read
    // Every byte of the journal was laid over the file (Replayed::whole): a step appended to it
    // is read back.
    bool journalWhole = false;
};

struct EditProject::Place {
    // The project file read, or the one that was refused: project.json, or what it links to.
    std::filesystem::path file;
    bool link = false;  // project.json is a link, followed to `file`
    int error = 0;      // why `file` was not read (project_journal::readFile); 0 when it was
    // The recording's folder, and the folder `file` was read from (the same one unless a link
    // led elsewhere), held open as they were when it was read: the project's saves go into the
    // very folder it was read from. None where they could not be opened, `fileFolder` whenever
    // `file` was not read.
    std::shared_ptr<const project_journal::Folder> folder;
    std::shared_ptr<const project_journal::Folder> fileFolder;
};

// The kept ranges of a project taken once, with the edited time at which each begins, for callers
// that map many times against one state of the project (the renderer, the timeline strip): each
// mapping is then a binary search, with exactly the answers of the project's own mappings.
class EditTimeline {
public:
    explicit EditTimeline(const EditProject& project);

    const std::vector<SourceRange>& keptRanges() const { return kept_; }
    // The kept ranges laid end to end.
    double editedLength() const { return ends_.empty() ? 0 : ends_.back(); }
    double sourceTime(double edited) const;
    std::optional<double> editedTime(double source) const;

private:
    std::vector<SourceRange> kept_;
    std::vector<double> starts_;  // edited time where each kept range begins
    std::vector<double> ends_;    // ... and ends
    double duration_ = 0;
};

template <>
struct EnumRawValues<EditProject::Engine> {
    static constexpr std::array<std::string_view, 2> names{"apple", "whisper"};
};

void to_json(Json& json, const EditProject& project);
void from_json(const Json& json, EditProject& project);

}  // namespace qev
