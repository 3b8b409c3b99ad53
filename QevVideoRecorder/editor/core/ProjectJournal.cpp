#include "ProjectJournal.h"

#include "ProjectFile.h"

#include "platform/WallClockText.h"
#include "settings/NetLog.h"

#include <fcntl.h>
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
#include <system_error>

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

namespace {

struct OwnedDescriptor {
    int fd = -1;
    ~OwnedDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::atomic<std::uint64_t> gFoldersSynced{0};

}  // namespace

FileText readFile(const std::filesystem::path& file, std::uint64_t limit, std::stop_token stop) {
    FileText read;
    read.file = file;
    OwnedDescriptor in;
    in.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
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
    constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
    const std::filesystem::path name = folder / "project.json";
    FileText read = readFile(name, unbounded, stop);
    if (read.error != ELOOP) return read;
    // Read once: what the link names now is what is opened, and from then on only that file is
    // read and written.
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(name.c_str(), target.data(), target.size());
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
    FileText followed = readFile(folder / target, unbounded, stop);
    followed.link = true;
    return followed;
}

Written writeWhole(const std::filesystem::path& file, std::string_view text) {
    // The whole text goes to a file beside the target, which then replaces it in one step: a
    // reader never sees half a file, and a failed write leaves the earlier one whole.
    Written result;
    const std::filesystem::path folder = file.parent_path();
    std::string temporary = (folder / (file.filename().native() + ".XXXXXX")).native();
    OwnedDescriptor out;
    out.fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (out.fd < 0) return result;
    const bool ok = ::fchmod(out.fd, 0644) == 0 && writeAll(out.fd, text) && ::fsync(out.fd) == 0;
    const bool renamed = ok && ::rename(temporary.c_str(), file.c_str()) == 0;
    if (!renamed) {
        ::unlink(temporary.c_str());
        return result;
    }
    // Stamped after the rename, which sets the change time, and by the descriptor that wrote it.
    Base base = baseOf(text);
    if (stamp(out.fd, base)) result.base = base;
    const int fd = out.fd;
    out.fd = -1;
    // The new file is there after a power cut only once its name is on the disk.
    result.written = ::close(fd) == 0 && syncFolder(folder);
    // The file holds every step journaled beside the one it replaced; a journal left by a crash
    // here names that other file's text and is never laid over this one.
    if (result.written) ::unlink(journalOf(file).c_str());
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

Replayed replay(const std::filesystem::path& file, const Base& base, EditProject& project) {
    Replayed result;
    const std::filesystem::path journal = journalOf(file);
    const FileText read = readFile(journal, longest(base.size));
    if (read.error != 0) {
        // No journal: every edit is in the file.
        if (read.error == ENOENT) return result;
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
            return Replayed{laid, 0};
        } catch (const std::exception&) {}
    }
    project.words = std::move(words);
    project.cuts = std::move(cuts);
    return Replayed{};
}

KeptAside keepAside(const std::filesystem::path& file) {
    KeptAside kept;
    const std::filesystem::path journal = journalOf(file);
    const std::filesystem::path folder = file.parent_path();
    const std::string name = journal.filename().string();
    kept.name = asideName(folder, name);
    if (::rename(journal.c_str(), (folder / kept.name).c_str()) != 0) {
        // Said by the caller, once for a run of tries.
        kept.error = errno;
        return kept;
    }
    syncFolder(folder);
    NetLog::write("editor: " + name + " in " + folder.filename().string() + " was kept aside as " + kept.name);
    return kept;
}

Writer::~Writer() { end(); }

void Writer::begin(const std::filesystem::path& file, const Base& base) {
    end();
    file_ = file;
    base_ = base;
    ready_ = true;
}

void Writer::end() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ready_ = false;
    bytes_ = 0;
}

bool Writer::fits(std::string_view line) const {
    const std::uint64_t written = fd_ >= 0 ? bytes_ : header(base_).size();
    return written + line.size() <= longest(base_.size);
}

bool Writer::append(std::string_view line) {
    if (!ready_) return false;
    const std::filesystem::path journal = journalOf(file_);
    const std::filesystem::path folder = file_.parent_path();
    if (fd_ < 0) {
        // A journal starts whole or not at all: it replaces any earlier one in one step.
        std::string temporary = (folder / (journal.filename().native() + ".XXXXXX")).native();
        const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) return false;
        const std::string first = header(base_) + std::string(line);
        if (::fchmod(fd, 0644) != 0 || !writeAll(fd, first) || ::fsync(fd) != 0 ||
            ::rename(temporary.c_str(), journal.c_str()) != 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        fd_ = fd;
        bytes_ = first.size();
        // Its steps are durable only once its name is.
        if (!syncFolder(folder) || !stamp(fd_, written_)) {
            end();
            return false;
        }
        written_.size = bytes_;
        return true;
    }
    // Steps go on only at the end of the very journal this writer left: after a whole write of
    // the file (which removes it), or once another program shortened, replaced or wrote to it,
    // a step written here would lie where loading never reads it.
    if (!sameFile(journal, written_) || !writeAll(fd_, line) || ::fdatasync(fd_) != 0 || !stamp(fd_, written_)) {
        end();
        return false;
    }
    bytes_ += line.size();
    written_.size = bytes_;
    return true;
}

}  // namespace qev::project_journal
