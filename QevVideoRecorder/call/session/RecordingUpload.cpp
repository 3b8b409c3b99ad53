#include "call/session/RecordingUpload.h"

#include "call/transport/MediaPayload.h"
#include "settings/NetLog.h"

#include <QChar>
#include <QString>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace qev {

using M = ControlMessage;

namespace {
constexpr auto kMediaBacklogPause = std::chrono::milliseconds(20);
// A chunk backlog drains in about a millisecond on a fast link; a longer pause would idle it.
constexpr auto kChunkBacklogPause = std::chrono::milliseconds(1);

bool allowed(char32_t c) { return c == U'.' || c == U'-' || c == U'_' || QChar::isLetterOrNumber(c); }
}  // namespace

// ---- names ----------------------------------------------------------------------------------

namespace upload {

std::string sanitize(const std::string& text) {
    std::u32string kept;
    for (char32_t c : QString::fromStdString(text).toStdU32String()) kept.push_back(allowed(c) ? c : U'_');
    std::u32string joined;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (kept[i] == U'.' && i + 1 < kept.size() && kept[i + 1] == U'.') {
            joined.push_back(U'_');
            ++i;
        } else {
            joined.push_back(kept[i]);
        }
    }
    if (joined.size() > kMaxNameLength) joined.resize(kMaxNameLength);
    return QString::fromStdU32String(joined).toStdString();
}

std::optional<std::filesystem::path> targetFor(const std::filesystem::path& recordingsRoot,
                                               const std::string& folderName, const std::string& guestName,
                                               const std::string& fileName) {
    const std::string file = sanitize(fileName);
    if (file.empty()) return std::nullopt;
    if (sanitize(folderName) != folderName) return std::nullopt;
    std::filesystem::path folder = folderName.empty() ? recordingsRoot : recordingsRoot / folderName;
    return folder / ("guest_" + sanitize(guestName) + "_" + file);
}

std::filesystem::path partialOf(const std::filesystem::path& target) {
    std::filesystem::path partial = target;
    partial += ".part";
    return partial;
}

}  // namespace upload

// ---- guest: one file ------------------------------------------------------------------------

FileSender::FileSender(QUuid id, std::filesystem::path file, int64_t size, std::optional<std::string> folderName,
                       PeerLookup peer, Progress progress)
    : id_(id),
      file_(std::move(file)),
      size_(size),
      folderName_(std::move(folderName)),
      peer_(std::move(peer)),
      progress_(std::move(progress)) {}

ControlMessage FileSender::offer() const {
    return M::FileOffer{id_, file_.filename().string(), size_, folderName_.value_or("")};
}

void FileSender::resume(int64_t offset) {
    const uint64_t request = ++latestRequest_;
    queue_.async([self = shared_from_this(), offset, request] { self->send(offset, request); });
}

void FileSender::markDone() {
    done_ = true;
    if (progress_) progress_(1.0);
}

bool FileSender::waitForRoom(const std::shared_ptr<PeerConnection>& peer, uint64_t request) {
    for (;;) {
        if (stopping_.load() || done_.load() || latestRequest_.load() != request) return false;
        if (peer->pendingMediaBytes() > upload::kMaxMediaBacklog) {
            std::this_thread::sleep_for(kMediaBacklogPause);
        } else if (peer->pendingFileChunks() > upload::kMaxChunkBacklog) {
            std::this_thread::sleep_for(kChunkBacklogPause);
        } else {
            return true;
        }
        // A connection that went away never drains; its successor gets the rest.
        if (peer_() != peer) return false;
    }
}

void FileSender::send(int64_t offset, uint64_t request) {
    if (offset < 0) return;
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (offset < size_ && !done_.load() && !stopping_.load() && latestRequest_.load() == request) {
        auto peer = peer_();
        if (!peer || !waitForRoom(peer, request)) break;
        const int64_t want = std::min(upload::kChunkBytes, size_ - offset);
        std::vector<uint8_t> bytes(static_cast<size_t>(want));
        ssize_t got;
        do {
            got = ::pread(fd, bytes.data(), bytes.size(), offset);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) break;
        bytes.resize(size_t(got));
        peer->send(FrameKind::fileChunk, FileChunk{id_, offset, std::move(bytes)}.encode());
        offset += got;
        if (progress_) progress_(double(offset) / double(size_));
    }
    ::close(fd);
}

// ---- guest: the session's uploads -------------------------------------------------------------

RecordingUploadSender::RecordingUploadSender(PeerLookup peer) : peer_(std::move(peer)) {}

RecordingUploadSender::~RecordingUploadSender() {
    for (const auto& sender : pending_) sender->stop();
}

void RecordingUploadSender::upload(const std::vector<std::filesystem::path>& files, const std::string& folderName,
                                   Progress progress) {
    for (const auto& file : files) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        if (ec || size == 0 || size > uint64_t(INT64_MAX)) continue;
        const std::string name = file.filename().string();
        auto sender = std::make_shared<FileSender>(QUuid::createUuid(), file, int64_t(size), folderName, peer_,
                                                   [progress, name](double fraction) {
                                                       if (progress) progress(name, fraction);
                                                   });
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(sender);
        }
        offer(*sender);
    }
}

void RecordingUploadSender::offer(const FileSender& sender) const {
    if (auto peer = peer_()) peer->send(sender.offer());
}

void RecordingUploadSender::resumeUploads() {
    std::vector<std::shared_ptr<FileSender>> pending;
    {
        std::lock_guard lock(mutex_);
        pending = pending_;
    }
    for (const auto& sender : pending) {
        if (sender->done()) continue;
        if (!peer_()) break;
        offer(*sender);
    }
}

bool RecordingUploadSender::handle(const ControlMessage& message) {
    if (const auto* want = message.as<M::FileWant>()) {
        std::shared_ptr<FileSender> sender;
        {
            std::lock_guard lock(mutex_);
            for (const auto& s : pending_)
                if (s->id() == want->id) sender = s;
        }
        if (sender) sender->resume(want->offset);
        return true;
    }
    if (const auto* done = message.as<M::FileDone>()) {
        std::shared_ptr<FileSender> sender;
        {
            std::lock_guard lock(mutex_);
            auto it =
                std::find_if(pending_.begin(), pending_.end(), [&](const auto& s) { return s->id() == done->id; });
            if (it != pending_.end()) {
                sender = *it;
                pending_.erase(it);
            }
        }
        if (sender) sender->markDone();
        return true;
    }
    return false;
}

std::vector<RecordingUploadSender::Pending> RecordingUploadSender::takePending() {
    std::vector<std::shared_ptr<FileSender>> senders;
    {
        std::lock_guard lock(mutex_);
        senders.swap(pending_);
    }
    std::vector<Pending> taken;
    for (const auto& sender : senders) {
        sender->stop();
        if (!sender->done())
            taken.push_back({sender->id(), sender->file(), sender->size(), sender->folderName().value_or("")});
    }
    return taken;
}

void RecordingUploadSender::adopt(std::vector<Pending> uploads, Progress progress) {
    std::lock_guard lock(mutex_);
    for (Pending& upload : uploads) {
        const bool known = std::any_of(pending_.begin(), pending_.end(),
                                       [&](const auto& sender) { return sender->id() == upload.id; });
        if (known) continue;
        const std::string name = upload.file.filename().string();
        pending_.push_back(std::make_shared<FileSender>(upload.id, std::move(upload.file), upload.size,
                                                        std::move(upload.folderName), peer_,
                                                        [progress, name](double fraction) {
                                                            if (progress) progress(name, fraction);
                                                        }));
    }
}

size_t RecordingUploadSender::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::vector<QUuid> RecordingUploadSender::pendingIds() const {
    std::lock_guard lock(mutex_);
    std::vector<QUuid> ids;
    for (const auto& s : pending_) ids.push_back(s->id());
    return ids;
}

// ---- host: one file -------------------------------------------------------------------------

FileReceiver::FileReceiver(std::filesystem::path target, int64_t size, bool fresh, bool mayReplace)
    : target_(std::move(target)), partial_(upload::partialOf(target_)), size_(size), mayReplace_(mayReplace) {
    std::error_code ec;
    std::filesystem::create_directories(target_.parent_path(), ec);
    // A resumed upload keeps what a lost connection left there; a fresh one starts empty.
    fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (fresh ? O_TRUNC : 0), 0644);
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) offset_ = int64_t(st.st_size);
    // More than was offered can't be this upload's: it starts over.
    if (fd_ >= 0 && offset_ > size_) offset_ = ::ftruncate(fd_, 0) == 0 ? 0 : offset_;
    if (offset_ > size_) closeFile();
}

FileReceiver::~FileReceiver() { closeFile(); }

void FileReceiver::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

FileReceiver::Write FileReceiver::write(const FileChunk& chunk) {
    if (fd_ < 0 || chunk.offset != offset_) return Write::ignored;
    if (int64_t(chunk.bytes.size()) > size_ - offset_) return Write::pastSize;
    size_t done = 0;
    while (done < chunk.bytes.size()) {
        const ssize_t n = ::pwrite(fd_, chunk.bytes.data() + done, chunk.bytes.size() - done, offset_ + int64_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The disk is full or gone: stop taking chunks rather than leave a hole; the bytes
            // that did reach the file stay valid for a later resume.
            closeFile();
            offset_ += int64_t(done);
            return Write::written;
        }
        done += size_t(n);
    }
    offset_ += int64_t(done);
    return Write::written;
}

bool FileReceiver::finish() {
    closeFile();
    if (mayReplace_) {
        // This upload's own earlier file: replaced in one step, never missing in between.
        std::error_code ec;
        std::filesystem::rename(partial_, target_, ec);
        return !ec;
    }
    if (::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the exclusive rename: a new name can't be linked over another file.
    if (::link(partial_.c_str(), target_.c_str()) != 0) return false;
    ::unlink(partial_.c_str());
    return true;
}

void FileReceiver::discard() {
    closeFile();
    std::error_code ec;
    std::filesystem::remove(partial_, ec);
}

// ---- host: the session's uploads --------------------------------------------------------------

struct RecordingUploadReceiver::Upload {
    QUuid id;
    QUuid guest;         // the participant that offered it last
    std::string sender;  // the sanitised roster name it was first offered under
    std::string folder;
    std::string fileName;  // sanitised
    std::filesystem::path target;
    int64_t size = 0;
    bool finished = false;
    bool ownsTarget = false;             // the file at the target is this upload's own
    std::unique_ptr<FileReceiver> file;  // while receiving
};

RecordingUploadReceiver::RecordingUploadReceiver(std::filesystem::path recordingsRoot)
    : root_(std::move(recordingsRoot)) {}

RecordingUploadReceiver::~RecordingUploadReceiver() = default;

void RecordingUploadReceiver::announceFolder(const std::string& folderName) {
    std::lock_guard lock(mutex_);
    folders_.insert(folderName);
}

RecordingUploadReceiver::Upload* RecordingUploadReceiver::findLocked(const QUuid& id) {
    for (const auto& upload : uploads_)
        if (upload->id == id) return upload.get();
    return nullptr;
}

size_t RecordingUploadReceiver::openForLocked(const QUuid& guest) const {
    return size_t(
        std::count_if(uploads_.begin(), uploads_.end(), [&](const auto& u) { return u->file && u->guest == guest; }));
}

bool RecordingUploadReceiver::targetFreeLocked(const std::filesystem::path& target) const {
    for (const auto& upload : uploads_)
        if (upload->target == target) return false;
    std::error_code ec;
    // Whatever is there (a file, a link, another upload's partial file) belongs to somebody.
    return !std::filesystem::exists(std::filesystem::symlink_status(target, ec)) &&
           !std::filesystem::exists(std::filesystem::symlink_status(upload::partialOf(target), ec));
}

std::optional<std::filesystem::path> RecordingUploadReceiver::newTargetLocked(const std::string& folderName,
                                                                              const QUuid& guest,
                                                                              const std::string& guestName,
                                                                              const std::string& fileName) {
    const std::filesystem::path folder = folderName.empty() ? root_ : root_ / folderName;
    const auto targetOf = [&](const std::string& stem) { return folder / ("guest_" + stem + "_" + fileName); };
    const auto own = stems_.find({folderName, guest});
    if (own != stems_.end() && targetFreeLocked(targetOf(own->second))) return targetOf(own->second);
    const std::string base = upload::sanitize(guestName);
    for (int n = 1; n <= 1000; ++n) {
        const std::string stem = n == 1 ? base : base + "-" + std::to_string(n);
        const bool othersStem = std::any_of(stems_.begin(), stems_.end(), [&](const auto& entry) {
            return entry.first.first == folderName && entry.first.second != guest && entry.second == stem;
        });
        if (othersStem || !targetFreeLocked(targetOf(stem))) continue;
        // The participant's other files follow the name its first one got.
        if (own == stems_.end()) stems_[{folderName, guest}] = stem;
        return targetOf(stem);
    }
    return std::nullopt;
}

void RecordingUploadReceiver::forgetOldLocked() {
    size_t idle = size_t(std::count_if(uploads_.begin(), uploads_.end(), [](const auto& u) { return !u->file; }));
    for (auto it = uploads_.begin(); idle > kMaxRemembered && it != uploads_.end();) {
        if ((*it)->file) {
            ++it;
            continue;
        }
        // An empty partial file holds nothing anybody could want back.
        if (!(*it)->finished) {
            std::error_code ec;
            const std::filesystem::path partial = upload::partialOf((*it)->target);
            if (std::filesystem::file_size(partial, ec) == 0 && !ec) std::filesystem::remove(partial, ec);
        }
        it = uploads_.erase(it);
        --idle;
    }
}

bool RecordingUploadReceiver::offer(const Reply& reply, const std::optional<Guest>& guest,
                                    const ControlMessage::FileOffer& offer, const Report& report) {
    if (!guest || offer.size < 0) return false;
    const std::string fileName = upload::sanitize(offer.name);
    // A name ending in ".part" would make a target that is another upload's partial file.
    if (fileName.empty() || fileName.ends_with(".part") || upload::sanitize(offer.folderName) != offer.folderName)
        return false;
    const std::string sender = upload::sanitize(guest->name);
    std::optional<double> progress;
    int64_t offset = 0;
    bool done = false;
    std::optional<std::string> unfinished;
    {
        std::lock_guard lock(mutex_);
        if (!folders_.contains(offer.folderName)) return false;
        Upload* upload = findLocked(offer.id);
        if (upload) {
            // Only the same upload goes on: same file, same folder, offered by the participant
            // that began it (or, after a reconnect, one of the same name).
            if (upload->folder != offer.folderName || upload->fileName != fileName ||
                (upload->guest != guest->id && upload->sender != sender))
                return false;
            if (!upload->file && openForLocked(guest->id) >= kMaxOpenPerGuest) return false;
            // A finished file offered again (the confirmation was lost), or a file of another
            // size, is sent again from the start; otherwise it goes on from the partial file.
            const bool fresh = upload->finished || upload->size != offer.size;
            if (fresh || !upload->file || !upload->file->writable())
                upload->file = std::make_unique<FileReceiver>(upload->target, offer.size, fresh, upload->ownsTarget);
            upload->size = offer.size;
            upload->finished = false;
            upload->guest = guest->id;
        } else {
            if (openForLocked(guest->id) >= kMaxOpenPerGuest) return false;
            std::optional<std::filesystem::path> target =
                newTargetLocked(offer.folderName, guest->id, guest->name, fileName);
            if (!target) return false;
            auto fresh = std::make_unique<Upload>();
            fresh->id = offer.id;
            fresh->guest = guest->id;
            fresh->sender = sender;
            fresh->folder = offer.folderName;
            fresh->fileName = fileName;
            fresh->target = *target;
            fresh->size = offer.size;
            fresh->file = std::make_unique<FileReceiver>(*target, offer.size, true, false);
            upload = fresh.get();
            uploads_.push_back(std::move(fresh));
        }
        if (upload->file->complete() && upload->file->writable()) {
            // This upload already wrote every byte (the confirmation was lost with the link):
            // no chunk would ever come to finish it, so it finishes now.
            if (upload->file->finish()) {
                upload->finished = true;
                upload->ownsTarget = true;
                upload->file.reset();
                done = true;
            } else {
                unfinished = upload->target.filename().string();
            }
        }
        if (!done) {
            offset = upload->file->offset();
            progress = double(offset) / double(std::max<int64_t>(upload->size, 1));
        }
        forgetOldLocked();
    }
    if (unfinished) NetLog::write("upload: could not move " + *unfinished + " into place");
    if (report) report(progress);
    if (reply) reply(done ? ControlMessage(M::FileDone{offer.id}) : ControlMessage(M::FileWant{offer.id, offset}));
    return true;
}

void RecordingUploadReceiver::chunk(const Reply& reply, bool seated, std::span<const uint8_t> payload,
                                    const Report& report) {
    auto chunk = FileChunk::decode(payload);
    if (!chunk) return;
    std::optional<double> progress;
    bool finished = false;
    std::optional<std::string> failed;
    std::optional<std::string> unfinished;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(uploads_.begin(), uploads_.end(), [&](const auto& u) { return u->id == chunk->id; });
        if (it == uploads_.end() || !(*it)->file) return;
        Upload& upload = **it;
        FileReceiver& receiver = *upload.file;
        if (receiver.write(*chunk) == FileReceiver::Write::pastSize) {
            // More than was offered: the file can't be what the guest said it was.
            failed = upload.target.filename().string();
            receiver.discard();
            uploads_.erase(it);
        } else {
            if (!seated) return;
            progress = double(receiver.offset()) / double(std::max<int64_t>(receiver.size(), 1));
            if (receiver.complete()) {
                if (receiver.finish()) {
                    upload.finished = true;
                    upload.ownsTarget = true;
                    upload.file.reset();
                    progress.reset();
                    finished = true;
                } else {
                    unfinished = upload.target.filename().string();
                }
            }
        }
    }
    if (failed) {
        NetLog::write("upload: a chunk runs past the offered size, " + *failed + " dropped");
        if (seated && report) report(std::nullopt);
        return;
    }
    if (unfinished) NetLog::write("upload: could not move " + *unfinished + " into place");
    if (finished && reply) reply(M::FileDone{chunk->id});
    if (report) report(progress);
}

void RecordingUploadReceiver::release(const QUuid& guest) {
    std::lock_guard lock(mutex_);
    for (const auto& upload : uploads_)
        if (upload->guest == guest) upload->file.reset();
    std::erase_if(stems_, [&](const auto& entry) { return entry.first.second == guest; });
    forgetOldLocked();
}

size_t RecordingUploadReceiver::activeCount() const {
    std::lock_guard lock(mutex_);
    return size_t(std::count_if(uploads_.begin(), uploads_.end(), [](const auto& u) { return bool(u->file); }));
}

bool RecordingUploadReceiver::receivingFrom(const QUuid& guest) const {
    std::lock_guard lock(mutex_);
    return std::any_of(uploads_.begin(), uploads_.end(), [&](const auto& u) { return u->file && u->guest == guest; });
}

std::optional<QUuid> RecordingUploadReceiver::offeredBy(const QUuid& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& upload : uploads_)
        if (upload->id == id) return upload->guest;
    return std::nullopt;
}

}  // namespace qev
