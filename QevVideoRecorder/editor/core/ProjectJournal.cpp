#include "ProjectJournal.h"

#include "ProjectFile.h"

#include "platform/WallClockText.h"
#include "settings/NetLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <random>
#include <system_error>
#include <thread>

namespace qev::project_journal {

namespace {

constexpr std::string_view kHeader = "qev-journal 1 ";

std::uint64_t hashOf(std::string_view text) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
    const auto mix = [&h](std::uint64_t word) {
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    };
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        mix(word);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, text.data() + at, text.size() - at);
    mix(tail);
    h ^= h >> 29;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 32);
}

std::string hex(std::uint64_t value) {
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value));
    return buffer;
}

std::optional<std::uint64_t> number(std::string_view text, int base = 10) {
    std::uint64_t value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The items of `after` that replace those of `before`, by place: what lies between the longest
// common beginning and the longest common end. None when the lists are equal.
template <class T>
std::optional<Json> splice(const std::vector<T>& before, const std::vector<T>& after) {
    const std::size_t shorter = std::min(before.size(), after.size());
    std::size_t head = 0;
    while (head < shorter && before[head] == after[head]) ++head;
    if (head == before.size() && head == after.size()) return std::nullopt;
    std::size_t tail = 0;
    while (tail < shorter - head && before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) ++tail;
    Json inserted = Json::array();
    for (std::size_t i = head; i < after.size() - tail; ++i) inserted.push_back(after[i]);
    return Json{{"at", head}, {"remove", before.size() - head - tail}, {"insert", std::move(inserted)}};
}

// A splice read back, checked against the list it is for.
template <class T>
struct Splice {
    std::size_t at = 0;
    std::size_t remove = 0;
    std::vector<T> insert;
};

template <class T>
std::optional<Splice<T>> readSplice(const Json& json, std::size_t listSize) {
    Splice<T> splice;
    splice.at = json.at("at").get<std::size_t>();
    splice.remove = json.at("remove").get<std::size_t>();
    if (splice.at > listSize || splice.remove > listSize - splice.at) return std::nullopt;
    for (const Json& item : json.at("insert")) splice.insert.push_back(item.get<T>());
    return splice;
}

template <class T>
void apply(std::vector<T>& list, Splice<T>& splice) {
    const auto at = list.begin() + std::ptrdiff_t(splice.at);
    list.erase(at, at + std::ptrdiff_t(splice.remove));
    list.insert(list.begin() + std::ptrdiff_t(splice.at), std::make_move_iterator(splice.insert.begin()),
                std::make_move_iterator(splice.insert.end()));
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(std::size_t(n));
    }
    return true;
}

}  // namespace

Base baseOf(std::string_view text) { return Base{text.size(), hashOf(text)}; }

std::filesystem::path journalOf(const std::filesystem::path& file) {
    return file.parent_path() / (file.filename().native() + ".journal");
}

namespace {

void stampFrom(const struct stat& info, Base& base) {
    base.device = std::uint64_t(info.st_dev);
    base.inode = std::uint64_t(info.st_ino);
    base.modified = std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    base.changed = std::int64_t(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
}

}  // namespace

bool stamp(int fd, Base& base) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    stampFrom(info, base);
    return true;
}

bool sameFile(const std::filesystem::path& file, const Base& base) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    Base now = base;
    stampFrom(info, now);
    return std::uint64_t(info.st_size) == base.size && now.device == base.device && now.inode == base.inode &&
           now.modified == base.modified && now.changed == base.changed;
}

bool sameFile(const Folder& folder, const std::string& name, const Base& base) {
    struct stat info {};
    if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return false;
    Base now = base;
    stampFrom(info, now);
    return std::uint64_t(info.st_size) == base.size && now.device == base.device && now.inode == base.inode &&
           now.modified == base.modified && now.changed == base.changed;
}

Seen look(const Folder& folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || errno == ENOTDIR ? seenNothing() : Seen{};
    Seen now = seenAs(Base{std::uint64_t(info.st_size), 0});
    if (S_ISREG(info.st_mode)) stampFrom(info, now.base);
    return now;
}

bool same(const Seen& was, const Seen& now, bool anyDevice) {
    if (!was.known) return true;
    if (!now.known || was.present != now.present) return false;
    if (!was.present) return true;
    const Base& a = was.base;
    const Base& b = now.base;
    return b.inode != 0 && a.inode == b.inode && a.size == b.size && a.modified == b.modified &&
           a.changed == b.changed && (anyDevice || a.device == b.device);
}

std::optional<Seen> holdingText(const Folder& folder, const std::string& name, const Seen& was, std::uint64_t limit) {
    if (!was.known || !was.present || was.base.hash == 0) return std::nullopt;
    const Seen now = look(folder, name);
    if (!now.known || !now.present || now.base.inode == 0 || now.base.inode != was.base.inode ||
        now.base.device != was.base.device || now.base.size != was.base.size)
        return std::nullopt;
    if (same(was, now)) {
        Seen kept = now;
        kept.base.hash = was.base.hash;
        return kept;
    }
    const FileText text = readFileAt(folder.fd(), name, std::min(limit, was.base.size));
    if (text.error != 0 || text.base.inode != was.base.inode || text.base.device != was.base.device ||
        text.base.size != was.base.size || text.base.hash != was.base.hash)
        return std::nullopt;
    return seenAs(text.base);
}

namespace {

struct OwnedDescriptor {
    int fd = -1;
    ~OwnedDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::atomic<std::uint64_t> gFoldersSynced{0};

// A new file beside `name` in the folder `at`, named `name` and six random letters or digits
// (given in `temporary`); -1 with errno set when none could be made.
int createTemporary(int at, const std::string& name, std::string& temporary, int access = O_WRONLY) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = name + ".";
        for (int i = 0; i < 6; ++i) temporary += letters[random() % (sizeof letters - 1)];
        const int fd = ::openat(at, temporary.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// A small file of the system's (under /proc) read whole; empty when it cannot be read.
std::string systemText(const char* file) {
    std::string text;
    OwnedDescriptor in;
    in.fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string();
        if (n == 0) return text;
        // Far beyond any real mount table.
        if (text.size() > (std::size_t(64) << 20)) return std::string();
        text.append(buffer, std::size_t(n));
    }
}

}  // namespace

std::shared_ptr<const Folder> Folder::open(const std::filesystem::path& path, int& error, const Folder* from) {
    const int at = from ? from->fd() : AT_FDCWD;
    int fd = ::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // A folder the user may write in but not list is held all the same (it cannot be synced).
    if (fd < 0 && errno == EACCES) fd = ::openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    std::filesystem::path shown = from && path.is_relative() ? (from->path() / path).lexically_normal() : path;
    return std::shared_ptr<const Folder>(new Folder(fd, std::move(shown)));
}

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

int Folder::reachable() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return errno;
    if (info.st_nlink == 0) return ENOENT;
    // The mount the folder was opened through must still be one of this process's mounts: one
    // unmounted lazily lives on, out of every path, for as long as a descriptor holds it.
    const std::string fdinfo = systemText(("/proc/self/fdinfo/" + std::to_string(fd_)).c_str());
    const std::size_t label = fdinfo.find("mnt_id:");
    // Where the system does not tell, the folder is taken as reachable.
    if (label == std::string::npos) return 0;
    std::size_t from = fdinfo.find_first_not_of(" \t", label + std::string_view("mnt_id:").size());
    if (from == std::string::npos) return 0;
    const std::string_view id = std::string_view(fdinfo).substr(from, fdinfo.find('\n', from) - from);
    const std::string mounts = systemText("/proc/self/mountinfo");
    if (mounts.empty() || id.empty()) return 0;
    for (std::size_t line = 0; line < mounts.size();) {
        const std::size_t end = std::min(mounts.find('\n', line), mounts.size());
        const std::string_view entry = std::string_view(mounts).substr(line, end - line);
        if (entry.substr(0, entry.find(' ')) == id) return 0;
        line = end + 1;
    }
    return ENODEV;
}

std::filesystem::path Folder::whereNow() const {
    struct stat held {
    }, there{};
    if (::fstat(fd_, &held) != 0) return path_;
    if (::stat(path_.c_str(), &there) == 0 && there.st_dev == held.st_dev && there.st_ino == held.st_ino) return path_;
    // Removed, or on a disk taken away: it is nowhere the user can go, and its last place is all
    // there is to name.
    if (reachable() != 0) return path_;
    std::string now(4096, '\0');
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd_)).c_str(), now.data(), now.size());
    if (n <= 0 || std::size_t(n) >= now.size() || now[0] != '/') return path_;
    now.resize(std::size_t(n));
    return now;
}

FileText readFile(const std::filesystem::path& file, std::uint64_t limit, std::stop_token stop) {
    return readFileAt(AT_FDCWD, file, limit, std::move(stop));
}

FileText readFileAt(int at, const std::filesystem::path& name, std::uint64_t limit, std::stop_token stop) {
    FileText read;
    read.file = name;
    OwnedDescriptor in;
    in.fd = ::openat(at, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat info {};
    if (in.fd < 0 || ::fstat(in.fd, &info) != 0) {
        read.error = errno;
        return read;
    }
    if (!S_ISREG(info.st_mode)) {
        read.error = EINVAL;
        return read;
    }
    if (std::uint64_t(info.st_size) > limit) {
        read.error = EFBIG;
        return read;
    }
    try {
        read.text.reserve(std::size_t(info.st_size));
        char buffer[1 << 16];
        for (std::size_t reads = 0;; ++reads) {
            // Every 16 MB.
            if (reads % 256 == 0 && stop.stop_requested()) {
                read.error = ECANCELED;
                break;
            }
            const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                read.error = errno;
                break;
            }
            if (n == 0) break;
            // It grew while it was read.
            if (std::uint64_t(n) > limit - read.text.size()) {
                read.error = EFBIG;
                break;
            }
            read.text.append(buffer, std::size_t(n));
        }
    } catch (const std::bad_alloc&) {
        read.error = ENOMEM;
    } catch (const std::length_error&) {
        read.error = ENOMEM;
    }
    if (read.error == 0) {
        read.base = baseOf(read.text);
        if (!stamp(in.fd, read.base)) read.error = errno;
    }
    if (read.error != 0) read.text = std::string();
    return read;
}

FileText readProject(const std::filesystem::path& folder, std::stop_token stop) {
    // The folder is held from here on: what is read now is read through it, and the saves go
    // into the very folder the project was read from.
    int error = 0;
    std::shared_ptr<const Folder> held = Folder::open(folder, error);
    if (!held) {
        FileText read;
        read.file = folder / "project.json";
        read.error = error;
        return read;
    }
    return readProject(std::move(held), std::move(stop));
}

FileText readProject(std::shared_ptr<const Folder> held, std::stop_token stop) {
    constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
    const std::filesystem::path& folder = held->path();
    const std::filesystem::path name = folder / "project.json";
    int error = 0;
    FileText read = readFileAt(held->fd(), "project.json", unbounded, stop);
    read.file = name;
    read.folder = held;
    if (read.error == 0) read.fileFolder = held;
    if (read.error != ELOOP) return read;
    // Read once: what the link names now is what is opened, and from then on only that file is
    // read and written.
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(held->fd(), "project.json", target.data(), target.size());
        if (n < 0) {
            read.error = errno;
            return read;
        }
        if (std::size_t(n) < target.size()) {
            target.resize(std::size_t(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    if (target.empty()) return read;
    const std::filesystem::path named = folder / target;
    FileText followed;
    followed.file = named;
    followed.link = true;
    followed.folder = held;
    // The file's own folder is held as well (links on the way to it followed, as a user who
    // keeps the project on another disk may have them); the file itself is no link.
    const std::filesystem::path leaf = std::filesystem::path(target).filename();
    if (leaf.empty() || leaf == "." || leaf == "..") {
        followed.error = EINVAL;
        return followed;
    }
    std::shared_ptr<const Folder> fileFolder = held;
    if (std::filesystem::path(target).has_parent_path()) {
        fileFolder = Folder::open(std::filesystem::path(target).parent_path(), error, held.get());
        if (!fileFolder) {
            followed.error = error;
            return followed;
        }
    }
    FileText opened = readFileAt(fileFolder->fd(), leaf, unbounded, stop);
    followed.error = opened.error;
    followed.text = std::move(opened.text);
    followed.base = opened.base;
    if (followed.error == 0) followed.fileFolder = std::move(fileFolder);
    return followed;
}

Written writeWhole(const std::filesystem::path& file, std::string_view text) {
    int error = 0;
    const std::shared_ptr<const Folder> folder =
        Folder::open(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."), error);
    if (!folder) {
        Written result;
        result.error = error;
        return result;
    }
    return writeWhole(*folder, file.filename().string(), text);
}

Written writeWhole(const Folder& folder, const std::string& name, std::string_view text) {
    // The whole text goes to a file beside the target, which then replaces it in one step: a
    // reader never sees half a file, and a failed write leaves the earlier one whole.
    Written result;
    if ((result.error = folder.reachable()) != 0) return result;
    std::string temporary;
    OwnedDescriptor out;
    out.fd = createTemporary(folder.fd(), name, temporary);
    if (out.fd < 0) {
        result.error = errno;
        return result;
    }
    const bool ok = ::fchmod(out.fd, 0644) == 0 && writeAll(out.fd, text) && ::fsync(out.fd) == 0;
    const bool renamed = ok && ::renameat(folder.fd(), temporary.c_str(), folder.fd(), name.c_str()) == 0;
    if (!renamed) {
        result.error = errno;
        ::unlinkat(folder.fd(), temporary.c_str(), 0);
        return result;
    }
    // Stamped after the rename, which sets the change time, and by the descriptor that wrote it.
    Base base = baseOf(text);
    if (stamp(out.fd, base)) result.base = base;
    const int fd = out.fd;
    out.fd = -1;
    // The new file is there after a power cut only once its name is on the disk.
    if (::close(fd) != 0) {
        result.error = errno;
        return result;
    }
    if (!syncFolder(folder)) {
        result.error = errno;
        return result;
    }
    // Its disk may have gone while it was written: then it is in no folder the user can reach.
    if ((result.error = folder.reachable()) != 0) return result;
    result.written = true;
    // The file holds every step journaled beside the one it replaced; a journal left by a crash
    // here names that other file's text and is never laid over this one.
    ::unlinkat(folder.fd(), (name + ".journal").c_str(), 0);
    return result;
}

std::string asideName(const std::filesystem::path& folder, const std::string& name) {
    const std::string stamp = wallClockText("%Y-%m-%d_%H-%M-%S", WallClockZone::local);
    std::string aside = name + "." + stamp + ".unreadable";
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(folder / aside, ec)); ++n) {
        aside = name + "." + stamp + "-" + std::to_string(n) + ".unreadable";
    }
    return aside;
}

std::string asideName(const Folder& folder, const std::string& name) {
    const std::string stamp = wallClockText("%Y-%m-%d_%H-%M-%S", WallClockZone::local);
    std::string aside = name + "." + stamp + ".unreadable";
    struct stat info {};
    for (int n = 2; ::fstatat(folder.fd(), aside.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0; ++n) {
        aside = name + "." + stamp + "-" + std::to_string(n) + ".unreadable";
    }
    return aside;
}

bool syncFolder(const Folder& folder) {
    if (::fsync(folder.fd()) != 0) {
        // A folder held without read access (EBADF) cannot be synced at all, nor can one on a
        // file system without syncs of folders (EINVAL).
        return errno == EINVAL || errno == EBADF;
    }
    ++gFoldersSynced;
    return true;
}

bool syncFolder(const std::filesystem::path& folder) {
    OwnedDescriptor dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (dir.fd < 0) return true;
    if (::fsync(dir.fd) != 0) return errno == EINVAL;
    ++gFoldersSynced;
    return true;
}

std::uint64_t foldersSynced() { return gFoldersSynced.load(); }

std::uint64_t longest(std::uint64_t fileSize) { return std::max<std::uint64_t>(1u << 20, fileSize / 4); }

std::string header(const Base& base) {
    return std::string(kHeader) + std::to_string(base.size) + " " + hex(base.hash) + "\n";
}

std::optional<std::string> record(const EditProject& before, const EditProject& after) {
    try {
        Json change = Json::object();
        if (auto words = splice(before.words, after.words)) change["words"] = std::move(*words);
        if (auto cuts = splice(before.cuts, after.cuts)) change["cuts"] = std::move(*cuts);
        const Json was = project_file::encodeOutline(before);
        const Json now = project_file::encodeOutline(after);
        Json set = Json::object();
        for (auto it = now.begin(); it != now.end(); ++it) {
            auto old = was.find(it.key());
            if (old == was.end() || *old != *it) set[it.key()] = *it;
        }
        // A member the project no longer has (no recognition date): null reads as none.
        for (auto it = was.begin(); it != was.end(); ++it)
            if (!now.contains(it.key())) set[it.key()] = nullptr;
        if (!set.empty()) change["set"] = std::move(set);
        if (change.empty()) return std::string();
        if (!edit_json::allNumbersFinite(change)) return std::nullopt;
        const std::string payload = change.dump(-1, ' ', false, Json::error_handler_t::replace);
        return std::to_string(payload.size()) + " " + hex(hashOf(payload)) + " " + payload + "\n";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Replayed replay(const std::filesystem::path& file, const Base& base, EditProject& project, const Folder* in) {
    Replayed result;
    const std::filesystem::path journal = journalOf(file);
    const FileText read =
        in ? readFileAt(in->fd(), journal.filename(), longest(base.size)) : readFile(journal, longest(base.size));
    if (read.error == 0) result.journal = seenAs(read.base);
    if (read.error != 0) {
        // No journal: every edit is in the file.
        if (read.error == ENOENT) {
            result.journal = seenNothing();
            return result;
        }
        std::string why;
        switch (read.error) {
        case ELOOP: why = "it is a link"; break;
        case EINVAL: why = "it is no regular file"; break;
        case EFBIG: why = "it is longer than " + std::to_string(longest(base.size)) + " bytes"; break;
        default: why = std::generic_category().message(read.error); break;
        }
        NetLog::write("editor: " + journal.filename().string() + " in " + file.parent_path().filename().string() +
                      " is ignored: " + why);
        result.unread = read.error;
        return result;
    }
    const std::string& text = read.text;
    const std::string expected = header(base);
    if (text.compare(0, expected.size(), expected) != 0) return result;
    std::vector<Word> words = std::move(project.words);
    std::vector<Cut> cuts = std::move(project.cuts);
    Json outline;
    std::size_t laid = 0;
    bool whole = false;
    try {
        outline = project_file::encodeOutline(project);
        std::string_view rest = std::string_view(text).substr(expected.size());
        // Each line: its payload's length, the payload's hash, the payload, a line end.
        while (!rest.empty()) {
            const std::size_t space = rest.find(' ');
            if (space == std::string_view::npos || rest.size() < space + 18) break;
            const auto length = number(rest.substr(0, space));
            const auto hash = number(rest.substr(space + 1, 16), 16);
            if (!length || !hash || rest[space + 17] != ' ') break;
            const std::string_view after = rest.substr(space + 18);
            if (after.size() < *length + 1 || after[*length] != '\n') break;
            const std::string_view payload = after.substr(0, *length);
            if (hashOf(payload) != *hash) break;
            const Json change = Json::parse(payload.begin(), payload.end(), nullptr, false);
            if (change.is_discarded() || !change.is_object()) break;
            // Checked whole before any of it is laid.
            std::optional<Splice<Word>> wordSplice;
            std::optional<Splice<Cut>> cutSplice;
            if (change.contains("words") && !(wordSplice = readSplice<Word>(change.at("words"), words.size()))) break;
            if (change.contains("cuts") && !(cutSplice = readSplice<Cut>(change.at("cuts"), cuts.size()))) break;
            if (change.contains("set") && !change.at("set").is_object()) break;
            if (wordSplice) apply(words, *wordSplice);
            if (cutSplice) apply(cuts, *cutSplice);
            if (change.contains("set")) {
                for (auto it = change.at("set").begin(); it != change.at("set").end(); ++it) outline[it.key()] = *it;
            }
            ++laid;
            rest = after.substr(*length + 1);
        }
        whole = rest.empty();
    } catch (const std::exception&) {
        // A line that does not decode ends the journal there, as a torn one does.
    }
    if (laid > 0) {
        try {
            outline["words"] = Json::array();
            outline["cuts"] = Json::array();
            if (auto time = outline.find("transcribedAt"); time != outline.end() && time->is_null())
                outline.erase(time);
            EditProject replayed;
            from_json(outline, replayed);
            replayed.words = std::move(words);
            replayed.cuts = std::move(cuts);
            project = std::move(replayed);
            result.laid = laid;
            result.whole = whole;
            return result;
        } catch (const std::exception&) {}
    }
    project.words = std::move(words);
    project.cuts = std::move(cuts);
    return result;
}

KeptAside keepAside(const std::filesystem::path& file) {
    int error = 0;
    const std::shared_ptr<const Folder> folder =
        Folder::open(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."), error);
    if (!folder) return KeptAside{{}, error};
    return keepAside(*folder, file.filename().string());
}

KeptAside keepAside(const Folder& folder, const std::string& fileName) {
    KeptAside kept;
    const std::string name = fileName + ".journal";
    kept.name = asideName(folder, name);
    if (::renameat(folder.fd(), name.c_str(), folder.fd(), kept.name.c_str()) != 0) {
        // Said by the caller, once for a run of tries.
        kept.error = errno;
        return kept;
    }
    syncFolder(folder);
    NetLog::write("editor: " + name + " in " + folder.whereNow().filename().string() + " was kept aside as " +
                  kept.name);
    return kept;
}

int unreadable(const Folder& folder, const std::string& name, std::uint64_t limit) {
    OwnedDescriptor in;
    in.fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat info {};
    if (in.fd < 0 || ::fstat(in.fd, &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    if (std::uint64_t(info.st_size) > limit) return EFBIG;
    return 0;
}

Writer::~Writer() { end(); }

void Writer::begin(std::shared_ptr<const Folder> folder, const std::string& name, const Base& base) {
    end();
    folder_ = std::move(folder);
    name_ = name;
    base_ = base;
    ready_ = folder_ != nullptr;
}

void Writer::resume(std::shared_ptr<const Folder> folder, const std::string& name, const Base& base,
                    const Seen& journal) {
    begin(std::move(folder), name, base);
    if (journal.known && journal.present && journal.base.hash != 0) resume_ = journal;
}

void Writer::end() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ready_ = false;
    bytes_ = 0;
    text_.clear();
    text_.shrink_to_fit();
    resume_.reset();
    // Its folder is not held for a journal that goes on no more.
    folder_.reset();
}

bool Writer::fits(std::string_view line) const {
    const std::uint64_t written = fd_ >= 0 ? bytes_ : resume_ ? resume_->base.size : header(base_).size();
    return written + line.size() <= longest(base_.size);
}

void Writer::noteLeft(bool whole) {
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) return;
    left_ = seenAs(Base{std::uint64_t(info.st_size), 0});
    stampFrom(info, left_.base);
    if (whole) left_.base.hash = hashOf(text_);
}

namespace {

// The bytes of `fd` from its start, up to `size`; false when fewer could be read.
bool readAll(int fd, std::string& text, std::uint64_t size) {
    try {
        text.assign(std::size_t(size), '\0');
    } catch (const std::exception&) {
        return false;
    }
    std::uint64_t at = 0;
    while (at < size) {
        const ssize_t n = ::pread(fd, text.data() + at, std::size_t(size - at), off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += std::uint64_t(n);
    }
    return true;
}

}  // namespace

ProjectLock::ProjectLock(const Folder& folder, const std::string& fileName, std::chrono::milliseconds patience) {
    const std::string name = fileName + ".lock";
    // Another opening holds it for one look and one write: a few milliseconds, seconds on a slow
    // disk; past `patience` it is given up for now, and the write tried again later.
    const auto until = std::chrono::steady_clock::now() + patience;
    const auto wait = [&] {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return true;
    };
    // The folder itself first, on an open of its own: whatever happens to the lock file's name
    // meanwhile (removed, replaced, a folder or a FIFO put there), the folder stays the same one
    // while it holds files and wherever it is renamed, so no other opening writes here until this
    // lets go. A network file system locks no folder: there the lock file alone keeps openings
    // apart. Always before the file, so two openings never hold one each.
    folderFd_ = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (folderFd_ >= 0) {
        if (::flock(folderFd_, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            ::close(folderFd_);
            folderFd_ = -1;
            break;
        }
        if (!wait()) {
            ::close(folderFd_);
            folderFd_ = -1;
            busy_ = true;
            return;
        }
    }
    held_ = folderFd_ >= 0;
    int setAside = 0;
    for (;;) {
        // Open for writing where it can be: a network file system locks only such a file. Anyone
        // sharing the folder may lock it (it holds nothing).
        fd_ = ::openat(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                       0666);
        if (fd_ < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
            fd_ = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        struct stat info {};
        if (fd_ < 0 || ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            // A folder, a FIFO, a link or a socket at its name would switch the lock off for every
            // opening: it is kept aside under a dated name (never followed) and a lock file made.
            // Bounded: something put back there at once is left, and the folder's lock holds.
            struct stat there {};
            if (setAside < 3 && ::fstatat(folder.fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISREG(there.st_mode)) {
                const std::string aside = asideName(folder, name);
                if (::renameat(folder.fd(), name.c_str(), folder.fd(), aside.c_str()) == 0) {
                    ++setAside;
                    syncFolder(folder);
                    NetLog::write("editor: " + name + " in " + folder.whereNow().filename().string() +
                                  " was no lock file: it was kept aside as " + aside);
                    continue;
                }
            }
            break;
        }
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            // Locked as it stands at its name: one removed or replaced meanwhile is no one's lock.
            struct stat there {};
            if (::fstatat(folder.fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == info.st_dev &&
                there.st_ino == info.st_ino) {
                fileHeld_ = true;
                held_ = true;
                return;
            }
            ::flock(fd_, LOCK_UN);
        } else if (errno != EWOULDBLOCK && errno != EINTR) {
            // A file system without locks: nothing to wait for.
            break;
        }
        ::close(fd_);
        fd_ = -1;
        if (!wait()) {
            busy_ = true;
            held_ = false;
            if (folderFd_ >= 0) ::close(folderFd_);
            folderFd_ = -1;
            return;
        }
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

ProjectLock::~ProjectLock() {
    if (fileHeld_) ::flock(fd_, LOCK_UN);
    if (fd_ >= 0) ::close(fd_);
    // Closing the folder's own open lets its lock go.
    if (folderFd_ >= 0) ::close(folderFd_);
}

bool Writer::reopen(const Folder& folder, const std::string& journal) {
    const Seen expected = *resume_;
    OwnedDescriptor in;
    in.fd = ::openat(folder.fd(), journal.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat info {};
    // Gone (a whole write of the file took it), or not this user's to write (another user's, on
    // a folder both share): the file is written whole.
    if (in.fd < 0 || ::fstat(in.fd, &info) != 0) return false;
    if (!S_ISREG(info.st_mode) || std::uint64_t(info.st_size) != expected.base.size ||
        expected.base.size > longest(base_.size) || ::fstat(in.fd, &info) != 0 ||
        std::uint64_t(info.st_size) != expected.base.size) {
        elsewhere_ = true;
        return false;
    }
    // Judged by what it holds: its times or mode may have changed since it was read.
    std::string text;
    const std::string first = header(base_);
    if (!readAll(in.fd, text, expected.base.size)) return false;
    if (hashOf(text) != expected.base.hash || text.compare(0, first.size(), first) != 0 || text.empty() ||
        text.back() != '\n') {
        elsewhere_ = true;
        return false;
    }
    resume_.reset();
    if (::lseek(in.fd, 0, SEEK_END) < 0 || !stamp(in.fd, written_)) return false;
    fd_ = in.fd;
    in.fd = -1;
    text_ = std::move(text);
    bytes_ = text_.size();
    written_.size = bytes_;
    return true;
}

bool Writer::stillLeft(const Folder& folder, const std::string& journal) {
    if (sameFile(folder, journal, written_)) return true;
    // The very file this writer holds, at the length it left, whose times or mode alone another
    // program changed: its bytes decide.
    struct stat there {
    }, held{};
    if (::fstatat(folder.fd(), journal.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd_, &held) != 0)
        return false;
    if (!S_ISREG(there.st_mode) || there.st_dev != held.st_dev || there.st_ino != held.st_ino ||
        std::uint64_t(held.st_size) != bytes_) {
        elsewhere_ = true;
        return false;
    }
    std::string text;
    if (!readAll(fd_, text, bytes_)) return false;
    if (text != text_) {
        elsewhere_ = true;
        return false;
    }
    if (!stamp(fd_, written_)) return false;
    written_.size = bytes_;
    return true;
}

bool Writer::append(std::string_view line) {
    left_ = Seen{};
    elsewhere_ = false;
    if (!ready_) return false;
    // Held here: ending the journal below lets go of the writer's own hold.
    const std::shared_ptr<const Folder> held = folder_;
    const Folder& folder = *held;
    const std::string journal = name_ + ".journal";
    // A step written into a folder the user can no longer reach would be lost to them.
    if (folder.reachable() != 0) {
        end();
        return false;
    }
    if (fd_ < 0 && resume_ && !reopen(folder, journal)) {
        end();
        return false;
    }
    if (fd_ < 0) {
        // A journal starts whole or not at all: it replaces any earlier one in one step.
        std::string temporary;
        // Readable too: its bytes are read back should its times or mode change.
        const int fd = createTemporary(folder.fd(), journal, temporary, O_RDWR);
        if (fd < 0) return false;
        const std::string first = header(base_) + std::string(line);
        if (::fchmod(fd, 0644) != 0 || !writeAll(fd, first) || ::fsync(fd) != 0 ||
            ::renameat(folder.fd(), temporary.c_str(), folder.fd(), journal.c_str()) != 0) {
            ::close(fd);
            ::unlinkat(folder.fd(), temporary.c_str(), 0);
            return false;
        }
        fd_ = fd;
        bytes_ = first.size();
        text_ = first;
        noteLeft(true);
        // Its steps are durable only once its name is.
        if (!syncFolder(folder) || !stamp(fd_, written_) || folder.reachable() != 0) {
            end();
            return false;
        }
        written_.size = bytes_;
        return true;
    }
    // Steps go on only at the end of the very journal this writer left: after a whole write of
    // the file (which removes it), or once another program shortened, replaced or wrote to it,
    // a step written here would lie where loading never reads it.
    if (!stillLeft(folder, journal)) {
        end();
        return false;
    }
    const bool landed = writeAll(fd_, line) && ::fdatasync(fd_) == 0;
    if (landed) text_.append(line);
    // Whatever of the step reached it, the journal there is this writer's.
    noteLeft(landed);
    if (!landed || !stamp(fd_, written_) || folder.reachable() != 0) {
        end();
        return false;
    }
    bytes_ += line.size();
    written_.size = bytes_;
    return true;
}

}  // namespace qev::project_journal
