#include "call/session/RecordingUploadReceiver.h"

#include "call/transport/Crypto.h"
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
#include <future>
#include <thread>

namespace qev {

using M = ControlMessage;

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

void FileReceiver::closeForNow() {
    if (fd_ < 0) return;
    closeFile();
    closedForNow_ = true;
}

FileReceiver::Write FileReceiver::write(const FileChunk& chunk) {
    if (!writable() || chunk.offset != offset_) return Write::ignored;
    if (int64_t(chunk.bytes.size()) > size_ - offset_) return Write::pastSize;
    if (closedForNow_) {
        closedForNow_ = false;
        // Only the file this upload left: never one made anew in its place.
        fd_ = ::open(partial_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || int64_t(st.st_size) != offset_)) closeFile();
        if (fd_ < 0) return Write::ignored;
    }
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
    closedForNow_ = false;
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
    closedForNow_ = false;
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
    std::string keyID;                   // the key it is kept under; empty: none (not kept)
    std::string owner;                   // the sender whose budget it counts against
    std::unique_ptr<FileReceiver> file;  // while receiving
};

RecordingUploadReceiver::RecordingUploadReceiver(std::filesystem::path recordingsRoot)
    : root_(recordingsRoot), ledger_(std::move(recordingsRoot)) {
    // Many recordings, or a large record, take a while to read: hosting doesn't wait for them.
    loader_ = std::thread([this] {
        load();
        {
            std::lock_guard lock(loadMutex_);
            loading_ = false;
        }
        loadDone_.notify_all();
    });
}

RecordingUploadReceiver::~RecordingUploadReceiver() {
    if (loader_.joinable()) loader_.join();
}

void RecordingUploadReceiver::waitLoaded() {
    std::unique_lock lock(loadMutex_);
    loadDone_.wait(lock, [this] { return !loading_; });
}

void RecordingUploadReceiver::announceFolder(const std::string& folderName) {
    // Not the table's lock: a recording starts on the window's thread, which never waits for
    // a chunk being written.
    std::lock_guard lock(foldersMutex_);
    folders_.insert(folderName);
}

RecordingUploadReceiver::Upload* RecordingUploadReceiver::findLocked(const QUuid& id) {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
}

void RecordingUploadReceiver::addLocked(std::unique_ptr<Upload> upload) {
    byId_[upload->id] = upload.get();
    uploads_.push_back(std::move(upload));
}

std::vector<std::unique_ptr<RecordingUploadReceiver::Upload>>::iterator RecordingUploadReceiver::eraseLocked(
    std::vector<std::unique_ptr<Upload>>::iterator it) {
    byId_.erase((*it)->id);
    return uploads_.erase(it);
}

void RecordingUploadReceiver::makeRoomLocked() {
    FileReceiver* oldest = nullptr;
    size_t open = 0;
    for (const auto& upload : uploads_) {
        FileReceiver* file = upload->file.get();
        if (!file || !file->open()) continue;
        ++open;
        if (!oldest || file->used() < oldest->used()) oldest = file;
    }
    if (open >= kMaxOpenFiles && oldest) oldest->closeForNow();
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
        // A stem of an earlier seat of the same guest (back after a lost link or a restart,
        // proven by its key) is its own: its later files are under its one name.
        const bool othersStem = std::any_of(stems_.begin(), stems_.end(), [&](const auto& entry) {
            return entry.first.first == folderName && entry.second == stem &&
                   !ledger_.sameGuest(entry.first.second, guest);
        });
        if (othersStem || !targetFreeLocked(targetOf(stem))) continue;
        // The participant's other files follow the name its first one got.
        if (own == stems_.end()) stems_[{folderName, guest}] = stem;
        return targetOf(stem);
    }
    return std::nullopt;
}

// ---- host: what one sender may hold ------------------------------------------------------------

bool RecordingUploadReceiver::withinBytesLocked(const std::string& sender, int64_t more) const {
    int64_t bytes = 0;
    for (const auto& upload : uploads_)
        if (!upload->finished && upload->owner == sender) bytes += upload->size;
    return more <= kMaxHeldBytesPerSender - bytes;
}

bool RecordingUploadReceiver::admitLocked(const std::string& sender, int64_t size, Records& records) {
    // Every new file counts, an empty one (finished at once) too.
    auto begun = begun_.find(sender);
    if ((begun != begun_.end() && begun->second >= kMaxOffersPerSender) || size > kMaxHeldBytesPerSender) return false;
    // Each sender's unfinished uploads, oldest first.
    std::map<std::string, std::vector<Upload*>> held;
    size_t unfinished = 0;
    for (const auto& upload : uploads_)
        if (!upload->finished) {
            held[upload->owner].push_back(upload.get());
            ++unfinished;
        }
    const auto oldestParked = [](const std::vector<Upload*>& uploads) -> Upload* {
        for (Upload* upload : uploads)
            if (!upload->file) return upload;
        return nullptr;
    };
    std::vector<Upload*>& own = held[sender];
    int64_t bytes = 0;
    for (const Upload* upload : own) bytes += upload->size;
    std::vector<Upload*> out;
    // The sender's own oldest uploads make room for its new one; one receiving now stays.
    for (auto it = own.begin(); own.size() >= kMaxHeldPerSender || size > kMaxHeldBytesPerSender - bytes;) {
        it = std::find_if(it, own.end(), [](const Upload* upload) { return !upload->file; });
        if (it == own.end()) return false;
        out.push_back(*it);
        bytes -= (*it)->size;
        it = own.erase(it);
        --unfinished;
    }
    if (unfinished >= kMaxUploads) {
        Upload* victim = oldestParked(own);
        if (!victim) {
            // A sender with nothing parked is never kept out. Names cost nothing and keys only
            // the host gives: a sender by name gives way first, then the one with the most.
            const std::vector<Upload*>* largest = nullptr;
            const auto rank = [](const std::vector<Upload*>& uploads) {
                return std::pair(uploads.front()->keyID.empty(), uploads.size());
            };
            for (const auto& [who, uploads] : held) {
                if (who == sender || uploads.empty() || !oldestParked(uploads)) continue;
                if (!largest || rank(uploads) > rank(*largest)) largest = &uploads;
            }
            victim = largest ? oldestParked(*largest) : nullptr;
        }
        if (!victim) return false;
        out.push_back(victim);
    }
    for (Upload* upload : out) pushOutLocked(upload, records);
    ++begun_[sender];
    // A sender with nothing unfinished is forgotten once there are many: at most one per
    // unfinished upload is kept.
    if (begun_.size() > 2 * kMaxUploads) {
        std::set<std::string> holding;
        for (const auto& upload : uploads_)
            if (!upload->finished) holding.insert(upload->owner);
        std::erase_if(begun_,
                      [&](const auto& entry) { return entry.first != sender && !holding.contains(entry.first); });
    }
    return true;
}

void RecordingUploadReceiver::pushOutLocked(Upload* upload, Records& records) {
    auto it = std::find_if(uploads_.begin(), uploads_.end(), [&](const auto& u) { return u.get() == upload; });
    if (it == uploads_.end()) return;
    std::error_code ec;
    std::filesystem::remove(upload::partialOf(upload->target), ec);
    const std::string folder = upload->folder;
    const bool kept = !upload->keyID.empty();
    eraseLocked(it);
    if (kept) recordLocked(folder, records);
}

void RecordingUploadReceiver::forgetOldLocked(Records& records) {
    // Only finished uploads are forgotten here: an unfinished one is some guest's to resume,
    // and goes only as the senders' budget says (admitLocked).
    size_t finished =
        size_t(std::count_if(uploads_.begin(), uploads_.end(), [](const auto& u) { return !u->file && u->finished; }));
    std::set<std::string> changed;
    for (auto it = uploads_.begin(); finished > kMaxRemembered && it != uploads_.end();) {
        if ((*it)->file || !(*it)->finished) {
            ++it;
            continue;
        }
        if (!(*it)->keyID.empty()) changed.insert((*it)->folder);
        it = eraseLocked(it);
        --finished;
    }
    for (const std::string& folder : changed) recordLocked(folder, records);
}

namespace {
// Whether a finished upload's file is still at `target` as it was put there: the regular file
// of the offered size (the user may have moved or removed it since).
bool inPlace(const std::filesystem::path& target, int64_t size) {
    struct stat st {};
    return ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && int64_t(st.st_size) == size;
}
}  // namespace

bool RecordingUploadReceiver::offer(const Reply& reply, const std::optional<Guest>& guest,
                                    const ControlMessage::FileOffer& offer, const Report& report) {
    if (!guest || offer.size < 0) return false;
    const std::string fileName = upload::sanitize(offer.name);
    // A name ending in ".part" would make a target that is another upload's partial file.
    if (fileName.empty() || fileName.ends_with(".part") || upload::sanitize(offer.folderName) != offer.folderName)
        return false;
    waitLoaded();
    const std::string sender = upload::sanitize(guest->name);
    const UploadLedger::Seat seat{guest->id, guest->name};
    std::optional<double> progress;
    int64_t offset = 0;
    bool done = false;
    std::optional<std::string> unfinished;
    Records records;
    std::string keyID;
    std::optional<QUuid> earlier;
    Outcome outcome = Outcome::refused;
    bool overflow = false;
    std::vector<Waiting> due;
    {
        std::lock_guard lock(mutex_);
        // Handled after its participant left (the two run on different threads): whatever it
        // opened would stay open, with nobody left to close it, and what it owed was settled.
        if (ledger_.gone(guest->id)) return false;
        outcome = [&] {
            const bool announced = [&] {
                std::lock_guard announcedLock(foldersMutex_);
                return folders_.contains(offer.folderName);
            }();
            Upload* upload = findLocked(offer.id);
            if (upload) earlier = upload->guest;
            // A folder no call of this receiver named takes files only from a guest that holds
            // one of its keys whose files are still owed (a take of an earlier call, or of a run
            // before a restart); those uploads it began go on for their keys' holders.
            const std::optional<std::string> owedKey =
                announced ? std::nullopt : ledger_.keyFor(guest->id, offer.folderName, true);
            // Kept under the key it says it was recorded under, when the participant holds that
            // key of this folder (one take recorded in parts has a key for each); else under
            // the key of this folder the participant holds, if any.
            const bool ownKey = !offer.keyID.empty() && ledger_.holds(guest->id, offer.keyID) &&
                                ledger_.folderOf(offer.keyID) == offer.folderName;
            keyID = upload    ? upload->keyID
                    : ownKey  ? offer.keyID
                    : owedKey ? *owedKey
                              : ledger_.keyFor(guest->id, offer.folderName).value_or("");
            if (!announced && !upload && !owedKey) return Outcome::refused;
            // The record changes with a new upload and when one finishes or starts over: never
            // from offers repeated as they are, or with another size (the size offered then wins
            // after a restart as it does now), however often they come.
            const bool added = !upload;
            const bool wasFinished = upload && upload->finished;
            if (upload) {
                // Only the same upload goes on: same file, same folder, offered by the
                // participant that began it or, after a reconnect, one that holds the upload's
                // key (one of the same name for an upload without a key). In a folder of an
                // earlier run of the studio, only one that holds the key.
                const bool holder = !upload->keyID.empty() && ledger_.holds(guest->id, upload->keyID);
                const bool sameGuest = !announced ? holder
                                                  : upload->guest == guest->id ||
                                                        (upload->keyID.empty() ? upload->sender == sender : holder);
                if (upload->folder != offer.folderName || upload->fileName != fileName || !sameGuest)
                    return Outcome::refused;
                if (upload->finished && !upload->keyID.empty() && !ledger_.owes(upload->keyID)) {
                    // Every file of its take is here, and its key says so to the guest: a guest
                    // that missed the confirmation is given it again while the file is in place
                    // as it was confirmed; nothing is begun anew for a take that is whole.
                    if (!inPlace(upload->target, offer.size)) return Outcome::refused;
                    upload->guest = guest->id;
                    done = true;
                    return Outcome::taken;
                }
                if (!upload->file && openForLocked(guest->id) >= kMaxOpenPerGuest) return Outcome::waiting;
                // A finished file offered again (the confirmation was lost), or a file of another
                // size, is sent again from the start; otherwise it goes on from the partial file.
                const bool fresh = upload->finished || upload->size != offer.size;
                if (fresh && !withinBytesLocked(upload->owner, offer.size - (upload->finished ? 0 : upload->size)))
                    return Outcome::refused;
                if (fresh || !upload->file || !upload->file->writable()) {
                    upload->file.reset();
                    makeRoomLocked();
                    upload->file =
                        std::make_unique<FileReceiver>(upload->target, offer.size, fresh, upload->ownsTarget);
                    touchLocked(*upload->file);
                }
                upload->size = offer.size;
                upload->finished = false;
                upload->guest = guest->id;
            } else {
                if (openForLocked(guest->id) >= kMaxOpenPerGuest) return Outcome::waiting;
                const std::string owner = keyID.empty() ? "name " + offer.folderName + "/" + sender : "key " + keyID;
                std::optional<std::filesystem::path> target =
                    newTargetLocked(offer.folderName, guest->id, guest->name, fileName);
                if (!target || !admitLocked(owner, offer.size, records)) return Outcome::refused;
                auto fresh = std::make_unique<Upload>();
                fresh->keyID = keyID;
                fresh->owner = owner;
                fresh->id = offer.id;
                fresh->guest = guest->id;
                fresh->sender = sender;
                fresh->folder = offer.folderName;
                fresh->fileName = fileName;
                fresh->target = *target;
                fresh->size = offer.size;
                makeRoomLocked();
                fresh->file = std::make_unique<FileReceiver>(*target, offer.size, true, false);
                touchLocked(*fresh->file);
                upload = fresh.get();
                addLocked(std::move(fresh));
            }
            if (upload->file->complete() && upload->file->writable()) {
                // This upload already wrote every byte (the confirmation was lost with the
                // link): no chunk would ever come to finish it, so it finishes now.
                if (finishLocked(*upload)) {
                    done = true;
                } else {
                    unfinished = upload->target.filename().string();
                }
            }
            if (!done) {
                offset = upload->file->offset();
                progress = double(offset) / double(std::max<int64_t>(upload->size, 1));
            }
            if ((added || upload->finished != wasFinished) && !upload->keyID.empty())
                recordLocked(upload->folder, records);
            forgetOldLocked(records);
            return Outcome::taken;
        }();
        if (outcome == Outcome::waiting) {
            // Past its open files: it waits its turn, a newer offer of the same upload taking
            // the older one's place, so that nothing offered goes unanswered.
            std::deque<Waiting>& queue = waiting_[guest->id];
            auto same =
                std::find_if(queue.begin(), queue.end(), [&](const Waiting& w) { return w.offer.id == offer.id; });
            if (same != queue.end())
                *same = Waiting{reply, *guest, offer, report};
            else if (queue.size() < kMaxWaitingPerGuest)
                queue.push_back(Waiting{reply, *guest, offer, report});
            else {
                outcome = Outcome::refused;
                overflow = overflowLogged_.insert(guest->id).second;
            }
        }
        // Finished at once: the participant's next offer that waits has its place.
        if (done)
            if (std::optional<Waiting> next = nextWaitingLocked(guest->id)) due.push_back(std::move(*next));
        // Whatever became of it, the ledger hears it now: a take is owed while one of its
        // offers is not taken.
        if (outcome == Outcome::taken)
            ledger_.offered(seat, offer.folderName, offer.id, keyID, earlier, done, UploadLedger::Clock::now());
        else
            ledger_.unanswered(seat, offer.folderName, offer.id, keyID, UploadLedger::Clock::now());
    }
    if (overflow) NetLog::write("upload: " + sender + " offers more files than can wait; the rest stay owed");
    if (outcome == Outcome::refused) return false;
    if (outcome == Outcome::waiting) return true;
    // Synced to disk before the answer, but not while the other guests' chunks wait.
    write(records);
    if (unfinished) NetLog::write("upload: could not move " + *unfinished + " into place");
    if (report) report(progress);
    if (reply) reply(done ? ControlMessage(M::FileDone{offer.id}) : ControlMessage(M::FileWant{offer.id, offset}));
    takeWaiting(std::move(due));
    return true;
}

bool RecordingUploadReceiver::finishLocked(Upload& upload) {
    // In place and counted in one step: the studio asks the ledger whose files are missing once
    // it sees them in the folder, and the two must agree.
    if (!ledger_.finish(upload.folder, upload.id, upload.guest, [&] {
            if (!upload.file->finish()) return false;
            if (afterMove_) afterMove_();
            return true;
        }))
        return false;
    upload.finished = true;
    upload.ownsTarget = true;
    upload.file.reset();
    return true;
}

std::optional<RecordingUploadReceiver::Waiting> RecordingUploadReceiver::nextWaitingLocked(const QUuid& guest) {
    auto queue = waiting_.find(guest);
    if (queue == waiting_.end() || openForLocked(guest) >= kMaxOpenPerGuest) return std::nullopt;
    Waiting next = std::move(queue->second.front());
    queue->second.pop_front();
    if (queue->second.empty()) waiting_.erase(queue);
    return next;
}

void RecordingUploadReceiver::takeWaiting(std::vector<Waiting> due) {
    for (Waiting& next : due) offer(next.reply, next.guest, next.offer, next.report);
}

size_t RecordingUploadReceiver::waitingOffers() const {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const auto& [guest, queue] : waiting_) count += queue.size();
    return count;
}

void RecordingUploadReceiver::chunk(const Reply& reply, const std::optional<QUuid>& guest,
                                    std::span<const uint8_t> payload, const Report& report) {
    // Bytes are taken only from the participant whose offer was accepted, on its own link.
    if (!guest) return;
    auto chunk = FileChunk::decode(payload);
    if (!chunk) return;
    std::optional<double> progress;
    bool finished = false;
    std::optional<std::string> failed;
    std::optional<std::string> unfinished;
    Records records;
    std::vector<Waiting> due;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(uploads_.begin(), uploads_.end(), [&](const auto& u) { return u->id == chunk->id; });
        if (it == uploads_.end() || !(*it)->file || (*it)->guest != *guest) return;
        Upload& upload = **it;
        FileReceiver& receiver = *upload.file;
        if (!receiver.open() && receiver.writable() && chunk->offset == receiver.offset()) makeRoomLocked();
        touchLocked(receiver);
        if (receiver.write(*chunk) == FileReceiver::Write::pastSize) {
            // More than was offered: the file can't be what the guest said it was.
            failed = upload.target.filename().string();
            receiver.discard();
            const std::string folder = upload.folder;
            const bool kept = !upload.keyID.empty();
            eraseLocked(it);
            if (kept) recordLocked(folder, records);
        } else {
            progress = double(receiver.offset()) / double(std::max<int64_t>(receiver.size(), 1));
            if (receiver.complete()) {
                if (finishLocked(upload)) {
                    progress.reset();
                    finished = true;
                    if (!upload.keyID.empty()) recordLocked(upload.folder, records);
                } else {
                    unfinished = upload.target.filename().string();
                }
            }
        }
        // One of the participant's uploads ended: its next offer that waits has its place.
        if (failed || finished)
            if (std::optional<Waiting> next = nextWaitingLocked(*guest)) due.push_back(std::move(*next));
    }
    write(records);
    if (failed) {
        NetLog::write("upload: a chunk runs past the offered size, " + *failed + " dropped");
        if (report) report(std::nullopt);
        takeWaiting(std::move(due));
        return;
    }
    if (unfinished) NetLog::write("upload: could not move " + *unfinished + " into place");
    if (finished && reply) reply(M::FileDone{chunk->id});
    if (report) report(progress);
    takeWaiting(std::move(due));
}

void RecordingUploadReceiver::release(const QUuid& guest) {
    std::unique_lock lock(mutex_);
    for (const auto& upload : uploads_)
        if (upload->guest == guest) upload->file.reset();
    // Its offers that wait go unanswered: it offers them again when it is back, and until then
    // the ledger holds their takes owed.
    waiting_.erase(guest);
    overflowLogged_.erase(guest);
    std::erase_if(stems_, [&](const auto& entry) { return entry.first.second == guest; });
    ledger_.forget(guest);
    Records records;
    forgetOldLocked(records);
    lock.unlock();
    // Also when the window's thread lets a call go: written on the receiver's own queue.
    if (!records.empty()) writeRecordsLater(std::move(records));
}

size_t RecordingUploadReceiver::activeCount() const {
    std::lock_guard lock(mutex_);
    return size_t(std::count_if(uploads_.begin(), uploads_.end(), [](const auto& u) { return bool(u->file); }));
}

bool RecordingUploadReceiver::receivingFrom(const QUuid& guest) const {
    std::lock_guard lock(mutex_);
    return std::any_of(uploads_.begin(), uploads_.end(), [&](const auto& u) { return u->file && u->guest == guest; });
}

// ---- host: keys and what a restart keeps ------------------------------------------------------

std::vector<std::vector<uint8_t>> RecordingUploadReceiver::grantKeys(const std::string& folderName,
                                                                     const std::vector<UploadLedger::Seat>& seats,
                                                                     std::optional<double> startsAt) {
    std::vector<std::vector<uint8_t>> keys = ledger_.grant(folderName, seats, UploadLedger::Clock::now(), startsAt);
    if (std::any_of(keys.begin(), keys.end(), [](const auto& key) { return !key.empty(); })) {
        // Made once the reading back is done: a folder read back at start may hold the same
        // name, and its keys go into the same record.
        writer_.async([this, folderName] {
            waitLoaded();
            UploadLedger::Record record;
            {
                std::lock_guard lock(mutex_);
                record = ledger_.record(folderName, keptLocked(folderName));
            }
            ledger_.write(record);
        });
    }
    return keys;
}

std::vector<uint8_t> RecordingUploadReceiver::grantKey(const std::string& folderName, const std::string& guestName) {
    return grantKeys(folderName, {UploadLedger::Seat{QUuid(), guestName}}).front();
}

void RecordingUploadReceiver::writeLater(std::vector<std::string> folders) {
    if (folders.empty()) return;
    // Made when their turn comes: they say what the ledger and the uploads say then.
    writer_.async([this, folders = std::move(folders)] {
        waitLoaded();
        Records records;
        {
            std::lock_guard lock(mutex_);
            for (const std::string& folder : folders) recordLocked(folder, records);
        }
        write(records);
    });
}

void RecordingUploadReceiver::writeRecordsLater(std::vector<UploadLedger::Record> records) {
    if (records.empty()) return;
    writer_.async([this, records = std::move(records)] {
        waitLoaded();
        write(records);
    });
}

void RecordingUploadReceiver::flushWrites() {
    writer_.sync([] {});
}

std::function<void()> RecordingUploadReceiver::holdWritesForTesting() {
    auto gate = std::make_shared<std::promise<void>>();
    writer_.async([held = gate->get_future().share()] { held.wait(); });
    return [gate] { gate->set_value(); };
}

bool RecordingUploadReceiver::holds(const std::string& keyID, std::span<const uint8_t> holderProof,
                                    std::span<const uint8_t> linkBinding) {
    waitLoaded();
    return ledger_.provesHolder(keyID, holderProof, linkBinding);
}

std::optional<ControlMessage> RecordingUploadReceiver::check(const QUuid& guest,
                                                             const ControlMessage::UploadCheck& check,
                                                             std::span<const uint8_t> linkBinding) {
    // A key read back at start is not known until it is read: "unknown" would end the guest's
    // uploads for good.
    waitLoaded();
    return ledger_.check(guest, check, linkBinding);
}

std::vector<UploadLedger::Kept> RecordingUploadReceiver::keptLocked(const std::string& folder) const {
    std::vector<UploadLedger::Kept> kept;
    for (const auto& upload : uploads_)
        if (upload->folder == folder && !upload->keyID.empty())
            kept.push_back({upload->id, upload->keyID, upload->sender, upload->fileName,
                            upload->target.filename().string(), upload->size, upload->finished});
    return kept;
}

void RecordingUploadReceiver::recordLocked(const std::string& folder, Records& records) {
    std::erase_if(records, [&](const UploadLedger::Record& r) { return r.folder == folder; });
    records.push_back(ledger_.record(folder, keptLocked(folder)));
}

void RecordingUploadReceiver::write(const Records& records) {
    for (const UploadLedger::Record& record : records) ledger_.write(record);
}

void RecordingUploadReceiver::load() {
    // Only folders whose keys still owe files come back.
    std::vector<UploadLedger::Loaded> loaded = ledger_.load();
    Records records;
    size_t unfinished = 0;
    {
        std::lock_guard lock(mutex_);
        for (UploadLedger::Loaded& folder : loaded) {
            // What an earlier run kept is held to a new upload's budget, so that no flood
            // outlives a restart: per key the newest unfinished uploads within a sender's
            // budget, and no more in all than the cap.
            std::map<std::string, std::pair<size_t, int64_t>> held;  // files and bytes by key
            std::vector<bool> keep(folder.uploads.size(), true);
            bool trimmed = false;
            for (size_t i = folder.uploads.size(); i-- > 0;) {
                const UploadLedger::Kept& kept = folder.uploads[i];
                if (kept.finished) continue;
                auto& [files, bytes] = held[kept.keyID];
                if (files >= kMaxHeldPerSender || kept.size > kMaxHeldBytesPerSender - bytes ||
                    unfinished >= kMaxUploads) {
                    keep[i] = false;
                    trimmed = true;
                    continue;
                }
                ++files;
                bytes += kept.size;
                ++unfinished;
            }
            for (size_t i = 0; i < folder.uploads.size(); ++i) {
                UploadLedger::Kept& kept = folder.uploads[i];
                if (!keep[i]) {
                    std::error_code ec;
                    std::filesystem::remove(upload::partialOf(root_ / folder.folder / kept.target), ec);
                    continue;
                }
                if (findLocked(kept.id)) continue;
                auto upload = std::make_unique<Upload>();
                upload->id = kept.id;
                upload->sender = std::move(kept.sender);
                upload->folder = folder.folder;
                upload->fileName = std::move(kept.fileName);
                upload->target = root_ / folder.folder / kept.target;
                upload->size = kept.size;
                upload->finished = kept.finished;
                upload->ownsTarget = upload->finished;
                upload->owner = "key " + kept.keyID;
                upload->keyID = std::move(kept.keyID);
                addLocked(std::move(upload));
            }
            if (trimmed) recordLocked(folder.folder, records);
        }
    }
    write(records);
}

std::optional<QUuid> RecordingUploadReceiver::offeredBy(const QUuid& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& upload : uploads_)
        if (upload->id == id) return upload->guest;
    return std::nullopt;
}

}  // namespace qev
