// Recorded files going from a guest to its host over real loopback peer connections: names,
// offers the host refuses, resuming from the host's partial file, replacing a finished file,
// and a large file surviving two lost links without piling up in memory.

#include "RecordReplacements.h"
#include "call/session/RecordingUploadReceiver.h"
#include "call/session/RecordingUploadSender.h"

#include "call/transport/MediaPayload.h"
#include "call/transport/RoomCrypto.h"
#include "call/transport/PeerTestSupport.h"
#include "support/DescriptorTable.h"
#include "support/NetLogLines.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace qev;
using namespace qev::test;
using M = ControlMessage;
namespace fs = std::filesystem;

namespace {

// AddressSanitizer holds freed memory back in quarantine (256 MB by default), so resident memory
// says nothing about what the upload keeps there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentMemoryMeaningful = false;
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif

// Bytes that differ at every position, so a chunk written at the wrong place shows.
void writePattern(const fs::path& file, int64_t size) {
    std::ofstream out(file, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    uint64_t word = 0;
    for (int64_t written = 0; written < size;) {
        for (auto& w : block) w = (word++) * 0x9E3779B97F4A7C15ull ^ 0x5bd1e995u;
        const int64_t n = std::min<int64_t>(int64_t(block.size() * 8), size - written);
        out.write(reinterpret_cast<const char*>(block.data()), n);
        written += n;
    }
}

bool sameContents(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb || fs::file_size(a) != fs::file_size(b)) return false;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), std::streamsize(ba.size()));
        fb.read(bb.data(), std::streamsize(bb.size()));
        if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    }
    return true;
}

int64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return 0;
}

using Handler = std::function<void(const std::shared_ptr<PeerConnection>&, FrameKind, const Bytes&)>;

// Sets a connection up as the sessions do: upgrade on the peer's keyExchange, everything else
// to `handler`; a connection the other end dropped calls `closed`.
void wire(const std::shared_ptr<PeerConnection>& c, Handler handler, std::function<void()> closed = {}) {
    std::weak_ptr<PeerConnection> weak = c;
    c->onFrame = [weak, handler = std::move(handler)](FrameKind kind, Bytes payload) {
        auto self = weak.lock();
        if (!self) return;
        if (kind == FrameKind::control) {
            auto message = ControlMessage::decode(payload);
            if (message && message->is<M::KeyExchange>())
                return self->upgrade(message->as<M::KeyExchange>()->publicKey);
        }
        handler(self, kind, payload);
    };
    c->onClosed = [closed = std::move(closed)](std::error_code) {
        if (closed) closed();
    };
    auto& key = c->ephemeralPublicKey();
    c->start(M::KeyExchange{Bytes(key.begin(), key.end())});
}

// One guest link to the host, made anew after each cut. The guest's current connection is
// what the sender looks up for every chunk.
class UploadLink {
public:
    explicit UploadLink(fs::path root) : receiver(std::move(root)) { gate_->link = this; }

    ~UploadLink() {
        // Closing is asynchronous: a connection's thread may still be handing over a frame.
        // Once the gate is shut (after any handler running now), none reaches this link.
        {
            std::lock_guard lock(gate_->mutex);
            gate_->link = nullptr;
        }
        sender.reset();
        std::lock_guard lock(mutex_);
        for (auto& c : made_) c->close();
    }

    // `seated`: the host has seated a participant on the new connection.
    void connect(bool seated = true) {
        auto guest = PeerConnection::make(PeerConnection::Connection::to("127.0.0.1", listener.port()), roomKey);
        std::weak_ptr<PeerConnection> weakGuest = guest;
        auto gate = gate_;
        wire(
            guest,
            [gate](auto&, FrameKind kind, const Bytes& payload) {
                std::lock_guard lock(gate->mutex);
                if (gate->link) gate->link->onGuestFrame(kind, payload);
            },
            [gate, weakGuest] {
                std::lock_guard lock(gate->mutex);
                if (gate->link) gate->link->dropGuest(weakGuest.lock());
            });
        auto host = PeerConnection::make(PeerConnection::Connection::accepted(listener.accept()), roomKey);
        wire(host, [gate](auto& c, FrameKind kind, const Bytes& payload) {
            std::lock_guard lock(gate->mutex);
            if (gate->link) gate->link->onHostFrame(c, kind, payload);
        });
        std::lock_guard lock(mutex_);
        if (!seated) unseated_.push_back(host.get());
        made_.push_back(guest);
        made_.push_back(host);
        guest_ = guest;
        host_ = host;
    }

    std::shared_ptr<PeerConnection> guest() const {
        std::lock_guard lock(mutex_);
        return guest_;
    }

    // The host ends the link, as a lost network would.
    void cut() {
        std::shared_ptr<PeerConnection> host;
        {
            std::lock_guard lock(mutex_);
            host = host_;
        }
        host->close();
    }

    std::vector<ControlMessage> guestReceived() const {
        std::lock_guard lock(mutex_);
        return guestReceived_;
    }
    std::vector<std::optional<double>> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    const crypto::Key roomKey = RoomCrypto::key("ABCDEFGHJKLM");
    Listener listener;
    RecordingUploadReceiver receiver;
    // The participant the host has seated on the link's connections.
    QUuid guestID = QUuid::createUuid();
    std::string guestName = "Анна Петрова";
    // Chunks the host has handled so far, written or not.
    std::atomic<size_t> chunksHandled{0};
    // Called by the host after each reported chunk.
    std::function<void(std::optional<double>)> onReport;
    std::unique_ptr<RecordingUploadSender> sender = std::make_unique<RecordingUploadSender>([this] { return guest(); });

private:
    void onGuestFrame(FrameKind kind, const Bytes& payload) {
        if (kind != FrameKind::control) return;
        auto message = ControlMessage::decode(payload);
        if (!message) return;
        {
            std::lock_guard lock(mutex_);
            guestReceived_.push_back(*message);
        }
        if (holdFileDone.load() && message->is<M::FileDone>()) {
            std::lock_guard lock(mutex_);
            heldFileDone_.push_back(*message);
            return;
        }
        if (sender) sender->handle(*message);
    }

public:
    // While set, the host's fileDone messages wait here instead of reaching the sender.
    std::atomic<bool> holdFileDone{false};
    void releaseFileDone() {
        holdFileDone = false;
        std::vector<ControlMessage> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(heldFileDone_);
        }
        for (const ControlMessage& message : held) sender->handle(message);
    }

private:
    void onHostFrame(const std::shared_ptr<PeerConnection>& from, FrameKind kind, const Bytes& payload) {
        auto report = [this](std::optional<double> fraction) {
            {
                std::lock_guard lock(mutex_);
                reports_.push_back(fraction);
            }
            if (onReport) onReport(fraction);
        };
        std::optional<RecordingUploadReceiver::Guest> seatedAs = RecordingUploadReceiver::Guest{guestID, guestName};
        {
            std::lock_guard lock(mutex_);
            if (std::find(unseated_.begin(), unseated_.end(), from.get()) != unseated_.end()) seatedAs.reset();
        }
        auto reply = [from](const ControlMessage& answer) { from->send(answer); };
        if (kind == FrameKind::fileChunk) {
            receiver.chunk(reply, seatedAs ? std::optional(seatedAs->id) : std::nullopt, payload, report);
            ++chunksHandled;
            return;
        }
        if (kind != FrameKind::control) return;
        auto message = ControlMessage::decode(payload);
        if (message && message->is<M::FileOffer>())
            receiver.offer(reply, seatedAs, *message->as<M::FileOffer>(), report);
    }

    void dropGuest(const std::shared_ptr<PeerConnection>& c) {
        std::lock_guard lock(mutex_);
        if (c && guest_ == c) guest_.reset();
    }

    // What the connections' handlers reach this link through.
    struct Gate {
        std::recursive_mutex mutex;
        UploadLink* link = nullptr;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    mutable std::mutex mutex_;
    std::shared_ptr<PeerConnection> guest_;
    std::shared_ptr<PeerConnection> host_;
    std::vector<std::shared_ptr<PeerConnection>> made_;
    std::vector<const PeerConnection*> unseated_;
    std::vector<ControlMessage> guestReceived_;
    std::vector<std::optional<double>> reports_;
    std::vector<ControlMessage> heldFileDone_;
};

template <typename T>
std::vector<T> messagesOf(const std::vector<ControlMessage>& all) {
    std::vector<T> out;
    for (const auto& m : all)
        if (auto* v = m.as<T>()) out.push_back(*v);
    return out;
}

const std::string kFolder = "2025-01-31_10-00-00";

// A participant's check of `key` on a link of a fixed binding, made as the key's holder makes it:
// with the code under the key over the link.
std::optional<M> prove(RecordingUploadReceiver& receiver, const QUuid& guest, const Bytes& key) {
    const Bytes binding(32, 0x42);
    return receiver.check(
        guest, M::UploadCheck{upload::keyID(key), upload::newNonce(), upload::holderProof(key, binding)}, binding);
}

}  // namespace

TEST(RecordingUpload, SanitisingKeepsLettersOfAnyScriptAndNothingThatMovesAPath) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Анна Петрова", "Анна_Петрова"},
        {"camera.mov", "camera.mov"},
        {"a..b", "a_b"},
        {"...", "_."},
        {"../x", "__x"},
        {"a/b", "a_b"},
        {"e\u0301t\u00e9", "e_té"},  // a combining mark is not a letter
        {"日本語-1_2", "日本語-1_2"},
        {"", ""},
        {std::string(100, 'a'), std::string(80, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(upload::sanitize(c.in), c.out) << c.in;
    // Eighty characters, not eighty bytes.
    std::string cyrillic;
    for (int i = 0; i < 90; ++i) cyrillic += "ж";
    EXPECT_EQ(QString::fromStdString(upload::sanitize(cyrillic)).size(), 80);

    const fs::path root = "/recordings";
    EXPECT_EQ(upload::targetFor(root, kFolder, "Анна Петрова", "camera.mov"),
              root / kFolder / "guest_Анна_Петрова_camera.mov");
    EXPECT_EQ(upload::targetFor(root, "", "Bob", "mic rec.wav"), root / "guest_Bob_mic_rec.wav");
    for (const std::string& folder : std::vector<std::string>{"../x", "a/b", "a b", "..", std::string(81, 'f')})
        EXPECT_FALSE(upload::targetFor(root, folder, "Bob", "camera.mov")) << folder;
    EXPECT_FALSE(upload::targetFor(root, kFolder, "Bob", ""));
    EXPECT_EQ(upload::partialOf(root / "camera.mov"), root / "camera.mov.part");
}

TEST(RecordingUpload, TheHostRefusesOffersItDidNotAskFor) {
    TempDir dir;
    UploadLink link(dir.path());
    link.receiver.announceFolder(kFolder);
    link.connect();
    auto guest = link.guest();
    auto offerOf = [](std::string folder, std::string name, int64_t size = 10) {
        return M::FileOffer{QUuid::createUuid(), std::move(name), size, std::move(folder)};
    };
    // Every refusal goes first; an accepted offer last, so its answer being the only one
    // shows that none of the others was answered.
    std::vector<M::FileOffer> refused = {
        offerOf("2025-02-01_09-00-00", "camera.mov"),  // a clean folder this host never named
        offerOf("", "camera.mov"),                     // the root itself, never named either
        offerOf("../x", "camera.mov"),
        offerOf("a/b", "camera.mov"),
        offerOf(std::string(81, 'f'), "camera.mov"),
        offerOf(kFolder, ""),
        offerOf(kFolder, "camera.mov.part"),  // would be another upload's partial file
        offerOf(kFolder, "camera.mov", -1),
    };
    for (const auto& offer : refused) guest->send(offer);
    const auto accepted = offerOf(kFolder, "camera.mov");
    guest->send(accepted);
    ASSERT_TRUE(waitUntil([&] { return !link.guestReceived().empty(); }));

    // An offer from a connection with nobody seated is not answered either.
    link.connect(false);
    link.guest()->send(offerOf(kFolder, "microphone.wav"));
    link.connect();
    const auto second = offerOf(kFolder, "microphone.wav");
    link.guest()->send(second);
    ASSERT_TRUE(waitUntil([&] { return link.guestReceived().size() >= 2; }));

    auto wants = messagesOf<M::FileWant>(link.guestReceived());
    ASSERT_EQ(wants.size(), 2u);
    EXPECT_EQ(wants[0], (M::FileWant{accepted.id, 0}));
    EXPECT_EQ(wants[1], (M::FileWant{second.id, 0}));
    EXPECT_EQ(link.receiver.activeCount(), 2u);
    // Nothing was created outside the announced folder.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        EXPECT_TRUE(entry.path() == dir / kFolder || entry.path().parent_path() == dir / kFolder) << entry.path();
}

TEST(RecordingUpload, TheHostResumesFromItsPartialFileAndReplacesAFinishedOne) {
    TempDir dir;
    UploadLink link(dir.path());
    link.receiver.announceFolder(kFolder);
    link.connect();
    auto guest = link.guest();
    const fs::path target = dir / kFolder / "guest_Анна_Петрова_camera.mov";
    const fs::path partial = upload::partialOf(target);
    const QUuid id = QUuid::createUuid();
    Bytes content(1'000'000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7 + i / 251);
    auto chunkAt = [&](int64_t offset, int64_t n) {
        return FileChunk{id, offset, Bytes(content.begin() + offset, content.begin() + offset + n)}.encode();
    };
    auto wantsSoFar = [&] { return messagesOf<M::FileWant>(link.guestReceived()); };
    auto donesSoFar = [&] { return messagesOf<M::FileDone>(link.guestReceived()); };

    guest->send(M::FileOffer{id, "camera.mov", 1'000'000, kFolder});
    ASSERT_TRUE(waitUntil([&] { return wantsSoFar().size() == 1; }));
    for (int i = 0; i < 3; ++i)
        guest->send(FrameKind::fileChunk, chunkAt(i * upload::kChunkBytes, upload::kChunkBytes));
    // Repeated and out-of-place chunks, an unknown id and a short payload change nothing.
    guest->send(FrameKind::fileChunk, chunkAt(0, 1000));
    guest->send(FrameKind::fileChunk, chunkAt(900'000, 1000));
    guest->send(FrameKind::fileChunk, FileChunk{QUuid::createUuid(), 786'432, Bytes(10, 1)}.encode());
    guest->send(FrameKind::fileChunk, Bytes(23, 0));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(partial) && fs::file_size(partial) == 786'432; }));

    // The link is lost; after the next welcome the same upload is offered again.
    link.cut();
    ASSERT_TRUE(waitUntil([&] { return link.guest() == nullptr; }));
    link.connect();
    guest = link.guest();
    guest->send(M::FileOffer{id, "camera.mov", 1'000'000, kFolder});
    ASSERT_TRUE(waitUntil([&] { return wantsSoFar().size() == 2; }));
    EXPECT_EQ(wantsSoFar()[1], (M::FileWant{id, 786'432}));
    guest->send(FrameKind::fileChunk, chunkAt(786'432, 213'568));
    ASSERT_TRUE(waitUntil([&] { return donesSoFar().size() == 1; }));
    EXPECT_EQ(donesSoFar()[0], M::FileDone{id});
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(readFile(target), std::string(content.begin(), content.end()));
    EXPECT_EQ(link.reports().back(), std::nullopt) << "the roster after the last chunk carries no progress";
    EXPECT_EQ(link.receiver.activeCount(), 0u);

    // The guest never saw fileDone and offers again: a new partial file, which replaces the
    // finished one once complete.
    guest->send(M::FileOffer{id, "camera.mov", 262'144, kFolder});
    ASSERT_TRUE(waitUntil([&] { return wantsSoFar().size() == 3; }));
    EXPECT_EQ(wantsSoFar()[2], (M::FileWant{id, 0}));
    guest->send(FrameKind::fileChunk, FileChunk{id, 0, Bytes(262'144, 0xAB)}.encode());
    ASSERT_TRUE(waitUntil([&] { return donesSoFar().size() == 2; }));
    EXPECT_EQ(readFile(target), std::string(262'144, char(0xAB)));

    // A partial file this receiver never wrote (an earlier upload's: 524,288 bytes for a
    // 500,000-byte offer) is not taken for a new upload, let alone published as its file: the
    // new upload gets a file of its own and the old bytes stay as they are.
    const fs::path micTarget = dir / kFolder / "guest_Анна_Петрова_microphone.wav";
    const std::string leftover(524'288, 'x');
    {
        std::ofstream out(upload::partialOf(micTarget), std::ios::binary);
        out << leftover;
    }
    const QUuid micId = QUuid::createUuid();
    guest->send(M::FileOffer{micId, "microphone.wav", 500'000, kFolder});
    ASSERT_TRUE(waitUntil([&] { return wantsSoFar().size() == 4; }));
    EXPECT_EQ(wantsSoFar()[3], (M::FileWant{micId, 0}));
    EXPECT_EQ(donesSoFar().size(), 2u);
    guest->send(FrameKind::fileChunk, FileChunk{micId, 0, Bytes(500'000, 0x5A)}.encode());
    ASSERT_TRUE(waitUntil([&] { return donesSoFar().size() == 3; }));
    EXPECT_EQ(donesSoFar()[2], M::FileDone{micId});
    EXPECT_EQ(readFile(dir / kFolder / "guest_Анна_Петрова-2_microphone.wav"), std::string(500'000, char(0x5A)));
    EXPECT_FALSE(fs::exists(micTarget));
    EXPECT_EQ(readFile(upload::partialOf(micTarget)), leftover);
    EXPECT_EQ(link.receiver.activeCount(), 0u);
}

TEST(RecordingUpload, OnlyTheUploadThatWroteAPartialFileFinishesFromIt) {
    TempDir dir;
    UploadLink link(dir.path());
    link.receiver.announceFolder(kFolder);
    link.connect();
    auto wantsSoFar = [&] { return messagesOf<M::FileWant>(link.guestReceived()); };
    auto donesSoFar = [&] { return messagesOf<M::FileDone>(link.guestReceived()); };
    const fs::path target = dir / kFolder / "guest_Анна_Петрова_camera.mov";

    // An upload cut after two chunks: 524,288 bytes in its partial file.
    const QUuid cut = QUuid::createUuid();
    link.guest()->send(M::FileOffer{cut, "camera.mov", 1'000'000, kFolder});
    ASSERT_TRUE(waitUntil([&] { return wantsSoFar().size() == 1; }));
    for (int i = 0; i < 2; ++i)
        link.guest()->send(
            FrameKind::fileChunk,
            FileChunk{cut, i * upload::kChunkBytes, Bytes(upload::kChunkBytes, uint8_t(i + 1))}.encode());
    ASSERT_TRUE(waitUntil([&] { return fs::file_size(upload::partialOf(target)) == 524'288; }));
    link.cut();
    ASSERT_TRUE(waitUntil([&] { return link.guest() == nullptr; }));
    link.connect();

    // Another upload of a camera.mov, smaller than those bytes, is not done at once: it starts
    // from nothing in a file of its own.
    const QUuid other = QUuid::createUuid();
    link.guest()->send(M::FileOffer{other, "camera.mov", 500'000, kFolder});
    ASSERT_TRUE(waitUntil([&] { return wantsSoFar().size() == 2; }));
    EXPECT_EQ(wantsSoFar()[1], (M::FileWant{other, 0}));
    EXPECT_TRUE(donesSoFar().empty());
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(upload::partialOf(dir / kFolder / "guest_Анна_Петрова-2_camera.mov")));

    // The cut upload itself goes on where it stopped.
    link.guest()->send(M::FileOffer{cut, "camera.mov", 1'000'000, kFolder});
    ASSERT_TRUE(waitUntil([&] { return wantsSoFar().size() == 3; }));
    EXPECT_EQ(wantsSoFar()[2], (M::FileWant{cut, 524'288}));
}

TEST(RecordingUpload, AChunkPastTheOfferedSizeEndsTheUploadAsFailed) {
    NetLogFolder log;
    TempDir dir;
    UploadLink link(dir.path());
    link.receiver.announceFolder(kFolder);
    link.connect();
    auto donesSoFar = [&] { return messagesOf<M::FileDone>(link.guestReceived()); };
    struct Case {
        const char* what;
        std::vector<int64_t> chunks;  // sizes, one after the other
        bool fits;
    } cases[] = {
        {"one chunk far too large", {1'000'000}, false},
        {"the second chunk runs past", {60, 60}, false},
        {"one byte too many", {101}, false},
        {"exactly the offered size", {40, 60}, true},
    };
    size_t done = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QUuid id = QUuid::createUuid();
        const std::string name = std::string("take") + std::to_string(&c - cases) + ".wav";
        const fs::path target = dir / kFolder / ("guest_Анна_Петрова_" + name);
        link.guest()->send(M::FileOffer{id, name, 100, kFolder});
        ASSERT_TRUE(waitUntil([&] { return fs::exists(upload::partialOf(target)); }));
        int64_t offset = 0;
        for (int64_t size : c.chunks) {
            link.guest()->send(FrameKind::fileChunk, FileChunk{id, offset, Bytes(size_t(size), 0x33)}.encode());
            offset += size;
        }
        if (c.fits) {
            ASSERT_TRUE(waitUntil([&] { return donesSoFar().size() == done + 1; }));
            ++done;
            EXPECT_EQ(fs::file_size(target), 100u);
        } else {
            // The partial file goes; nothing is published and nothing confirmed.
            ASSERT_TRUE(waitUntil([&] { return !fs::exists(upload::partialOf(target)); }));
            EXPECT_FALSE(fs::exists(target));
            EXPECT_EQ(donesSoFar().size(), done);
        }
        EXPECT_EQ(link.receiver.activeCount(), 0u);
    }
    const auto texts = log.texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& line) {
                                return line.starts_with("upload: a chunk runs past the offered size, ");
                            }),
              3);
}

TEST(RecordingUpload, ChunksCountOnlyFromTheParticipantWhoseOfferWasTaken) {
    TempDir dir;
    UploadLink link(dir.path());
    link.receiver.announceFolder(kFolder);
    const QUuid anna = link.guestID;
    link.connect();
    auto offering = link.guest();
    const QUuid id = QUuid::createUuid();
    offering->send(M::FileOffer{id, "camera.mov", 4, kFolder});
    ASSERT_TRUE(waitUntil([&] { return !link.guestReceived().empty(); }));
    const fs::path target = dir / kFolder / "guest_Анна_Петрова_camera.mov";

    // Whoever learnt the upload's id writes nothing into it: not a connection nobody is seated
    // on, not another participant.
    struct Case {
        const char* what;
        bool seated;
        QUuid participant;
    } cases[] = {{"an unseated connection", false, anna}, {"another participant", true, QUuid::createUuid()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = link.chunksHandled.load();
        link.guestID = c.participant;
        link.connect(c.seated);
        link.guest()->send(FrameKind::fileChunk, FileChunk{id, 0, Bytes{6, 6, 6, 6}}.encode());
        ASSERT_TRUE(waitUntil([&] { return link.chunksHandled.load() == before + 1; }));
        EXPECT_EQ(fs::file_size(upload::partialOf(target)), 0u);
        EXPECT_TRUE(messagesOf<M::FileDone>(link.guestReceived()).empty());
    }

    // The connection whose offer was taken finishes it.
    link.guestID = anna;
    offering->send(FrameKind::fileChunk, FileChunk{id, 0, Bytes{1, 2, 3, 4}}.encode());
    ASSERT_TRUE(waitUntil([&] { return fs::exists(target); }));
    EXPECT_EQ(readFile(target), std::string("\x01\x02\x03\x04"));
}

TEST(RecordingUpload, EveryOfferCountsAndNoGuestPushesOutAnothersParkedUpload) {
    TempDir dir;
    RecordingUploadReceiver receiver(dir.path());
    std::vector<M> answers;
    const RecordingUploadReceiver::Reply reply = [&](const M& answer) { answers.push_back(answer); };
    const RecordingUploadReceiver::Guest anna{QUuid::createUuid(), "Anna"};
    const RecordingUploadReceiver::Guest mallory{QUuid::createUuid(), "Mallory"};

    // Anna's upload, parked halfway when she left.
    receiver.announceFolder(kFolder);
    const QUuid parked = QUuid::createUuid();
    ASSERT_TRUE(receiver.offer(reply, anna, M::FileOffer{parked, "camera.mov", 8, kFolder}, {}));
    receiver.chunk(reply, anna.id, FileChunk{parked, 0, Bytes(4, 1)}.encode(), {});
    receiver.release(anna.id);

    // Mallory offers empty files, each finished as it is offered, fifty to each of forty
    // folders: a handful per folder are taken, more in all than are remembered.
    size_t taken = 0;
    for (int f = 0; f < 40; ++f) {
        const std::string folder = "2025-02-01_10-00-" + std::string(f < 10 ? "0" : "") + std::to_string(f);
        receiver.announceFolder(folder);
        for (int i = 0; i < 50; ++i)
            taken += receiver.offer(
                reply, mallory, M::FileOffer{QUuid::createUuid(), "empty" + std::to_string(i) + ".wav", 0, folder}, {});
    }
    EXPECT_EQ(taken, 40 * RecordingUploadReceiver::kMaxOffersPerSender);
    ASSERT_GT(taken, RecordingUploadReceiver::kMaxRemembered);
    size_t made = 0;
    for (const auto& entry : fs::directory_iterator(dir / "2025-02-01_10-00-00")) made += entry.is_regular_file();
    EXPECT_EQ(made, RecordingUploadReceiver::kMaxOffersPerSender);

    // Anna comes back under a new seat and goes on from where she was, in her own file.
    const RecordingUploadReceiver::Guest back{QUuid::createUuid(), "Anna"};
    answers.clear();
    ASSERT_TRUE(receiver.offer(reply, back, M::FileOffer{parked, "camera.mov", 8, kFolder}, {}));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], M(M::FileWant{parked, 4}));
    EXPECT_FALSE(fs::exists(dir / kFolder / "guest_Anna-2_camera.mov.part"));
}

// However many participants have uploads receiving at once (seats a hostile guest took one after
// another, each offering all it may), the partial files hold a bounded number of descriptors, and
// each upload still goes on: a file let go opens again with its next chunk.
TEST(RecordingUpload, ReceivingUploadsHoldABoundedNumberOfDescriptors) {
    TempDir dir;
    RecordingUploadReceiver receiver(dir.path());
    receiver.announceFolder(kFolder);
    size_t wanted = 0;
    size_t done = 0;
    const RecordingUploadReceiver::Reply reply = [&](const M& answer) {
        wanted += answer.is<M::FileWant>();
        done += answer.is<M::FileDone>();
    };
    const size_t before = openDescriptors();

    struct Offered {
        QUuid guest;
        QUuid id;
        fs::path target;
    };
    std::vector<Offered> offered;
    for (int seat = 0; seat < 300; ++seat) {
        const RecordingUploadReceiver::Guest guest{QUuid::createUuid(), "Mallory" + std::to_string(seat)};
        for (size_t i = 0; i < RecordingUploadReceiver::kMaxOpenPerGuest; ++i) {
            const QUuid id = QUuid::createUuid();
            const std::string name = "take" + std::to_string(i) + ".mov";
            ASSERT_TRUE(receiver.offer(reply, guest, M::FileOffer{id, name, 8, kFolder}, {}));
            receiver.chunk(reply, guest.id, FileChunk{id, 0, Bytes(4, uint8_t(seat))}.encode(), {});
            offered.push_back({guest.id, id, dir / kFolder / ("guest_" + guest.name + "_" + name)});
        }
    }
    EXPECT_EQ(wanted, offered.size());
    EXPECT_EQ(receiver.activeCount(), offered.size());
    EXPECT_LE(openDescriptors(), before + RecordingUploadReceiver::kMaxOpenFiles);

    // Every upload finishes, the one let go longest ago first.
    for (const Offered& o : offered) receiver.chunk(reply, o.guest, FileChunk{o.id, 4, Bytes(4, 0xEE)}.encode(), {});
    EXPECT_EQ(done, offered.size());
    EXPECT_EQ(receiver.activeCount(), 0u);
    for (size_t i : {size_t(0), offered.size() / 2, offered.size() - 1}) {
        const std::string first(4, char(uint8_t(i / RecordingUploadReceiver::kMaxOpenPerGuest)));
        EXPECT_EQ(readFile(offered[i].target), first + std::string(4, char(0xEE))) << i;
    }
    EXPECT_LE(openDescriptors(), before);

    // An offer handled after its participant left (its link's thread races the one that lets
    // it go) opens nothing: nobody would close it.
    const RecordingUploadReceiver::Guest gone{QUuid::createUuid(), "Eve"};
    const QUuid late = QUuid::createUuid();
    ASSERT_TRUE(receiver.offer(reply, gone, M::FileOffer{late, "camera.mov", 8, kFolder}, {}));
    receiver.release(gone.id);
    EXPECT_FALSE(receiver.offer(reply, gone, M::FileOffer{late, "camera.mov", 8, kFolder}, {}));
    EXPECT_FALSE(receiver.offer(reply, gone, M::FileOffer{QUuid::createUuid(), "microphone.wav", 8, kFolder}, {}));
    EXPECT_EQ(receiver.activeCount(), 0u);
    EXPECT_LE(openDescriptors(), before);
}

TEST(RecordingUpload, AKeyedUploadGoesOnInTheNextReceiverOnlyForAGuestItProvedTheKeyTo) {
    NetLogFolder log;
    TempDir dir;
    const Bytes binding(32, 0x42);
    const RecordingUploadReceiver::Guest anna{QUuid::createUuid(), "Anna"};
    const QUuid id = QUuid::createUuid();
    Bytes key;
    std::vector<M> answers;
    const RecordingUploadReceiver::Reply reply = [&](const M& answer) { answers.push_back(answer); };
    {
        RecordingUploadReceiver receiver(dir.path());
        receiver.announceFolder(kFolder);
        key = receiver.grantKey(kFolder, "Anna");
        ASSERT_EQ(key.size(), upload::kKeyBytes);
        ASSERT_TRUE(prove(receiver, anna.id, key));
        ASSERT_TRUE(receiver.offer(reply, anna, M::FileOffer{id, "camera.mov", 8, kFolder}, {}));
        receiver.chunk(reply, anna.id, FileChunk{id, 0, Bytes(5, 7)}.encode(), {});
    }
    // The records are the owner's alone, and nothing of the key is in the log.
    const fs::path records = dir / kFolder / upload::kResumeFileName;
    EXPECT_EQ(fs::status(records).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    for (const std::string& line : log.texts()) EXPECT_EQ(line.find(base64Encode(key)), std::string::npos) << line;

    // The studio starts again: the next receiver knows the key, proves it over the nonce and
    // the link, and says so of no other key.
    RecordingUploadReceiver receiver(dir.path());
    const Bytes nonce = upload::newNonce();
    const auto proof = receiver.check(QUuid::createUuid(), M::UploadCheck{upload::keyID(key), nonce}, binding);
    ASSERT_TRUE(proof && proof->is<M::UploadProof>());
    EXPECT_EQ(proof->as<M::UploadProof>()->proof, upload::proof(key, nonce, binding));
    EXPECT_NE(proof->as<M::UploadProof>()->proof, upload::proof(key, nonce, Bytes(32, 0x43)));
    const auto unknown = prove(receiver, QUuid::createUuid(), upload::newKey());
    ASSERT_TRUE(unknown && unknown->is<M::UploadUnknown>());
    EXPECT_TRUE(unknown->as<M::UploadUnknown>()->proof.empty()) << "nothing to prove with a key it doesn't hold";
    EXPECT_FALSE(receiver.check(QUuid::createUuid(), M::UploadCheck{upload::keyID(key), Bytes(3, 1)}, binding));

    // A participant that only names the key (its id is no secret), or brings a code made on
    // another link or under another key, can't go on with the upload, even of the same name
    // and knowing its id; Anna, back under a new seat, goes on from the partial file.
    const Bytes other = upload::newKey();
    const struct {
        const char* what;
        Bytes holderProof;
    } strangers[] = {
        {"no code", {}},
        {"another link's code", upload::holderProof(key, Bytes(32, 0x43))},
        {"another key's code", upload::holderProof(other, binding)},
        {"the code cut short",
         [&] {
             Bytes code = upload::holderProof(key, binding);
             code.pop_back();
             return code;
         }()},
    };
    for (const auto& c : strangers) {
        SCOPED_TRACE(c.what);
        const RecordingUploadReceiver::Guest stranger{QUuid::createUuid(), "Anna"};
        const auto answer =
            receiver.check(stranger.id, M::UploadCheck{upload::keyID(key), nonce, c.holderProof}, binding);
        ASSERT_TRUE(answer && answer->is<M::UploadProof>()) << "the host's own proof goes out as ever";
        EXPECT_FALSE(receiver.holds(upload::keyID(key), c.holderProof, binding));
        answers.clear();
        EXPECT_FALSE(receiver.offer(reply, stranger, M::FileOffer{id, "camera.mov", 8, kFolder}, {}));
        EXPECT_TRUE(answers.empty());
    }
    EXPECT_TRUE(receiver.holds(upload::keyID(key), upload::holderProof(key, binding), binding));
    const RecordingUploadReceiver::Guest back{QUuid::createUuid(), "Anna"};
    ASSERT_TRUE(prove(receiver, back.id, key));
    answers.clear();
    ASSERT_TRUE(receiver.offer(reply, back, M::FileOffer{id, "camera.mov", 8, kFolder}, {}));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], M(M::FileWant{id, 5}));
    receiver.chunk(reply, back.id, FileChunk{id, 5, Bytes(3, 7)}.encode(), {});
    EXPECT_EQ(readFile(dir / kFolder / "guest_Anna_camera.mov"), std::string(8, '\x07'));

    // Every upload of the key is done and its guest said it offered them all: it takes no more
    // of the key's files, and says so with a code only the key's holder makes.
    const Bytes still = upload::newNonce();
    const auto owed = receiver.check(back.id, M::UploadCheck{upload::keyID(key), still}, binding);
    ASSERT_TRUE(owed && owed->is<M::UploadProof>()) << "nobody said all files were offered";
    receiver.writeLater(receiver.ledger().saidAll(back.id, kFolder, UploadLedger::Clock::now()));
    const Bytes last = upload::newNonce();
    const auto done = receiver.check(back.id, M::UploadCheck{upload::keyID(key), last}, binding);
    ASSERT_TRUE(done && done->is<M::UploadUnknown>());
    EXPECT_EQ(done->as<M::UploadUnknown>()->proof, upload::unknownProof(key, last, binding));
}

TEST(RecordingUpload, TheGuestSkipsEmptyFilesAndOffersOnceConnected) {
    TempDir dir;
    UploadLink link(dir.path() / "host");
    link.receiver.announceFolder(kFolder);
    writePattern(dir / "camera.mov", 600'000);
    std::ofstream(dir / "empty.wav").close();
    std::mutex mutex;
    std::map<std::string, double> progress;
    // Offered while disconnected: kept, and sent with the same id once a link is up.
    link.sender->upload({dir / "camera.mov", dir / "empty.wav", dir / "missing.wav"}, kFolder,
                        [&](const std::string& name, double fraction) {
                            std::lock_guard lock(mutex);
                            progress[name] = fraction;
                        });
    ASSERT_EQ(link.sender->pendingCount(), 1u);
    const QUuid id = link.sender->pendingIds()[0];
    link.connect();
    link.sender->resumeUploads();
    ASSERT_TRUE(waitUntil([&] { return link.sender->pendingCount() == 0; }));
    EXPECT_EQ(messagesOf<M::FileDone>(link.guestReceived()), std::vector{M::FileDone{id}});
    EXPECT_TRUE(sameContents(dir / "camera.mov", dir / "host" / kFolder / "guest_Анна_Петрова_camera.mov"));
    std::lock_guard lock(mutex);
    EXPECT_EQ(progress, (std::map<std::string, double>{{"camera.mov", 1.0}}));
}

// What the guest owes is read below its recordings root as it is there: a list naming a file
// through a folder linked to /etc or /proc/self, a recording folder that is a link (also one put
// in its place after the file was listed), a link, a FIFO or a path that climbs out sends not a
// byte; the guest's own file beside each arrives whole.
TEST(RecordingUpload, TheGuestSendsOnlyFilesBelowItsRootReachedWithoutALink) {
    TempDir dir;
    const fs::path root = dir / "guest";
    const fs::path outside = dir / "outside";
    const std::string secret = "not the guest's to send, not the guest's to send, not the guest's!";
    writeFile(outside / "secret.mov", secret);
    writeFile(root / "swapped" / "swapped.mov", secret);
    const fs::path own = root / "take" / "camera.mov";
    fs::create_directories(own.parent_path());
    writePattern(own, 3 * upload::kChunkBytes + 10);
    fs::create_symlink("/etc", root / "etcdir");
    fs::create_symlink("/proc/self", root / "procself");
    fs::create_symlink(outside, root / "linked-take");
    fs::create_symlink(outside / "secret.mov", root / "take" / "link.mov");
    ASSERT_EQ(::mkfifo((root / "take" / "fifo.mov").c_str(), 0600), 0);
    const struct Case {
        const char* what;
        fs::path file;
    } cases[] = {
        {"a folder linked to /etc", root / "etcdir" / "passwd"},
        {"a folder linked to /proc/self", root / "procself" / "environ"},
        {"a recording folder that is a link", root / "linked-take" / "secret.mov"},
        {"a recording folder that became a link", root / "swapped" / "swapped.mov"},
        {"a link", root / "take" / "link.mov"},
        {"a FIFO", root / "take" / "fifo.mov"},
        {"a path that climbs out", root / "take" / ".." / ".." / "outside" / "secret.mov"},
    };
    // Listed while it was the guest's own folder; a link to elsewhere by the time it is read.
    const RecordingUploadSender::Pending listed{QUuid::createUuid(), cases[3].file, 64, kFolder, {}, {}, root};
    fs::rename(root / "swapped", outside / "swapped");
    fs::create_symlink(outside / "swapped", root / "swapped");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path host = dir / ("host " + std::to_string(++n));
        UploadLink link(host);
        link.receiver.announceFolder(kFolder);
        const std::vector<RecordingUploadSender::Pending> owed = {
            c.file == listed.file
                ? listed
                : RecordingUploadSender::Pending{QUuid::createUuid(), c.file, 64, kFolder, {}, {}, root},
            {QUuid::createUuid(), own, int64_t(fs::file_size(own)), kFolder, {}, {}, root},
        };
        link.sender->adopt(owed, {});
        link.connect();
        link.sender->resumeUploads();
        // The refused file is asked for first, on the one connection, and takes its turn first:
        // once the own file is in, it has had its turn, and what it sent is written.
        ASSERT_TRUE(waitUntil([&] { return !messagesOf<M::FileDone>(link.guestReceived()).empty(); }));
        EXPECT_EQ(messagesOf<M::FileDone>(link.guestReceived()), std::vector{M::FileDone{owed[1].id}});
        EXPECT_EQ(messagesOf<M::FileWant>(link.guestReceived()).size(), 2u) << "each was asked for";
        const fs::path arrived = host / kFolder / "guest_Анна_Петрова_camera.mov";
        EXPECT_TRUE(sameContents(own, arrived));
        for (const auto& entry : fs::recursive_directory_iterator(host)) {
            if (!entry.is_regular_file() || entry.path() == arrived ||
                entry.path().filename().string().starts_with("."))
                continue;
            EXPECT_EQ(fs::file_size(entry.path()), 0u) << entry.path().filename();
        }
    }
}

// The guest's progress is what it has sent, and reaches 1 only with the host's word that it holds
// the whole file: every byte gone out is not yet every byte arrived.
TEST(RecordingUpload, TheGuestReportsAFileWholeOnlyOnceTheHostConfirmsIt) {
    TempDir dir;
    UploadLink link(dir.path() / "host");
    link.receiver.announceFolder(kFolder);
    writePattern(dir / "camera.mov", 3 * upload::kChunkBytes + 1000);
    std::mutex mutex;
    std::vector<double> progress;
    link.holdFileDone = true;
    link.connect();
    link.sender->upload({dir / "camera.mov"}, kFolder, [&](const std::string&, double fraction) {
        std::lock_guard lock(mutex);
        progress.push_back(fraction);
    });
    const fs::path arrived = dir / "host" / kFolder / "guest_Анна_Петрова_camera.mov";
    ASSERT_TRUE(waitUntil([&] { return messagesOf<M::FileDone>(link.guestReceived()).size() == 1; }));
    ASSERT_TRUE(sameContents(dir / "camera.mov", arrived));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(progress.size(), 4u);  // one a chunk
        EXPECT_GT(progress.front(), 0.0);
        for (double fraction : progress) EXPECT_LT(fraction, 1.0);
        EXPECT_GE(progress.back(), 0.99);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }
    EXPECT_EQ(link.sender->pendingCount(), 1u);
    link.releaseFileDone();
    EXPECT_EQ(link.sender->pendingCount(), 0u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(progress.back(), 1.0);
}

TEST(RecordingUpload, ALargeFileSurvivesTwoLostLinksWithoutPilingUpInMemory) {
    TempDir dir;
    const int64_t size = 300ll * 1024 * 1024;
    const fs::path source = dir / "camera.mov";
    writePattern(source, size);
    UploadLink link(dir.path() / "host");
    link.receiver.announceFolder(kFolder);

    // The host drops the link once a third and again once two thirds have arrived.
    std::atomic<int> cuts{0};
    link.onReport = [&](std::optional<double> fraction) {
        const int due = fraction ? int(*fraction * 3) : 0;
        if (cuts.load() < std::min(due, 2)) {
            ++cuts;
            link.cut();
        }
    };

    const int64_t before = residentBytes();
    std::atomic<int64_t> peak{before};
    // Stopped and joined however the test ends.
    std::jthread sampler([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            peak = std::max(peak.load(), residentBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    link.connect();
    link.sender->upload({source}, kFolder, {});
    for (int reconnects = 0; reconnects < 2; ++reconnects) {
        ASSERT_TRUE(waitUntil([&] { return link.guest() == nullptr; }, std::chrono::seconds(60)));
        link.connect();
        link.sender->resumeUploads();
    }
    ASSERT_TRUE(waitUntil([&] { return link.sender->pendingCount() == 0; }, std::chrono::seconds(60)));
    sampler.request_stop();
    sampler.join();

    EXPECT_EQ(cuts.load(), 2);
    auto wants = messagesOf<M::FileWant>(link.guestReceived());
    ASSERT_EQ(wants.size(), 3u);
    EXPECT_EQ(wants[0].offset, 0);
    EXPECT_GT(wants[1].offset, 0);
    EXPECT_GT(wants[2].offset, wants[1].offset);
    EXPECT_LT(wants[2].offset, size);
    EXPECT_TRUE(sameContents(source, dir / "host" / kFolder / "guest_Анна_Петрова_camera.mov"));
    if (kResidentMemoryMeaningful) {
        EXPECT_LT(peak.load() - before, 100ll * 1024 * 1024)
            << "resident memory grew by " << (peak.load() - before) / (1024 * 1024) << " MB";
    }
}

TEST(RecordingUpload, TheSenderWaitsWhileLiveMediaIsQueuedAboveTheLimit) {
    TempDir dir;
    UploadLink link(dir.path() / "host");
    link.receiver.announceFolder(kFolder);
    writePattern(dir / "camera.mov", 3 * upload::kChunkBytes);
    link.connect();
    auto guest = link.guest();
    guest->adjustPendingMediaBytesForTesting(upload::kMaxMediaBacklog + 1);
    link.sender->upload({dir / "camera.mov"}, kFolder, {});
    ASSERT_TRUE(waitUntil([&] { return !messagesOf<M::FileWant>(link.guestReceived()).empty(); }));
    const fs::path partial = upload::partialOf(dir / "host" / kFolder / "guest_Анна_Петрова_camera.mov");
    pumpEvents(std::chrono::milliseconds(200));
    std::error_code ec;
    EXPECT_EQ(fs::file_size(partial, ec), 0u) << "a chunk went out above the media limit";
    // At the limit itself the file goes.
    guest->adjustPendingMediaBytesForTesting(-1);
    ASSERT_TRUE(waitUntil([&] { return link.sender->pendingCount() == 0; }));
    EXPECT_TRUE(sameContents(dir / "camera.mov", dir / "host" / kFolder / "guest_Анна_Петрова_camera.mov"));
    guest->adjustPendingMediaBytesForTesting(-upload::kMaxMediaBacklog);
}

TEST(RecordingUpload, AFolderOfAnEarlierRunTakesOnlyTheUploadsItListsFromTheirKeysHolders) {
    TempDir dir;
    const RecordingUploadReceiver::Guest anna{QUuid::createUuid(), "Anna"};
    const QUuid cut = QUuid::createUuid();
    const QUuid whole = QUuid::createUuid();
    Bytes key;
    std::vector<M> answers;
    const RecordingUploadReceiver::Reply reply = [&](const M& answer) { answers.push_back(answer); };
    {
        RecordingUploadReceiver receiver(dir.path());
        receiver.announceFolder(kFolder);
        key = receiver.grantKey(kFolder, "Anna");
        ASSERT_TRUE(prove(receiver, anna.id, key));
        ASSERT_TRUE(receiver.offer(reply, anna, M::FileOffer{cut, "camera.mov", 8, kFolder}, {}));
        receiver.chunk(reply, anna.id, FileChunk{cut, 0, Bytes(5, 7)}.encode(), {});
        ASSERT_TRUE(receiver.offer(reply, anna, M::FileOffer{whole, "microphone.wav", 3, kFolder}, {}));
        receiver.chunk(reply, anna.id, FileChunk{whole, 0, Bytes(3, 9)}.encode(), {});
    }
    const fs::path records = dir / kFolder / upload::kResumeFileName;
    ASSERT_TRUE(fs::exists(records));

    // The studio starts again. Anna is back and holds the key; Bob holds none.
    RecordingUploadReceiver receiver(dir.path());
    const RecordingUploadReceiver::Guest back{QUuid::createUuid(), "Anna"};
    const RecordingUploadReceiver::Guest bob{QUuid::createUuid(), "Bob"};
    const auto proof = prove(receiver, back.id, key);
    ASSERT_TRUE(proof && proof->is<M::UploadProof>());
    answers.clear();
    struct Case {
        const char* what;
        RecordingUploadReceiver::Guest who;
        M::FileOffer offer;
    } refused[] = {
        {"a new file from a guest without the key", bob, {QUuid::createUuid(), "camera.mov", 4, kFolder}},
        {"the listed upload from a guest without its key", bob, {cut, "camera.mov", 8, kFolder}},
    };
    for (const Case& c : refused) EXPECT_FALSE(receiver.offer(reply, c.who, c.offer, {})) << c.what;
    EXPECT_TRUE(answers.empty());
    EXPECT_FALSE(fs::exists(dir / kFolder / "guest_Bob_camera.mov.part"));

    // The listed upload goes on for its key's holder, and a file it had not offered yet is
    // taken fresh: the key still owes the take's files.
    ASSERT_TRUE(receiver.offer(reply, back, M::FileOffer{cut, "camera.mov", 8, kFolder}, {}));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], M(M::FileWant{cut, 5}));
    const QUuid screen = QUuid::createUuid();
    ASSERT_TRUE(receiver.offer(reply, back, M::FileOffer{screen, "screen.mov", 4, kFolder}, {}));
    EXPECT_EQ(answers.back(), M(M::FileWant{screen, 0}));
    EXPECT_TRUE(fs::exists(records));
    receiver.chunk(reply, back.id, FileChunk{cut, 5, Bytes(3, 7)}.encode(), {});
    receiver.chunk(reply, back.id, FileChunk{screen, 0, Bytes(4, 6)}.encode(), {});
    EXPECT_EQ(readFile(dir / kFolder / "guest_Anna_camera.mov"), std::string(8, '\x07'));
    EXPECT_EQ(readFile(dir / kFolder / "guest_Anna_screen.mov"), std::string(4, '\x06'));
    // Once its guest says it offered them all and they are in, nothing is owed there: the
    // folder's last way in is closed, and the next start removes its record.
    receiver.writeLater(receiver.ledger().saidAll(back.id, kFolder, UploadLedger::Clock::now()));
    EXPECT_FALSE(receiver.offer(reply, back, M::FileOffer{QUuid::createUuid(), "more.mov", 4, kFolder}, {}));
    receiver.flushWrites();

    RecordingUploadReceiver next(dir.path());
    const auto unknown = prove(next, QUuid::createUuid(), key);
    ASSERT_TRUE(unknown && unknown->is<M::UploadUnknown>());
    EXPECT_FALSE(unknown->as<M::UploadUnknown>()->proof.empty());
    EXPECT_FALSE(fs::exists(records));
}

// A take's key is kept until its files are here: a restart never ends what a guest still owes.
// Only a take whose guest said it offered everything, all of it in, leaves nothing behind.
TEST(RecordingUpload, ARestartKeepsEveryKeyWhoseFilesAreStillOwed) {
    struct Case {
        const char* what;
        bool offered;  // the camera file offered and sent whole
        bool said;     // the guest said it offered all
        bool owed;
    } cases[] = {
        {"the guest offered nothing", false, false, true},
        {"the file is in, but the guest never said it offered all", true, false, true},
        {"every file in, and said so", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const RecordingUploadReceiver::Guest anna{QUuid::createUuid(), "Anna"};
        std::vector<M> answers;
        const RecordingUploadReceiver::Reply reply = [&](const M& answer) { answers.push_back(answer); };
        const fs::path records = dir / kFolder / upload::kResumeFileName;
        Bytes key;
        {
            RecordingUploadReceiver receiver(dir.path());
            receiver.announceFolder(kFolder);
            key = receiver.grantKey(kFolder, "Anna");
            ASSERT_TRUE(prove(receiver, anna.id, key));
            if (c.offered) {
                const QUuid id = QUuid::createUuid();
                ASSERT_TRUE(receiver.offer(reply, anna, M::FileOffer{id, "camera.mov", 3, kFolder}, {}));
                receiver.chunk(reply, anna.id, FileChunk{id, 0, Bytes(3, 9)}.encode(), {});
                ASSERT_EQ(answers.size(), 2u);
            }
            if (c.said) receiver.writeLater(receiver.ledger().saidAll(anna.id, kFolder, UploadLedger::Clock::now()));
        }
        EXPECT_TRUE(fs::exists(records));

        // The studio starts again: the key's holder is told the host still wants the files,
        // and may offer them fresh.
        RecordingUploadReceiver receiver(dir.path());
        const RecordingUploadReceiver::Guest back{QUuid::createUuid(), "Anna"};
        const auto answer = prove(receiver, back.id, key);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->is<M::UploadProof>(), c.owed);
        // A take whose files are in leaves no record after the start, only the proof for its guest.
        EXPECT_EQ(fs::exists(records), c.owed);
        if (!c.owed) {
            EXPECT_FALSE(answer->as<M::UploadUnknown>()->proof.empty());
        }
        const QUuid fresh = QUuid::createUuid();
        answers.clear();
        EXPECT_EQ(receiver.offer(reply, back, M::FileOffer{fresh, "microphone.wav", 4, kFolder}, {}), c.owed);
        if (!c.owed) continue;
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], M(M::FileWant{fresh, 0}));
        receiver.chunk(reply, back.id, FileChunk{fresh, 0, Bytes(4, 5)}.encode(), {});
        EXPECT_EQ(readFile(dir / kFolder / "guest_Anna_microphone.wav"), std::string(4, '\x05'));
    }
}

// The record an older program wrote (keys and uploads, no state) is still read: a key with
// nothing offered still owes its files; one whose uploads all finished is done.
TEST(RecordingUpload, AnOlderProgramsRecordIsReadBack) {
    TempDir dir;
    fs::create_directories(dir / kFolder);
    const Bytes owing = upload::newKey();
    const Bytes done = upload::newKey();
    const QUuid finished = QUuid::createUuid();
    nlohmann::json record = {{"keys",
                              {{{"id", upload::keyID(owing)}, {"key", base64Encode(owing)}},
                               {{"id", upload::keyID(done)}, {"key", base64Encode(done)}}}},
                             {"uploads",
                              {{{"id", uuidString(finished)},
                                {"keyID", upload::keyID(done)},
                                {"sender", "Bob"},
                                {"fileName", "camera.mov"},
                                {"target", "guest_Bob_camera.mov"},
                                {"size", 3},
                                {"finished", true}}}}};
    const fs::path records = dir / kFolder / upload::kResumeFileName;
    writeFile(records, record.dump());
    fs::permissions(records, fs::perms::owner_read | fs::perms::owner_write);

    RecordingUploadReceiver receiver(dir.path());
    const RecordingUploadReceiver::Guest anna{QUuid::createUuid(), "Anna"};
    const auto owed = prove(receiver, anna.id, owing);
    ASSERT_TRUE(owed && owed->is<M::UploadProof>());
    const Bytes nonce = upload::newNonce();
    const Bytes binding(32, 0x42);
    const auto over = receiver.check(QUuid::createUuid(), M::UploadCheck{upload::keyID(done), nonce}, binding);
    ASSERT_TRUE(over && over->is<M::UploadUnknown>());
    EXPECT_EQ(over->as<M::UploadUnknown>()->proof, upload::unknownProof(done, nonce, binding));
    std::vector<M> answers;
    const QUuid id = QUuid::createUuid();
    ASSERT_TRUE(receiver.offer([&](const M& m) { answers.push_back(m); }, anna,
                               M::FileOffer{id, "camera.mov", 2, kFolder}, {}));
    EXPECT_EQ(answers, std::vector<M>{M(M::FileWant{id, 0})});
}

TEST(RecordingUpload, ARecordThatIsNoRegularFileIsRefusedWithoutBeingWaitedOn) {
    TempDir dir;
    const RecordingUploadReceiver::Guest anna{QUuid::createUuid(), "Anna"};
    const RecordingUploadReceiver::Reply reply = [](const M&) {};
    // A folder whose record is sound: its upload is unfinished.
    Bytes key;
    {
        RecordingUploadReceiver receiver(dir.path());
        receiver.announceFolder(kFolder);
        key = receiver.grantKey(kFolder, "Anna");
        ASSERT_TRUE(prove(receiver, anna.id, key));
        ASSERT_TRUE(receiver.offer(reply, anna, M::FileOffer{QUuid::createUuid(), "camera.mov", 8, kFolder}, {}));
    }
    // Beside it, folders whose record is a FIFO, and a link to the sound record.
    const fs::path fifo = dir / "fifo" / upload::kResumeFileName;
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir / "link");
    fs::create_symlink(dir / kFolder / upload::kResumeFileName, dir / "link" / upload::kResumeFileName);

    auto started = std::async(std::launch::async, [&] {
        auto receiver = std::make_unique<RecordingUploadReceiver>(dir.path());
        // Answered once everything is read back.
        std::optional<M> answer = prove(*receiver, anna.id, key);
        return std::pair(std::move(receiver), std::move(answer));
    });
    // Only against a hang: a reader stuck on the FIFO is let go so that the test ends.
    if (started.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the start waited on a FIFO in a record's place";
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    auto [receiver, answer] = started.get();
    ASSERT_TRUE(answer && answer->is<M::UploadProof>());
    for (const std::string folder : {"fifo", "link"})
        EXPECT_FALSE(receiver->offer(reply, anna, M::FileOffer{QUuid::createUuid(), "camera.mov", 4, folder}, {}))
            << folder;
}

TEST(RecordingUpload, TheRecordIsWrittenOnlyWhenItChangesAndUnderANameOfItsOwn) {
    TempDir dir;
    const RecordingUploadReceiver::Guest anna{QUuid::createUuid(), "Anna"};
    std::vector<M> answers;
    const RecordingUploadReceiver::Reply reply = [&](const M& answer) { answers.push_back(answer); };
    RecordReplacements replaced(dir / kFolder);
    ASSERT_TRUE(replaced.watching());
    // Another writer's record on its way, under the name this receiver once used for its own.
    const fs::path others = dir / kFolder / ".guest-uploads.json.new";
    writeFile(others, "another writer's");

    RecordingUploadReceiver receiver(dir.path());
    receiver.announceFolder(kFolder);
    const Bytes key = receiver.grantKey(kFolder, "Anna");
    // Written on the receiver's own queue.
    size_t granted = 0;
    EXPECT_TRUE(waitUntil([&] { return (granted += replaced.count()) >= 1; }));
    EXPECT_EQ(granted, 1u);
    ASSERT_TRUE(prove(receiver, anna.id, key));
    const QUuid id = QUuid::createUuid();
    ASSERT_TRUE(receiver.offer(reply, anna, M::FileOffer{id, "camera.mov", 8, kFolder}, {}));
    EXPECT_EQ(replaced.count(), 1u) << "a new upload is listed";
    receiver.chunk(reply, anna.id, FileChunk{id, 0, Bytes(5, 7)}.encode(), {});
    // Offered again and again (a guest that repeats itself), also with another size each time,
    // and an empty file offered again once it is in: none of it is written.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(receiver.offer(reply, anna, M::FileOffer{id, "camera.mov", 8, kFolder}, {}));
    EXPECT_EQ(replaced.count(), 0u);
    EXPECT_EQ(answers.back(), M(M::FileWant{id, 5}));
    const QUuid other = QUuid::createUuid();
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(receiver.offer(reply, anna, M::FileOffer{other, "screen.mov", 10 + i % 2, kFolder}, {}));
    const QUuid empty = QUuid::createUuid();
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(receiver.offer(reply, anna, M::FileOffer{empty, "empty.wav", 0, kFolder}, {}));
    EXPECT_EQ(replaced.count(), 2u) << "each new upload is listed once";
    ASSERT_TRUE(receiver.offer(reply, anna, M::FileOffer{id, "camera.mov", 8, kFolder}, {}));
    EXPECT_EQ(answers.back(), M(M::FileWant{id, 5}));
    receiver.chunk(reply, anna.id, FileChunk{id, 5, Bytes(3, 7)}.encode(), {});
    EXPECT_EQ(replaced.count(), 1u) << "the upload is finished";
    EXPECT_EQ(readFile(others), "another writer's");
    struct stat st {};
    ASSERT_EQ(::stat((dir / kFolder / upload::kResumeFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A record's write cut short leaves a temporary file; the next start removes those old enough
// to be no write in progress, and nothing else.
TEST(RecordingUpload, TemporaryRecordsLeftByACutWriteGoAtTheNextStart) {
    TempDir dir;
    const fs::path folder = dir / kFolder;
    fs::create_directories(folder);
    const std::string prefix = std::string(upload::kResumeFileName) + ".";
    struct Case {
        std::string name;
        bool old;
        bool removed;
    } cases[] = {
        {prefix + "a1B2c3", true, true},
        {prefix + "Zz9Yy8", false, false},  // another writer's, now
        {prefix + "new", true, false},      // not a name of this writer's
        {"camera.mov", true, false},
    };
    const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const Case& c : cases) {
        writeFile(folder / c.name, "x");
        if (c.old) fs::last_write_time(folder / c.name, hourAgo);
    }
    RecordingUploadReceiver receiver(dir.path());
    // Answered once the start has read everything back.
    ASSERT_TRUE(prove(receiver, QUuid::createUuid(), upload::newKey()));
    for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
}

namespace {
// One sender seen through a host's receiver: a participant that leaves and comes back under a
// new seat, holding the folder's key or not.
struct Seats {
    RecordingUploadReceiver& receiver;
    std::string name;
    Bytes key = {};  // proven at every new seat when set
    RecordingUploadReceiver::Guest seat = {};

    RecordingUploadReceiver::Guest next() {
        if (!seat.id.isNull()) receiver.release(seat.id);
        seat = {QUuid::createUuid(), name};
        if (!key.empty()) prove(receiver, seat.id, key);
        return seat;
    }
    bool offer(const QUuid& id, const std::string& file, int64_t size, std::vector<M>* answers = nullptr) {
        return receiver.offer(
            [answers](const M& m) {
                if (answers) answers->push_back(m);
            },
            seat, M::FileOffer{id, file, size, kFolder}, {});
    }
};

size_t filesIn(const fs::path& folder, const std::string& prefix) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) n += entry.path().filename().string().starts_with(prefix);
    return n;
}
}  // namespace

TEST(RecordingUpload, WhatASenderBeginsCountsAcrossItsReconnects) {
    struct Case {
        const char* what;
        bool keyed;
    } cases[] = {{"known by name", false}, {"known by its key", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        RecordingUploadReceiver receiver(dir.path());
        receiver.announceFolder(kFolder);
        Seats mallory{receiver, "Mallory"};
        if (c.keyed) mallory.key = receiver.grantKey(kFolder, "Mallory");
        // Forty times: joins, offers eight empty files, leaves.
        size_t taken = 0;
        for (int seat = 0; seat < 40; ++seat) {
            mallory.next();
            for (int i = 0; i < 8; ++i)
                taken += mallory.offer(QUuid::createUuid(), "empty" + std::to_string(i) + ".wav", 0);
        }
        EXPECT_EQ(taken, RecordingUploadReceiver::kMaxOffersPerSender);
        EXPECT_EQ(filesIn(dir / kFolder, "guest_Mallory"), RecordingUploadReceiver::kMaxOffersPerSender);
    }
}

TEST(RecordingUpload, ASendersNewUploadPushesOutOnlyItsOwnOldest) {
    struct Case {
        const char* what;
        int64_t size;  // of each of Mallory's offers
        size_t held;   // how many of them fit at once
    } cases[] = {
        {"by files", 1'000, RecordingUploadReceiver::kMaxHeldPerSender},
        {"by bytes", RecordingUploadReceiver::kMaxHeldBytesPerSender / 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        RecordingUploadReceiver receiver(dir.path());
        receiver.announceFolder(kFolder);
        // Anna's upload, parked halfway when she left.
        Seats anna{receiver, "Anna"};
        anna.next();
        const QUuid annas = QUuid::createUuid();
        ASSERT_TRUE(anna.offer(annas, "camera.mov", 8));
        receiver.chunk({}, anna.seat.id, FileChunk{annas, 0, Bytes(4, 1)}.encode(), {});
        anna.next();

        // Mallory parks as many as it may, one seat each, then one more.
        Seats mallory{receiver, "Mallory"};
        std::vector<QUuid> parked;
        for (size_t i = 0; i <= c.held; ++i) {
            mallory.next();
            parked.push_back(QUuid::createUuid());
            ASSERT_TRUE(mallory.offer(parked.back(), "take" + std::to_string(i) + ".mov", c.size)) << i;
        }
        // Its first went to make room: not there to resume, its partial file gone.
        std::vector<M> answers;
        mallory.next();
        ASSERT_TRUE(mallory.offer(parked[1], "take1.mov", c.size, &answers));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], M(M::FileWant{parked[1], 0}));
        EXPECT_EQ(filesIn(dir / kFolder, "guest_Mallory"), c.held);
        EXPECT_FALSE(receiver.offeredBy(parked[0]));
        // Anna's goes on from where she was.
        answers.clear();
        ASSERT_TRUE(receiver.offer([&](const M& m) { answers.push_back(m); }, anna.seat,
                                   M::FileOffer{annas, "camera.mov", 8, kFolder}, {}));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], M(M::FileWant{annas, 4}));
    }
}

TEST(RecordingUpload, NoFloodOfParkedUploadsKeepsOutAGuestThatParkedNothing) {
    TempDir dir;
    RecordingUploadReceiver receiver(dir.path());
    receiver.announceFolder(kFolder);
    // Bob, holding his key, parked an upload before the flood.
    Seats bob{receiver, "Bob"};
    bob.key = receiver.grantKey(kFolder, "Bob");
    bob.next();
    const QUuid bobs = QUuid::createUuid();
    ASSERT_TRUE(bob.offer(bobs, "camera.mov", 8));
    receiver.chunk({}, bob.seat.id, FileChunk{bobs, 0, Bytes(2, 1)}.encode(), {});
    bob.next();

    // Mallory under six hundred names parks four 1 GB uploads each: more than are held in all.
    size_t taken = 0;
    for (int n = 0; n < 600; ++n) {
        Seats mallory{receiver, "Mallory" + std::to_string(n)};
        mallory.next();
        for (int i = 0; i < 4; ++i)
            taken += mallory.offer(QUuid::createUuid(), "take" + std::to_string(i) + ".mov", int64_t(1) << 30);
        receiver.release(mallory.seat.id);
    }
    ASSERT_GT(600 * 4, int(RecordingUploadReceiver::kMaxUploads));
    EXPECT_GE(taken, RecordingUploadReceiver::kMaxUploads - 1);

    // Anna, who parked nothing, is taken, and her file arrives whole.
    Seats anna{receiver, "Anna"};
    anna.next();
    std::vector<M> answers;
    const QUuid annas = QUuid::createUuid();
    ASSERT_TRUE(anna.offer(annas, "camera.mov", 6, &answers));
    receiver.chunk([&](const M& m) { answers.push_back(m); }, anna.seat.id,
                   FileChunk{annas, 0, Bytes{1, 2, 3, 4, 5, 6}}.encode(), {});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], M(M::FileDone{annas}));
    EXPECT_EQ(readFile(dir / kFolder / "guest_Anna_camera.mov"), std::string("\x01\x02\x03\x04\x05\x06"));
    // And Bob's parked upload stayed for him.
    answers.clear();
    ASSERT_TRUE(bob.offer(bobs, "camera.mov", 8, &answers));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], M(M::FileWant{bobs, 2}));
}

TEST(RecordingUpload, ARestartCarriesNoFloodOfParkedUploads) {
    TempDir dir;
    // A record of an earlier run listing three thousand unfinished uploads under one key.
    const Bytes key = upload::newKey();
    nlohmann::json uploads = nlohmann::json::array();
    for (int i = 0; i < 3000; ++i) {
        const std::string file = "take" + std::to_string(i) + ".mov";
        uploads.push_back({{"id", uuidString(QUuid::createUuid())},
                           {"keyID", upload::keyID(key)},
                           {"sender", "Mallory"},
                           {"fileName", file},
                           {"target", "guest_Mallory_" + file},
                           {"size", int64_t(1) << 30},
                           {"finished", false}});
        writeFile(dir / kFolder / upload::partialOf("guest_Mallory_" + file).string(), "");
    }
    const fs::path records = dir / kFolder / upload::kResumeFileName;
    writeFile(records,
              nlohmann::json{{"keys", {{{"id", upload::keyID(key)}, {"key", base64Encode(key)}}}}, {"uploads", uploads}}
                  .dump());
    fs::permissions(records, fs::perms::owner_read | fs::perms::owner_write);

    RecordingUploadReceiver receiver(dir.path());
    const std::string folder = "2025-02-01_09-00-00";
    receiver.announceFolder(folder);
    const RecordingUploadReceiver::Guest anna{QUuid::createUuid(), "Anna"};
    std::vector<M> answers;
    const QUuid annas = QUuid::createUuid();
    ASSERT_TRUE(receiver.offer([&](const M& m) { answers.push_back(m); }, anna,
                               M::FileOffer{annas, "camera.mov", 4, folder}, {}));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], M(M::FileWant{annas, 0}));
    // What is kept of the flood is one sender's worth, on disk too.
    EXPECT_EQ(filesIn(dir / kFolder, "guest_Mallory"), RecordingUploadReceiver::kMaxHeldPerSender);
}

// The studio names the guests whose files are missing once it sees the others' files in the
// folder: a file in place is counted as arrived in that same step, so whoever asks the moment
// it appears never hears its guest named.
TEST(RecordingUpload, AFileInPlaceIsAlreadyCountedAsArrived) {
    TempDir dir;
    RecordingUploadReceiver receiver(dir.path());
    receiver.announceFolder(kFolder);
    const RecordingUploadReceiver::Guest anna{QUuid::createUuid(), "Anna"};
    ASSERT_EQ(receiver.grantKeys(kFolder, {{anna.id, anna.name}}).size(), 1u);
    const RecordingUploadReceiver::Reply reply = [](const M&) {};
    const QUuid id = QUuid::createUuid();
    ASSERT_TRUE(receiver.offer(reply, anna, M::FileOffer{id, "microphone.wav", 8, kFolder}, {}));
    receiver.writeLater(receiver.ledger().saidAll(anna.id, kFolder, UploadLedger::Clock::now()));
    EXPECT_EQ(receiver.ledger().missing(kFolder).names, std::vector<std::string>{"Anna"});

    const fs::path target = dir / kFolder / "guest_Anna_microphone.wav";
    std::future<std::vector<std::string>> asked;
    bool inPlace = false;
    receiver.afterMoveForTesting([&] {
        inPlace = fs::exists(target);
        // Asked from another thread the moment the file is there; it may answer only once the
        // step is done.
        asked = std::async(std::launch::async, [&] { return receiver.ledger().missing(kFolder).names; });
        asked.wait_for(std::chrono::milliseconds(500));
    });
    receiver.chunk(reply, anna.id, FileChunk{id, 0, Bytes(8, 7)}.encode(), {});
    ASSERT_TRUE(inPlace);
    ASSERT_TRUE(asked.valid());
    EXPECT_TRUE(asked.get().empty()) << "named while its file was in place";
    EXPECT_EQ(readFile(target), std::string(8, '\x07'));
}

// A file the receiver dropped (a chunk past its offered size) is not here: the guest's word that
// it offered all leaves its take owed and its guest named, until the file is offered again and
// arrives whole.
TEST(RecordingUpload, ATakeWhoseFileWasDroppedStaysOwedUntilItArrives) {
    NetLogCapture log;
    TempDir dir;
    RecordingUploadReceiver receiver(dir.path());
    receiver.announceFolder(kFolder);
    const RecordingUploadReceiver::Guest anna{QUuid::createUuid(), "Anna"};
    const auto keys = receiver.grantKeys(kFolder, {{anna.id, anna.name}});
    ASSERT_EQ(keys.size(), 1u);
    const std::string keyID = upload::keyID(keys[0]);
    const RecordingUploadReceiver::Reply reply = [](const M&) {};
    const QUuid id = QUuid::createUuid();
    ASSERT_TRUE(receiver.offer(reply, anna, M::FileOffer{id, "microphone.wav", 8, kFolder}, {}));
    receiver.chunk(reply, anna.id, FileChunk{id, 0, Bytes(12, 7)}.encode(), {});
    ASSERT_TRUE(log.waitFor("upload: a chunk runs past the offered size, guest_Anna_microphone.wav dropped"));
    receiver.writeLater(receiver.ledger().saidAll(anna.id, kFolder, UploadLedger::Clock::now()));
    EXPECT_TRUE(receiver.ledger().owes(keyID));
    EXPECT_EQ(receiver.ledger().missing(kFolder).names, std::vector<std::string>{"Anna"});

    // Offered again, it arrives, and with it the take.
    ASSERT_TRUE(receiver.offer(reply, anna, M::FileOffer{id, "microphone.wav", 8, kFolder}, {}));
    receiver.chunk(reply, anna.id, FileChunk{id, 0, Bytes(8, 7)}.encode(), {});
    EXPECT_EQ(readFile(dir / kFolder / "guest_Anna_microphone.wav"), std::string(8, '\x07'));
    EXPECT_FALSE(receiver.ledger().owes(keyID));
    EXPECT_TRUE(receiver.ledger().missing(kFolder).names.empty());
}

namespace {
// A receiver with one folder announced, its ledger's clock, and the answers each offer got.
struct Facts {
    TempDir dir;
    RecordingUploadReceiver receiver{dir.path()};
    std::vector<M> answers;
    RecordingUploadReceiver::Reply reply = [this](const M& answer) { answers.push_back(answer); };

    Facts() { receiver.announceFolder(kFolder); }
    bool offer(const RecordingUploadReceiver::Guest& guest, const QUuid& id, int64_t size) {
        answers.clear();
        return receiver.offer(reply, guest, M::FileOffer{id, "camera.mov", size, kFolder}, {});
    }
    // `guest` offers a file of `size` bytes and sends it whole.
    QUuid deliver(const RecordingUploadReceiver::Guest& guest, int64_t size) {
        const QUuid id = QUuid::createUuid();
        EXPECT_TRUE(offer(guest, id, size));
        receiver.chunk(reply, guest.id, FileChunk{id, 0, Bytes(size_t(size), 7)}.encode(), {});
        EXPECT_EQ(answers.back(), M(M::FileDone{id}));
        return id;
    }
    void saidAll(const RecordingUploadReceiver::Guest& guest) {
        receiver.writeLater(receiver.ledger().saidAll(guest.id, kFolder, UploadLedger::Clock::now()));
    }
    // The files below the folder once the record's writes are done, the record aside.
    std::set<std::string> files() {
        receiver.flushWrites();
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / kFolder))
            if (entry.path().filename() != upload::kResumeFileName) names.insert(entry.path().filename().string());
        return names;
    }
};
}  // namespace

// Another seat naming the id of Anna's finished upload (a key or an upload's id is no secret
// between seats) is refused, and the refusal is its own: Anna's take arrives with her word.
TEST(RecordingUpload, AnotherSeatsOfferOfAnUploadChangesNothingOfItsGuests) {
    Facts host;
    const RecordingUploadReceiver::Guest anna{QUuid::createUuid(), "Anna"}, other{QUuid::createUuid(), "Anna"};
    const auto keys = host.receiver.grantKeys(kFolder, {{anna.id, anna.name}, {other.id, other.name}});
    ASSERT_TRUE(prove(host.receiver, anna.id, keys[0]));
    ASSERT_TRUE(prove(host.receiver, other.id, keys[1]));
    const QUuid annas = host.deliver(anna, 8);

    EXPECT_FALSE(host.offer(other, annas, 8));
    EXPECT_TRUE(host.answers.empty());
    host.saidAll(anna);
    EXPECT_EQ(host.receiver.ledger().state(upload::keyID(keys[0])), UploadLedger::State::arrived);
    EXPECT_FALSE(host.receiver.ledger().seatOwing(upload::keyID(keys[0]), QUuid()));
    EXPECT_EQ(host.receiver.offeredBy(annas), anna.id);
    EXPECT_EQ(host.files(), std::set<std::string>{"guest_Anna_camera.mov"});
    EXPECT_EQ(readFile(host.dir / kFolder / "guest_Anna_camera.mov"), std::string(8, '\x07'));
}

// The host's session tells the ledger a participant left before it lets its uploads go: an offer
// of that participant's handled in between (on another thread) is refused, opens no file, and
// leaves its take given up and its name among the missing.
TEST(RecordingUpload, AnOfferHandledAsItsSeatLeavesOpensNothing) {
    Facts host;
    const RecordingUploadReceiver::Guest anna{QUuid::createUuid(), "Anna"};
    const auto keys = host.receiver.grantKeys(kFolder, {{anna.id, anna.name}});
    host.receiver.ledger().stopped(UploadLedger::Clock::now());
    host.receiver.ledger().left(anna.id, false, UploadLedger::Clock::now());

    EXPECT_FALSE(host.offer(anna, QUuid::createUuid(), 8));
    EXPECT_TRUE(host.answers.empty());
    EXPECT_TRUE(host.files().empty());
    EXPECT_EQ(host.receiver.activeCount(), 0u);
    EXPECT_EQ(host.receiver.ledger().state(upload::keyID(keys[0])), UploadLedger::State::givenUp);
    EXPECT_EQ(host.receiver.ledger().settle(UploadLedger::Clock::now(), 30, 60).owing, 0u);
    EXPECT_EQ(host.receiver.ledger().missing(kFolder).names, std::vector<std::string>{"Anna"});
    host.receiver.release(anna.id);
}

// A guest that missed the confirmation of a file of a take whose files all arrived offers it
// again: still in place as confirmed, it is confirmed again as it is; otherwise (another size,
// moved away) it is refused, as the key tells the guest at its next check. Nothing is begun anew
// beside a take that is whole, and its record still says the file is finished.
TEST(RecordingUpload, AFileOfAWholeTakeOfferedAgainIsNotBegunAnew) {
    struct Case {
        const char* what;
        int64_t size;  // offered again with
        bool moved;    // the user moved the file away meanwhile
        bool confirmed;
    } cases[] = {
        {"as it was", 8, false, true},
        {"with another size", 9, false, false},
        {"after the file was moved away", 8, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Facts host;
        const RecordingUploadReceiver::Guest anna{QUuid::createUuid(), "Anna"};
        const auto keys = host.receiver.grantKeys(kFolder, {{anna.id, anna.name}});
        const std::string keyID = upload::keyID(keys[0]);
        ASSERT_TRUE(prove(host.receiver, anna.id, keys[0]));
        const QUuid id = host.deliver(anna, 8);
        host.saidAll(anna);
        ASSERT_EQ(host.receiver.ledger().state(keyID), UploadLedger::State::arrived);
        const fs::path target = host.dir / kFolder / "guest_Anna_camera.mov";
        if (c.moved) fs::rename(target, host.dir / "camera.mov");

        EXPECT_EQ(host.offer(anna, id, c.size), c.confirmed);
        if (c.confirmed) {
            ASSERT_EQ(host.answers.size(), 1u);
            EXPECT_EQ(host.answers[0], M(M::FileDone{id}));
        } else {
            EXPECT_TRUE(host.answers.empty());
        }
        EXPECT_EQ(host.files(), c.moved ? std::set<std::string>{} : std::set<std::string>{"guest_Anna_camera.mov"});
        if (!c.moved) {
            EXPECT_EQ(readFile(target), std::string(8, '\x07'));
        }
        EXPECT_EQ(host.receiver.ledger().state(keyID), UploadLedger::State::arrived);
        EXPECT_FALSE(host.receiver.ledger().seatOwing(keyID, QUuid()));
        EXPECT_EQ(host.receiver.activeCount(), 0u);
        host.receiver.flushWrites();
        const auto record = nlohmann::json::parse(readFile(host.dir / kFolder / upload::kResumeFileName));
        ASSERT_EQ(record.at("uploads").size(), 1u);
        EXPECT_TRUE(record.at("uploads")[0].at("finished").get<bool>());
        EXPECT_EQ(record.at("keys")[0].at("state"), "arrived");
    }
}

// Anna recorded a take in two parts, each under its own key; her link dropped between them, and
// her new seat proved the first part's key. Each part's file is booked on the key it names, even
// while the first part is still owed too, and goes into place under her one name: the new seat
// is the same guest, not a second one.
TEST(RecordingUpload, APartsFileIsBookedOnItsOwnKeyUnderItsGuestsOneName) {
    Facts host;
    const RecordingUploadReceiver::Guest first{QUuid::createUuid(), "Anna"}, back{QUuid::createUuid(), "Anna"};
    const Bytes partOne = host.receiver.grantKeys(kFolder, {{first.id, first.name}})[0];
    ASSERT_TRUE(prove(host.receiver, first.id, partOne));
    const auto send = [&](const RecordingUploadReceiver::Guest& guest, const char* name, const Bytes& key) {
        const QUuid id = QUuid::createUuid();
        host.answers.clear();
        EXPECT_TRUE(host.receiver.offer(host.reply, guest, M::FileOffer{id, name, 8, kFolder, upload::keyID(key)}, {}));
        host.receiver.chunk(host.reply, guest.id, FileChunk{id, 0, Bytes(8, 7)}.encode(), {});
        EXPECT_EQ(host.answers.back(), M(M::FileDone{id}));
    };
    send(first, "camera.mov", partOne);
    host.receiver.ledger().left(first.id, true, UploadLedger::Clock::now());
    ASSERT_TRUE(prove(host.receiver, back.id, partOne));
    host.receiver.ledger().proven(back.id, upload::keyID(partOne), UploadLedger::Clock::now());
    // The second part's key sorts before the first's: a folder's rule would book its file on
    // the first part, the last of that folder the seat holds.
    Bytes partTwo;
    do {
        partTwo = host.receiver.grantKeys(kFolder, {{back.id, back.name}}, 3.0)[0];
    } while (upload::keyID(partTwo) > upload::keyID(partOne));
    ASSERT_TRUE(prove(host.receiver, back.id, partTwo));
    send(back, "camera-2.mov", partTwo);
    host.receiver.writeLater(
        host.receiver.ledger().saidAll(back.id, kFolder, UploadLedger::Clock::now(), upload::keyID(partTwo)));
    EXPECT_EQ(host.receiver.ledger().state(upload::keyID(partTwo)), UploadLedger::State::arrived);
    EXPECT_TRUE(host.receiver.ledger().owes(upload::keyID(partOne)));
    EXPECT_EQ(host.files(), (std::set<std::string>{"guest_Anna_camera.mov", "guest_Anna_camera-2.mov"}));
}
