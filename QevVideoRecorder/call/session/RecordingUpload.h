#pragma once

#include "call/transport/ControlMessage.h"
#include "call/transport/MediaPayload.h"
#include "call/transport/PeerConnection.h"
#include "platform/SerialQueue.h"

#include <QUuid>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace qev {

// A guest's recorded tracks travel to the host after a host-commanded recording: the guest
// offers each file (fileOffer), the host answers with the bytes it already holds (fileWant),
// the guest sends the rest as fileChunk frames and the host confirms the finished file
// (fileDone). An interrupted transfer continues from the host's partial file.
namespace upload {

// Largest chunk read and sent at a time.
inline constexpr int64_t kChunkBytes = 262'144;
// A sender pauses while more video and audio than this waits on the connection, so live media
// never queues behind a file.
inline constexpr int64_t kMaxMediaBacklog = 4'000'000;
// ... and while more file chunks than this wait unwritten on it, so a file of any size never
// piles up in memory.
inline constexpr int64_t kMaxChunkBacklog = 4;
// Longest names kept after sanitising.
inline constexpr size_t kMaxNameLength = 80;

// A name safe as one path component: letters and numbers of any script, ".", "-" and "_" stay,
// every other character becomes "_"; then each ".." becomes "_" and the first 80 characters
// are kept.
std::string sanitize(const std::string& text);

// The file a finished upload is stored as, below the recordings root: the folder, then
// "guest_" + sanitised guest name + "_" + sanitised file name. None when the folder name is
// not clean (a slash, "..", a blank, too long) or the sanitised file name is empty.
std::optional<std::filesystem::path> targetFor(const std::filesystem::path& recordingsRoot,
                                               const std::string& folderName, const std::string& guestName,
                                               const std::string& fileName);

// The partial file of a target: the target's name with ".part" appended.
std::filesystem::path partialOf(const std::filesystem::path& target);

// Upload keys: a host gives each guest it tells to record a random key of its own, on that
// guest's link. Before a guest offers files kept under a key it asks the host to prove it holds
// the key: it sends a fresh nonce, and the host answers with a code over the nonce and the link
// it came on. The key itself never travels again, and a code made on one link is worth nothing
// on another, so a host that merely claims to be the right one learns nothing it could use.
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 32;
// A new key from the secure random source; empty when there is none.
std::vector<uint8_t> newKey();
// A fresh nonce for a check; empty when there is none.
std::vector<uint8_t> newNonce();
// The key's public name in checks: tells nothing about the key.
std::string keyID(std::span<const uint8_t> key);
// The host's answer to a check: HMAC-SHA256 under the key of the nonce and the link's binding.
std::vector<uint8_t> proof(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                           std::span<const uint8_t> linkBinding);
// The guest's side of it, sent with its check: HMAC-SHA256 under the key of a fixed label and
// the link's binding. The key's id is no secret (a guest names it in every check), so only this
// shows that the participant asking is the one the key was given to.
std::vector<uint8_t> holderProof(std::span<const uint8_t> key, std::span<const uint8_t> linkBinding);
// A host that holds the key but takes no more of its files says so with this code over the
// check's nonce and the link: only the key's holder can make it, so a host that merely claims
// to be the right one can't end the guest's uploads.
std::vector<uint8_t> unknownProof(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                  std::span<const uint8_t> linkBinding);

// The file in a recording folder that keeps what the host needs to let its guests resume their
// uploads after a restart: the keys it gave and the uploads it began. Owner-only.
inline constexpr const char* kResumeFileName = ".guest-uploads.json";

// Writes `text` to `file` in one step (its own temporary name, synced, renamed, the folder
// synced), readable and writable by the owner alone. False when it could not.
bool writePrivately(const std::filesystem::path& file, const std::string& text);
// Reads such a file: none for anything but a regular file of the owner's that others can't
// read or change (never waiting on a FIFO), or one of more than 16 MiB.
std::optional<std::string> readPrivately(const std::filesystem::path& file);

}  // namespace upload

}  // namespace qev
