// The host's side of the recording upload, fed what guests may send: offers of any id, name,
// size and folder from two participants of the same name and one other, chunks of any offset
// and length (and undecodable chunk payloads), checks of their own keys or of another's, their
// word that they offered all, and guests leaving. Each participant was given a key for the
// folder. Each input runs in an empty folder of its own. What must hold whatever comes: no file
// grows past the largest size offered, nothing is confirmed that isn't all there, a confirmed
// file is never removed or changed except when its own upload is confirmed again at the same
// place, answers never name more bytes than offered, each participant has at most a handful of
// files open, and nothing one participant sends changes what the ledger holds of the take of a
// participant of another name (who owes it, and where it stands).
#include "FuzzCheck.h"

#include "call/session/RecordingUpload.h"
#include "call/session/RecordingUploadReceiver.h"
#include "call/transport/MediaPayload.h"
#include "platform/Paths.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

using namespace qev;
using M = ControlMessage;
namespace fs = std::filesystem;

namespace {

const std::string kFolder = "2025-01-31_10-00-00";

fs::path& workFolder() {
    static fs::path folder;
    return folder;
}

// Reads the input from the front; zeros once it runs out.
class Input {
public:
    explicit Input(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool more() const { return at_ < bytes_.size(); }
    uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    uint32_t number(int bytes) {
        uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | byte();
        return value;
    }
    std::vector<uint8_t> take(size_t n) {
        n = std::min(n, bytes_.size() - at_);
        std::vector<uint8_t> out(bytes_.begin() + long(at_), bytes_.begin() + long(at_ + n));
        at_ += n;
        return out;
    }

private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

std::string contents(const fs::path& file) {
    std::string out;
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
        std::fclose(f);
    }
    return out;
}

// Every regular file below `root`, with its contents; the takes' records (and their writes in
// progress) aside.
std::map<fs::path, std::string> filesBelow(const fs::path& root) {
    std::map<fs::path, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        if (it->path().filename().string().starts_with(upload::kResumeFileName)) continue;
        if (it->is_regular_file(ec)) files[it->path()] = contents(it->path());
    }
    return files;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Each input makes, renames and removes a handful of files: on a disk that costs more than
    // all else the target does, so the work goes to memory where there is a folder for it.
    const char* tmp = std::getenv("TMPDIR");
    for (const std::string& base : {std::string("/dev/shm"), std::string(tmp ? tmp : ""), std::string("/tmp")}) {
        if (base.empty()) continue;
        std::string pattern = base + "/qev-fuzz-upload-XXXXXX";
        if (::mkdtemp(pattern.data())) {
            workFolder() = pattern;
            break;
        }
    }
    if (workFolder().empty()) std::abort();
    // A run that ends normally leaves nothing behind; one that finds something keeps the folder.
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(workFolder(), ec);
    });
    // Its log lines stay in the work folder.
    Paths::setApplicationSupport(workFolder() / "support");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path root = workFolder() / "root";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root / kFolder, ec);

    RecordingUploadReceiver receiver(root);
    receiver.announceFolder(kFolder);
    const QUuid ids[] = {
        QUuid("{00000000-0000-0000-0000-000000000001}"), QUuid("{00000000-0000-0000-0000-000000000002}"),
        QUuid("{00000000-0000-0000-0000-000000000003}"), QUuid("{00000000-0000-0000-0000-000000000004}"),
        QUuid("{00000000-0000-0000-0000-000000000005}")};
    const RecordingUploadReceiver::Guest guests[] = {{QUuid("{10000000-0000-0000-0000-000000000001}"), "Anna"},
                                                     {QUuid("{10000000-0000-0000-0000-000000000002}"), "Anna"},
                                                     {QUuid("{10000000-0000-0000-0000-000000000003}"), "Боб ../x"}};
    const std::string names[] = {"camera.mov", "microphone.wav", "../camera.mov", "", "a..b", "camera.mov.part"};
    const std::string folders[] = {kFolder, "", "../x", "2025-01-31_10-00-01"};
    std::vector<UploadLedger::Seat> seats;
    for (const auto& guest : guests) seats.push_back({guest.id, guest.name});
    const std::vector<std::vector<uint8_t>> keys = receiver.grantKeys(kFolder, seats);
    QEV_FUZZ_CHECK(keys.size() == 3);
    UploadLedger& ledger = receiver.ledger();
    // What the ledger holds of each participant's take: a participant of another name never
    // changes it, whatever key or upload it names.
    struct Take {
        std::optional<UploadLedger::State> state;
        std::optional<QUuid> seat;
        bool operator==(const Take&) const = default;
    };
    const auto takeOf = [&](size_t i) {
        const std::string id = upload::keyID(keys[i]);
        return Take{ledger.state(id), ledger.seatOwing(id, QUuid())};
    };
    const std::vector<uint8_t> binding(32, 0x42);

    int64_t largestOffer = 0;
    std::map<QUuid, int64_t> offered;  // the size each upload was last offered with
    std::vector<M> answers;
    const RecordingUploadReceiver::Reply reply = [&](const M& answer) { answers.push_back(answer); };
    // Every file ever confirmed, with what it held when last confirmed: it must stay so until
    // its own upload is confirmed again at the same place.
    std::map<fs::path, std::string> confirmed;
    // Where each upload was last confirmed.
    std::map<QUuid, fs::path> confirmedAt;

    // The finished files as the folder was last read.
    std::set<fs::path> seen;
    Input in(std::span<const uint8_t>(data, size));
    for (int step = 0; in.more() && step < 64; ++step) {
        const uint8_t op = in.byte();
        const QUuid& id = ids[in.byte() % 5];
        const size_t who = in.byte() % 3;
        const RecordingUploadReceiver::Guest& guest = guests[who];
        answers.clear();
        Take before[3];
        for (size_t i = 0; i < 3; ++i) before[i] = takeOf(i);
        // The kinds an older input knows keep their bytes; the ledger's are the highest.
        switch (op >= 0xE0 ? 5 + op % 3 : op % 5) {
        case 0: {
            const std::string& name = names[in.byte() % 6];
            const std::string& folder = folders[in.byte() % 4];
            int64_t offerSize = int64_t(in.number(3)) - 8;
            offerSize = std::min<int64_t>(offerSize, 1 << 20);
            const bool seated = in.byte() % 8 != 0;
            const bool taken = receiver.offer(reply, seated ? std::optional(guest) : std::nullopt,
                                              M::FileOffer{id, name, offerSize, folder}, {});
            if (taken) {
                QEV_FUZZ_CHECK(offerSize >= 0);
                offered[id] = offerSize;
                largestOffer = std::max(largestOffer, offerSize);
                // Answered now, or waiting for one of the guest's places; a file finished at
                // once lets the guest's next waiting offer be answered too.
                size_t own = 0;
                for (const M& answer : answers) {
                    const QUuid answered =
                        answer.is<M::FileWant>() ? answer.as<M::FileWant>()->id : answer.as<M::FileDone>()->id;
                    QEV_FUZZ_CHECK(offered.count(answered));
                    own += answered == id;
                    if (const auto* want = answer.as<M::FileWant>())
                        QEV_FUZZ_CHECK(want->offset >= 0 && want->offset <= offered[answered]);
                }
                QEV_FUZZ_CHECK(own == 1 || (own == 0 && answers.empty() && receiver.waitingOffers() > 0));
            } else {
                QEV_FUZZ_CHECK(answers.empty());
            }
            break;
        }
        case 1:
        case 2: {
            const int64_t offset = int64_t(in.number(3)) - 8;
            const size_t length = in.number(2) % 4096;
            std::vector<uint8_t> bytes = in.take(length);
            bytes.resize(length, uint8_t(step));
            receiver.chunk(reply, op % 5 == 1 ? std::optional(guest.id) : std::nullopt,
                           FileChunk{id, offset, std::move(bytes)}.encode(), {});
            break;
        }
        case 3: {
            std::vector<uint8_t> payload = in.take(in.byte());
            receiver.chunk(reply, guest.id, payload, {});
            break;
        }
        case 4: receiver.release(guest.id); break;
        case 5: {
            // A check of its own key, made with the key, or of another's, whose id it may have
            // heard but whose code it can't make.
            const size_t of = in.byte() % 3;
            const std::vector<uint8_t> proof =
                of == who ? upload::holderProof(keys[of], binding) : std::vector<uint8_t>(32, uint8_t(of));
            receiver.check(guest.id, M::UploadCheck{upload::keyID(keys[of]), upload::newNonce(), proof}, binding);
            break;
        }
        case 6: ledger.saidAll(guest.id, folders[in.byte() % 4], UploadLedger::Clock::now()); break;
        case 7:
            // As the host session lets a seat go: the ledger hears it first, then the uploads.
            ledger.left(guest.id, in.byte() % 2 == 0, UploadLedger::Clock::now());
            receiver.release(guest.id);
            break;
        }
        for (size_t i = 0; i < 3; ++i)
            if (guests[i].name != guest.name) QEV_FUZZ_CHECK(takeOf(i) == before[i]);

        // Finished files appear only with a confirmation: the folder is read then, and at the end.
        const bool anyDone =
            std::any_of(answers.begin(), answers.end(), [](const M& answer) { return answer.is<M::FileDone>(); });
        if (!anyDone && in.more() && step + 1 < 64) continue;
        const std::set<fs::path> earlier = std::exchange(seen, {});
        const std::map<fs::path, std::string> files = filesBelow(root);
        for (const auto& [file, bytes] : files)
            if (file.extension() != ".part") seen.insert(file);
        // Finished files are made only by a confirmation: one, or with it those of offers that
        // waited for its place and were whole at once.
        std::vector<fs::path> made;
        for (const auto& [file, bytes] : files)
            if (file.extension() != ".part" && !earlier.count(file)) made.push_back(file);
        std::vector<const M::FileDone*> dones;
        for (const auto& answer : answers)
            if (const auto* d = answer.as<M::FileDone>()) dones.push_back(d);
        QEV_FUZZ_CHECK(made.size() <= dones.size());
        for (const M::FileDone* done : dones) {
            QEV_FUZZ_CHECK(offered.count(done->id));
            // The confirmed file is one this step made or, confirmed again, the upload's own
            // file where it was confirmed before (which it may replace). Matched by path, never
            // by size, when it is the step's only one: two uploads may well have files of one
            // size. Several made at once are told apart by the size each was offered with.
            fs::path file;
            auto mine =
                dones.size() == 1 ? made.begin() : std::find_if(made.begin(), made.end(), [&](const fs::path& f) {
                    return int64_t(files.at(f).size()) == offered[done->id];
                });
            if (mine != made.end()) {
                file = *mine;
                made.erase(mine);
            } else {
                QEV_FUZZ_CHECK(confirmedAt.count(done->id));
                file = confirmedAt.at(done->id);
            }
            const auto now = files.find(file);
            QEV_FUZZ_CHECK(now != files.end());
            QEV_FUZZ_CHECK(int64_t(now->second.size()) == offered[done->id]);
            confirmed[file] = now->second;
            confirmedAt[done->id] = file;
        }
        for (const auto& [file, bytes] : files) {
            if (file.parent_path().filename() == "support") continue;
            QEV_FUZZ_CHECK(int64_t(bytes.size()) <= largestOffer);
            QEV_FUZZ_CHECK(file.parent_path() == root / kFolder || file.parent_path() == root);
        }
        for (const auto& [file, bytes] : confirmed) {
            auto now = files.find(file);
            QEV_FUZZ_CHECK(now != files.end());
            QEV_FUZZ_CHECK(now->second == bytes);
        }
        QEV_FUZZ_CHECK(receiver.activeCount() <= 3 * RecordingUploadReceiver::kMaxOpenPerGuest);
    }
    return 0;
}
