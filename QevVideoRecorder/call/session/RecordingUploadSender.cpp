#include "call/session/RecordingUploadSender.h"

#include "call/transport/Crypto.h"
#include "call/transport/MediaPayload.h"
#include "platform/FileBeneath.h"
#include "settings/NetLog.h"

#include <QChar>
#include <QString>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

namespace qev {

using M = ControlMessage;

namespace {
constexpr auto kMediaBacklogPause = std::chrono::milliseconds(20);
// A chunk backlog drains in about a millisecond on a fast link; a longer pause would idle it.
constexpr auto kChunkBacklogPause = std::chrono::milliseconds(1);
}  // namespace

// ---- guest: one file ------------------------------------------------------------------------

FileSender::FileSender(QUuid id, std::filesystem::path file, int64_t size, std::optional<std::string> folderName,
                       PeerLookup peer, Progress progress, std::weak_ptr<FileSendQueue> line, std::vector<uint8_t> key,
                       std::string call, std::filesystem::path root)
    : id_(id),
      file_(std::move(file)),
      size_(size),
      folderName_(std::move(folderName)),
      key_(std::move(key)),
      call_(std::move(call)),
      root_(root.empty() ? file_.parent_path() : std::move(root)),
      peer_(std::move(peer)),
      progress_(std::move(progress)),
      line_(std::move(line)) {}

ControlMessage FileSender::offer() const {
    return M::FileOffer{id_, file_.filename().string(), size_, folderName_.value_or(""),
                        key_.empty() ? std::string() : upload::keyID(key_)};
}

void FileSender::resume(int64_t offset) {
    requestedOffset_ = offset;
    ++latestRequest_;
    if (auto line = line_.lock()) line->send(shared_from_this());
}

void FileSender::markDone() {
    std::lock_guard lock(reportMutex_);
    done_ = true;
    if (progress_) progress_(1.0);
}

void FileSender::reportSent(int64_t offset) {
    if (!progress_) return;
    std::lock_guard lock(reportMutex_);
    if (!done_.load()) progress_(std::min(double(offset) / double(size_), kAllSent));
}

FileSender::Turn FileSender::turn() {
    if (stopping_.load() || done_.load()) return Turn::idle;
    if (newRequest()) {
        // The host named its offset last: a newer request takes over.
        request_ = latestRequest_.load();
        offset_ = requestedOffset_.load();
        link_.reset();
    }
    if (offset_ < 0 || offset_ >= size_) return Turn::idle;
    std::shared_ptr<PeerConnection> peer = peer_();
    if (!peer) return Turn::idle;
    // A connection that went away never drains: its successor's host asks for the rest anew.
    if (std::shared_ptr<PeerConnection> began = link_.lock(); began && began != peer) return Turn::idle;
    if (link_.expired()) link_ = peer;
    if (peer->pendingMediaBytes() > upload::kMaxMediaBacklog) return Turn::waitForMedia;
    if (peer->pendingFileChunks() > upload::kMaxChunkBacklog) return Turn::waitForChunks;
    // Opened for each chunk: a session may carry any number of uploads, but no descriptors. Only
    // a regular file below its root is read: never through a link put in its place or in place
    // of a folder on its way, never waiting on a FIFO.
    const int fd = openFileBeneath(root_, file_);
    if (fd < 0) return Turn::idle;
    const int64_t want = std::min(upload::kChunkBytes, size_ - offset_);
    std::vector<uint8_t> bytes(static_cast<size_t>(want));
    ssize_t got;
    do {
        got = ::pread(fd, bytes.data(), bytes.size(), offset_);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return Turn::idle;
    bytes.resize(size_t(got));
    peer->send(FrameKind::fileChunk, FileChunk{id_, offset_, std::move(bytes)}.encode());
    offset_ += got;
    reportSent(offset_);
    return offset_ < size_ ? Turn::sent : Turn::idle;
}

// ---- guest: the send queue -------------------------------------------------------------------

void FileSendQueue::send(const std::shared_ptr<FileSender>& sender) {
    std::lock_guard lock(mutex_);
    if (std::find(turns_.begin(), turns_.end(), sender) == turns_.end()) turns_.push_back(sender);
    if (std::exchange(running_, true)) return;
    queue_.async([self = shared_from_this()] { self->run(); });
}

void FileSendQueue::run() {
    for (;;) {
        std::shared_ptr<FileSender> sender;
        {
            std::lock_guard lock(mutex_);
            if (turns_.empty()) {
                running_ = false;
                return;
            }
            sender = turns_.front();
        }
        const FileSender::Turn turn = sender->turn();
        using Turn = FileSender::Turn;
        const bool wait = turn == Turn::waitForMedia || turn == Turn::waitForChunks;
        {
            std::lock_guard lock(mutex_);
            std::erase(turns_, sender);
            if (wait) {
                // Every file waits on the one connection: nothing goes until it has room.
                turns_.push_front(sender);
            } else if (turn == Turn::sent || sender->newRequest()) {
                // Its turn is over (a request that came meanwhile is kept): the next one's comes.
                turns_.push_back(sender);
            }
        }
        if (wait) std::this_thread::sleep_for(turn == Turn::waitForMedia ? kMediaBacklogPause : kChunkBacklogPause);
    }
}

// ---- guest: the session's uploads -------------------------------------------------------------

struct RecordingUploadSender::Proofs {
    struct Check {
        std::weak_ptr<PeerConnection> link;
        std::vector<uint8_t> nonce;
        // What the proof is checked against: also a take still recording, with no upload yet,
        // learns that this host is the one that gave its key.
        std::vector<uint8_t> key;
    };
    std::mutex mutex;
    // The link each key was last proven on; a key counts only there.
    std::map<std::string, std::weak_ptr<PeerConnection>> proven;
    std::map<std::string, Check> checks;              // by key id, the latest out
    std::weak_ptr<PeerConnection> shownWhileWaiting;  // the link the keys were last shown on

    // A check of `key` on `link`, with the proof that this guest holds the key; none when the
    // link has no binding yet. `record`: awaited, its answer offers the key's uploads. Under the
    // mutex.
    std::optional<ControlMessage> checkFor(std::span<const uint8_t> key, const std::shared_ptr<PeerConnection>& link,
                                           bool record);

    bool provenOn(const std::string& id, const std::shared_ptr<PeerConnection>& peer) {
        auto it = proven.find(id);
        return it != proven.end() && it->second.lock() == peer;
    }
};

RecordingUploadSender::RecordingUploadSender(PeerLookup peer)
    : peer_(std::move(peer)), proofs_(std::make_shared<Proofs>()) {}

RecordingUploadSender::~RecordingUploadSender() {
    for (const auto& sender : pending_) sender->stop();
}

std::shared_ptr<FileSender> RecordingUploadSender::makeSender(QUuid id, std::filesystem::path file, int64_t size,
                                                              std::string folderName, const Progress& progress, Key key,
                                                              std::filesystem::path root) const {
    const std::string name = file.filename().string();
    auto report = [progress, name](double fraction) {
        if (progress) progress(name, fraction);
    };
    PeerLookup lookup = peer_;
    if (!key.key.empty()) {
        // Not one byte of a keyed file goes on a link whose host hasn't proven it holds the key,
        // also when a send in progress outlives the link it began on.
        lookup = [peer = peer_, proofs = proofs_, keyID = upload::keyID(key.key)]() -> std::shared_ptr<PeerConnection> {
            std::shared_ptr<PeerConnection> link = peer();
            if (!link) return nullptr;
            std::lock_guard lock(proofs->mutex);
            return proofs->provenOn(keyID, link) ? link : nullptr;
        };
    }
    return std::make_shared<FileSender>(id, std::move(file), size, std::move(folderName), std::move(lookup),
                                        std::move(report), line_, std::move(key.key), std::move(key.call),
                                        std::move(root));
}

std::vector<RecordingUploadSender::Pending> RecordingUploadSender::upload(
    const std::vector<std::filesystem::path>& files, const std::string& folderName, Progress progress, const Key& key) {
    std::vector<Pending> made;
    for (const auto& file : files) {
        // Given by this program (its own recording): read below its own folder, as it is there.
        const std::optional<int64_t> size = fileSizeBeneath(file.parent_path(), file);
        if (!size || *size <= 0) continue;
        auto sender = makeSender(QUuid::createUuid(), file, *size, folderName, progress, key, file.parent_path());
        made.push_back({sender->id(), file, *size, folderName, key.key, key.call, sender->root()});
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(sender);
        }
        offerOrCheck(sender);
    }
    return made;
}

std::optional<ControlMessage> RecordingUploadSender::Proofs::checkFor(std::span<const uint8_t> key,
                                                                      const std::shared_ptr<PeerConnection>& link,
                                                                      bool record) {
    // Asked of every host, whatever it calls itself or wherever it is now: a host that came
    // back under another name or address is still the key's holder. The id tells others
    // nothing about the key, and the holder's code is worth nothing on another link.
    const std::optional<crypto::Key> binding = link->linkBinding();
    if (!binding) return std::nullopt;
    const std::string id = upload::keyID(key);
    std::vector<uint8_t> nonce = upload::newNonce();
    if (nonce.empty()) return std::nullopt;
    if (record) checks[id] = {link, nonce, std::vector<uint8_t>(key.begin(), key.end())};
    return ControlMessage(M::UploadCheck{id, std::move(nonce), upload::holderProof(key, *binding)});
}

void RecordingUploadSender::offerOrCheck(const std::shared_ptr<FileSender>& sender) {
    std::shared_ptr<PeerConnection> peer = peer_();
    if (!peer) return;
    if (sender->key().empty()) {
        peer->send(sender->offer());
        return;
    }
    const std::string id = upload::keyID(sender->key());
    std::optional<ControlMessage> check;
    {
        std::lock_guard lock(proofs_->mutex);
        if (!proofs_->provenOn(id, peer)) {
            auto out = proofs_->checks.find(id);
            // One check per key and link: its answer offers every upload under the key.
            if (out != proofs_->checks.end() && out->second.link.lock() == peer) return;
            check = proofs_->checkFor(sender->key(), peer, true);
            if (!check) return;
        }
    }
    peer->send(check ? *check : sender->offer());
}

bool RecordingUploadSender::checkKeys(const std::vector<Key>& keys) {
    std::shared_ptr<PeerConnection> peer = peer_();
    if (!peer) return false;
    std::vector<ControlMessage> checks;
    bool all = true;
    {
        std::lock_guard lock(proofs_->mutex);
        for (const Key& key : keys) {
            if (key.key.size() != upload::kKeyBytes) continue;
            const std::string id = upload::keyID(key.key);
            auto out = proofs_->checks.find(id);
            if (proofs_->provenOn(id, peer) || (out != proofs_->checks.end() && out->second.link.lock() == peer))
                continue;
            if (auto check = proofs_->checkFor(key.key, peer, true))
                checks.push_back(std::move(*check));
            else
                all = false;
        }
    }
    for (const ControlMessage& check : checks) peer->send(check);
    return all;
}

void RecordingUploadSender::checkWhileWaiting(const std::shared_ptr<PeerConnection>& link,
                                              const std::vector<Key>& keys) {
    if (!link) return;
    {
        // Once per link, however often a host says this guest waits.
        std::lock_guard lock(proofs_->mutex);
        if (proofs_->shownWhileWaiting.lock() == link) return;
        proofs_->shownWhileWaiting = link;
    }
    std::vector<Key> all = keys;
    {
        std::lock_guard lock(mutex_);
        for (const auto& sender : pending_)
            if (!sender->done() && !sender->key().empty()) all.push_back({sender->key(), sender->call()});
    }
    std::set<std::string> asked;
    std::vector<ControlMessage> checks;
    {
        std::lock_guard lock(proofs_->mutex);
        for (const Key& key : all) {
            if (key.key.size() != upload::kKeyBytes || !asked.insert(upload::keyID(key.key)).second) continue;
            // Not awaited: the host answers none of these; seated, the guest checks afresh.
            if (auto check = proofs_->checkFor(key.key, link, false)) checks.push_back(std::move(*check));
        }
    }
    for (const ControlMessage& check : checks) link->send(check);
}

std::set<std::string> RecordingUploadSender::provenKeyIDs() const {
    std::shared_ptr<PeerConnection> peer = peer_();
    std::set<std::string> ids;
    if (!peer) return ids;
    std::lock_guard lock(proofs_->mutex);
    for (const auto& [id, link] : proofs_->proven)
        if (link.lock() == peer) ids.insert(id);
    return ids;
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
        offerOrCheck(sender);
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
    const auto* proven = message.as<M::UploadProof>();
    const auto* unknown = message.as<M::UploadUnknown>();
    if (!proven && !unknown) return false;
    const std::string& id = proven ? proven->keyID : unknown->keyID;
    std::shared_ptr<PeerConnection> peer = peer_();
    if (!peer) return true;
    std::vector<std::shared_ptr<FileSender>> keyed;
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : pending_)
            if (!s->key().empty() && !s->done() && upload::keyID(s->key()) == id) keyed.push_back(s);
    }
    Proofs::Check check;
    {
        std::lock_guard lock(proofs_->mutex);
        auto out = proofs_->checks.find(id);
        // Only the answer to this link's own check counts.
        if (out == proofs_->checks.end() || out->second.link.lock() != peer) return true;
        check = std::move(out->second);
        proofs_->checks.erase(out);
    }
    const std::optional<crypto::Key> binding = peer->linkBinding();
    if (unknown) {
        // Anybody can say it no longer knows a key (on a relay, any host of the same name is at
        // the same address): only a host that holds the key can prove it is done with it. The
        // files stay where they were recorded either way. Also with no file left to send: the
        // take is owed until its host shows it heard all of it.
        const std::vector<uint8_t> expected =
            binding ? upload::unknownProof(check.key, check.nonce, *binding) : std::vector<uint8_t>();
        if (expected.empty() || !crypto::equalBytes(expected, unknown->proof)) return true;
        {
            std::lock_guard lock(mutex_);
            std::erase_if(pending_,
                          [&](const auto& s) { return std::find(keyed.begin(), keyed.end(), s) != keyed.end(); });
        }
        for (const auto& sender : keyed) sender->stop();
        // Said once nothing owes the take any more, so the line is the end of it.
        if (onKeyEnded) onKeyEnded(id);
        if (!keyed.empty())
            NetLog::write("upload: the host no longer knows " + std::to_string(keyed.size()) +
                          " file(s) of its recording; they stay in this computer's recording folder");
        return true;
    }
    const std::vector<uint8_t> expected =
        binding ? upload::proof(check.key, check.nonce, *binding) : std::vector<uint8_t>();
    if (expected.empty() || !crypto::equalBytes(expected, proven->proof)) {
        if (!keyed.empty())
            NetLog::write("upload: the host could not prove it is the one the files are for; they wait");
        return true;
    }
    {
        std::lock_guard lock(proofs_->mutex);
        proofs_->proven[id] = peer;
    }
    for (const auto& sender : keyed) peer->send(sender->offer());
    return true;
}

bool RecordingUploadSender::awaitingProof() const {
    std::shared_ptr<PeerConnection> peer = peer_();
    if (!peer) return false;
    std::lock_guard lock(proofs_->mutex);
    return std::any_of(proofs_->checks.begin(), proofs_->checks.end(),
                       [&](const auto& check) { return check.second.link.lock() == peer; });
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
            taken.push_back({sender->id(), sender->file(), sender->size(), sender->folderName().value_or(""),
                             sender->key(), sender->call(), sender->root()});
    }
    return taken;
}

std::vector<std::shared_ptr<FileSender>> RecordingUploadSender::adoptNew(std::vector<Pending> uploads,
                                                                         const Progress& progress) {
    std::vector<std::shared_ptr<FileSender>> made;
    std::lock_guard lock(mutex_);
    for (Pending& upload : uploads) {
        const bool known = std::any_of(pending_.begin(), pending_.end(),
                                       [&](const auto& sender) { return sender->id() == upload.id; });
        if (known) continue;
        made.push_back(makeSender(upload.id, std::move(upload.file), upload.size, std::move(upload.folderName),
                                  progress, {std::move(upload.key), std::move(upload.call)}, std::move(upload.root)));
        pending_.push_back(made.back());
    }
    return made;
}

void RecordingUploadSender::adopt(std::vector<Pending> uploads, Progress progress) {
    adoptNew(std::move(uploads), progress);
}

void RecordingUploadSender::offer(std::vector<Pending> uploads, Progress progress) {
    // Only the new ones: offering again what the host has already answered on this link costs
    // it a turn of its pace, and a guest owing many takes would be taken for a flood.
    for (const auto& sender : adoptNew(std::move(uploads), progress)) offerOrCheck(sender);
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

}  // namespace qev
