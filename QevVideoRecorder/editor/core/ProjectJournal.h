#pragma once

#include "EditProject.h"

#include <cstdint>
#include <filesystem>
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

// The file text a journal continues, and where it lay when it was read or written (the journal
// goes on only while that same file is in place).
struct Base {
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified = 0;  // nanoseconds
};
Base baseOf(std::string_view text);
// Notes where the file of `fd` lies; false when it cannot be told.
bool stamp(int fd, Base& base);
// Whether `file` is still the regular file `base` was stamped from, of `base.size` bytes (a link
// in its place is not).
bool sameFile(const std::filesystem::path& file, const Base& base);
// Whether `folder`'s project.json is still the file `base` was stamped from.
bool inPlace(const std::filesystem::path& folder, const Base& base);

// A file of a project's folder (project.json, its journal) read whole, and where it lay.
struct FileText {
    std::string text;
    Base base;      // the text's length and hash, stamped once it was read
    int error = 0;  // why it was not read (an errno value); 0 when it was
};
// Reads the regular file `file` whole when it holds at most `limit` bytes. A link there is not
// followed, and a FIFO or a device is opened without waiting for a writer and refused: anything
// may stand at that name, and reading it must neither hang nor grow without end. `error`:
// ENOENT when nothing is there, ELOOP for a link, EINVAL for no regular file, EFBIG past
// `limit`, ENOMEM when its text does not fit in memory, ECANCELED once `stop` is requested
// (asked every 16 MB), or what the system gave.
FileText readFile(const std::filesystem::path& file, std::uint64_t limit, std::stop_token stop = {});

// Makes a name just given or removed in `folder` last through a power cut. False when the
// system could not put it on the disk; true as well where the folder cannot be synced at all
// (no read access to it, a file system without syncs of folders).
bool syncFolder(const std::filesystem::path& folder);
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

// Lays the lines of the journal in `folder` over `project`, read from file text `base`, when the
// journal continues that text. Returns how many lines were laid; 0 leaves `project` as it was.
std::size_t replay(const std::filesystem::path& folder, const Base& base, EditProject& project);

// Appends lines to the journal of one folder; writer thread only.
class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // A journal of `folder` continuing file text `base` begins: its first line replaces any
    // journal there, in one step, and is durable once the folder holds its name.
    void begin(const std::filesystem::path& folder, const Base& base);
    // Whether appending `line` keeps the journal within longest().
    bool fits(std::string_view line) const;
    // Appends `line`, synced to the disk. False when it did not land whole, or when the journal
    // is not the file this writer left (removed by a whole write of the file, or shortened,
    // replaced or written to by another program): nothing more is appended until the next
    // begin(), and the file is to be written whole.
    bool append(std::string_view line);
    // No journal is appended to until the next begin().
    void end();
    bool ready() const { return ready_; }
    const std::filesystem::path& folder() const { return folder_; }
    // The journal's length so far.
    std::uint64_t bytes() const { return bytes_; }

private:
    int fd_ = -1;
    bool ready_ = false;
    std::filesystem::path folder_;
    Base base_;
    std::uint64_t bytes_ = 0;
    Base written_;  // the journal as this writer left it: its length and where it lies
};

}  // namespace qev::project_journal
