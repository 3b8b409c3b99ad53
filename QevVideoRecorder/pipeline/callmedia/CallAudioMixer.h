#pragma once

#include <QUuid>

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <map>
#include <vector>

namespace qev {

// The call audio player's mixer: one voice per sender, each a queue of 24 kHz mono samples
// waiting to be played, summed into one stream as the output asks for it. Not thread-safe:
// the player uses it on its own queue only.
class CallAudioMixer {
public:
    static constexpr int kRate = 24000;
    // More than this many frames waiting on one voice (0.35 s) and its queue is thrown away.
    static constexpr int64_t kMaxBacklogFrames = 8400;
    // A voice starts, and starts again after running dry, once this much has arrived (30 ms),
    // so packets that arrive a little unevenly play without a gap between each two.
    static constexpr int64_t kDefaultStartFrames = 720;
    // A voice that never ran lower than this (100 ms) through a whole kSettleFrames of playing
    // holds a backlog it will never work off by itself (after a stall, say): the excess over
    // the start amount is cut, so the sender is heard with little delay again.
    static constexpr int64_t kTargetBacklogFrames = 2400;
    static constexpr int64_t kSettleFrames = 12000;

    explicit CallAudioMixer(int64_t startFrames = kDefaultStartFrames) : startFrames_(startFrames) {}

    // Queues one packet (16-bit signed little-endian mono; an odd last byte is ignored) on the
    // sender's voice, creating the voice when needed. When the voice already held more than
    // kMaxBacklogFrames, what it held is thrown away first and its length in milliseconds
    // (truncated) is returned. Packets shorter than 2 bytes are ignored.
    std::optional<int64_t> push(const QUuid& sender, std::span<const uint8_t> packet);

    // Takes the next `frames` frames of every playing voice and sums them; voices that run
    // short contribute silence and wait to be refilled. Values are nominally -1..1 and not
    // limited here.
    void mix(size_t frames, std::vector<float>& out);

    bool hasVoice(const QUuid& sender) const { return voices_.count(sender) != 0; }
    // Creates an empty voice; true when it is new.
    bool addVoice(const QUuid& sender);
    void remove(const QUuid& sender) { voices_.erase(sender); }
    void clear() { voices_.clear(); }
    bool empty() const { return voices_.empty(); }
    size_t voiceCount() const { return voices_.size(); }
    // Frames waiting on the sender's voice (0 without one).
    int64_t backlog(const QUuid& sender) const;
    // How often the sender's voice was flushed.
    int64_t generation(const QUuid& sender) const;
    // Frames cut from lasting backlogs, all voices, since creation.
    int64_t trimmedFrames() const { return trimmed_; }

    // 16-bit PCM value <-> the mixer's float: v / 32768 one way, scaled and limited the other.
    static float toFloat(int16_t v) { return float(v) / 32768.0f; }
    static int16_t toInt16(float v);

private:
    struct Voice {
        std::deque<float> pending;
        int64_t generation = 0;
        bool playing = false;
        int64_t lowest = 0;  // the least left waiting after a mix, this settling period
        int64_t mixed = 0;   // frames played this settling period
    };
    int64_t startFrames_;
    int64_t trimmed_ = 0;
    std::map<QUuid, Voice> voices_;
};

}  // namespace qev
