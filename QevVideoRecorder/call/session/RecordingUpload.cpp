#include "call/session/RecordingUpload.h"

#include "call/transport/MediaPayload.h"

#include <QChar>
#include <QString>

#include <fcntl.h>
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

FileReceiver::FileReceiver(std::filesystem::path target, int64_t size)
    : target_(std::move(target)), partial_(upload::partialOf(target_)), size_(size) {
    std::error_code ec;
    std::filesystem::create_directories(target_.parent_path(), ec);
    // Opened without truncating: what a lost connection left there is kept and resumed from.
    fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) offset_ = int64_t(st.st_size);
}

FileReceiver::~FileReceiver() { closeFile(); }

void FileReceiver::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void FileReceiver::write(const FileChunk& chunk) {
    if (fd_ < 0 || chunk.offset != offset_) return;
    size_t done = 0;
    while (done < chunk.bytes.size()) {
        const ssize_t n = ::pwrite(fd_, chunk.bytes.data() + done, chunk.bytes.size() - done, offset_ + int64_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The disk is full or gone: stop taking chunks rather than leave a hole; the bytes
            // that did reach the file stay valid for a later resume.
            closeFile();
            offset_ += int64_t(done);
            return;
        }
        done += size_t(n);
    }
    offset_ += int64_t(done);
}

void FileReceiver::finish() {
    closeFile();
    std::error_code ec;
    std::filesystem::remove(target_, ec);
    std::filesystem::rename(partial_, target_, ec);
}

// ---- host: the session's uploads --------------------------------------------------------------

RecordingUploadReceiver::RecordingUploadReceiver(std::filesystem::path recordingsRoot)
    : root_(std::move(recordingsRoot)) {}

void RecordingUploadReceiver::announceFolder(const std::string& folderName) {
    std::lock_guard lock(mutex_);
    folders_.insert(folderName);
}

bool RecordingUploadReceiver::offer(PeerConnection& from, const std::optional<std::string>& guestName,
                                    const ControlMessage::FileOffer& offer, const Report& report) {
    if (!guestName || offer.size < 0) return false;
    auto target = upload::targetFor(root_, offer.folderName, *guestName, offer.name);
    if (!target) return false;
    std::optional<double> progress;
    int64_t offset = 0;
    {
        std::lock_guard lock(mutex_);
        if (!folders_.contains(offer.folderName)) return false;
        auto receiver = std::make_unique<FileReceiver>(*target, offer.size);
        auto it = std::find_if(uploads_.begin(), uploads_.end(), [&](const auto& u) { return u.first == offer.id; });
        if (it != uploads_.end()) uploads_.erase(it);
        if (receiver->complete()) {
            // Everything is already there (the confirmation was lost with the link): no chunk
            // would ever come to finish it, so it finishes now.
            receiver->finish();
        } else {
            offset = receiver->offset();
            progress = double(offset) / double(std::max<int64_t>(receiver->size(), 1));
            uploads_.emplace_back(offer.id, std::move(receiver));
        }
    }
    if (report) report(progress);
    if (progress) {
        from.send(M::FileWant{offer.id, offset});
    } else {
        from.send(M::FileDone{offer.id});
    }
    return true;
}

void RecordingUploadReceiver::chunk(PeerConnection& from, bool seated, std::span<const uint8_t> payload,
                                    const Report& report) {
    auto chunk = FileChunk::decode(payload);
    if (!chunk) return;
    std::optional<double> progress;
    bool finished = false;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(uploads_.begin(), uploads_.end(), [&](const auto& u) { return u.first == chunk->id; });
        if (it == uploads_.end()) return;
        FileReceiver& receiver = *it->second;
        receiver.write(*chunk);
        if (!seated) return;
        progress = double(receiver.offset()) / double(std::max<int64_t>(receiver.size(), 1));
        if (receiver.complete()) {
            receiver.finish();
            uploads_.erase(it);
            progress.reset();
            finished = true;
        }
    }
    if (finished) from.send(M::FileDone{chunk->id});
    if (report) report(progress);
}

size_t RecordingUploadReceiver::activeCount() const {
    std::lock_guard lock(mutex_);
    return uploads_.size();
}

}  // namespace qev
