#pragma once

#include "EditProject.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// The edit steps written beside project.json since it was last written whole.
//
// A long project's file takes seconds to encode and write, so an edit is made durable by a line
// in "project.json.journal" instead: the words and cuts it replaced (by place) and the other
// members it changed. The journal names the file text it continues (its length and hash), so a
// journal left from before a later whole write is never laid over that newer file. Each line
// carries its own length and hash: a line torn by a crash, and all after it, are ignored.
// Loading lays the journal over the file; a whole write of the file removes it.
namespace qev::project_journal {

inline constexpr const char* fileName = "project.json.journal";

// The journal of the project file `file`: beside it, named after it ("project.json.journal").
std::filesystem::path journalOf(const std::filesystem::path& file);

// The file text a journal continues, and where it lay when it was read or written (the journal
// goes on only while that same file is in place).
struct Base {
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified = 0;  // nanoseconds
    // The change time, nanoseconds: unlike the modification time no program can set it back, so
    // a file rewritten in place at the same length is told apart even with its time restored.
    std::int64_t changed = 0;
};
Base baseOf(std::string_view text);
// Notes where the file of `fd` lies; false when it cannot be told.
bool stamp(int fd, Base& base);
// Whether `file` is still the regular file `base` was stamped from, of `base.size` bytes (a link
// in its place is not).
bool sameFile(const std::filesystem::path& file, const Base& base);

// What stood at a name of a project's folder when this editor last read or wrote it: nothing, or
// the regular file `base` was stamped from (its length in `base.size`). Not `known` when the
// editor could not tell: nothing is compared with it then.
struct Seen {
    bool known = false;
    bool present = false;
    Base base;
};
inline Seen seenNothing() { return Seen{true, false, {}}; }
inline Seen seenAs(const Base& base) { return Seen{true, true, base}; }

// A folder of a project, held open from when its project was read: every name the saver gives,
// replaces, removes, checks or syncs there goes through this descriptor. So the writes stay in
// this very folder wherever it is moved, and once it is gone (removed, or its disk unmounted)
// they fail instead of landing in whatever folder has come to stand at its path since.
class Folder {
public:
    // Opens `path` (links on the way to it followed), relative to `from` when it is relative and
    // `from` is given; none when it cannot be, `error` saying why.
    static std::shared_ptr<const Folder> open(const std::filesystem::path& path, int& error,
                                              const Folder* from = nullptr);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    int fd() const { return fd_; }
    // Where it was when it was opened (for what the user and the log are told).
    const std::filesystem::path& path() const { return path_; }
    // Where it is now, for what the user is told: path() while this very folder still stands
    // there (or it can be reached by no path at all), else where the system finds it now (it was
    // moved or renamed since it was opened).
    std::filesystem::path whereNow() const;
    // 0 while the folder is where the user can reach it: ENOENT once it was removed, ENODEV once
    // the file system it lies on was unmounted (a disk taken away while its folder was open
    // stays writable through this descriptor alone, and what is written there is lost to the
    // user).
    int reachable() const;

private:
    Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

// A file of a project's folder (project.json, its journal) read whole, and where it lay.
struct FileText {
    std::string text;
    Base base;                   // the text's length and hash, stamped once it was read
    int error = 0;               // why it was not read (an errno value); 0 when it was
    std::filesystem::path file;  // the file read (or refused)
    // The name was a link, followed to `file`, which it names.
    bool link = false;
    // readProject() only: the project's folder, and the folder `file` was read from (the same
    // one unless a link led elsewhere), held open as they were when it was read; none where
    // they could not be opened (`fileFolder` is none whenever `file` was not read).
    std::shared_ptr<const Folder> folder;
    std::shared_ptr<const Folder> fileFolder;
};
// Reads the regular file `file` whole when it holds at most `limit` bytes. A link there is not
// followed, and a FIFO or a device is opened without waiting for a writer and refused: anything
// may stand at that name, and reading it must neither hang nor grow without end. `error`:
// ENOENT when nothing is there, ELOOP for a link, EINVAL for no regular file, EFBIG past
// `limit`, ENOMEM when its text does not fit in memory, ECANCELED once `stop` is requested
// (asked every 16 MB), or what the system gave.
FileText readFile(const std::filesystem::path& file, std::uint64_t limit, std::stop_token stop = {});
// The same for `name` in the folder whose descriptor is `at`.
FileText readFileAt(int at, const std::filesystem::path& name, std::uint64_t limit, std::stop_token stop = {});
// Reads `folder`'s project.json as readFile() does, with no limit, except that a link there is
// followed once: the user may keep the project elsewhere (another disk) and link it. What the
// link names (relative to `folder` when the link is relative) must itself be a regular file, read
// as readFile() reads one: a link to a link, a FIFO or a device is refused (EINVAL, ELOOP), a
// link that names nothing gives ENOENT. `file` is then what the link names, and `link` is set.
FileText readProject(const std::filesystem::path& folder, std::stop_token stop = {});
// The same through `folder`, held open: read where that folder is now, whatever stands at the
// path it was opened at.
FileText readProject(std::shared_ptr<const Folder> folder, std::stop_token stop = {});

// The whole text of a project file, written into place: a temporary file beside `file`, synced,
// renamed over it, and its folder synced; then the journal beside it, whose steps the text
// holds, is removed. `base` (when it was written) is where the text now lies, taken from the
// descriptor that wrote it: whatever another program puts at the name afterwards is never opened.
struct Written {
    bool written = false;
    std::optional<Base> base;  // none when the written file could not be stamped
    int error = 0;             // why it was not written (an errno value); 0 when it was
};
Written writeWhole(const std::filesystem::path& file, std::string_view text);
// The same into `name` of `folder` (held open since the project was read), through its
// descriptor alone; not written, ENODEV or ENOENT, while the folder is not reachable().
Written writeWhole(const Folder& folder, const std::string& name, std::string_view text);
// Whether `name` of `folder` is still the regular file `base` was stamped from (as sameFile()).
bool sameFile(const Folder& folder, const std::string& name, const Base& base);
// What stands at `name` of `folder` now (no hash of its text); not known when the system cannot
// tell. Anything but a regular file there is stamped with no inode, so no file seen equals it.
Seen look(const Folder& folder, const std::string& name);
// Whether `now` is what `was` says: nothing at both, or the same regular file of the same length
// and modification and change times. The device is compared unless `anyDevice`: a disk taken
// away and put back may be given another number, while its files keep theirs. A `was` not known
// is always the same.
bool same(const Seen& was, const Seen& now, bool anyDevice = false);
// What stands at `name` of `folder` now, when it is the very file `was` was stamped from and
// still holds the text it was read or written as (its length and hash; up to `limit` bytes are
// read): a file whose times or mode alone changed (a `touch`, a `chmod`, a backup tool) is what
// was there. None when another file stands there, it holds anything else, or `was` names no
// text.
std::optional<Seen> holdingText(const Folder& folder, const std::string& name, const Seen& was, std::uint64_t limit);

// A name for keeping `name` of `folder` aside: "<name>.2026-12-12_10-05-00.unreadable", local
// time, unique in the folder.
std::string asideName(const std::filesystem::path& folder, const std::string& name);
std::string asideName(const Folder& folder, const std::string& name);

// Makes a name just given or removed in `folder` last through a power cut. False when the
// system could not put it on the disk; true as well where the folder cannot be synced at all
// (no read access to it, a file system without syncs of folders).
bool syncFolder(const std::filesystem::path& folder);
bool syncFolder(const Folder& folder);
// The folders synced to the disk since the process started (tests see that a rename was made
// durable).
std::uint64_t foldersSynced();

// The longest a journal of a file of `fileSize` bytes grows, its first line included: beyond a
// quarter of the file, reading it back costs more than writing the file whole. A longer one was
// not written by the saver and is not read.
std::uint64_t longest(std::uint64_t fileSize);

// The line that takes `before` to `after`: empty when they are equal, none when the change cannot
// be written (a number that is not finite, as the whole file refuses it).
std::optional<std::string> record(const EditProject& before, const EditProject& after);

// The first line of a journal that continues `base`.
std::string header(const Base& base);

// Lays the lines of the journal of project file `file` over `project`, read from file text
// `base`, when the journal continues that text. Reads only. What stands at the journal's name and
// cannot be read (no regular file, a link, longer than the saver lets one grow, refused by the
// system) is ignored and left where it is, and the log says so: it may hold steps the file does
// not, so whoever writes the file next keeps it aside first (keepAside()). With `in`, the folder
// `file` was read from, the journal is read there, not by its path.
struct Replayed {
    std::size_t laid = 0;  // how many lines were laid; 0 leaves `project` as it was
    // Every byte of the journal was laid: nothing torn or unreadable follows its last line, so
    // a step appended to it is read back.
    bool whole = false;
    int unread = 0;  // why a journal there could not be read (readFile()); 0 when none was refused
    Seen journal;    // what stood at the journal's name as it was read (not known when it was refused)
};
Replayed replay(const std::filesystem::path& file, const Base& base, EditProject& project, const Folder* in = nullptr);

// Renames the journal of project file `file` to asideName() in its folder, and syncs the folder,
// so that no later write of the file removes the steps it may hold; the log says so. `error` is
// ENOENT when no journal is there any more, or why the rename failed (not logged: the caller says
// it once); 0 when it was kept aside as `name`.
struct KeptAside {
    std::string name;
    int error = 0;
};
KeptAside keepAside(const std::filesystem::path& file);
// The same for the journal of project file `fileName` in `folder`, through its descriptor: in
// that very folder wherever it has gone, ENOENT only when no journal is in it any more.
KeptAside keepAside(const Folder& folder, const std::string& fileName);
// Why `name` of `folder` could not be read now as readFileAt() reads it (what it says of a file
// longer than `limit`, no regular file or a link), without reading it; 0 when it could be,
// ENOENT when nothing is there.
int unreadable(const Folder& folder, const std::string& name, std::uint64_t limit);

// How long an opening waits for another's write of the same project before it gives up for now.
inline constexpr std::chrono::milliseconds lockPatience{5000};

// An exclusive lock (flock) on the folder of a project's file (`fileName` in `folder`) and on
// "project.json.lock" beside that file, held while it lives: every opening of the project takes
// it from its look at the files to its write (a whole write of the file, a journal's first step
// or an append, the fold at close, a transcription written into a closed project), so that what
// one looked at is still there when it writes. The file and the journal are replaced by rename,
// so a lock on either could be held on a file the next writer never opens. The folder's lock
// holds whatever befalls the lock file's name; the lock file is for file systems that lock no
// folder (a network one) and for older builds, which lock it alone. It is made once and never
// replaced (one put in its place by another program is found and locked instead; anything but a
// regular file there is kept aside under a dated name, never followed). Taken on opens of their
// own, so that two openings in one process exclude each other as two processes do (never take it
// twice on one thread). Waits up to `patience` for another opening's write; busy() when it could
// not be had by then. Where neither the folder nor a lock file can be locked, it is not held()
// and not busy(): nothing is waited for, and openings there are not kept apart.
class ProjectLock {
public:
    ProjectLock(const Folder& folder, const std::string& fileName, std::chrono::milliseconds patience = lockPatience);
    ~ProjectLock();
    ProjectLock(const ProjectLock&) = delete;
    ProjectLock& operator=(const ProjectLock&) = delete;
    bool held() const { return held_; }
    bool busy() const { return busy_; }
    // Which of the two it holds (tests look at them).
    bool holdsFolder() const { return folderFd_ >= 0; }
    bool holdsFile() const { return fileHeld_; }

private:
    int folderFd_ = -1;
    int fd_ = -1;
    bool fileHeld_ = false;
    bool held_ = false;
    bool busy_ = false;
};

// Appends lines to the journal of one folder; writer thread only.
class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // A journal of project file `name` in `folder` continuing file text `base` begins: its first
    // line replaces any journal there, in one step, and is durable once the folder holds its
    // name. Everything goes through the folder's descriptor.
    void begin(std::shared_ptr<const Folder> folder, const std::string& name, const Base& base);
    // The journal `journal` at the name, read whole when its project was opened (every line of
    // it laid), goes on: the first append opens it and adds its line at its end, once the file
    // there still holds exactly that text. So an opening that read another's steps writes its
    // own after them, and leaves their file and journal as they are until it has a step.
    void resume(std::shared_ptr<const Folder> folder, const std::string& name, const Base& base, const Seen& journal);
    // Whether appending `line` keeps the journal within longest().
    bool fits(std::string_view line) const;
    // Appends `line`, synced to the disk; its caller holds the project's lock (ProjectLock) from
    // its look at the files to this write. False when it did not land whole, when the journal is
    // not the file this writer left or read (removed by a whole write of the file, or shortened,
    // replaced or written to by another program or opening: foundElsewhere() then tells the last
    // two apart), or when its folder is not reachable() before or after: nothing more is appended
    // until the next begin(), and the file is to be written whole unless another's journal
    // stands there.
    bool append(std::string_view line);
    // The last append() found another's journal at the name: a file it did not leave, or the one
    // it left holding other bytes.
    bool foundElsewhere() const { return elsewhere_; }
    // No journal is appended to until the next begin().
    void end();
    bool ready() const { return ready_; }
    // The project file the journal continues: its folder and its name there.
    const std::shared_ptr<const Folder>& folder() const { return folder_; }
    const std::string& name() const { return name_; }
    // The journal's length so far.
    std::uint64_t bytes() const { return bytes_; }
    // The journal as the last append() left it at its name, stamped by the descriptor that wrote
    // it (a step torn by a failed write too: its hash is then 0); not known when that append()
    // changed nothing there.
    const Seen& left() const { return left_; }

private:
    int fd_ = -1;
    bool ready_ = false;
    std::shared_ptr<const Folder> folder_;
    std::string name_;
    Base base_;
    std::uint64_t bytes_ = 0;
    Base written_;  // the journal as this writer left it: its length and where it lies
    Seen left_;
    std::string text_;  // every byte of the journal, as this writer left it
    bool elsewhere_ = false;
    std::optional<Seen> resume_;  // the journal to go on with at the first append
    // Notes in left_ what the journal's descriptor holds now; its hash when `whole` (text_ is
    // what it holds).
    void noteLeft(bool whole);
    // Opens the journal resume_ names for the first append; false when it no longer holds that.
    bool reopen(const Folder& folder, const std::string& journal);
    // Whether the journal at its name is still the file this writer left, holding its bytes;
    // elsewhere_ when another file stands there, or that file holds other bytes.
    bool stillLeft(const Folder& folder, const std::string& journal);
};

}  // namespace qev::project_journal
